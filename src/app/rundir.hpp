#pragma once
// The run directory: one run at a time writes there, and a fresh run does not mix its snapshots
// with another mesh's.

// One run at a time writes in a directory: the run holds an exclusive lock on "mhd.lock" there from
// before its first write to its end. A second run stops at once with a message that another run
// holds the directory. release_run_directory removes the lock file again (it is harmless to call
// when no lock is held).
void lock_run_directory();
void release_run_directory();

// A run from the initial state overwrites snapshots from 1 on and keeps those beyond its own, so in
// a directory whose "grid.nml" holds another mesh or box it would leave a mixture that reads back
// as garbage: stops with a message naming both and the files to remove. A damaged "grid.nml" (no
// group, or one without the whole mesh and box) beside snapshots stops the run too.
void check_fresh_directory();
