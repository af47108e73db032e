#pragma once
// The single-process form of the parallel layer: one process owns the whole box and is the master;
// every reduction is a plain pass over the local field. This is the only place that knows about
// processes; a multi-process layer will offer the same operations.
#include "field.hpp"

void init_mpi();
void end_mpi();
// This process's part of the box is the whole box.
void init_mpi_grid();

// Largest element; elements that are not a number never win. -FLT_MAX for an empty field.
float fmaxval(const Field& f);
// Smallest element, likewise; +FLT_MAX for an empty field.
float fminval(const Field& f);
// Mean over the box: row, plane and total sums in double, divided by mx*my*mz.
float faver(const Field& f);
// Sum of one value over all processes.
float fsum(float s);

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
