#pragma once
// The record files written beside the snapshots: "history.txt" and the slice files. Each is a
// header and then records of one size, each holding the simulated time it was written at first,
// the times increasing through the file. One protocol for all of them:
//
//  - a run from the initial state makes the file anew (its header) with its first record;
//  - a restart from time t keeps the records up to t and replaces the later ones: its first record
//    goes after the last kept one, with the file cut there first (so that a record is only ever
//    appended, and a run stopped inside one leaves a file that ends short of it), and a restart
//    that writes none cuts the file after the kept ones at its end. A record whose time is not a
//    number, or not later than the one before it (a record of a run stopped while writing it), ends
//    the kept ones; one followed by a record before the restart time is damage, and stops the run;
//  - the records of a snapshot's step are on disk (written and synced) before that snapshot is
//    committed, so that a complete snapshot always has them, and a restart from it ends with the
//    files of a run that went through.
//
// The master reads and writes the files; every process calls each function and learns its result.
#include <cstdint>
#include <functional>
#include <string>

#include "base/fileio.hpp"

namespace records {

struct File {
  std::string name;    // "history.txt", "slice_z17.dat"
  std::string header;  // the file's first bytes
  std::int64_t record = 0;
  std::int64_t next = 0;  // records kept or written: the next record goes after them
  bool fresh = false;     // the file is to be made anew at the next record
  bool cut = false;       // records of an earlier run lie beyond `next`

  std::int64_t offset(std::int64_t n) const { return std::int64_t(header.size()) + n * record; }
  // On the master: the file opened for record `next` (made anew, or cut there, as asked); throws
  // run_error "<name>: cannot write <what>: ..." otherwise.
  void open_next(fileio::Fd& f, const std::string& what) const;
  // The record went whole to the file.
  void advance() {
    ++next;
    fresh = cut = false;
  }
};

// What a restart keeps: `kept` records, `at` the index of the one at the restart time (-1 when
// none is), `before` the time of the record before that one (NaN when none).
struct Kept {
  std::int64_t kept = 0, at = -1;
  float before = 0;
};
// The restart at time t, on every process: reads the file (none, or an empty one: nothing kept, the
// file made anew), checks its header (throws "<name>: " + `foreign` when it differs), and reads the
// time of each record from its first `probe` bytes with `time_of` (false: the record cannot be read,
// which throws "<name>: <noun> N cannot be read; move the file away to start a new one"). Sets
// f.next, f.fresh and f.cut.
Kept continue_at(File& f, float t, std::int64_t probe, const char* noun,
                 const std::function<bool(const char*, float&)>& time_of, const std::string& foreign);

// Puts what was written to the file on disk (before a snapshot counts): on the master, or on every
// process when each wrote its part.
void sync(const File& f, bool every_process);
// At the end of a run: the records of an earlier run that no record replaced go.
void end(File& f, const std::string& what);

// `body` on the master; every process learns whether it threw, and all throw its message (or
// "<name>: " + `elsewhere` on the others).
void on_master(const std::string& name, const std::function<void()>& body, const std::string& elsewhere);

}  // namespace records
