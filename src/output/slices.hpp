#pragma once
// Slices: chosen fields on chosen planes of the mesh at the first step past every multiple of
// `tslice` of simulated time (group io), one file per plane, "slice_x5.dat", "slice_z17.dat", ...:
//
//   header  "MHDSLICE", int32 header bytes H, int32 frame bytes F, the axis ('x', 'y' or 'z' and
//           three zero bytes), int32 plane index (1 .. m), int32 mx, my, mz, int32 number of
//           fields nf, then nf names of 8 bytes (NUL-padded), zero bytes up to H (a multiple of 16)
//   frames  frame n (from 0) at byte H + n F: float32 t, float32 dt, 8 zero bytes, then the nf
//           planes of n1 x n2 float32 values, the first in-plane axis fastest (x, y for a z plane;
//           x, z for a y plane; y, z for an x plane); F = 16 + 4 nf n1 n2
//
// Little-endian. Each field is taken at its own place on the staggered mesh (bz of z plane k lies
// at the z-face k - 1/2); babs, divb and uabs are at the cell centres, the current jx, jy, jz on
// the cell edges (jx of z plane k at the z-edge k - 1/2), all with the tools' bits. Every
// process writes its part of a plane (collectively through the process layer); the master writes
// the headers. A run from the initial state replaces the files and writes a frame of t = 0; a
// restart keeps the frames up to its time and replaces the later ones (records.hpp).
namespace slices {

// After the starting state: the planes and their files (a restart checks that each file holds
// the planes of this run). Throws run_error naming the file.
void init_slices();
// After every step: a frame of every plane when one is due. `snapshot` is the number of the
// snapshot of the step's state when one is being written (0 when none): the files are put on disk
// before that snapshot is committed.
void record_step(int snapshot);
// At the end of the run: frames of an earlier run beyond the restart that no frame replaced go.
void end_slices();

}  // namespace slices
