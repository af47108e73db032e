// The global reductions over a field of this process's part: each z plane is reduced here (planes
// in parallel), and the process layer combines the per-plane results over the planes and over all
// processes. Maxima and minima are order-free by nature; sums are exact (exact_sum.hpp). So every
// result is the same for any number of threads and any grid of processes.
#include <cfloat>
#include <vector>

#include "arith/exact_sum.hpp"
#include "layer/layer.hpp"

namespace {

// Per-plane partial results, shared by the reductions (one at a time).
layer::PlaneExtrema extrema;
layer::PlaneSums sums;

// Each plane's extremum.
template <class Extremum>
void plane_extrema(const Field& f, float start, Extremum extremum) {
  const int mz = f.size() ? f.mz() : 0;
  const std::size_t plane = f.plane();
  const float* d = f.data();
  extrema.reserve(mz);
  parallel_for(f.size(), mz, [&](int k) { extrema[k] = extremum(d + std::size_t(k) * plane, plane, start); });
}

}  // namespace

namespace layer {

float fmaxval(const Field& f) {
  plane_extrema(f, -FLT_MAX, exact::max_of);
  return extrema.largest();
}

float fminval(const Field& f) {
  plane_extrema(f, FLT_MAX, exact::min_of);
  return extrema.smallest();
}

float faver(const Field& f) {
  const int mz = f.size() ? f.mz() : 0;
  const std::size_t plane = f.plane();
  const float* d = f.data();
  sums.reserve(mz);
  parallel_for(f.size(), mz, [&](int k) {
    exact::Bins bins;
    const float* p = d + std::size_t(k) * plane;
    for (std::size_t n = 0; n < plane; ++n) bins.add(p[n]);
    sums.set(k, bins);
  });
  const double points = double(global_extent(f, Axis::x)) * double(global_extent(f, Axis::y)) *
                        double(global_extent(f, Axis::z));
  return float(sums.total() / points);
}

}  // namespace layer
