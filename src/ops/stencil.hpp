#pragma once
// The stencil core of the staggered operators: the coefficients, the table of operators, the first
// input offset of each, the widening of float32 inputs to double, the row kernels and the rule for
// an axis of one point. The whole-field operators (stagger.cpp) and the fused formula evaluator
// (rhs/evaluator.hpp) are two ways of driving these pieces; the periodic closure comes from the process
// layer (layer.hpp). Mesh positions and the meaning of "up" and "dn" are fixed once in field.hpp.
//
// Each result element is computed from the float32 inputs: pair sums (interpolation) or
// differences (derivative, upper minus lower) first, each times its weight, added in stencil order
// (first + second) + third. The arithmetic type Real of the kernels is double in the exact mode (the
// element is rounded to float32 once, when stored) or float in the float32 mode (every operation
// rounded to float32, the same operations in the same order; eight float lanes, no widening).
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/field.hpp"
#include "layer/layer.hpp"

namespace stagger_m {

// The arithmetic of an operator, filter or formula, given at each call: exact (intermediates in
// double, each result rounded to float32 once, when stored) or float32 (every operation in
// float32, the same operations in the same order). The right-hand side passes the run's choice
// (mhd_m::arithmetic) to each of its passes; everything else runs exact.
enum class Arith { exact, float32 };

// Coefficients, zero until init_stagger has run.
inline float a = 0, b = 0, c = 0;
inline float ax3 = 0, bx3 = 0, cx3 = 0, ay3 = 0, by3 = 0, cy3 = 0, az3 = 0, bz3 = 0, cz3 = 0;
inline float ax1 = 0, ay1 = 0, az1 = 0;
inline int order = 0;

enum class Dir { up, dn };
enum class Kind { interp, deriv };

// The 24 operators: name, axis, direction, kind, order. The one list from which the whole-field
// operators (stagger.hpp) and the operator terms of the fused evaluator are made.
#define STAGGER_OPERATORS(X)       \
  X(xup, x, up, interp, 6)         \
  X(yup, y, up, interp, 6)         \
  X(zup, z, up, interp, 6)         \
  X(xdn, x, dn, interp, 6)         \
  X(ydn, y, dn, interp, 6)         \
  X(zdn, z, dn, interp, 6)         \
  X(ddxup, x, up, deriv, 6)        \
  X(ddyup, y, up, deriv, 6)        \
  X(ddzup, z, up, deriv, 6)        \
  X(ddxdn, x, dn, deriv, 6)        \
  X(ddydn, y, dn, deriv, 6)        \
  X(ddzdn, z, dn, deriv, 6)        \
  X(xup1, x, up, interp, 2)        \
  X(yup1, y, up, interp, 2)        \
  X(zup1, z, up, interp, 2)        \
  X(xdn1, x, dn, interp, 2)        \
  X(ydn1, y, dn, interp, 2)        \
  X(zdn1, z, dn, interp, 2)        \
  X(ddxup1, x, up, deriv, 2)       \
  X(ddyup1, y, up, deriv, 2)       \
  X(ddzup1, z, up, deriv, 2)       \
  X(ddxdn1, x, dn, deriv, 2)       \
  X(ddydn1, y, dn, deriv, 2)       \
  X(ddzdn1, z, dn, deriv, 2)

// The weights of each operator, nearest pair first.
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

// Points an operator reaches on each side of its result point along its axis.
template <int Order>
constexpr int reach = Order / 2;

// Per-thread row buffers of the row kernels, for terms of the sixth-order operators (the
// second-order ones fit in them): for each term a result row, the ring of the widened input rows
// of a y operator (YRing) and the widened input line of an x operator with its ghost points on
// either side (x_row). Each term's buffers are a whole number of cache lines, with one spare line
// between threads; obtained outside the time loop.
struct RowBuffers {
  double* row;
  double* ring;
  double* line;
  // The same storage holding float32 rows in the float32 arithmetic.
  template <class Real>
  static Real* as(double* p) {
    return reinterpret_cast<Real*>(p);
  }
};
class RowStorage {
 public:
  static constexpr int order = 6, ghosts = 2 * reach<order>;
  void reserve(int mx, int terms, int threads) {
    mx_ = mx > 0 ? mx : 0;
    terms_ = terms;
    threads_ = threads > 1 ? threads : 1;
    const std::size_t m = std::size_t(mx_);
    term_size_ = (m + order * m + (m + ghosts) + 7) & ~std::size_t(7);
    thread_size_ = term_size_ * std::size_t(terms_) + 8;
    storage_.assign(thread_size_ * std::size_t(threads_), 0.0);
  }
  RowBuffers buffers(int thread, int term) {
    double* base = storage_.data() + std::size_t(thread) * thread_size_ + std::size_t(term) * term_size_;
    const std::size_t m = std::size_t(mx_);
    return {base, base + m, base + (1 + order) * m};
  }
  // Threads that have buffers, and the row length they fit.
  int threads() const { return threads_; }
  int row_capacity() const { return mx_; }

 private:
  std::vector<double> storage_;
  int mx_ = 0, terms_ = 0, threads_ = 0;
  std::size_t term_size_ = 0, thread_size_ = 0;
};

// Offset along the axis of the first of the Order input points of result n.
template <Dir D, int Order>
constexpr int first_offset = (D == Dir::up ? 0 : -1) - Order / 2 + 1;

// A pair of inputs: their sum for an interpolation, their difference (upper minus lower) for a
// derivative.
template <Kind K, class Real>
inline Real pair(Real lo, Real hi) {
  if constexpr (K == Kind::interp) return lo + hi;
  else return hi - lo;
}

// A row of float32 values in the arithmetic type: widened to double (exact), or copied.
template <class Real>
inline void widen(Real* __restrict d, const float* __restrict s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
}

// r[i] = the operator's float32 result at i from its Order input lines l[q] (the input at offset
// first_offset + q), computed in Real. R is float (stored) or Real (a row buffer holding the float32
// results); T is float (each value widened where it is loaded, which is exact) or Real (widened
// before).
template <Kind K, int Order, class Real, class R, class T>
inline void stencil_row(R* __restrict r, const T* const* l, std::size_t n, const Weights& w) {
  if constexpr (Order == 6) {
    const T* __restrict l0 = l[0];
    const T* __restrict l1 = l[1];
    const T* __restrict l2 = l[2];
    const T* __restrict l3 = l[3];
    const T* __restrict l4 = l[4];
    const T* __restrict l5 = l[5];
    const Real w0 = Real(w.w0), w1 = Real(w.w1), w2 = Real(w.w2);
    for (std::size_t i = 0; i < n; ++i)
      r[i] = float((w0 * pair<K>(Real(l2[i]), Real(l3[i])) + w1 * pair<K>(Real(l1[i]), Real(l4[i]))) +
                   w2 * pair<K>(Real(l0[i]), Real(l5[i])));
  } else {
    const T* __restrict l0 = l[0];
    const T* __restrict l1 = l[1];
    const Real w0 = Real(w.w0);
    for (std::size_t i = 0; i < n; ++i) r[i] = float(w0 * pair<K>(Real(l0[i]), Real(l1[i])));
  }
}

// The sixth-order operator's float32 result at one point from its six inputs v[q], the input at
// offset first_offset + q: the arithmetic of stencil_row for a single point.
template <Kind K>
inline float point6(const Weights& w, const double* v) {
  return float((w.w0 * pair<K>(v[2], v[3]) + w.w1 * pair<K>(v[1], v[4])) + w.w2 * pair<K>(v[0], v[5]));
}

// Four neighbouring result lines from Order + 3 input lines, each input loaded and widened once for
// all four.
template <Kind K, int Order, class Real, class T>
inline void stencil_rows4(float* __restrict r0, float* __restrict r1, float* __restrict r2, float* __restrict r3,
                          const T* const* l, std::size_t n, const Weights& w) {
  if constexpr (Order == 6) {
    const T* __restrict l0 = l[0];
    const T* __restrict l1 = l[1];
    const T* __restrict l2 = l[2];
    const T* __restrict l3 = l[3];
    const T* __restrict l4 = l[4];
    const T* __restrict l5 = l[5];
    const T* __restrict l6 = l[6];
    const T* __restrict l7 = l[7];
    const T* __restrict l8 = l[8];
    const Real w0 = Real(w.w0), w1 = Real(w.w1), w2 = Real(w.w2);
    for (std::size_t i = 0; i < n; ++i) {
      const Real v0 = l0[i], v1 = l1[i], v2 = l2[i], v3 = l3[i], v4 = l4[i], v5 = l5[i], v6 = l6[i], v7 = l7[i],
                 v8 = l8[i];
      r0[i] = float((w0 * pair<K>(v2, v3) + w1 * pair<K>(v1, v4)) + w2 * pair<K>(v0, v5));
      r1[i] = float((w0 * pair<K>(v3, v4) + w1 * pair<K>(v2, v5)) + w2 * pair<K>(v1, v6));
      r2[i] = float((w0 * pair<K>(v4, v5) + w1 * pair<K>(v3, v6)) + w2 * pair<K>(v2, v7));
      r3[i] = float((w0 * pair<K>(v5, v6) + w1 * pair<K>(v4, v7)) + w2 * pair<K>(v3, v8));
    }
  } else {
    const T* __restrict l0 = l[0];
    const T* __restrict l1 = l[1];
    const T* __restrict l2 = l[2];
    const T* __restrict l3 = l[3];
    const T* __restrict l4 = l[4];
    const Real w0 = Real(w.w0);
    for (std::size_t i = 0; i < n; ++i) {
      const Real v0 = l0[i], v1 = l1[i], v2 = l2[i], v3 = l3[i], v4 = l4[i];
      r0[i] = float(w0 * pair<K>(v0, v1));
      r1[i] = float(w0 * pair<K>(v1, v2));
      r2[i] = float(w0 * pair<K>(v2, v3));
      r3[i] = float(w0 * pair<K>(v3, v4));
    }
  }
}

// Along y or z, a box of a single point: an interpolation is a copy, a derivative is zero.
template <Axis A>
inline bool single_point(const Field& f) {
  if constexpr (A == Axis::x) return false;
  else return layer::global_extent(f, A) == 1;
}

template <Kind K, class R>
inline void single_point_row(R* __restrict r, const float* __restrict s, std::size_t n) {
  if constexpr (K == Kind::interp) {
    for (std::size_t i = 0; i < n; ++i) r[i] = s[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) r[i] = 0;
  }
}

// Row (j, k) of an x operator into r, through `line` (mx + Order values of work storage): the row
// is widened once with its ghost points on both sides. In float32 the inputs need no widening: the
// results from the ninth to the ninth last are computed from the field itself, and the eight at
// either end (whole vectors of eight float lanes) from `line`, which needs only the ends of the row
// and its ghost points.
template <Dir D, Kind K, int Order, class Real, class R>
inline void x_row(const Field& f, int j, int k, Real* line, R* r, const Weights& w) {
  constexpr int g = reach<Order>, lo = first_offset<D, Order>;
  const int mx = f.mx();
  Real* s = line + g;
  const float* row = f.data() + f.index(0, j, k);
  const Real* l[Order];
  if constexpr (std::is_same_v<Real, float>) {
    // Results 0 ... 7 read s[lo] ... s[7 + lo + Order - 1], and the last eight as far back from
    // the end; every input of the others lies within the row.
    constexpr int end = 8, copied = end + lo + Order;
    static_assert(copied <= 2 * end && lo + Order - 1 <= g);
    if (mx >= 3 * end) {
      std::memcpy(s, row, copied * sizeof(float));
      std::memcpy(s + mx - 2 * end, row + mx - 2 * end, 2 * end * sizeof(float));
      layer::x_ghosts(f, j, k, s, g);
      for (int q = 0; q < Order; ++q) l[q] = s + lo + q;
      stencil_row<K, Order, Real>(r, l, std::size_t(end), w);
      for (int q = 0; q < Order; ++q) l[q] = row + end + lo + q;
      stencil_row<K, Order, Real>(r + end, l, std::size_t(mx - 2 * end), w);
      for (int q = 0; q < Order; ++q) l[q] = s + mx - end + lo + q;
      stencil_row<K, Order, Real>(r + mx - end, l, std::size_t(end), w);
      return;
    }
  }
  widen(s, row, std::size_t(mx));
  layer::x_ghosts(f, j, k, s, g);
  for (int q = 0; q < Order; ++q) l[q] = s + lo + q;
  stencil_row<K, Order, Real>(r, l, std::size_t(mx), w);
}

// Row (j, k) of a z operator into r, from the Order planes around it (each input widened where it
// is loaded); an axis of one point takes the rule above.
template <Dir D, Kind K, int Order, class Real, class R>
inline void z_row(const Field& f, int j, int k, R* r, const Weights& w) {
  const std::size_t mx = std::size_t(f.mx());
  if (single_point<Axis::z>(f)) {
    single_point_row<K>(r, f.data() + f.index(0, j, k), mx);
    return;
  }
  const std::size_t row = f.index(0, j, 0);
  constexpr int lo = first_offset<D, Order>;
  const float* l[Order];
  for (int q = 0; q < Order; ++q) l[q] = layer::z_plane(f, k + lo + q) + row;
  stencil_row<K, Order, Real>(r, l, mx, w);
}

// Rows j0 ... j1 - 1 of planes k ... k + count - 1 (count at most 4) of a z operator, plane q into
// out + q * plane (at the rows' own offsets): the arithmetic of the whole-field pass, four result
// planes from each input row loaded once, so the bits of shift(); an axis of one point takes the
// rule above.
template <Dir D, Kind K, int Order, class Real>
inline void z_block(const Field& f, int k, int count, int j0, int j1, float* out, const Weights& w) {
  const std::size_t plane = f.plane(), p0 = f.index(0, j0, 0), n = std::size_t(j1 - j0) * std::size_t(f.mx());
  float* r = out + p0;
  if (single_point<Axis::z>(f)) {
    for (int q = 0; q < count; ++q) single_point_row<K>(r + q * plane, f.data() + std::size_t(k + q) * plane + p0, n);
    return;
  }
  constexpr int lo = first_offset<D, Order>;
  const float* l[Order + 3];
  for (int q = 0; q < Order + count - 1; ++q) l[q] = layer::z_plane(f, k + lo + q) + p0;
  if (count == 4) {
    stencil_rows4<K, Order, Real>(r, r + plane, r + 2 * plane, r + 3 * plane, l, n, w);
  } else {
    for (int q = 0; q < count; ++q) stencil_row<K, Order, Real>(r + std::size_t(q) * plane, l + q, n, w);
  }
}

// The rows of a y operator within one plane, asked for in increasing j from a starting row: a ring
// of the Order widened (copied) input rows that the current result row needs, one new row per result row.
template <Dir D, Kind K, int Order, class Real>
class YRing {
 public:
  static constexpr int lo = first_offset<D, Order>;
  YRing(const Field& f, int k, Real* ring) : f_(f), k_(k), ring_(ring), mx_(std::size_t(f.mx())) {}

  // Loads the first Order - 1 input rows of result row j0.
  void start(int j0) {
    if constexpr (!std::is_same_v<Real, float>)
      for (int q = 0; q < Order - 1; ++q) load(j0 + lo + q);
  }
  // Result row j (the row after the previous one, or j0) into r. In float32 the input rows need no
  // widening and are read where they are.
  template <class R>
  void row(int j, R* r, const Weights& w) {
    if constexpr (std::is_same_v<Real, float>) {
      const float* l[Order];
      for (int q = 0; q < Order; ++q) l[q] = layer::y_row(f_, j + lo + q, k_);
      stencil_row<K, Order, Real>(r, l, mx_, w);
    } else {
      load(j + lo + Order - 1);
      const Real* l[Order];
      for (int q = 0; q < Order; ++q) l[q] = slot(j + lo + q);
      stencil_row<K, Order, Real>(r, l, mx_, w);
    }
  }

 private:
  Real* slot(int jj) const {
    const int r = jj % Order;
    return ring_ + std::size_t(r < 0 ? r + Order : r) * mx_;
  }
  void load(int jj) {
    if (jj + 2 >= 0 && jj + 2 < f_.my()) {
      const char* ahead = reinterpret_cast<const char*>(f_.data() + f_.index(0, jj + 2, k_));
      for (std::size_t b = 0; b < mx_ * sizeof(float); b += 64) __builtin_prefetch(ahead + b);
    }
    widen(slot(jj), layer::y_row(f_, jj, k_), mx_);
  }

  const Field& f_;
  int k_;
  Real* ring_;
  std::size_t mx_;
};

}  // namespace stagger_m
