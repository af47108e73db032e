#pragma once
// Element formulas over whole fields whose inputs are fields read at the point and staggered
// operators applied to fields:
//
//   evaluate(drdt, [](double d, double x, double y, double z) { return ((d - x) - y) - z; },
//            at(drdt), op::ddxup(qx), op::ddyup(qy), op::ddzup(qz));
//
// stores out(n) = float(formula(v1(n), v2(n), ...)): the formula gets every input as a double and
// its result is rounded to float32 once, when stored; each operator input is the float32 value
// that the operator of stagger.hpp gives at that point. There are two ways of getting there, with
// the same bits:
//   fused (the default): row by row, each x and y operator evaluated into a per-thread row buffer
//     that holds its float32 results as doubles, so that its result is never written to memory and
//     read back, and the formula runs in the same pass (z operators keep their own pass);
//   plain: each operator into a whole work field by the operators themselves, then one pass for
//     the formula. It is the oracle the fused form is tested against.
// Both run OpenMP-parallel over z planes; every element is computed by one thread with the same
// arithmetic, so the results do not depend on the thread count.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "NoMpi/stagger.hpp"
#include "error.hpp"
#include "field.hpp"

namespace mhd_m::fused {

using stagger_m::Axis;
using stagger_m::Dir;
using stagger_m::Kind;
using stagger_m::pair;
using stagger_m::Weights;
using stagger_m::weights;

// A field read at the point.
struct At {
  const Field* f;
};
inline At at(const Field& f) { return {&f}; }

// A staggered operator applied to a field.
template <Axis A, Dir D, Kind K, int Order>
struct Op {
  const Field* f;
};

// The operator terms, named like the operators.
namespace op {
#define MHD_OP_TERM(name, axis, dir, kind, order) \
  inline Op<Axis::axis, Dir::dir, Kind::kind, order> name(const Field& f) { return {&f}; }
MHD_OP_TERM(xup, x, up, interp, 6)
MHD_OP_TERM(yup, y, up, interp, 6)
MHD_OP_TERM(zup, z, up, interp, 6)
MHD_OP_TERM(xdn, x, dn, interp, 6)
MHD_OP_TERM(ydn, y, dn, interp, 6)
MHD_OP_TERM(zdn, z, dn, interp, 6)
MHD_OP_TERM(ddxup, x, up, deriv, 6)
MHD_OP_TERM(ddyup, y, up, deriv, 6)
MHD_OP_TERM(ddzup, z, up, deriv, 6)
MHD_OP_TERM(ddxdn, x, dn, deriv, 6)
MHD_OP_TERM(ddydn, y, dn, deriv, 6)
MHD_OP_TERM(ddzdn, z, dn, deriv, 6)
MHD_OP_TERM(xup1, x, up, interp, 2)
MHD_OP_TERM(yup1, y, up, interp, 2)
MHD_OP_TERM(zup1, z, up, interp, 2)
#undef MHD_OP_TERM
}  // namespace op

// ---- Work storage ------------------------------------------------------------------------------

// Operator terms one formula may have.
constexpr int max_operators = 6;

// Obtains the row buffers for an mx-point row and the given number of threads (called from
// init_mhd, outside the time loop), and lends `pool` for the work fields of the plain form.
void reserve(FieldPool& pool, int mx, int threads);
// Selects the plain form (true) or the fused one (false, the default).
void set_plain(bool plain);
bool plain();
FieldPool& pool();
// Threads that have row buffers (the fused form never runs on more), and the row length they fit.
int threads();
int row_capacity();

// The buffers of one operator term of one thread: the result row, the ring of widened input rows
// of a y operator, and the widened input row of an x operator with its periodic ghost points.
struct Slot {
  double* row;
  double* ring;
  double* line;
};
Slot slot(int thread, int term);

// ---- One row of an operator --------------------------------------------------------------------


// Offset along the axis of the first of the Order input points of result n.
template <Dir D, int Order>
constexpr int first_offset = (D == Dir::up ? 0 : -1) - Order / 2 + 1;

// r[i] = the operator's float32 result at i, from its Order input lines l[q] (input at offset
// first_offset + q): pairs first, each times its weight, added (first + second) + third.
template <Kind K, int Order, class T>
inline void stencil_row(double* __restrict r, const T* const* l, int n, const Weights& w) {
  if constexpr (Order == 6) {
    const T* __restrict l0 = l[0];
    const T* __restrict l1 = l[1];
    const T* __restrict l2 = l[2];
    const T* __restrict l3 = l[3];
    const T* __restrict l4 = l[4];
    const T* __restrict l5 = l[5];
    const double w0 = w.w0, w1 = w.w1, w2 = w.w2;
    for (int i = 0; i < n; ++i)
      r[i] = float((w0 * pair<K>(l2[i], l3[i]) + w1 * pair<K>(l1[i], l4[i])) + w2 * pair<K>(l0[i], l5[i]));
  } else {
    const T* __restrict l0 = l[0];
    const T* __restrict l1 = l[1];
    const double w0 = w.w0;
    for (int i = 0; i < n; ++i) r[i] = float(w0 * pair<K>(l0[i], l1[i]));
  }
}

inline int wrap(int n, int m) {
  const int r = n % m;
  return r < 0 ? r + m : r;
}

inline void widen(double* __restrict d, const float* __restrict s, int n) {
  for (int i = 0; i < n; ++i) d[i] = s[i];
}

// The rows of one term within one plane k, asked for in the order j = 0, 1, ..., my - 1.
template <class Term>
struct Rows;

template <>
struct Rows<At> {
  const Field& f;
  Rows(const At& t, int, int) : f(*t.f) {}
  const float* row(int j, int k) const { return f.data() + f.index(0, j, k); }
};

template <Axis A, Dir D, Kind K, int Order>
struct Rows<Op<A, D, K, Order>> {
  static constexpr int lo = first_offset<D, Order>;
  const Field& f;
  Slot s;
  Weights w;
  Rows(const Op<A, D, K, Order>& t, int thread, int term)
      : f(*t.f), s(slot(thread, term)), w(weights<A, K, Order>()) {}

  // A single point along y: an interpolation is a copy, a derivative is zero.
  const double* single(int j, int k) {
    if constexpr (K == Kind::interp) widen(s.row, f.data() + f.index(0, j, k), f.mx());
    else for (int i = 0; i < f.mx(); ++i) s.row[i] = 0.0;
    return s.row;
  }

  const double* row(int j, int k) {
    const int mx = f.mx();
    if constexpr (A == Axis::x) {
      constexpr int g = Order / 2;
      double* line = s.line + g;
      widen(line, f.data() + f.index(0, j, k), mx);
      for (int q = 1; q <= g; ++q) {
        line[-q] = line[wrap(-q, mx)];
        line[mx - 1 + q] = line[wrap(mx - 1 + q, mx)];
      }
      const double* l[Order];
      for (int q = 0; q < Order; ++q) l[q] = line + lo + q;
      stencil_row<K, Order>(s.row, l, mx, w);
    } else {
      static_assert(A == Axis::y, "z operators are evaluated into whole work fields");
      // A ring of the Order widened input rows that row j needs; one new row per result row.
      const int my = f.my();
      if (my == 1) return single(j, k);
      auto ring_row = [&](int jj) { return s.ring + std::size_t(wrap(jj, Order)) * mx; };
      auto load = [&](int jj) { widen(ring_row(jj), f.data() + f.index(0, wrap(jj, my), k), mx); };
      if (j == 0)
        for (int q = 0; q < Order - 1; ++q) load(lo + q);
      load(j + lo + Order - 1);
      const double* l[Order];
      for (int q = 0; q < Order; ++q) l[q] = ring_row(j + lo + q);
      stencil_row<K, Order>(s.row, l, mx, w);
    }
    return s.row;
  }
};

template <class Term>
constexpr bool is_operator = !std::is_same_v<Term, At>;

// The buffer slot of term I: the number of operator terms before it.
template <std::size_t I, class... T>
constexpr int slot_of() {
  constexpr bool op[] = {is_operator<T>..., false};
  int n = 0;
  for (std::size_t q = 0; q < I; ++q) n += op[q];
  return n;
}

// ---- The two forms -----------------------------------------------------------------------------

// The plain form of one term: a pointer to the field, or to a work field holding the operator's
// result.
template <class Term>
struct Whole;

template <>
struct Whole<At> {
  const float* p;
  explicit Whole(const At& t) : p(t.f->data()) {}
};

template <Axis A, Dir D, Kind K, int Order>
struct Whole<Op<A, D, K, Order>> {
  FieldPool::Temp t;
  const float* p;
  explicit Whole(const Op<A, D, K, Order>& o) : t(pool().take()), p(nullptr) {
    stagger_m::shift<A, D, K, Order>(*o.f, *t);
    p = t->data();
  }
};

// What the fused form evaluates row by row: the term itself, except that a z operator goes into a
// whole work field first (its plane-by-plane pass widens every input once, which no row form
// can) and is read there like a field.
template <class Term>
struct Prepared {
  const Term& t;
  explicit Prepared(const Term& t) : t(t) {}
  const Term& term() const { return t; }
};

template <Dir D, Kind K, int Order>
struct Prepared<Op<Axis::z, D, K, Order>> {
  Whole<Op<Axis::z, D, K, Order>> whole;
  At field;
  explicit Prepared(const Op<Axis::z, D, K, Order>& o) : whole(o), field{&*whole.t} {}
  const At& term() const { return field; }
};

template <class Term>
using RowTerm = std::decay_t<decltype(std::declval<Prepared<Term>>().term())>;

template <class Formula, class... T, std::size_t... I>
void evaluate_fused(Field& out, Formula formula, std::index_sequence<I...>, const T&... terms) {
  const int mx = out.mx(), my = out.my(), mz = out.mz();
  const int nth = out.size() > 32768 ? std::min(omp_get_max_threads(), threads()) : 1;
  float* o = out.data();
  const std::tuple<Prepared<T>...> prepared{Prepared<T>(terms)...};
#pragma omp parallel for schedule(static) num_threads(nth) if (nth > 1)
  for (int k = 0; k < mz; ++k) {
    const int thread = omp_get_thread_num();
    std::tuple<Rows<RowTerm<T>>...> rows{
        Rows<RowTerm<T>>(std::get<I>(prepared).term(), thread, slot_of<I, RowTerm<T>...>())...};
    for (int j = 0; j < my; ++j) {
      const auto in = std::make_tuple(std::get<I>(rows).row(j, k)...);
      float* r = o + out.index(0, j, k);  // may be an input read at the point (drdt = drdt - ...)
      for (int i = 0; i < mx; ++i) r[i] = float(formula(double(std::get<I>(in)[i])...));
    }
  }
}

template <class Formula, class... T, std::size_t... I>
void evaluate_plain(Field& out, Formula formula, std::index_sequence<I...>, const T&... terms) {
  const std::tuple<Whole<T>...> whole{Whole<T>(terms)...};
  const auto in = std::make_tuple(std::get<I>(whole).p...);
  float* o = out.data();
  pointwise(out, [&](std::ptrdiff_t n) { o[n] = float(formula(double(std::get<I>(in)[n])...)); });
}

template <class Formula, class... T>
void evaluate(Field& out, Formula formula, const T&... terms) {
  static_assert((0 + ... + int(is_operator<T>)) <= max_operators, "too many operator terms in one formula");
  if (out.size() == 0) return;
  // An operator reads its input around the point, so the result may not overwrite it.
  const bool overlap = (... || (is_operator<T> && terms.f == &out));
  if (overlap) throw run_error("internal error: a formula overwrites an operator input");
  if (plain()) {
    evaluate_plain(out, formula, std::index_sequence_for<T...>{}, terms...);
    return;
  }
  if (threads() == 0 || out.mx() > row_capacity())
    throw run_error("internal error: the row buffers of pde do not fit the mesh (init_mhd must follow init_grid)");
  evaluate_fused(out, formula, std::index_sequence_for<T...>{}, terms...);
}

}  // namespace mhd_m::fused
