// The global reductions over a field of this process's part: each z plane is reduced here (planes
// in parallel), and the process layer combines the per-plane results over the planes and over all
// processes. Maxima and minima are order-free by nature; sums are exact (exact_sum.hpp). So every
// result is the same for any number of threads and any grid of processes.
#include <cfloat>
#include <vector>

#include "arith/exact_sum.hpp"
#include "layer/layer.hpp"

namespace {

// Per-plane partial results, in buffers that grow only when the mesh does, so that a reduction in
// the time loop does not allocate.
template <class T>
std::vector<T>& partials(int mz) {
  static std::vector<T> buf;
  if (buf.size() < std::size_t(mz)) buf.resize(std::size_t(mz));
  return buf;
}

// Each plane's extremum, planes in parallel.
template <class Extremum>
void plane_extrema(const Field& f, float start, Extremum extremum, std::vector<float>& part) {
  const int mz = f.size() ? f.mz() : 0;
  const std::size_t plane = f.plane();
  const float* d = f.data();
#pragma omp parallel for schedule(static) if (f.size() > parallel_points)
  for (int k = 0; k < mz; ++k) part[k] = extremum(d + std::size_t(k) * plane, plane, start);
}

}  // namespace

namespace layer {

float fmaxval(const Field& f) {
  const int mz = f.size() ? f.mz() : 0;
  std::vector<float>& part = partials<float>(mz);
  plane_extrema(f, -FLT_MAX, exact::max_of, part);
  return max_of_planes(part.data(), mz, -FLT_MAX);
}

float fminval(const Field& f) {
  const int mz = f.size() ? f.mz() : 0;
  std::vector<float>& part = partials<float>(mz);
  plane_extrema(f, FLT_MAX, exact::min_of, part);
  return min_of_planes(part.data(), mz, FLT_MAX);
}

float faver(const Field& f) {
  const int mz = f.size() ? f.mz() : 0;
  std::vector<exact::Sum>& part = partials<exact::Sum>(mz);
  const std::size_t plane = f.plane();
  const float* d = f.data();
#pragma omp parallel if (f.size() > parallel_points)
  {
    exact::Bins bins;
#pragma omp for schedule(static)
    for (int k = 0; k < mz; ++k) {
      bins.clear();
      const float* p = d + std::size_t(k) * plane;
      for (std::size_t n = 0; n < plane; ++n) bins.add(p[n]);
      part[k] = exact::Sum();
      part[k].add(bins);
    }
  }
  const double total = sum_of_planes(part.data(), mz);
  const double points = double(global_extent(f, Axis::x)) * double(global_extent(f, Axis::y)) *
                        double(global_extent(f, Axis::z));
  return float(total / points);
}

}  // namespace layer
