#pragma once
// Group `io`: snapshot and step bookkeeping, the history and slice parameters, and its reader
// (the standard streams: streams.hpp; the wall clock: clock.hpp).
#include <cstdint>
#include <string>
#include <vector>

#include "params/params.hpp"

namespace io_m {

inline int iread = -1, iwrite = -1;
inline float tsnap = 0.1f;
inline int nsnap = 10;
inline float tnext = 0;
inline int it = 0;      // completed steps
// Optional: the wall-clock time the run may take, in seconds from its start (0: no limit), and
// whether a run stopped early (a signal, the limit) writes its state as a final snapshot (1) or
// ends at its last regular snapshot (0).
inline float walltime = 0;
inline int stopsnap = 0;
inline int nprint = 1;  // a progress line every nprint steps
// The history file: a row every nhist steps and at the first step past every multiple of thist
// (0: none; history.hpp).
inline int nhist = 0;
inline float thist = 0;
// Slices: the fields slice_fields (all eight when none is named) on the planes of mesh index
// xslice, yslice, zslice (1 .. m; 0: none) at the first step past every multiple of tslice (0:
// none; slices.hpp).
// The quantities a slice may hold: the eight fields in the order of a snapshot, |B| and div B at
// the cell centres (sixth order, as the tools' babs and divb), |u| at the cell centres (the
// momenta averaged from the two faces, as in the history) and the current density curl B on the
// cell edges (as the right-hand side forms it).
inline constexpr const char* slice_names[] = {"rho", "px", "py", "pz", "e",    "bx", "by",
                                              "bz",  "babs", "divb", "uabs", "jx", "jy", "jz"};
inline constexpr int max_slice_planes = 4, max_slice_fields = 14;
inline float tslice = 0;
inline int xslice[max_slice_planes] = {}, yslice[max_slice_planes] = {}, zslice[max_slice_planes] = {};
inline std::string slice_fields[max_slice_fields];

// The first whole multiple of `interval` above t, each multiple m interval formed in double and
// rounded to float32: a function of t alone, so that a restart finds the one the run it continues had.
float next_multiple(float t, float interval);

std::vector<params::Var> io_group();
// The group as echoed: walltime and stopsnap appear only when they are set.
std::vector<params::Var> io_echo();
// Reads group `io`; derives iwrite (one after iread when -1), tnext and tend.
void init_io();

}  // namespace io_m
