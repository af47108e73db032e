#include "NoMpi/stagger.hpp"

#include <cstring>
#include <iostream>

#include "format.hpp"
#include "grid.hpp"

namespace stagger_m {

void init_stagger() {
  static bool first = true;
  if (!first) return;
  first = false;
  order = 6;
  c = 0.01171875f;
  b = -0.09765625f;
  a = 0.5859375f;
  // Sixth-order derivative weights for unit spacing; A + 3 B + 5 C = 1 makes a derivative exact for
  // a linear variation.
  const float C = 3.0f / 640.0f;
  const float B = -25.0f / 384.0f;
  const float A = float(1.0 - 3.0 * double(B) - 5.0 * double(C));
  using grid_m::dx, grid_m::dy, grid_m::dz;
  ax3 = float(double(A) / dx);
  bx3 = float(double(B) / dx);
  cx3 = float(double(C) / dx);
  ay3 = float(double(A) / dy);
  by3 = float(double(B) / dy);
  cy3 = float(double(C) / dy);
  az3 = float(double(A) / dz);
  bz3 = float(double(B) / dz);
  cz3 = float(double(C) / dz);
  std::cout << " stagger: " << text::real(dx) << ' ' << text::real(dy) << ' ' << text::real(dz) << '\n'
            << std::flush;
  ax1 = float(1.0 / double(dx));
  ay1 = float(1.0 / double(dy));
  az1 = float(1.0 / double(dz));
}

namespace detail {

// Periodic index with a non-negative remainder, for any extent >= 1 and any offset.
inline int wrap(int n, int m) {
  const int r = n % m;
  return r < 0 ? r + m : r;
}

template <Kind K>
inline double pair(float lo, float hi) {
  if constexpr (K == Kind::interp) return double(lo) + double(hi);
  else return double(hi) - double(lo);
}

struct Weights {
  double w0, w1, w2;
};

template <Axis A, Kind K, int Order>
Weights weights() {
  if constexpr (Order == 2) {
    if constexpr (K == Kind::interp) return {0.5, 0, 0};
    else return {A == Axis::x ? ax1 : A == Axis::y ? ay1 : az1, 0, 0};
  } else {
    if constexpr (K == Kind::interp) return {a, b, c};
    else if constexpr (A == Axis::x) return {ax3, bx3, cx3};
    else if constexpr (A == Axis::y) return {ay3, by3, cy3};
    else return {az3, bz3, cz3};
  }
}

// The value at one point from its neighbour pairs lo[p], hi[p] (p = 0 nearest).
template <Kind K, int Order>
inline float combine(const Weights& w, float lo0, float hi0, float lo1, float hi1, float lo2, float hi2) {
  if constexpr (Order == 2) {
    return float(w.w0 * pair<K>(lo0, hi0));
  } else {
    return float((w.w0 * pair<K>(lo0, hi0) + w.w1 * pair<K>(lo1, hi1)) + w.w2 * pair<K>(lo2, hi2));
  }
}

}  // namespace detail
using namespace detail;

// Along the axis, the result at n combines the pairs (n+o-p, n+o+1+p), p = 0 .. Order/2-1, with
// o = 0 for up and o = -1 for dn. The x operators write out the few points of each line whose
// stencil wraps and run a straight loop over the rest; the y and z operators resolve the wrap once
// per row into six row pointers. This per-axis neighbour lookup is the one piece that knows the box
// is periodic.
template <Axis A, Dir D, Kind K, int Order>
void shift(const Field& f, Field& out) {
  constexpr int o = D == Dir::up ? 0 : -1;
  constexpr int np = Order / 2;
  const int mx = f.mx(), my = f.my(), mz = f.mz();
  if (f.size() == 0) return;
  const float* src = f.data();
  float* dst = out.data();
  const std::size_t plane = f.plane();

  if constexpr (A != Axis::x) {
    // A single point along y or z: interpolation is a copy, a derivative is zero.
    if ((A == Axis::y ? my : mz) == 1) {
      if constexpr (K == Kind::interp) std::memcpy(dst, src, sizeof(float) * f.size());
      else std::memset(dst, 0, sizeof(float) * f.size());
      return;
    }
  }
  const Weights w = weights<A, K, Order>();

#pragma omp parallel for collapse(2) schedule(static) if (f.size() > 32768)
  for (int k = 0; k < mz; ++k) {
    for (int j = 0; j < my; ++j) {
      float* r = dst + std::size_t(k) * plane + std::size_t(j) * mx;
      if constexpr (A == Axis::x) {
        const float* s = src + std::size_t(k) * plane + std::size_t(j) * mx;
        // Points n whose neighbours n+o-np+1 ... n+o+np stay inside 0 ... mx-1.
        const int first = np - 1 - o, last = mx - 1 - (o + np);
        auto at = [&](int n) { return s[wrap(n, mx)]; };
        auto edge = [&](int n) {
          if constexpr (Order == 2) {
            r[n] = combine<K, Order>(w, at(n + o), at(n + o + 1), 0, 0, 0, 0);
          } else {
            r[n] = combine<K, Order>(w, at(n + o), at(n + o + 1), at(n + o - 1), at(n + o + 2), at(n + o - 2),
                                     at(n + o + 3));
          }
        };
        if (first > last) {
          for (int n = 0; n < mx; ++n) edge(n);
          continue;
        }
        for (int n = 0; n < first; ++n) edge(n);
        for (int n = first; n <= last; ++n) {
          if constexpr (Order == 2) {
            r[n] = combine<K, Order>(w, s[n + o], s[n + o + 1], 0, 0, 0, 0);
          } else {
            r[n] = combine<K, Order>(w, s[n + o], s[n + o + 1], s[n + o - 1], s[n + o + 2], s[n + o - 2],
                                     s[n + o + 3]);
          }
        }
        for (int n = last + 1; n < mx; ++n) edge(n);
      } else {
        const int m = A == Axis::y ? my : mz;
        const int n = A == Axis::y ? j : k;
        const std::size_t stride = A == Axis::y ? std::size_t(mx) : plane;
        const float* base = src + (A == Axis::y ? std::size_t(k) * plane : std::size_t(j) * mx);
        const float* lo0 = base + wrap(n + o, m) * stride;
        const float* hi0 = base + wrap(n + o + 1, m) * stride;
        if constexpr (Order == 2) {
          for (int i = 0; i < mx; ++i) r[i] = combine<K, Order>(w, lo0[i], hi0[i], 0, 0, 0, 0);
        } else {
          const float* lo1 = base + wrap(n + o - 1, m) * stride;
          const float* hi1 = base + wrap(n + o + 2, m) * stride;
          const float* lo2 = base + wrap(n + o - 2, m) * stride;
          const float* hi2 = base + wrap(n + o + 3, m) * stride;
          for (int i = 0; i < mx; ++i)
            r[i] = combine<K, Order>(w, lo0[i], hi0[i], lo1[i], hi1[i], lo2[i], hi2[i]);
        }
      }
    }
  }
}

#define STAGGER_INSTANTIATE(axis)                                        \
  template void shift<Axis::axis, Dir::up, Kind::interp, 6>(const Field&, Field&); \
  template void shift<Axis::axis, Dir::dn, Kind::interp, 6>(const Field&, Field&); \
  template void shift<Axis::axis, Dir::up, Kind::deriv, 6>(const Field&, Field&);  \
  template void shift<Axis::axis, Dir::dn, Kind::deriv, 6>(const Field&, Field&);  \
  template void shift<Axis::axis, Dir::up, Kind::interp, 2>(const Field&, Field&); \
  template void shift<Axis::axis, Dir::dn, Kind::interp, 2>(const Field&, Field&); \
  template void shift<Axis::axis, Dir::up, Kind::deriv, 2>(const Field&, Field&);  \
  template void shift<Axis::axis, Dir::dn, Kind::deriv, 2>(const Field&, Field&);
STAGGER_INSTANTIATE(x)
STAGGER_INSTANTIATE(y)
STAGGER_INSTANTIATE(z)
#undef STAGGER_INSTANTIATE

}  // namespace stagger_m
