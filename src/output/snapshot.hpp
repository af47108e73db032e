#pragma once
// Snapshot files in the working directory: "snapshot.dat" (records of the eight evolved fields,
// 4*mx*my*mz bytes each, eight per snapshot), "time.dat" (12-byte records t, dt, 4 zero bytes) and
// "grid.nml" (group `grid`). Records are little-endian IEEE-754 32-bit reals on any machine.
//
// write_snapshot writes snapshot iwrite when t has reached tnext, then advances tnext by tsnap and
// iwrite by 1. Snapshots follow one another (none beyond the end of the files, which would leave a
// hole), only into regular files, and only of a finite state. read_snapshot loads snapshot iread
// into the eight fields, t and dt, checks that they form a state the run can start from, and sets
// tnext to the time of the next snapshot that the run which wrote the files had (SnapshotClock).
// Every failure throws run_error naming the file and the snapshot number; all checks that can be
// made come before anything on disk or in memory changes, and a failed write leaves the files as
// they were (a failure in the middle of overwriting snapshot iwrite in place leaves that one
// snapshot marked incomplete). In an isothermal gas the energy is never read, and neither check
// looks at it.
//
// A snapshot counts only once it is complete: its time record is marked as being written (t and dt
// NaN, reserved bytes "part") and synced before the first field changes, and holds t, dt and zero
// bytes again only once all fields are on disk. The snapshots of a directory are those before the
// first marked record; read_snapshot refuses any other, as the Python tools leave them out.
#include <functional>
#include <string>

// The records of a snapshot's step beside it (the history row, the slice frames): called on every
// process with the snapshot's number once its fields are on disk and before it is committed, so
// that a complete snapshot always has them. A run_error it throws rolls the snapshot back.
using BeforeCommit = std::function<void(int snapshot)>;

// Writes snapshot iwrite when its time has come; true when it did.
bool write_snapshot(bool isothermal, const BeforeCommit& before_commit = {});
void read_snapshot(bool isothermal);
// Writes the current state as snapshot iwrite whatever its time (a run that stops before its end
// time keeps its last state) and advances iwrite; returns the number written.
int write_final_snapshot(bool isothermal, const BeforeCommit& before_commit = {});

// The snapshot that holds the run's latest saved state: the one it wrote last, or the one it read
// to start from; `step` is the step count (io_m::it) of that state. number 0 before any.
struct SavedState {
  int number = 0;
  float t = 0;
  int step = -1;
  // Read to start from, and written before its time by the schedule of the snapshots before it:
  // the final snapshot of a stop (SnapshotClock).
  bool early = false;
};
const SavedState& saved_state();
// At the end of a run that ends normally or stops early: a "grid.nml.tmp" that a killed run left
// (between writing it and renaming it over grid.nml) goes, as the next snapshot would remove it.
void remove_stale_grid_temp();

// The complete snapshots the files hold: those before the first record of "time.dat" marked as
// being written, as far as "snapshot.dat" holds them whole (0 when either file is missing or not
// a regular file), with the times of snapshot `first` and of the last one when first <= count.
struct HeldSnapshots {
  int count = 0;
  float t_first = 0, t_last = 0;
};
HeldSnapshots held_snapshots(int first);
// Warnings on stderr (master only, nothing when there is nothing to say). A run from the initial
// state among the snapshots `h` of an earlier run of its mesh (held_snapshots(1) before its
// snapshot 1) writes over them: once snapshot 1 is written, a line says how many it found. At the
// end of a run, the snapshots beyond the last one it wrote (or
// read, when it wrote none) are those of an earlier run, which readers would take for its
// continuation: a line names them and the sizes that cut the files back to this run's own.
void warn_overwritten_run(const HeldSnapshots& h);
void warn_snapshots_left_behind();

// The mesh and box that "grid.nml" records for the snapshots beside it. present = false when there
// is no such file; `unreadable` says why a file that is there cannot be read, `damaged` why what it
// holds is not a whole group `grid` (a variable of the mesh or box missing included); the values
// hold only when both are empty.
struct StoredMesh {
  bool present = false;
  std::string unreadable, damaged;
  int mx = 0, my = 0, mz = 0;
  float sx = 0, sy = 0, sz = 0;
  // Those of the run (grid_m), the lengths bit for bit.
  bool same_mesh() const;
  bool same_box() const;
};
StoredMesh stored_mesh();
// "32 x 32 x 16", and a box "1 x 1 x 0.5".
std::string mesh_text(int mx, int my, int mz);
std::string box_text(float sx, float sy, float sz);

// The time of the next snapshot after the last one added, as the run that wrote snapshots 1, 2, ...
// with their stored (t, dt) had it. A run from the initial state forms it as a float32 running sum
// of tsnap; the sum goes on over every snapshot that was written at the first step that reached its
// time by that sum. Any other snapshot (the first one, or one after which tsnap changed) starts the
// sum afresh at the first whole multiple of tsnap above its time. So a restart continues the
// snapshot times of the run it restarts, bit for bit, even when steps are longer than tsnap.
class SnapshotClock {
 public:
  explicit SnapshotClock(float tsnap) : tsnap_(tsnap) {}
  void add(float t, float dt);
  float tnext() const { return tnext_; }
  // Whether a snapshot at time t comes before the time of the next one: written early, as the
  // final snapshot of a run that stopped.
  bool early(float t) const { return started_ && t < tnext_; }

 private:
  float tsnap_;
  float tnext_ = 0, t_prev_ = 0;
  bool started_ = false;
};
