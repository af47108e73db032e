#pragma once
// Stopping a run before its end time, at a safe point: between two steps, when every snapshot
// written so far is complete. Two things ask for it:
//   - SIGTERM, SIGINT or SIGUSR1 (a batch system's notice, Ctrl-C, `scancel --signal=USR1`): the
//     handler only takes note; a second signal of the same kind ends the process at once;
//   - the wall-clock limit `walltime` of group io: the run stops at the last safe point from which
//     the next step, its snapshot and the final snapshot would not fit into the time left.
// With many processes the decision is agreed at every safe point, so that all stop after the same
// step. The run then writes its state as a final snapshot if `stopsnap` = 1, prints one line on
// stderr and ends with status `status`.
#include <string>

namespace early_stop {

// The exit status of a run that stopped early: a batch script restarts it from the snapshot that
// its line names.
constexpr int status = 3;

// From here on SIGTERM, SIGINT and SIGUSR1 ask for a stop at the next safe point.
void catch_signals();

// At a safe point (every process calls it): 0 to go on, else why the run stops, the same on every
// process: a signal number, or `wall_clock`.
constexpr int wall_clock = -1;
int reason();

// The line of a stopped run: what stopped it, the step and time, and the snapshot to restart from
// (`final` when it was written on stopping, and is then replaced by the next regular snapshot).
std::string message(int why, int step, float t, int snapshot, float snapshot_t, bool final);

}  // namespace early_stop
