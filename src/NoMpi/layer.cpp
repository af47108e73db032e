// The process layer for one process: the part is the whole box, the closure is the periodic wrap,
// and every reduction is a plain pass over the local field.
#include "layer.hpp"

#include <cfloat>
#include <cstdio>
#include <vector>

#include "fileio.hpp"

namespace {

layer::Part the_part;

inline int wrap(int n, int m) {
  const int r = n % m;
  return r < 0 ? r + m : r;
}

template <class T>
inline void wrap_row(T* s, int mx, int g) {
  for (int q = 1; q <= g; ++q) {
    s[-q] = s[wrap(-q, mx)];
    s[mx - 1 + q] = s[wrap(mx - 1 + q, mx)];
  }
}

// Per-plane partial results, in a buffer that grows only when the mesh does, so that a reduction
// in the time loop does not allocate.
std::vector<double>& partials(int mz) {
  static std::vector<double> buf;
  if (buf.size() < std::size_t(mz)) buf.resize(std::size_t(mz));
  return buf;
}
std::vector<float>& float_partials(int mz) {
  static std::vector<float> buf;
  if (buf.size() < std::size_t(mz)) buf.resize(std::size_t(mz));
  return buf;
}

template <class Better>
float extremum(const Field& f, float start, Better better) {
  const int mz = f.size() ? f.mz() : 0;
  const std::size_t plane = f.plane();
  std::vector<float>& part = float_partials(mz);
  const float* d = f.data();
#pragma omp parallel for schedule(static) if (f.size() > 32768)
  for (int k = 0; k < mz; ++k) {
    float r = start;
    const float* p = d + std::size_t(k) * plane;
    for (std::size_t n = 0; n < plane; ++n)
      if (better(p[n], r)) r = p[n];
    part[k] = r;
  }
  float r = start;
  for (int k = 0; k < mz; ++k)
    if (better(part[k], r)) r = part[k];
  return r;
}

}  // namespace

void init_mpi() {}
void end_mpi() {}

void init_mpi_grid(int mx, int my, int mz, int, int, int) { the_part = {mx, my, mz, 0, 0, 0}; }

// Per-plane partial results are combined in plane order, which gives the serial result (the first
// maximum in storage order, with its sign of zero) for any number of threads.
float fmaxval(const Field& f) {
  return extremum(f, -FLT_MAX, [](float a, float r) { return a > r; });
}

float fminval(const Field& f) {
  return extremum(f, FLT_MAX, [](float a, float r) { return r > a; });
}

float faver(const Field& f) {
  const int mx = f.mx(), my = f.my();
  const int mz = f.size() ? f.mz() : 0;
  std::vector<double>& part = partials(mz);
  const float* d = f.data();
#pragma omp parallel for schedule(static) if (f.size() > 32768)
  for (int k = 0; k < mz; ++k) {
    double plane_sum = 0;
    for (int j = 0; j < my; ++j) {
      const float* row = d + f.index(0, j, k);
      double row_sum = 0;
      for (int i = 0; i < mx; ++i) row_sum += row[i];
      plane_sum += row_sum;
    }
    part[k] = plane_sum;
  }
  const double total = layer::sum_of_planes(part.data(), mz);
  return float(total / (double(f.mx()) * double(f.my()) * double(f.mz())));
}

float fsum(float s) { return s; }

namespace layer {

const Part& part() { return the_part; }

int global_extent(const Field& f, Axis a) { return a == Axis::x ? f.mx() : a == Axis::y ? f.my() : f.mz(); }

void exchange(const Field&, Axis, int) {}

// A row of one process spans the whole box along x.
void x_ghosts(const Field& f, int, int, double* s, int g) { wrap_row(s, f.mx(), g); }
void row_ghosts(float* s, int mx, int g) { wrap_row(s, mx, g); }

const float* y_row(const Field& f, int j, int k) { return f.data() + f.index(0, wrap(j, f.my()), k); }
const float* z_plane(const Field& f, int k) { return f.data() + std::size_t(wrap(k, f.mz())) * f.plane(); }

float max_of_planes(const float* partial, int planes, float start) {
  float r = start;
  for (int k = 0; k < planes; ++k)
    if (partial[k] > r) r = partial[k];
  return r;
}

float min_of_planes(const float* partial, int planes, float start) {
  float r = start;
  for (int k = 0; k < planes; ++k)
    if (r > partial[k]) r = partial[k];
  return r;
}

double sum_of_planes(const double* partial, int planes) {
  double total = 0;
  for (int k = 0; k < planes; ++k) total += partial[k];
  return total;
}

bool write_part(int fd, const Field& f, std::int64_t offset) {
  return fileio::write_all(fd, f.data(), 4 * std::int64_t(f.size()), offset);
}

bool read_part(int fd, Field& f, std::int64_t offset) {
  return fileio::read_all(fd, f.data(), 4 * std::int64_t(f.size()), offset);
}

bool all(bool ok) { return ok; }

int stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace layer
