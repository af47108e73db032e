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
