// The process layer for one process: the part is the whole box, the closure is the periodic wrap,
// and every combination is over the local planes only.
#include "layer/layer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/error.hpp"
#include "base/fileio.hpp"

namespace {

layer::Part the_part;

inline int wrap(int n, int m) {
  if (unsigned(n) < unsigned(m)) return n;  // inside: no remainder
  const int r = n % m;
  return r < 0 ? r + m : r;
}

}  // namespace

namespace layer {

void init_mpi() {}
void end_mpi() {}

// One process is a grid of 1 x 1 x 1 whatever group grid asks for.
void init_mpi_grid(int mx, int my, int mz, int, int, int) { the_part = {mx, my, mz, 0, 0, 0}; }

float fsum(float s) { return s; }

const Part& part() { return the_part; }

int global_extent(const Field& f, Axis a) { return a == Axis::x ? f.mx() : a == Axis::y ? f.my() : f.mz(); }

void exchange(const Field&, Axis, int) {}
void exchange(const Exchange*, int) {}

// A row of one process spans the whole box along x (whole_rows), so x_ghosts takes its ghost
// points from the row itself and never asks for these.
void x_ghosts_beyond(const Field&, int, int, double*, int) {
  throw run_error("internal error: a row of one process has no neighbours");
}
void x_ghosts_beyond(const Field&, int, int, float*, int) {
  throw run_error("internal error: a row of one process has no neighbours");
}

const float* y_row_beyond(const Field& f, int j, int k) { return f.data() + f.index(0, wrap(j, f.my()), k); }
const float* z_plane_beyond(const Field& f, int k) { return f.data() + std::size_t(wrap(k, f.mz())) * f.plane(); }

float max_of_planes(const float* partial, int planes, float start) {
  return exact::max_of(partial, std::size_t(planes > 0 ? planes : 0), start);
}

float min_of_planes(const float* partial, int planes, float start) {
  return exact::min_of(partial, std::size_t(planes > 0 ? planes : 0), start);
}

double sum_of_planes(const exact::Sum* partial, int planes) {
  exact::Sum total;
  for (int k = 0; k < planes; ++k) total.add(partial[k]);
  return total.value();
}

void ordered_output(const std::string& text) { std::cout << text << std::flush; }

bool write_part(int fd, const char*, const Field& f, std::int64_t offset) {
  return fileio::write_all(fd, f.data(), 4 * std::int64_t(f.size()), offset);
}

// One process holds the whole of every plane.
bool write_plane_parts(int fd, const char*, const float* values, int count, int n1, int n2, int, int, int, int,
                       std::int64_t offset) {
  return fileio::write_all(fd, values, 4 * std::int64_t(count) * n1 * n2, offset);
}

bool read_part(int fd, const char*, Field& f, std::int64_t offset) {
  return fileio::read_all(fd, f.data(), 4 * std::int64_t(f.size()), offset);
}

bool sync_file(int fd, const char*) { return ::fdatasync(fd) == 0 || errno == EINVAL; }

int largest(int v) { return v; }

std::string launcher_gone() { return ""; }

std::string launcher_output() { return ""; }

bool all(bool ok) { return ok; }

int stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace layer
