#include "ops/stagger.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numeric>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
#include "layer/layer.hpp"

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

void init_stagger(float dx, float dy, float dz) {
  static bool first = true;
  if (!first) return;
  first = false;
  set_coefficients(dx, dy, dz);
  if (layer::master)
    std::cout << " stagger: " << text::real(dx) << ' ' << text::real(dy) << ' ' << text::real(dz) << '\n' << std::flush;
}

namespace {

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
// Staggered operators. How each axis gets its inputs (measured: these keep the operators close to
// the cost of a copy):
//   x: each line is widened once, with its ghost points, into a work line;
//   y: a ring of the Order widened rows that the current result row needs, one new row per row;
//   z: the Order + 3 input planes of four result planes are read as they are, each value widened
//      where it is loaded, once for all four; long sequential streams suit the memory system, and
//      forming four result planes per sweep quarters the widening (the remainder planes of a count
//      that is not a multiple of four go one at a time).

template <Dir D, Kind K, int Order, class Real>
void x_shift(const Field& f, Field& out, const Weights& w, int nth, bool& failed) {
  const std::ptrdiff_t rows = std::ptrdiff_t(f.my()) * f.mz();
  const int my = f.my();
  on_threads(nth, [&](int, int) {
    Real* line = work<Real>(std::size_t(f.mx()) + Order);
#pragma omp for schedule(static)
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
      if (!line) {
#pragma omp atomic write
        failed = true;
        continue;
      }
      x_row<D, K, Order>(f, int(r % my), int(r / my), line, out.data() + r * f.mx(), w);
    }
  });
}

template <Dir D, Kind K, int Order, class Real>
void y_shift(const Field& f, Field& out, const Weights& w, int nth, bool& failed) {
  const int my = f.my();
  const std::int64_t rows = std::int64_t(my) * f.mz();
  // Each thread takes an equal run of consecutive rows, plane after plane (its ring started again
  // at each plane), so that a mesh of few planes keeps every thread as busy as a deep one.
  on_threads(nth, [&](int thread, int team) {
    Real* ring = work<Real>(std::size_t(Order) * std::size_t(f.mx()));
    const std::int64_t begin = rows * thread / team, last = rows * (thread + 1) / team;
    if (!ring && begin < last) {
#pragma omp atomic write
      failed = true;
    }
    for (std::int64_t row = begin; ring && row < last;) {
      const int k = int(row / my), j0 = int(row % my);
      const int j1 = int(std::min<std::int64_t>(my, j0 + (last - row)));
      YRing<D, K, Order, Real> ys(f, k, ring);
      ys.start(j0);
      for (int j = j0; j < j1; ++j) ys.row(j, out.data() + f.index(0, j, k), w);
      row += j1 - j0;
    }
  });
}

template <Dir D, Kind K, int Order, class Real>
void z_shift(const Field& f, Field& out, const Weights& w, int nth) {
  constexpr int lo = first_offset<D, Order>;
  const std::size_t plane = f.plane();
  const int mz = f.mz(), groups = (mz + 3) / 4;
  // Groups of four planes are the unit of work, each split into nth / gcd(groups, nth) ranges of
  // points so that the threads get equal shares (which also occupies every thread when there are
  // fewer groups than threads).
  const int chunks = int(std::min<std::size_t>(plane, std::size_t(nth / std::gcd(groups, nth))));
  const int items = groups * chunks;
  on_threads(nth, [&](int, int) {
#pragma omp for schedule(static)
    for (int it = 0; it < items; ++it) {
      const int k = 4 * (it / chunks), ch = it % chunks;
      const std::size_t p0 = plane * std::size_t(ch) / std::size_t(chunks);
      const std::size_t p1 = plane * std::size_t(ch + 1) / std::size_t(chunks);
      // The last group of a count that is not a multiple of four has one to three planes.
      const int count = std::min(4, mz - k);
      const float* l[Order + 3];
      for (int q = 0; q < Order + count - 1; ++q) l[q] = layer::z_plane(f, k + lo + q) + p0;
      float* r = out.data() + std::size_t(k) * plane + p0;
      if (count == 4) {
        stencil_rows4<K, Order, Real>(r, r + plane, r + 2 * plane, r + 3 * plane, l, p1 - p0, w);
      } else {
        for (int q = 0; q < count; ++q) stencil_row<K, Order, Real>(r + std::size_t(q) * plane, l + q, p1 - p0, w);
      }
    }
  });
}

template <Kind K>
void single_point_planes(const Field& f, Field& out, int nth) {
  // Equal runs of points for every thread (on a mesh of one plane too).
  const std::ptrdiff_t n = std::ptrdiff_t(f.size());
  on_threads(nth, [&](int thread, int team) {
    const PointRange r = point_range(n, thread, team);
    if (r.end > r.begin) single_point_row<K>(out.data() + r.begin, f.data() + r.begin, std::size_t(r.end - r.begin));
  });
}

}  // namespace

template <Axis A, Dir D, Kind K, int Order>
void shift(const Field& f, Field& out, Arith arith) {
  check_shapes(f, out, "staggered operator");
  if (f.size() == 0) return;
  const int nth = team_size(f);
  if (single_point<A>(f)) {
    single_point_planes<K>(f, out, nth);
    return;
  }
  layer::exchange(f, A, reach<Order>);
  const Weights w = weights<A, K, Order>();
  bool failed = false;
  auto run = [&](auto real) {
    using Real = decltype(real);
    if constexpr (A == Axis::x) x_shift<D, K, Order, Real>(f, out, w, nth, failed);
    else if constexpr (A == Axis::y) y_shift<D, K, Order, Real>(f, out, w, nth, failed);
    else z_shift<D, K, Order, Real>(f, out, w, nth);
  };
  if (arith == Arith::float32) run(0.0f);
  else run(0.0);
  if (failed) out_of_work_memory("the staggered operators", f);
}

#define STAGGER_INSTANTIATE(name, axis, dir, kind, order) \
  template void shift<Axis::axis, Dir::dir, Kind::kind, order>(const Field&, Field&, Arith);
STAGGER_OPERATORS(STAGGER_INSTANTIATE)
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

// One line of a pass, in the arithmetic type Real: s[q] holds the input at offset q - radius along
// the pass's axis.
template <Filter F, Pass P, class Real>
inline void pass_line(float* __restrict r, const float* const* s, int n) {
  using R = Real;
  if constexpr (F == Filter::smooth3) {
    const float* __restrict s0 = s[0];
    const float* __restrict s1 = s[1];
    const float* __restrict s2 = s[2];
    for (int i = 0; i < n; ++i) r[i] = float(((R(s0[i]) + R(s1[i])) + R(s2[i])) * R(w3));
  } else if constexpr (F == Filter::smooth3w) {
    const float* __restrict s0 = s[0];
    const float* __restrict s1 = s[1];
    const float* __restrict s2 = s[2];
    if constexpr (P == Pass::x) {
      for (int i = 0; i < n; ++i) r[i] = float((R(w05) * R(s0[i]) + R(w9) * R(s1[i])) + R(w05) * R(s2[i]));
    } else {
      for (int i = 0; i < n; ++i) r[i] = float(((R(w18) * R(s1[i]) + R(s0[i])) + R(s2[i])) * R(w05));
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

// z pass (input -> result) or y pass (result of the z pass -> work field), row by row.
template <Filter F, Pass P, class Real>
void row_pass(const Field& in, Field& out, int nth) {
  static_assert(P != Pass::x, "the x pass goes through a work line");
  constexpr int R = radius<F>;
  const int mx = in.mx(), my = in.my();
  const std::ptrdiff_t rows = std::ptrdiff_t(my) * in.mz();
  const bool copy = !is_max<F> && layer::global_extent(in, P == Pass::z ? Axis::z : Axis::y) == 1;
  on_threads(nth, [&](int, int) {
#pragma omp for schedule(static)
    for (std::ptrdiff_t row = 0; row < rows; ++row) {
      const int j = int(row % my), k = int(row / my);
      float* o = out.data() + row * mx;
      if (copy) {
        std::memcpy(o, in.data() + row * mx, sizeof(float) * mx);
        continue;
      }
      const float* s[2 * R + 1];
      for (int q = 0; q <= 2 * R; ++q)
        s[q] = P == Pass::z ? layer::z_plane(in, k - R + q) + std::size_t(j) * mx : layer::y_row(in, j - R + q, k);
      pass_line<F, P, Real>(o, s, mx);
    }
  });
}

// x pass: work field -> result; each row goes through a work line that holds it with its ghost
// points.
template <Filter F, class Real>
void x_pass(const Field& w, Field& out, int nth, bool& failed) {
  constexpr int R = radius<F>;
  const int mx = w.mx(), my = w.my();
  const std::ptrdiff_t rows = std::ptrdiff_t(my) * w.mz();
  const bool copy = !is_max<F> && layer::global_extent(w, Axis::x) == 1;
  on_threads(nth, [&](int, int) {
    float* line = work<float>(std::size_t(mx) + 2 * R);
#pragma omp for schedule(static)
    for (std::ptrdiff_t row = 0; row < rows; ++row) {
      const float* in = w.data() + row * mx;
      float* o = out.data() + row * mx;
      if (copy) {
        std::memcpy(o, in, sizeof(float) * mx);
        continue;
      }
      if (!line) {
#pragma omp atomic write
        failed = true;
        continue;
      }
      std::memcpy(line + R, in, sizeof(float) * mx);
      layer::x_ghosts(w, int(row % my), int(row / my), line + R, R);
      const float* s[2 * R + 1];
      for (int q = 0; q <= 2 * R; ++q) s[q] = line + q;
      pass_line<F, Pass::x, Real>(o, s, mx);
    }
  });
}

// The field between the y and the x pass for callers that lend none, kept by the calling thread
// (made again only for another shape).
thread_local Field between_passes;

Field& own_work(const Field& f) {
  if (!between_passes.same_shape(f) || !between_passes.allocated())
    between_passes = Field(f.mx(), f.my(), f.mz(), "the work field of the filters");
  return between_passes;
}

template <Filter F>
void filter(const Field& f, Field& out, Field& w, Arith arith, const char* name) {
  check_shapes(f, out, name);
  check_shapes(f, w, name);
  if (w.data() == out.data()) throw run_error(std::string("internal error: ") + name + ": the work field is the result");
  if (f.size() == 0) return;
  constexpr int R = radius<F>;
  const int nth = team_size(f);

  auto run = [&](auto real, bool& failed) {
    using Real = decltype(real);
    layer::exchange(f, Axis::z, R);
    row_pass<F, Pass::z, Real>(f, out, nth);
    layer::exchange(out, Axis::y, R);
    row_pass<F, Pass::y, Real>(out, w, nth);
    layer::exchange(w, Axis::x, R);
    x_pass<F, Real>(w, out, nth, failed);
  };
  bool failed = false;
  if (arith == Arith::float32) run(0.0f, failed);
  else run(0.0, failed);
  if (failed) out_of_work_memory(name, f);
}

}  // namespace

void smooth3(const Field& f, Field& out, Field& work, Arith arith) {
  filter<Filter::smooth3>(f, out, work, arith, "smooth3");
}
void max3(const Field& f, Field& out, Field& work, Arith arith) { filter<Filter::max3>(f, out, work, arith, "max3"); }
void max5(const Field& f, Field& out, Field& work, Arith arith) { filter<Filter::max5>(f, out, work, arith, "max5"); }
void smooth3w(const Field& f, Field& out, Field& work, Arith arith) {
  filter<Filter::smooth3w>(f, out, work, arith, "smooth3w");
}
void smooth3(const Field& f, Field& out, Arith arith) { smooth3(f, out, own_work(f), arith); }
void max3(const Field& f, Field& out, Arith arith) { max3(f, out, own_work(f), arith); }
void max5(const Field& f, Field& out, Arith arith) { max5(f, out, own_work(f), arith); }
void smooth3w(const Field& f, Field& out, Arith arith) { smooth3w(f, out, own_work(f), arith); }

float max_abs_diff(const Field& f, const Field& g) {
  double m = 0;
  bool nan = false;
  const std::ptrdiff_t n = std::ptrdiff_t(std::min(f.size(), g.size()));
  const float* p = f.data();
  const float* q = g.data();
  on_threads(std::size_t(n) > parallel_points ? omp_get_max_threads() : 1, [&](int thread, int team) {
    double tm = 0;
    bool tnan = false;
    for (std::ptrdiff_t i = n * thread / team; i < n * (thread + 1) / team; ++i) {
      const double d = std::fabs(double(p[i]) - double(q[i]));
      if (d != d) tnan = true;
      else if (d > tm) tm = d;
    }
#pragma omp critical(max_abs_diff)
    {
      m = std::max(m, tm);
      nan = nan || tnan;
    }
  });
  return nan ? std::nanf("") : float(m);
}

}  // namespace stagger_m
