#pragma once
// Mesh geometry, time, every field of the system and the parallel-layer variables.
#include <array>
#include <string>
#include <vector>

#include "base/field.hpp"
#include "layer/layer.hpp"
#include "params/params.hpp"

namespace grid_m {

// The whole mesh and box; this process's part of it is layer::part().
inline int mx = 0, my = 0, mz = 0;
inline float sx = 1.0f, sy = 1.0f, sz = 1.0f;
inline float dx = 0, dy = 0, dz = 0;
inline float xmin = 0, xmax = 0, ymin = 0, ymax = 0, zmin = 0, zmax = 0;
inline float xmin_mpi = 0, xmax_mpi = 0, ymin_mpi = 0, ymax_mpi = 0, zmin_mpi = 0, zmax_mpi = 0;
inline std::vector<float> x, y, z;  // cell-centre coordinates of this process's part
inline float t = 0, dt = 0, tend = 0;
inline constexpr int mvar = 8;

// The process grid of group `grid`; layer::master, mpi_rank, mpi_x ... belong to the process layer.
inline int mpi_mx = 1, mpi_my = 0, mpi_mz = 1;

// The fields that live through the whole run: the eight evolved fields, their derivative arrays, and
// what the Courant diagnostics read after the right-hand side (u, ca, nu, eta). The right-hand
// side's other results and temporaries are its own (mhd.cpp). In the order in which allocate_arrays
// creates them:
inline Field rho, u, ca, nu, e;
inline Field px, py, pz, bx, by, bz;
inline Field drdt, dedt, dpxdt, dpydt, dpzdt, dbxdt, dbydt, dbzdt;
inline Field eta;
inline constexpr int field_count = 20;

struct NamedField {
  const char* name;
  Field* field;
};
// Every field with its name, in creation order.
const std::array<NamedField, field_count>& all_fields();

// The eight evolved fields with their derivative arrays, in the order of their records within a
// snapshot (the order the step treats them in).
struct Evolved {
  const char* name;
  Field* f;
  Field* dfdt;
};
const std::array<Evolved, mvar>& evolved();

// The variables of group `grid`, bound to the given places (grid.nml's mesh is read into others).
struct GridVariables {
  int &mx, &my, &mz;
  float &sx, &sy, &sz;
  int &mpi_mx, &mpi_my, &mpi_mz;
};
std::vector<params::Var> grid_group(const GridVariables& v);
// The group `grid` of the run as read and echoed (and written to "grid.nml").
std::vector<params::Var> grid_group();

// Reads group `grid`, derives the mesh, places this process's part, allocates the fields, sets the
// coordinates and prints the "init_grid:" line. A mesh with fewer than 1 point along an axis is a
// bad value of group grid; a mesh whose fields, with the `work_fields` fields of the same shape
// and the work_planes(mz) planes of its x-y extent that other modules will hold for a part of mz
// planes (the right-hand side's), do not fit in the memory this process may take stops the run
// before anything is allocated.
void init_grid(int work_fields, int (*work_planes)(int mz) = nullptr);
// Every field of this process's part, zero-filled.
void allocate_arrays();
void deallocate_arrays();
}  // namespace grid_m
