#pragma once
// Snapshot files in the working directory: "snapshot.dat" (records of the eight evolved fields,
// 4*mx*my*mz bytes each, eight per snapshot), "time.dat" (12-byte records t, dt, 4 zero bytes) and
// "grid.nml" (group `grid`). Records are little-endian IEEE-754 32-bit reals on any machine.
//
// write_snapshot writes snapshot iwrite when t has reached tnext, then advances tnext by tsnap and
// iwrite by 1. read_snapshot loads snapshot iread into the eight fields, t and dt and sets tnext to
// the first multiple of tsnap above t. Every failure throws run_error naming the file and the
// snapshot number; all checks that can be made come before anything on disk or in memory changes,
// and a failed write leaves the files as they were (a failure in the middle of overwriting snapshot
// iwrite in place can only garble that one snapshot).
void write_snapshot();
void read_snapshot();
