#pragma once
// The process layer: the only part of the solver that knows about processes. It says which process
// is the master that writes messages, where this process's part of the box lies, how the box closes
// on itself beyond the part's edges, and it reduces over the whole box. Each layer lives in a
// folder of its own (NoMpi/ for one process, Mpi/ for many); the build links exactly one of them.
//
// Global and local: grid_m's mx, my, mz, sx, sy, sz describe the whole box. Every field of the
// solver holds this process's part: part().mx x part().my x part().mz points starting at the global
// index part().ox, oy, oz. With one process the part is the whole box.
//
// The periodic closure: an operator or filter that reads field f along an axis beyond the part's
// edges first calls exchange(f, axis, depth); afterwards x_ghosts, y_row and z_plane give the values
// up to `depth` points beyond either edge, until the next exchange of f along that axis. One
// process answers with the periodic wrap; several answer with the planes received from the
// neighbours (at most 3 deep, for at most 8 fields along one axis at a time). Exchanges are made
// from outside OpenMP parallel regions; the reads may come from any thread.
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arith/exact_sum.hpp"
#include "base/field.hpp"

namespace layer {

// The layer's variables, read by everyone else and set only here.
inline bool master = true;  // this process writes the messages
inline int mpi_size = 1, mpi_rank = 0;
inline int mpi_x = 0, mpi_y = 0, mpi_z = 0;  // position of this process's part in the process grid

// Start and end of the process layer (the first and last calls of the program).
void init_mpi();
void end_mpi();
// Places this process's part in a box of mx x my x mz points over a grid of mpi_mx x mpi_my x
// mpi_mz processes (0: the layer chooses): the process position and the local extents and offsets.
// Throws run_error naming group `grid` when the box cannot be divided so.
void init_mpi_grid(int mx, int my, int mz, int mpi_mx, int mpi_my, int mpi_mz);

// The global reductions (reductions.cpp, over the combinations below), the same for any number
// of threads and processes.
// Largest element over the whole box; elements that are not a number never win, and of two zeros
// +0 is the larger. -FLT_MAX for an empty field.
float fmaxval(const Field& f);
// Smallest element, likewise (-0 the smaller zero); +FLT_MAX for an empty field.
float fminval(const Field& f);
// Mean over the whole box: the exact sum of the elements rounded to double, divided by mx*my*mz.
float faver(const Field& f);
// Sum of one value over all processes, exact and rounded once to float32.
float fsum(float s);

// This process's part of the box, in points of the global mesh.
struct Part {
  int mx = 0, my = 0, mz = 0;  // local extents
  int ox = 0, oy = 0, oz = 0;  // global index of the part's first point
};
const Part& part();

// Extent of the whole box along an axis for a field of this process's part.
int global_extent(const Field& f, Axis a);

// Makes the values of f up to `depth` points beyond both edges of the part along axis a available
// to the three reads below. Every process calls it with the same arguments.
void exchange(const Field& f, Axis a, int depth);
// Several exchanges at once (the messages of all of them in flight together); a field named twice
// along one axis is exchanged once, at the larger depth.
struct Exchange {
  const Field* f;
  Axis axis;
  int depth;
};
void exchange(const Exchange* list, int n);
// Whether this process's rows span the whole box along x (set by the layer with the part), so
// that a row's ghost points are its own values one period away.
inline bool whole_rows = true;
// Fills s[-g .. -1] and s[mx .. mx + g - 1] with the values of row (j, k) of f beyond its ends,
// where s[0 .. mx - 1] holds the row itself (widened, or as it is): from the row itself where it
// spans the box, from the neighbours' values otherwise.
void x_ghosts_beyond(const Field& f, int j, int k, double* s, int g);
void x_ghosts_beyond(const Field& f, int j, int k, float* s, int g);
template <class T>
inline void x_ghosts(const Field& f, int j, int k, T* s, int g) {
  const int mx = f.mx();
  if (!whole_rows) return x_ghosts_beyond(f, j, k, s, g);
  if (g < mx) {  // every ghost one period away
    for (int q = 1; q <= g; ++q) {
      s[-q] = s[mx - q];
      s[mx - 1 + q] = s[q - 1];
    }
    return;
  }
  for (int q = 1; q <= g; ++q) {
    s[-q] = s[((-q) % mx + mx) % mx];
    s[mx - 1 + q] = s[(mx - 1 + q) % mx];
  }
}
// Row j of plane k of f (j may lie up to the exchanged depth beyond either edge).
const float* y_row_beyond(const Field& f, int j, int k);
inline const float* y_row(const Field& f, int j, int k) {
  return j >= 0 && j < f.my() ? f.data() + f.index(0, j, k) : y_row_beyond(f, j, k);
}
// Plane k of f (k may lie up to the exchanged depth beyond either edge).
const float* z_plane_beyond(const Field& f, int k);
inline const float* z_plane(const Field& f, int k) {
  return k >= 0 && k < f.mz() ? f.data() + std::size_t(k) * f.plane() : z_plane_beyond(f, k);
}

// Combination over the part's z planes and over all processes of per-plane partial results: the
// largest and the smallest (exact::above and exact::below, starting from `start`), and the exact
// sum rounded to double.
float max_of_planes(const float* partial, int planes, float start);
float min_of_planes(const float* partial, int planes, float start);
double sum_of_planes(const exact::Sum* partial, int planes);

// Per-plane partial results of a reduction over this process's part: one for each of its z planes,
// formed by the one thread that reduces the plane, and combined by the three functions above. The
// storage grows only with the mesh, so that a reduction in the time loop does not allocate.
class PlaneExtrema {
 public:
  // The number of planes (0 for an empty part).
  void reserve(int planes) {
    n_ = planes > 0 ? planes : 0;
    if (v_.size() < std::size_t(n_)) v_.resize(std::size_t(n_));
  }
  float& operator[](int k) { return v_[std::size_t(k)]; }
  float largest() const { return max_of_planes(v_.data(), n_, -FLT_MAX); }
  float smallest() const { return min_of_planes(v_.data(), n_, FLT_MAX); }

 private:
  std::vector<float> v_;
  int n_ = 0;
};
class PlaneSums {
 public:
  void reserve(int planes) {
    n_ = planes > 0 ? planes : 0;
    if (v_.size() < std::size_t(n_)) v_.resize(std::size_t(n_));
  }
  void set(int k, const exact::Bins& b) {
    v_[std::size_t(k)] = exact::Sum();
    v_[std::size_t(k)].add(b);
  }
  double total() const { return sum_of_planes(v_.data(), n_); }

 private:
  std::vector<exact::Sum> v_;
  int n_ = 0;
};

// Writes `text` of every process to standard output, in the order of the ranks (by the master).
void ordered_output(const std::string& text);

// This process's part of one record of the snapshot file `name`: the field's values in the
// record's byte order (x fastest over the whole box), starting at byte `offset`. Every process
// calls it; one process writes through `fd`, its descriptor of the file, many through MPI-IO
// (collectively, each through a view of its part). False with errno set when the transfer fails
// on this process (errno 0 at an early end of the file).
bool write_part(int fd, const char* name, const Field& f, std::int64_t offset);
// This process's part of `count` consecutive planes of n1 x n2 values (first index fastest) that
// begin at byte `offset` of file `name`: `values` holds count x m2 x m1 values, the part of each
// plane that starts at (o1, o2). Every process calls it, one that holds nothing of the planes with
// m1 = m2 = 0. One process writes through `fd`; many through MPI-IO, collectively. False with
// errno set when the transfer fails on this process.
bool write_plane_parts(int fd, const char* name, const float* values, int count, int n1, int n2, int m1, int m2,
                       int o1, int o2, std::int64_t offset);
bool read_part(int fd, const char* name, Field& f, std::int64_t offset);
// Puts what every process has written to `name` on disk (fd as for write_part); every process
// calls it. False with errno set when it fails on this process.
bool sync_file(int fd, const char* name);
// The largest of v over all processes (every process calls it).
int largest(int v);

// "" while the process that launched this one (mpirun or its daemon) is there, else the message
// why the run stops: a process whose launcher has ended has no one left to read its output or to
// end it. Always "" for one process, and for a process that no launcher started.
std::string launcher_gone();
// "" while the standard output that the launcher forwards this process's output to can be
// written, else why not ("mpirun's standard output is closed", "... is /dev/full"): mpirun on this
// host writes the processes' output to its own, and a failure there never reaches them. Looked at
// on the process that mpirun started on this host; always "" for one process.
std::string launcher_output();

// True when `ok` is true on every process. A process that passes false is the one whose message
// stop() writes.
bool all(bool ok);

// Ends the run after a failure: the message (one line) goes to stderr once, and the returned value
// is the exit status for every process.
int stop(const std::string& message);

}  // namespace layer
