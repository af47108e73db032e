#include "NoMpi/stagger.hpp"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "error.hpp"
#include "format.hpp"
#include "grid.hpp"
#include "mathfn.hpp"

namespace stagger_m {

void set_coefficients(float dx, float dy, float dz) {
  order = 6;
  c = 0.01171875f;
  b = -0.09765625f;
  a = 0.5859375f;  // 1/2 - b - c, so that an interpolation reproduces a constant
  // Sixth-order derivative weights for unit spacing; A + 3 B + 5 C = 1 makes a derivative exact for
  // a linear variation. A comes out as 75/64 exactly.
  const float C = 3.0f / 640.0f;
  const float B = -25.0f / 384.0f;
  const float A = float((1.0 - 3.0 * double(B)) - 5.0 * double(C));
  ax3 = float(double(A) / double(dx));
  bx3 = float(double(B) / double(dx));
  cx3 = float(double(C) / double(dx));
  ay3 = float(double(A) / double(dy));
  by3 = float(double(B) / double(dy));
  cy3 = float(double(C) / double(dy));
  az3 = float(double(A) / double(dz));
  bz3 = float(double(B) / double(dz));
  cz3 = float(double(C) / double(dz));
  ax1 = float(1.0 / double(dx));
  ay1 = float(1.0 / double(dy));
  az1 = float(1.0 / double(dz));
}

void init_stagger() {
  static bool first = true;
  if (!first) return;
  first = false;
  set_coefficients(grid_m::dx, grid_m::dy, grid_m::dz);
  std::cout << " stagger: " << text::real(grid_m::dx) << ' ' << text::real(grid_m::dy) << ' '
            << text::real(grid_m::dz) << '\n'
            << std::flush;
}

namespace {

// Below this many points a call runs on the calling thread alone.
constexpr std::size_t parallel_points = 32768;

int team_size(const Field& f) { return f.size() > parallel_points ? omp_get_max_threads() : 1; }

void check_shapes(const Field& f, const Field& out, const char* what) {
  if (!out.same_shape(f) || (f.size() > 0 && out.data() == f.data()))
    throw run_error(std::string("internal error: ") + what +
                    ": the result field must have the input's shape and its own storage");
}

// Work storage of the calling thread, kept for the whole run: it grows when a larger mesh needs
// more and is not given back before the thread ends, so that calls in the time loop never allocate.
class Scratch {
 public:
  ~Scratch() { std::free(p_); }
  // At least `bytes` bytes, 64-byte aligned, or nullptr when the memory cannot be had.
  void* get(std::size_t bytes) {
    if (bytes > size_ || !p_) {
      std::free(p_);
      size_ = 0;
      const std::size_t rounded = (std::max<std::size_t>(bytes, 64) + 63) & ~std::size_t(63);
      p_ = std::aligned_alloc(64, rounded);
      if (p_) size_ = rounded;
    }
    return p_;
  }

 private:
  void* p_ = nullptr;
  std::size_t size_ = 0;
};
thread_local Scratch scratch;

template <class T>
T* work(std::size_t n) {
  return static_cast<T*>(scratch.get(n * sizeof(T)));
}

[[noreturn]] void out_of_work_memory(const char* what, const Field& f) {
  throw run_error(std::string("out of memory: cannot obtain the work storage of ") + what + " for a mesh of " +
                  std::to_string(f.mx()) + " x " + std::to_string(f.my()) + " x " + std::to_string(f.mz()) +
                  " points");
}

// ---------------------------------------------------------------------------------------------
// The periodic wrap, one piece per axis. These are the only places that know that the box closes
// on itself; with several processes each becomes the exchange of boundary layers with the
// neighbouring process.

inline int wrap(int n, int m) {
  const int r = n % m;
  return r < 0 ? r + m : r;
}

// x: fills the g points on each side of line[0 .. mx-1], i.e. line[-g .. -1] and
// line[mx .. mx+g-1], with their periodic images (any mx >= 1).
template <class T>
inline void periodic_x(T* line, int mx, int g) {
  for (int q = 1; q <= g; ++q) {
    line[-q] = line[wrap(-q, mx)];
    line[mx - 1 + q] = line[wrap(mx - 1 + q, mx)];
  }
}

// y: the row that stands for row index j (any j) of plane k.
template <class F>
inline auto* y_row(F& f, int j, int k) {
  return f.data() + f.index(0, wrap(j, f.my()), k);
}

// z: the plane that stands for plane index k (any k).
template <class F>
inline auto* z_plane(F& f, int k) {
  return f.data() + std::size_t(wrap(k, f.mz())) * f.plane();
}

// ---------------------------------------------------------------------------------------------
// Staggered operators.

// Kernels. A result line of n points comes from the input lines l[q], which hold the input at
// offset first_offset + q along the axis. T is float (each value widened where it is loaded, which
// is exact) or double (widened before). The arithmetic per element is that of the stencil table in
// double: pair sums or differences, each times its weight, (first + second) + third, rounded once.

template <Dir D, int Order>
constexpr int first_offset = (D == Dir::up ? 0 : -1) - Order / 2 + 1;

template <Kind K, class T>
inline void line6(float* __restrict r, const T* __restrict l0, const T* __restrict l1, const T* __restrict l2,
                  const T* __restrict l3, const T* __restrict l4, const T* __restrict l5, std::size_t n,
                  Weights w) {
  const double w0 = w.w0, w1 = w.w1, w2 = w.w2;
  for (std::size_t i = 0; i < n; ++i)
    r[i] = float((w0 * pair<K>(l2[i], l3[i]) + w1 * pair<K>(l1[i], l4[i])) + w2 * pair<K>(l0[i], l5[i]));
}

template <Kind K, class T>
inline void line2(float* __restrict r, const T* __restrict l0, const T* __restrict l1, std::size_t n, Weights w) {
  const double w0 = w.w0;
  for (std::size_t i = 0; i < n; ++i) r[i] = float(w0 * pair<K>(l0[i], l1[i]));
}

// Two neighbouring result lines from Order + 1 input lines (the second line's inputs are the
// first's shifted by one), so that each input is loaded and widened once for both.
template <Kind K, class T>
inline void line6x2(float* __restrict r0, float* __restrict r1, const T* __restrict l0, const T* __restrict l1,
                    const T* __restrict l2, const T* __restrict l3, const T* __restrict l4, const T* __restrict l5,
                    const T* __restrict l6, std::size_t n, Weights w) {
  const double w0 = w.w0, w1 = w.w1, w2 = w.w2;
  for (std::size_t i = 0; i < n; ++i) {
    const double v0 = l0[i], v1 = l1[i], v2 = l2[i], v3 = l3[i], v4 = l4[i], v5 = l5[i], v6 = l6[i];
    r0[i] = float((w0 * pair<K>(v2, v3) + w1 * pair<K>(v1, v4)) + w2 * pair<K>(v0, v5));
    r1[i] = float((w0 * pair<K>(v3, v4) + w1 * pair<K>(v2, v5)) + w2 * pair<K>(v1, v6));
  }
}

template <Kind K, class T>
inline void line2x2(float* __restrict r0, float* __restrict r1, const T* __restrict l0, const T* __restrict l1,
                    const T* __restrict l2, std::size_t n, Weights w) {
  const double w0 = w.w0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v0 = l0[i], v1 = l1[i], v2 = l2[i];
    r0[i] = float(w0 * pair<K>(v0, v1));
    r1[i] = float(w0 * pair<K>(v1, v2));
  }
}

template <Kind K, int Order, class T>
inline void stencil_line(float* r, const T* const* l, std::size_t n, const Weights& w) {
  if constexpr (Order == 6) line6<K>(r, l[0], l[1], l[2], l[3], l[4], l[5], n, w);
  else line2<K>(r, l[0], l[1], n, w);
}

template <Kind K, int Order, class T>
inline void stencil_lines2(float* r0, float* r1, const T* const* l, std::size_t n, const Weights& w) {
  if constexpr (Order == 6) line6x2<K>(r0, r1, l[0], l[1], l[2], l[3], l[4], l[5], l[6], n, w);
  else line2x2<K>(r0, r1, l[0], l[1], l[2], n, w);
}

inline void widen(double* __restrict d, const float* __restrict s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
}

// How each axis gets its inputs (measured: these keep the operators close to the cost of a copy):
//   x: each line is widened once, with its periodic ghost points, into a work line;
//   y: a ring of the Order widened rows that the current result row needs, one new row per row;
//   z: the Order + 1 input planes of two result planes are read as they are, each value widened
//      where it is used; long sequential streams suit the memory system, and forming two result
//      planes per sweep halves the widening.

template <Dir D, Kind K, int Order>
void x_shift(const Field& f, Field& out, const Weights& w, int nth, bool& failed) {
  constexpr int g = Order / 2, lo = first_offset<D, Order>;
  const int mx = f.mx();
  const std::ptrdiff_t rows = std::ptrdiff_t(f.my()) * f.mz();
  const float* src = f.data();
  float* dst = out.data();
#pragma omp parallel if (nth > 1)
  {
    double* line = work<double>(std::size_t(mx) + 2 * g);
#pragma omp for schedule(static)
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
      if (!line) {
#pragma omp atomic write
        failed = true;
        continue;
      }
      double* s = line + g;
      widen(s, src + r * mx, std::size_t(mx));
      periodic_x(s, mx, g);
      const double* l[Order];
      for (int q = 0; q < Order; ++q) l[q] = s + lo + q;
      stencil_line<K, Order>(dst + r * mx, l, std::size_t(mx), w);
    }
  }
}

template <Dir D, Kind K, int Order>
void y_shift(const Field& f, Field& out, const Weights& w, int nth, bool& failed) {
  constexpr int lo = first_offset<D, Order>;
  const int mx = f.mx(), my = f.my(), mz = f.mz();
  // Planes are the unit of work; with fewer planes than threads each plane is split into row ranges.
  const int chunks = mz >= nth ? 1 : std::min(my, (nth + mz - 1) / mz);
  const int items = mz * chunks;
#pragma omp parallel if (nth > 1)
  {
    double* ring = work<double>(std::size_t(Order) * mx);
#pragma omp for schedule(static)
    for (int it = 0; it < items; ++it) {
      if (!ring) {
#pragma omp atomic write
        failed = true;
        continue;
      }
      const int k = it / chunks, ch = it % chunks;
      const int j0 = int(std::int64_t(my) * ch / chunks), j1 = int(std::int64_t(my) * (ch + 1) / chunks);
      auto slot = [&](int jj) { return ring + std::size_t(wrap(jj, Order)) * mx; };
      auto load = [&](int jj) {
        const char* ahead = reinterpret_cast<const char*>(y_row(f, jj + 2, k));
        for (std::size_t b = 0; b < std::size_t(mx) * sizeof(float); b += 64) __builtin_prefetch(ahead + b);
        widen(slot(jj), y_row(f, jj, k), std::size_t(mx));
      };
      for (int q = 0; q < Order - 1; ++q) load(j0 + lo + q);
      for (int j = j0; j < j1; ++j) {
        load(j + lo + Order - 1);
        const double* l[Order];
        for (int q = 0; q < Order; ++q) l[q] = slot(j + lo + q);
        stencil_line<K, Order>(out.data() + f.index(0, j, k), l, std::size_t(mx), w);
      }
    }
  }
}

template <Dir D, Kind K, int Order>
void z_shift(const Field& f, Field& out, const Weights& w, int nth) {
  constexpr int lo = first_offset<D, Order>;
  const std::size_t plane = f.plane();
  const int mz = f.mz(), pairs = (mz + 1) / 2;
  // Pairs of planes are the unit of work; with fewer pairs than threads each is split into ranges
  // of points.
  const int chunks = pairs >= nth ? 1 : int(std::min<std::size_t>(plane, std::size_t((nth + pairs - 1) / pairs)));
  const int items = pairs * chunks;
#pragma omp parallel for schedule(static) if (nth > 1)
  for (int it = 0; it < items; ++it) {
    const int k = 2 * (it / chunks), ch = it % chunks;
    const std::size_t p0 = plane * std::size_t(ch) / std::size_t(chunks);
    const std::size_t p1 = plane * std::size_t(ch + 1) / std::size_t(chunks);
    const float* l[Order + 1];
    for (int q = 0; q <= Order; ++q) l[q] = z_plane(f, k + lo + q) + p0;
    float* r = out.data() + std::size_t(k) * plane + p0;
    if (k + 1 < mz) stencil_lines2<K, Order>(r, r + plane, l, p1 - p0, w);
    else stencil_line<K, Order>(r, l, p1 - p0, w);
  }
}

void copy_planes(const Field& f, Field& out, int nth) {
  const std::size_t plane = f.plane();
#pragma omp parallel for schedule(static) if (nth > 1)
  for (int k = 0; k < f.mz(); ++k)
    std::memcpy(out.data() + k * plane, f.data() + k * plane, sizeof(float) * plane);
}

void zero_planes(Field& out, int nth) {
  const std::size_t plane = out.plane();
#pragma omp parallel for schedule(static) if (nth > 1)
  for (int k = 0; k < out.mz(); ++k) std::memset(out.data() + k * plane, 0, sizeof(float) * plane);
}

}  // namespace

template <Axis A, Dir D, Kind K, int Order>
void shift(const Field& f, Field& out) {
  check_shapes(f, out, "staggered operator");
  if (f.size() == 0) return;
  const int nth = team_size(f);
  if constexpr (A != Axis::x) {
    // A single point along y or z: an interpolation is a copy, a derivative is zero.
    if ((A == Axis::y ? f.my() : f.mz()) == 1) {
      if constexpr (K == Kind::interp) copy_planes(f, out, nth);
      else zero_planes(out, nth);
      return;
    }
  }
  const Weights w = weights<A, K, Order>();
  bool failed = false;
  if constexpr (A == Axis::x) x_shift<D, K, Order>(f, out, w, nth, failed);
  else if constexpr (A == Axis::y) y_shift<D, K, Order>(f, out, w, nth, failed);
  else z_shift<D, K, Order>(f, out, w, nth);
  if (failed) out_of_work_memory("the staggered operators", f);
}

#define STAGGER_INSTANTIATE(axis)                                                  \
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

// ---------------------------------------------------------------------------------------------
// Neighbourhood filters.

namespace {

enum class Filter { smooth3, max3, max5, smooth3w };
enum class Pass { z, y, x };

constexpr float w3 = 0.3333333f;                      // smooth3, one unit in the last place below 1/3
constexpr float w18 = 18.0f, w05 = 0.05f, w9 = 0.9f;  // smooth3w

template <Filter F>
constexpr int radius = F == Filter::max5 ? 2 : 1;
template <Filter F>
constexpr bool is_max = F == Filter::max3 || F == Filter::max5;

// The value held so far gives way to v when v is larger or when the value held is not a number.
inline float take(float held, float v) { return (v > held || held != held) ? v : held; }
// Negative values and values that are not a number become 0.
inline float floor0(float v) { return (v < 0.0f || v != v) ? 0.0f : v; }

// One line of a pass: s[q] holds the input at offset q - radius along the pass's axis.
template <Filter F, Pass P>
inline void pass_line(float* __restrict r, const float* const* s, int n) {
  if constexpr (F == Filter::smooth3) {
    const float* __restrict s0 = s[0];
    const float* __restrict s1 = s[1];
    const float* __restrict s2 = s[2];
    for (int i = 0; i < n; ++i) r[i] = float(((double(s0[i]) + double(s1[i])) + double(s2[i])) * double(w3));
  } else if constexpr (F == Filter::smooth3w) {
    const float* __restrict s0 = s[0];
    const float* __restrict s1 = s[1];
    const float* __restrict s2 = s[2];
    if constexpr (P == Pass::x) {
      for (int i = 0; i < n; ++i)
        r[i] = float((double(w05) * double(s0[i]) + double(w9) * double(s1[i])) + double(w05) * double(s2[i]));
    } else {
      for (int i = 0; i < n; ++i)
        r[i] = float(((double(w18) * double(s1[i]) + double(s0[i])) + double(s2[i])) * double(w05));
    }
  } else {
    constexpr int m = 2 * radius<F> + 1;
    const float* __restrict s0 = s[0];
    for (int i = 0; i < n; ++i) {
      float v = s0[i];
      for (int q = 1; q < m; ++q) v = take(v, s[q][i]);
      r[i] = P == Pass::z ? floor0(v) : v;
    }
  }
}

// z pass: input -> result, row by row.
template <Filter F>
void z_pass(const Field& f, Field& out, int nth) {
  constexpr int R = radius<F>;
  const int mx = f.mx(), my = f.my();
  const std::ptrdiff_t rows = std::ptrdiff_t(my) * f.mz();
  const bool copy = !is_max<F> && f.mz() == 1;
#pragma omp parallel for schedule(static) if (nth > 1)
  for (std::ptrdiff_t row = 0; row < rows; ++row) {
    const int j = int(row % my), k = int(row / my);
    float* r = out.data() + row * mx;
    if (copy) {
      std::memcpy(r, f.data() + row * mx, sizeof(float) * mx);
      continue;
    }
    const float* s[2 * R + 1];
    for (int q = 0; q <= 2 * R; ++q) s[q] = z_plane(f, k - R + q) + std::size_t(j) * mx;
    pass_line<F, Pass::z>(r, s, mx);
  }
}

// y pass of row j of plane k: result -> work row (stride mx + 2R, ghosts filled for the x pass).
template <Filter F>
inline void y_pass_row(const Field& out, int j, int k, float* wrow) {
  constexpr int R = radius<F>;
  const int mx = out.mx();
  if (!is_max<F> && out.my() == 1) {
    std::memcpy(wrow, out.data() + out.index(0, j, k), sizeof(float) * mx);
  } else {
    const float* s[2 * R + 1];
    for (int q = 0; q <= 2 * R; ++q) s[q] = y_row(out, j - R + q, k);
    pass_line<F, Pass::y>(wrow, s, mx);
  }
  periodic_x(wrow, mx, R);
}

// x pass of one row: work row -> result.
template <Filter F>
inline void x_pass_row(const float* wrow, float* r, int mx) {
  constexpr int R = radius<F>;
  if (!is_max<F> && mx == 1) {
    r[0] = wrow[0];
    return;
  }
  const float* s[2 * R + 1];
  for (int q = 0; q <= 2 * R; ++q) s[q] = wrow - R + q;
  pass_line<F, Pass::x>(r, s, mx);
}

template <Filter F>
void filter(const Field& f, Field& out, const char* name) {
  check_shapes(f, out, name);
  if (f.size() == 0) return;
  constexpr int R = radius<F>;
  const int nth = team_size(f);
  const int mx = f.mx(), my = f.my(), mz = f.mz();
  const std::size_t ws = std::size_t(mx) + 2 * R;  // work row stride, with the x ghost points
  const std::size_t wplane = ws * std::size_t(my);

  z_pass<F>(f, out, nth);

  // y and x passes plane by plane through a work plane: one per thread, or, with fewer planes than
  // threads, one shared plane whose rows the threads split between them.
  bool failed = false;
  if (mz >= nth) {
#pragma omp parallel if (nth > 1)
    {
      float* wp = work<float>(wplane);
#pragma omp for schedule(static)
      for (int k = 0; k < mz; ++k) {
        if (!wp) {
#pragma omp atomic write
          failed = true;
          continue;
        }
        for (int j = 0; j < my; ++j) y_pass_row<F>(out, j, k, wp + j * ws + R);
        for (int j = 0; j < my; ++j) x_pass_row<F>(wp + j * ws + R, out.data() + out.index(0, j, k), mx);
      }
    }
  } else {
    float* wp = work<float>(wplane);
    if (!wp) out_of_work_memory(name, f);
#pragma omp parallel if (nth > 1)
    for (int k = 0; k < mz; ++k) {
#pragma omp for schedule(static)
      for (int j = 0; j < my; ++j) y_pass_row<F>(out, j, k, wp + j * ws + R);
#pragma omp for schedule(static)
      for (int j = 0; j < my; ++j) x_pass_row<F>(wp + j * ws + R, out.data() + out.index(0, j, k), mx);
    }
  }
  if (failed) out_of_work_memory(name, f);
}

}  // namespace

void smooth3(const Field& f, Field& out) { filter<Filter::smooth3>(f, out, "smooth3"); }
void max3(const Field& f, Field& out) { filter<Filter::max3>(f, out, "max3"); }
void max5(const Field& f, Field& out) { filter<Filter::max5>(f, out, "max5"); }
void smooth3w(const Field& f, Field& out) { filter<Filter::smooth3w>(f, out, "smooth3w"); }

// ---------------------------------------------------------------------------------------------
// Self-test.

float max_abs_diff(const Field& f, const Field& g) {
  double m = 0;
  bool nan = false;
  const std::ptrdiff_t n = std::ptrdiff_t(std::min(f.size(), g.size()));
  const float* p = f.data();
  const float* q = g.data();
#pragma omp parallel for schedule(static) reduction(max : m) reduction(|| : nan) if (n > 32768)
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double d = std::fabs(double(p[i]) - double(q[i]));
    if (d != d) nan = true;
    else if (d > m) m = d;
  }
  return nan ? std::nanf("") : float(m);
}

namespace {

using Op = void (*)(const Field&, Field&);

struct SelfTest {
  const char* label;
  Op x, y, z;
  bool derivative;  // expected k cos(...) instead of sin(...)
  double offset;    // -0.5 for dn, +0.5 for up
  int tolerance;    // 0: sixth-order interpolation, 1: sixth-order derivative,
                    // 2: second-order interpolation, 3: second-order derivative
};

double power(double x, int n) {
  double r = x;
  for (int i = 1; i < n; ++i) r *= x;
  return r;
}

// The larger of x and the floor; a tolerance that is not a number gives way to the floor.
float at_least(double x, double floor) { return float(x > floor ? x : floor); }

// Fills a field with values that depend on one index only.
void fill_along(Field& f, Axis axis, const std::vector<float>& v) {
  const int mx = f.mx(), my = f.my(), mz = f.mz();
#pragma omp parallel for schedule(static) if (f.size() > 32768)
  for (int k = 0; k < mz; ++k)
    for (int j = 0; j < my; ++j)
      for (int i = 0; i < mx; ++i)
        f.at(i, j, k) = v[std::size_t(axis == Axis::x ? i : axis == Axis::y ? j : k)];
}

}  // namespace

void stagger_test() {
  using namespace grid_m;
  // A file of fixed-length records of one field each; the test neither writes nor reads a record.
  const int fe = ::open("stagger.fe", O_RDWR | O_CREAT, 0666);
  if (fe < 0) throw run_error(std::string("stagger_test: cannot open \"stagger.fe\": ") + std::strerror(errno));

  dx = float(1.0 / double(mx));
  dy = float(1.0 / double(my));
  dz = float(1.0 / double(mz));
  const float twopi = 6.2831855f;
  const float kx = float(double(twopi) / (double(mx) * double(dx)));
  const float ky = float(double(twopi) / (double(my) * double(dy)));
  const float kz = float(double(twopi) / (double(mz) * double(dz)));

  const SelfTest tests[] = {
      {"  dn:", xdn, ydn, zdn, false, -0.5, 0},
      {"  up:", xup, yup, zup, false, 0.5, 0},
      {" ddn:", ddxdn, ddydn, ddzdn, true, -0.5, 1},
      {" dup:", ddxup, ddyup, ddzup, true, 0.5, 1},
      {" dn1:", xdn1, ydn1, zdn1, false, -0.5, 2},
      {"ddn1:", ddxdn1, ddydn1, ddzdn1, true, -0.5, 3},
      {"dup1:", ddxup1, ddyup1, ddzup1, true, 0.5, 3},
  };

  // sin(2 pi n / m) and its expected shifted value or derivative, n = 1 .. m; each argument is
  // rounded to float32 before the sine or cosine is taken.
  auto wave = [&](int m, double shift, bool derivative, float k) {
    std::vector<float> v(static_cast<std::size_t>(m));
    for (int n = 1; n <= m; ++n) {
      const float arg = float(double(twopi) * (double(n) + shift) / double(m));
      v[std::size_t(n - 1)] = derivative ? float(double(k) * mathfn::cos(arg)) : float(mathfn::sin(arg));
    }
    return v;
  };

  bool flag = true;
  for (const SelfTest& t : tests) {
    fill_along(ux, Axis::x, wave(mx, 0, false, kx));
    fill_along(uy, Axis::y, wave(my, 0, false, ky));
    fill_along(uz, Axis::z, wave(mz, 0, false, kz));
    fill_along(bx, Axis::x, wave(mx, t.offset, t.derivative, kx));
    fill_along(by, Axis::y, wave(my, t.offset, t.derivative, ky));
    fill_along(bz, Axis::z, wave(mz, t.offset, t.derivative, kz));
    t.x(ux, dbxdt);
    const float errx = max_abs_diff(dbxdt, bx);
    t.y(uy, dbydt);
    float erry = max_abs_diff(dbydt, by);
    t.z(uz, dbzdt);
    float errz = max_abs_diff(dbzdt, bz);
    if (my == 1) erry = 0;
    if (mz == 1) errz = 0;

    // Every tolerance comes from the x direction.
    const double h = dx, k = kx;
    float tol = 0;
    switch (t.tolerance) {
      case 0: {
        const float t6 = float(4.0 * power(k, 6));
        tol = at_least(power(h, 6) * double(t6) / 720.0, double(1e-6f));
        break;
      }
      case 1: {
        const float t7 = float(4.0 * power(k, 7));
        tol = at_least(power(h, 6) * double(t7) / 5040.0, double(1e-6f) / h);
        break;
      }
      case 2:
        tol = at_least(0.5 * ((k * k) * 0.5 * (h * h)), double(1e-6f));
        break;
      default: {
        const float t3 = float(0.5 * power(k, 3));
        tol = at_least((h * h) * double(t3) / 6.0, double(1e-6f) / h);
        break;
      }
    }
    flag = flag && tol > errx && tol > erry && tol > errz;
    std::cout << ' ' << t.label << ' ' << text::real(errx) << ' ' << text::real(erry) << ' ' << text::real(errz)
              << ' ' << text::real(tol) << ' ' << (flag ? 'T' : 'F') << '\n';
  }
  std::cout << (flag ? " the stagger routines appear to be working correctly\n"
                     : " THERE APPEARS TO BE A PROBLEM WITH THE STAGGER ROUTINES\n")
            << std::flush;
  ::close(fe);
  std::exit(0);
}

}  // namespace stagger_m
