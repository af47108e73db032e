#include "NoMpi/support.hpp"

#include <cfloat>
#include <vector>

#include "grid.hpp"

void init_mpi() {}
void end_mpi() {}

void init_mpi_grid() {
  using namespace grid_m;
  xmin_mpi = xmin;
  ymin_mpi = ymin;
  zmin_mpi = zmin;
  xmax_mpi = xmax;
  ymax_mpi = ymax;
  zmax_mpi = zmax;
}

// Per-plane partial results are combined in plane order, which gives the serial result (the first
// maximum in storage order, with its sign of zero) for any number of threads. The partials live in
// a buffer that grows only when the mesh does, so a reduction in the time loop does not allocate.
namespace {
std::vector<double>& partials(int mz) {
  static std::vector<double> buf;
  if (buf.size() < std::size_t(mz)) buf.resize(std::size_t(mz));
  return buf;
}

template <class Better>
float extremum(const Field& f, float start, Better better) {
  const int mz = f.size() ? f.mz() : 0;
  const std::size_t plane = f.plane();
  std::vector<double>& part = partials(mz);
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
    if (better(float(part[k]), r)) r = float(part[k]);
  return r;
}
}  // namespace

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
  double total = 0;
  for (int k = 0; k < mz; ++k) total += part[k];
  return float(total / (double(f.mx()) * double(f.my()) * double(f.mz())));
}

float fsum(float s) { return s; }
