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
// they were (a failure in the middle of overwriting snapshot iwrite in place can only garble that
// one snapshot).
void write_snapshot();
void read_snapshot();

// One run at a time writes in a directory: the run holds an exclusive lock on "mhd.lock" there from
// before its first write to its end. A second run stops at once with a message that another run
// holds the directory. release_run_directory removes the lock file again (it is harmless to call
// when no lock is held).
void lock_run_directory();
void release_run_directory();

// A run from the initial state overwrites snapshots from 1 on and keeps those beyond its own, so in
// a directory whose "grid.nml" holds another mesh it would leave a mixture that reads back as
// garbage: stops with a message naming both meshes and the files to remove.
void check_fresh_directory();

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

 private:
  float tsnap_;
  float tnext_ = 0, t_prev_ = 0;
  bool started_ = false;
};
