#pragma once
// The history file "history.txt": one row of volume integrals and extrema of the state every
// `nhist` steps and at the first step past every multiple of `thist` (group io; 0 = none), and one
// at every snapshot. A text table of fixed-width columns, one header line starting with '#' that
// names them, written by the master. Sums are exact and order-free (exact_sum.hpp), so the file
// has the same bytes for any number of threads and any grid of processes.
//
// Restart: the row of the restart snapshot (the row whose t is the snapshot's) gives the step
// count to continue from; the rows after it are replaced by those the restarted run writes, so a
// run interrupted and restarted from any snapshot ends with the file of one that went through
// (the protocol of record files, records.hpp: a snapshot's row is on disk before it counts).
#include <string>

namespace history {

// The columns of a row, in order.
inline constexpr const char* columns[] = {"t",    "it",   "dt",   "mass", "px",   "py",       "pz",
                                          "ekin", "emag", "eint", "etot", "urms", "brms",     "bmax",
                                          "divbmax", "machmax", "alfvenmax"};

// With forcing (group force) one more column follows: the box mean of the work the forcing did per
// unit time and volume over the step before the row.
inline constexpr const char* power_column = "power";

// The values of one row, reduced over the whole box (every process gets them).
struct Row {
  float t, dt;
  long long it;
  double mass, px, py, pz, ekin, emag, eint, etot, urms, brms;
  float bmax, divbmax, machmax, alfvenmax;
  double power;
};
// The row of the current state at step `it`.
Row measure(long long it);
// The row as a line of the file, and the header line; every line has the same length.
const std::string& format_row(const Row& r);
std::string header();

// After init_values: nothing when neither nhist nor thist is set; otherwise reads the file of the
// run on a restart (the step count at the restart snapshot), or writes the header and the row of
// snapshot 1 on a start from the initial state. Throws run_error naming the file.
void init_history();
// After every step: a row when one is due. `snapshot` is the number of the snapshot of the step's
// state when one is being written (0 when none): its row is written (unless the step has one
// already) and put on disk before that snapshot is committed.
void record_step(int snapshot);
// At the end of the run: rows of an earlier run beyond the restart that no row replaced go.
void end_history();

}  // namespace history
