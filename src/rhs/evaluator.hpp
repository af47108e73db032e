#pragma once
// Element formulas over whole fields whose inputs are fields read at the point and staggered
// operators applied to fields:
//
//   evaluate(arith, "continuity", drdt, [](auto d, auto x, auto y, auto z) { return ((d - x) - y) - z; },
//            at(drdt), op::ddxup(qx), op::ddyup(qy), op::ddzup(qz));
//
// stores out(n) = float(formula(v1(n), v2(n), ...)) in the arithmetic given as the first argument.
// In the exact one (Arith::exact) the formula gets every input as a double and its result is
// rounded to float32 once, when stored (the fused form calls it on four points at a time as
// mathfn::Double4, so a formula is generic and uses the functions of mathfn.hpp); in the float32
// one (Arith::float32) it gets eight points at a time as mathfn::Float8, every operation in float32
// (a double constant of the formula taken as the float32 nearest to it), also for the last points
// of a row, which fill the lanes up with copies of the last. The operators of a formula take the
// arithmetic of the formula. Each operator input is the float32 value that the operator of
// stagger.hpp gives at that point. There are two ways of getting there, with the same bits:
//   fused (the default): row by row, each x and y operator evaluated by the stencil core
//     (stencil.hpp) into a per-thread row buffer that holds its float32 results as doubles, so that
//     its result is never written to memory and read back, and the formula runs in the same pass;
//     a z operator is evaluated four planes at a time (each input row loaded once for four result
//     planes) into a per-thread block of four planes, just before the formula reads them;
//   plain: each operator into a whole work field by the operators themselves, then one pass for
//     the formula. It is the oracle the fused form is tested against.
// Both run OpenMP-parallel: the fused form gives each thread an equal run of consecutive rows,
// plane after plane, the plain form's operators split as stagger.hpp says and its formula pass
// gives each thread an equal run of points; every element is computed by one thread with the same
// arithmetic, so the results do not depend on the thread count.
//
// The label names the pass ("energy: x flux") for the watch below, so that a check or a timer speaks
// of the section and the pass rather than of a formula's type.
//
// A formula may also give several results of the same point (a std::array), stored in as many fields
// named by outputs(f, g, ...): formulas that share inputs, or one whose result is an input of the
// next at the same point (that one then rounds it with round_to_float first), take one pass.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/field.hpp"
#include "layer/layer.hpp"
#include "arith/mathfn.hpp"
#include "ops/stagger.hpp"
#include "ops/stencil.hpp"

namespace mhd_m::fused {

using stagger_m::Arith;
using stagger_m::Dir;
using stagger_m::Kind;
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
STAGGER_OPERATORS(MHD_OP_TERM)
#undef MHD_OP_TERM
}  // namespace op

// ---- Work storage ------------------------------------------------------------------------------

// Operator terms one formula may have, and the z operator terms among them (each takes a block).
constexpr int max_operators = 6;
constexpr int max_z_blocks = 3;

// Obtains the row buffers for an mx-point row, and the blocks of four mx x my planes of the z
// operators (mz planes for a part of fewer than four), for the given number of threads (called
// from init_mhd, outside the time loop), and lends `pool` for the work fields of the plain form.
void reserve(FieldPool& pool, int mx, int my, int mz, int threads);
// The planes of those blocks for the given number of threads and a part of mz planes.
int block_planes(int threads, int mz);
// Obtains the row buffers and blocks (not the work fields) for an mx x my x mz part unless those
// held fit it: for the reductions of the diagnostics, which may run without the right-hand side.
void fit(int mx, int my, int mz);
// Selects the plain form (true) or the fused one (false, the default).
void set_plain(bool plain);
bool plain();
FieldPool& pool();
// Threads that have row buffers and blocks (the fused form never runs on more), the row length
// they fit, and the plane size the blocks of the z operators fit.
int threads();
int row_capacity();
std::size_t plane_capacity();
// The planes of each block: 4, or the mz of the part they were obtained for when it has fewer.
int plane_depth();

// The row buffers of one operator term of one thread (the stencil core's layout).
using Slot = stagger_m::RowBuffers;
Slot slot(int thread, int term);
// The block of z operator term `term` of one thread: plane k of the field at plane k & 3 of the
// block (four planes, or the part's mz when fewer, so k & 3 = k).
float* z_block(int thread, int term);

// ---- The rows of one term -----------------------------------------------------------------------

// The rows of one term within one plane k, asked for in increasing j from a starting row j0, with
// the operators computed in Real.
template <class Term, class Real>
struct Rows;

template <class Real>
struct Rows<At, Real> {
  const Field& f;
  Rows(const At& t, int, int, int, int) : f(*t.f) {}
  const float* row(int j, int k) const { return f.data() + f.index(0, j, k); }
};

template <Dir D, Kind K, int Order, class Real>
struct Rows<Op<Axis::x, D, K, Order>, Real> {
  const Field& f;
  Real* line;
  Real* r;
  Weights w;
  Rows(const Op<Axis::x, D, K, Order>& t, int thread, int term, int, int)
      : f(*t.f), line(Slot::as<Real>(slot(thread, term).line)), r(Slot::as<Real>(slot(thread, term).row)),
        w(weights<Axis::x, K, Order>()) {}
  const Real* row(int j, int k) {
    stagger_m::x_row<D, K, Order>(f, j, k, line, r, w);
    return r;
  }
};

template <Dir D, Kind K, int Order, class Real>
struct Rows<Op<Axis::y, D, K, Order>, Real> {
  const Field& f;
  Real* r;
  Weights w;
  bool single;
  stagger_m::YRing<D, K, Order, Real> ring;
  Rows(const Op<Axis::y, D, K, Order>& t, int thread, int term, int k, int j0)
      : f(*t.f), r(Slot::as<Real>(slot(thread, term).row)), w(weights<Axis::y, K, Order>()),
        single(stagger_m::single_point<Axis::y>(f)), ring(f, k, Slot::as<Real>(slot(thread, term).ring)) {
    if (!single) ring.start(j0);
  }
  const Real* row(int j, int k) {
    if (single) stagger_m::single_point_row<K>(r, f.data() + f.index(0, j, k), std::size_t(f.mx()));
    else ring.row(j, r, w);
    return r;
  }
};

// A z operator read from the thread's block, which holds the rows of the four planes of row (j, k)
// that the thread evaluates (fill_block below fills it).
template <Dir D, Kind K, int Order, class Real>
struct Rows<Op<Axis::z, D, K, Order>, Real> {
  const float* block;
  std::size_t mx, plane;
  Rows(const Op<Axis::z, D, K, Order>& t, int thread, int term, int, int)
      : block(z_block(thread, term)), mx(std::size_t(t.f->mx())), plane(t.f->plane()) {}
  const float* row(int j, int k) const { return block + std::size_t(k & 3) * plane + std::size_t(j) * mx; }
};

template <class Term>
constexpr bool is_operator = !std::is_same_v<Term, At>;
template <class Term>
constexpr bool is_z_block = false;
template <Dir D, Kind K, int Order>
constexpr bool is_z_block<Op<Axis::z, D, K, Order>> = true;

// The number of flags before flag I that are set.
template <std::size_t I, bool... F>
constexpr int count_before() {
  constexpr bool f[] = {F..., false};
  int n = 0;
  for (std::size_t q = 0; q < I; ++q) n += f[q];
  return n;
}
// The buffer slot of term I (the operator terms before it), and its block (the z operator terms
// before it).
template <std::size_t I, class... T>
constexpr int slot_of() {
  return count_before<I, is_operator<T>...>();
}
template <std::size_t I, class... T>
constexpr int z_block_of() {
  return count_before<I, is_z_block<T>...>();
}

// ---- The two forms -----------------------------------------------------------------------------

// The plain form of one term: a pointer to the field, or to a work field holding the operator's
// result: one of the pool, or one of its own (`own`: for a reduction, which may have more operator
// terms than the pool lends; it runs outside the time loop).
template <class Term>
struct Whole;

template <>
struct Whole<At> {
  const float* p;
  Whole(const At& t, Arith, bool = false) : p(t.f->data()) {}
};

template <Axis A, Dir D, Kind K, int Order>
struct Whole<Op<A, D, K, Order>> {
  FieldPool::Temp t;
  Field mine;
  const float* p;
  Whole(const Op<A, D, K, Order>& o, Arith arith, bool own = false)
      : t(own ? FieldPool::Temp() : pool().take()),
        mine(own ? Field(o.f->mx(), o.f->my(), o.f->mz(), "a work field of a reduction") : Field()) {
    Field& r = own ? mine : *t;
    stagger_m::shift<A, D, K, Order>(*o.f, r, arith);
    p = r.data();
  }
};


// The fields a formula writes, and its results as an array of one value per field.
template <std::size_t N>
struct Outputs {
  Field* f[N];
};
template <class... F>
Outputs<sizeof...(F)> outputs(F&... f) {
  return {{&f...}};
}

template <class R>
struct Results {
  using type = std::array<R, 1>;
  static type of(R r) { return {r}; }
};
template <class R, std::size_t N>
struct Results<std::array<R, N>> {
  using type = std::array<R, N>;
  static type of(const type& r) { return r; }
};
template <class Formula, class... Args>
auto results(Formula& formula, Args... args) {
  using R = decltype(formula(args...));
  return Results<R>::of(formula(args...));
}

// The last m < 8 points of the float32 arithmetic (inputs in[q] + 0 ... m - 1) through eight lanes
// filled up with copies of the last point, so that they take the same float32 operations as the
// others.
template <std::size_t N, class Formula, class... P, std::size_t... I>
void padded_points(float* const (&r)[N], Formula& formula, int m, std::index_sequence<I...>, const P*... in) {
  alignas(32) float pad[sizeof...(P) + 1][8];
  auto fill = [&](float* p, const float* v) {
    for (int n = 0; n < 8; ++n) p[n] = v[n < m ? n : m - 1];
  };
  (fill(pad[I], in), ...);
  const auto v = results(formula, mathfn::load8(pad[I])...);
  for (std::size_t q = 0; q < N; ++q) {
    alignas(32) float o[8];
    mathfn::store8(o, v[q]);
    for (int n = 0; n < m; ++n) r[q][n] = o[n];
  }
}

// Points 0 ... n - 1 of the inputs in[q] into the outputs r[q] in the float32 arithmetic: eight at
// a time, the last m < 8 padded.
template <std::size_t N, class Formula, class... P, std::size_t... I>
void float_span(float* const (&r)[N], Formula& formula, std::ptrdiff_t n, std::index_sequence<I...> seq,
                const P*... in) {
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const auto v = results(formula, mathfn::load8(in + i)...);
    for (std::size_t q = 0; q < N; ++q) mathfn::store8(r[q] + i, v[q]);
  }
  if (i < n) {
    float* rest[N];
    for (std::size_t q = 0; q < N; ++q) rest[q] = r[q] + i;
    padded_points(rest, formula, int(n - i), seq, (in + i)...);
  }
}

// Rows j0 ... j1 - 1 of plane k, by one thread (a z operator term reads the thread's block, the
// others their row buffers).
template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void fused_rows(const Outputs<N>& out, Formula& formula, int k, int j0, int j1, int thread, std::index_sequence<I...> seq,
                const std::tuple<const T&...>& terms) {
  const Field& first = *out.f[0];
  const int mx = first.mx();
  std::tuple<Rows<T, Real>...> rows{Rows<T, Real>(std::get<I>(terms), thread,
                                                  is_z_block<T> ? z_block_of<I, T...>() : slot_of<I, T...>(), k, j0)...};
  for (int j = j0; j < j1; ++j) {
    const auto in = std::make_tuple(std::get<I>(rows).row(j, k)...);
    // An output may be an input read at the point (drdt = drdt - ...): each group of points is
    // read whole before it is written.
    float* r[N];
    for (std::size_t q = 0; q < N; ++q) r[q] = out.f[q]->data() + first.index(0, j, k);
    if constexpr (std::is_same_v<Real, double>) {
      // Four points at a time, each lane with the scalar operations; the rest one by one.
      int i = 0;
      for (; i + 4 <= mx; i += 4) {
        const auto v = results(formula, mathfn::load4(std::get<I>(in) + i)...);
        for (std::size_t q = 0; q < N; ++q) mathfn::store4(r[q] + i, v[q]);
      }
      for (; i < mx; ++i) {
        const auto v = results(formula, double(std::get<I>(in)[i])...);
        for (std::size_t q = 0; q < N; ++q) r[q][i] = float(v[q]);
      }
    } else {
      float_span(r, formula, mx, seq, std::get<I>(in)...);
    }
  }
}

// The rows row ... end - 1 (counted plane after plane, all within one group of four planes k & ~3
// ...) of a z operator term into its block; other terms have none.
template <class Real, class Term>
void fill_block(const Term&, int, int, std::int64_t, std::int64_t, int) {}
template <class Real, Dir D, Kind K, int Order>
void fill_block(const Op<Axis::z, D, K, Order>& t, int thread, int term, std::int64_t row, std::int64_t end, int my) {
  const Field& f = *t.f;
  const Weights w = weights<Axis::z, K, Order>();
  float* block = z_block(thread, term);
  while (row < end) {
    const int k = int(row / my), j0 = int(row % my);
    float* out = block + std::size_t(k & 3) * f.plane();
    if (j0 == 0 && end - row >= my) {
      const int count = int(std::min<std::int64_t>((end - row) / my, 4 - (k & 3)));
      stagger_m::z_block<D, K, Order, Real>(f, k, count, 0, my, out, w);
      row += std::int64_t(count) * my;
    } else {
      const int j1 = int(std::min<std::int64_t>(my, j0 + (end - row)));
      stagger_m::z_block<D, K, Order, Real>(f, k, 1, j0, j1, out, w);
      row += j1 - j0;
    }
  }
}

// The rows begin ... last - 1 (counted plane after plane from row 0 of plane 0) by one thread: for
// each group of four planes, first the z operators of those rows into the thread's blocks, then
// the formula, while the blocks are in the cache.
// Rows j0 ... j1 - 1 of planes kb ... kb + count - 1 (within one group of four) of a z operator
// term into its block; other terms have none.
template <class Real, class Term>
void fill_columns(const Term&, int, int, int, int, int, int) {}
template <class Real, Dir D, Kind K, int Order>
void fill_columns(const Op<Axis::z, D, K, Order>& t, int thread, int term, int kb, int count, int j0, int j1) {
  stagger_m::z_block<D, K, Order, Real>(*t.f, kb, count, j0, j1, z_block(thread, term) + std::size_t(kb & 3) * t.f->plane(),
                                        weights<Axis::z, K, Order>());
}

template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void fused_range(const Outputs<N>& out, Formula& formula, std::index_sequence<I...> seq,
                 const std::tuple<const T&...>& all, std::int64_t begin, std::int64_t last, int thread) {
  const Field& first = *out.f[0];
  const int my = first.my(), mz = first.mz();
  constexpr bool blocks = (... || is_z_block<T>);
  auto rows_of = [&](std::int64_t row, std::int64_t end) {
    while (row < end) {
      const int k = int(row / my), j0 = int(row % my);
      const int j1 = int(std::min<std::int64_t>(my, j0 + (end - row)));
      fused_rows<Real>(out, formula, k, j0, j1, thread, seq, all);
      row += j1 - j0;
    }
  };
  if constexpr (!blocks) {
    rows_of(begin, last);
  } else {
    for (std::int64_t row = begin; row < last;) {
      const int kb = int(row / my) & ~3;
      const std::int64_t end = std::min<std::int64_t>(last, std::int64_t(std::min(kb + 4, mz)) * my);
      (fill_block<Real>(std::get<I>(all), thread, z_block_of<I, T...>(), row, end, my), ...);
      rows_of(row, end);
      row = end;
    }
  }
}

// The rows j0 ... j1 - 1 of every plane by one thread: for each group of four planes, the z
// operators of those rows of the four planes into the thread's blocks at once, then the formula.
template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void fused_columns(const Outputs<N>& out, Formula& formula, std::index_sequence<I...> seq,
                   const std::tuple<const T&...>& all, int j0, int j1, int thread) {
  const Field& first = *out.f[0];
  const int mz = first.mz();
  if (j0 >= j1) return;
  for (int kb = 0; kb < mz; kb += 4) {
    const int count = std::min(4, mz - kb);
    (fill_columns<Real>(std::get<I>(all), thread, z_block_of<I, T...>(), kb, count, j0, j1), ...);
    for (int k = kb; k < kb + count; ++k) fused_rows<Real>(out, formula, k, j0, j1, thread, seq, all);
  }
}

// The share of thread `thread` of a team of `team` of a pass over a part of my x mz rows. Each
// thread takes an equal run of consecutive rows, plane after plane, so that no thread waits for one
// with a whole plane more (128 planes on 7 threads are 18 or 19 each); on a part of fewer planes
// than four for each thread, each takes instead an equal band of rows of every plane, so that its z
// operators still form four planes from each input row they load.
template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void fused_share(const Outputs<N>& out, Formula& formula, std::index_sequence<I...> seq,
                 const std::tuple<const T&...>& all, int thread, int team) {
  const Field& first = *out.f[0];
  const int my = first.my(), mz = first.mz();
  if (team > 1 && mz < 4 * team && my >= 4 * team) {
    fused_columns<Real>(out, formula, seq, all, int(std::int64_t(my) * thread / team),
                        int(std::int64_t(my) * (thread + 1) / team), thread);
    return;
  }
  const std::int64_t total = std::int64_t(my) * mz;
  fused_range<Real>(out, formula, seq, all, total * thread / team, total * (thread + 1) / team, thread);
}

template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void evaluate_fused(const Outputs<N>& out, Formula formula, std::index_sequence<I...> seq, const T&... terms) {
  const Field& first = *out.f[0];
  const int nth = first.size() > parallel_points ? std::min(omp_get_max_threads(), threads()) : 1;
  const std::tuple<const T&...> all{terms...};
  on_threads(nth, [&](int thread, int team) { fused_share<Real>(out, formula, seq, all, thread, team); });
}

template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void evaluate_plain(const Outputs<N>& out, Formula formula, std::index_sequence<I...> seq, const T&... terms) {
  constexpr Arith arith = std::is_same_v<Real, float> ? Arith::float32 : Arith::exact;
  const std::tuple<Whole<T>...> whole{Whole<T>(terms, arith)...};
  const auto in = std::make_tuple(std::get<I>(whole).p...);
  float* o[N];
  for (std::size_t q = 0; q < N; ++q) o[q] = out.f[q]->data();
  if constexpr (std::is_same_v<Real, double>) {
    pointwise(*out.f[0], [&](std::ptrdiff_t n) {
      const auto v = results(formula, double(std::get<I>(in)[n])...);
      for (std::size_t q = 0; q < N; ++q) o[q][n] = float(v[q]);
    });
  } else {
    // Eight points at a time through each thread's run of points (a run of whole cache lines),
    // the last of the field padded like those of a row; the lanes are independent, so where a run
    // ends changes no bit.
    const Field& first = *out.f[0];
    const std::ptrdiff_t size = std::ptrdiff_t(first.size());
    on_threads(first.size() > parallel_points ? omp_get_max_threads() : 1, [&](int thread, int team) {
      const PointRange p = point_range(size, thread, team);
      float* r[N];
      for (std::size_t q = 0; q < N; ++q) r[q] = o[q] + p.begin;
      if (p.end > p.begin) float_span(r, formula, p.end - p.begin, seq, (std::get<I>(in) + p.begin)...);
    });
  }
}

// The exchange an operator term needs before its rows are formed.
inline void exchange_for(const At&, layer::Exchange*, int&) {}
template <Axis A, Dir D, Kind K, int Order>
void exchange_for(const Op<A, D, K, Order>& t, layer::Exchange* list, int& n) {
  list[n++] = {t.f, A, stagger_m::reach<Order>};
}

// Told of every pass before it runs: its label, the fields it reads (the fields of its terms) and
// those it writes. Unset, a pass costs one test of it.
using Watch = void (*)(const char* label, const Field* const* reads, int nreads, Field* const* writes, int nwrites);
inline Watch watch = nullptr;

// The checks of a pass before it runs; false when it has nothing to form (an empty part).
template <std::size_t N, class Formula, class... T>
bool check_pass(const Outputs<N>& out, const T&... terms) {
  static_assert((0 + ... + int(is_operator<T>)) <= max_operators, "too many operator terms in one formula");
  static_assert((0 + ... + int(is_z_block<T>)) <= max_z_blocks, "too many z operator terms in one formula");
  using R = std::invoke_result_t<Formula&, std::conditional_t<true, double, T>...>;
  static_assert(std::tuple_size_v<typename Results<R>::type> == N, "a formula must give one result per output");
  const Field& first = *out.f[0];
  for (std::size_t q = 1; q < N; ++q)
    if (out.f[q]->mx() != first.mx() || out.f[q]->my() != first.my() || out.f[q]->mz() != first.mz())
      throw run_error("internal error: the outputs of a formula differ in shape");
  if (first.size() == 0) return false;
  // An operator reads its input around the point, so no result may overwrite it.
  for (std::size_t q = 0; q < N; ++q) {
    const bool overlap = (... || (is_operator<T> && terms.f->data() == out.f[q]->data()));
    if (overlap) throw run_error("internal error: a formula overwrites an operator input");
  }
  if (!plain() && (threads() == 0 || first.mx() > row_capacity() || first.plane() > plane_capacity() ||
                   std::min(first.mz(), 4) > plane_depth()))
    throw run_error("internal error: the row buffers of pde do not fit the mesh (init_mhd must follow init_grid)");
  return true;
}

template <std::size_t N, class... T>
void watch_pass(const char* label, const Outputs<N>& out, const T&... terms) {
  if (watch) {
    const Field* reads[sizeof...(T) + 1] = {terms.f..., nullptr};
    watch(label, reads, int(sizeof...(T)), out.f, int(N));
  }
}

// A checked pass in the form selected.
template <std::size_t N, class Formula, class... T>
void run_pass(Arith arith, const Outputs<N>& out, Formula formula, const T&... terms) {
  if (plain()) {
    if (arith == Arith::float32) evaluate_plain<float>(out, formula, std::index_sequence_for<T...>{}, terms...);
    else evaluate_plain<double>(out, formula, std::index_sequence_for<T...>{}, terms...);
    return;
  }
  // The operator terms read their inputs beyond the part's edges: one exchange for all.
  layer::Exchange list[sizeof...(T) + 1];
  int n = 0;
  (exchange_for(terms, list, n), ...);
  layer::exchange(list, n);
  if (arith == Arith::float32) evaluate_fused<float>(out, formula, std::index_sequence_for<T...>{}, terms...);
  else evaluate_fused<double>(out, formula, std::index_sequence_for<T...>{}, terms...);
}

template <std::size_t N, class Formula, class... T>
void evaluate(Arith arith, const char* label, const Outputs<N>& out, Formula formula, const T&... terms) {
  watch_pass(label, out, terms...);
  if (check_pass<N, Formula>(out, terms...)) run_pass(arith, out, formula, terms...);
}

template <class Formula, class... T>
void evaluate(Arith arith, const char* label, Field& out, Formula formula, const T&... terms) {
  evaluate(arith, label, outputs(out), formula, terms...);
}

// ---- Passes on one team ------------------------------------------------------------------------
//
// Consecutive passes of a section in one parallel region:
//
//   evaluate_passes(arith, pass("current: x", w.jx, difference, op::ddydn(bz), op::ddzdn(by)),
//                          pass("current: y", w.jy, difference, op::ddzdn(bx), op::ddxdn(bz)), ...);
//
// stores exactly what evaluate would, pass after pass: each pass gives its threads the rows they
// would have, and the team waits at a barrier after it, so that the next pass finds every result of
// the last. Starting a team costs about three barriers: on a mesh of few points a pass, and so the
// team's start, is short. The exchanges of all the passes are made before the team starts, so a pass
// that reads a result of an earlier pass through an operator along an axis divided among processes,
// or one that would take the exchange beyond the halos the layer keeps along an axis, starts a team
// of its own. The plain form runs the passes one after another.
template <std::size_t N, class Formula, class... T>
struct Pass {
  static constexpr int terms_count = int(sizeof...(T));
  const char* label;
  Outputs<N> out;
  Formula formula;
  std::tuple<T...> terms;
};
template <std::size_t N, class Formula, class... T>
Pass<N, Formula, T...> pass(const char* label, const Outputs<N>& out, Formula formula, const T&... terms) {
  return {label, out, formula, std::tuple<T...>{terms...}};
}
template <class Formula, class... T>
Pass<1, Formula, T...> pass(const char* label, Field& out, Formula formula, const T&... terms) {
  return {label, outputs(out), formula, std::tuple<T...>{terms...}};
}

// A pass of a team in the plain form (which evaluate_passes runs only then).
template <std::size_t N, class Formula, class... T>
void evaluate_plain_pass(Arith arith, const Pass<N, Formula, T...>& p) {
  std::apply(
      [&](const auto&... t) {
        watch_pass(p.label, p.out, t...);
        if (!check_pass<N, Formula>(p.out, t...)) return;
        if (arith == Arith::float32) evaluate_plain<float>(p.out, p.formula, std::index_sequence_for<T...>{}, t...);
        else evaluate_plain<double>(p.out, p.formula, std::index_sequence_for<T...>{}, t...);
      },
      p.terms);
}

// The watch and the checks of a pass; false when it has nothing to form.
template <std::size_t N, class Formula, class... T>
bool watch_and_check(const Pass<N, Formula, T...>& p) {
  return std::apply(
      [&](const auto&... t) {
        watch_pass(p.label, p.out, t...);
        return check_pass<N, Formula>(p.out, t...);
      },
      p.terms);
}

// The data of the fields a pass writes (nullptr beyond its outputs).
template <std::size_t N, class Formula, class... T>
void outputs_of(const Pass<N, Formula, T...>& p, const float** formed) {
  static_assert(N <= 3, "a pass of a team writes at most three fields");
  for (std::size_t o = 0; o < 3; ++o) formed[o] = o < N ? p.out.f[o]->data() : nullptr;
}

// The operator terms of a pass, as exchanges.
template <std::size_t N, class Formula, class... T>
int exchanges_of(const Pass<N, Formula, T...>& p, layer::Exchange* list) {
  int n = 0;
  std::apply([&](const auto&... t) { (exchange_for(t, list, n), ...); }, p.terms);
  return n;
}

// The halos the layer keeps along one axis (layer.hpp).
constexpr int team_halos = 8;

// The rows of pass p that thread `thread` of a team of `team` forms (a function of its own: a team
// whose passes are inlined into one body takes the compiler twice as long).
template <class Real, std::size_t N, class Formula, class... T>
[[gnu::noinline]] void pass_rows(const Pass<N, Formula, T...>& p, int thread, int team) {
  std::apply(
      [&](const auto&... t) {
        const std::tuple<const T&...> all{t...};
        fused_share<Real>(p.out, p.formula, std::index_sequence_for<T...>{}, all, thread, team);
      },
      p.terms);
}

// Passes first ... last - 1 on one team.
template <class Real, class... P>
void run_team(int first, int last, const P&... passes) {
  const Field& f0 = *std::get<0>(std::tie(passes...)).out.f[0];
  const int nth = f0.size() > parallel_points ? std::min(omp_get_max_threads(), threads()) : 1;
  on_threads(nth, [&](int thread, int team) {
    int q = 0;
    (
        [&](const auto& p) {
          if (q >= first && q < last) {
            pass_rows<Real>(p, thread, team);
            if (q + 1 < last) {
#pragma omp barrier
            }
          }
          ++q;
        }(passes),
        ...);
  });
}

template <class... P>
void evaluate_passes(Arith arith, const P&... passes) {
  constexpr int n = int(sizeof...(P));
  if (plain()) {
    (evaluate_plain_pass(arith, passes), ...);
    return;
  }
  bool live = true;
  ((live = watch_and_check(passes) && live), ...);
  // The passes form fields of one shape: on an empty part there is nothing to form (and, as in
  // evaluate, nothing to exchange).
  if (!live) return;
  constexpr int most = (0 + ... + P::terms_count) + 1;
  layer::Exchange list[most];
  int start[n + 1];
  const float* formed[3 * n];
  {
    int q = 0, count = 0;
    (
        [&](const auto& p) {
          start[q] = count;
          count += exchanges_of(p, list + count);
          outputs_of(p, formed + 3 * q);
          ++q;
        }(passes),
        ...);
    start[n] = count;
  }
  const Field& part = *std::get<0>(std::tie(passes...)).out.f[0];
  auto divided = [&](Axis a) {
    const int local = a == Axis::x ? part.mx() : a == Axis::y ? part.my() : part.mz();
    return layer::global_extent(part, a) != local;
  };
  auto run = [&](int first, int last) {
    layer::exchange(list + start[first], start[last] - start[first]);
    if (arith == Arith::float32) run_team<float>(first, last, passes...);
    else run_team<double>(first, last, passes...);
  };
  // Teams of consecutive passes whose exchanges can all be made before the first.
  int first = 0;
  for (int q = 1; q < n; ++q) {
    bool own = false;
    int halos[3] = {0, 0, 0};
    for (int e = start[first]; e < start[q + 1] && !own; ++e) {
      const layer::Exchange& x = list[e];
      if (!divided(x.axis)) continue;
      for (int r = first; r < q && !own; ++r)
        for (int o = 0; o < 3; ++o)
          if (formed[3 * r + o] == x.f->data() && e >= start[r + 1]) own = true;
      bool seen = false;
      for (int d = start[first]; d < e; ++d) seen = seen || (list[d].f == x.f && list[d].axis == x.axis);
      if (!seen && ++halos[int(x.axis)] > team_halos) own = true;
    }
    if (own) {
      run(first, q);
      first = q;
    }
  }
  run(first, n);
}

// ---- Reductions --------------------------------------------------------------------------------
//
// The diagnostics reduce formulas of the same terms over the box instead of storing them:
//
//   reduce("history", [&](int k, auto& rows) {
//     for (int j = rows.j0; j < rows.j1; ++j) {
//       const auto [b, d] = rows(j);  // row (j, k) of each term: bx, and ddxup(bx)
//       ...                           // plane k's partial results (layer.hpp: PlaneExtrema, PlaneSums)
//     }
//   }, std::tuple{at(bx), op::ddxup(bx)});
//
// calls the plane function once for each z plane k of the box, each plane on one thread, and rows(j)
// gives the rows of the terms at (j, k), for j from j0 to j1 - 1 in increasing order, each once: a
// field read at the point as its row, an operator as the row of its float32 results, held as
// doubles (x and y operators, from the row buffers) or floats (z operators, from the blocks; the
// plain form: every operator into a work field). The arithmetic is the exact one. The rows of the
// box (default: the whole part) are j0 ... j1 - 1 of the planes k0 ... k1 - 1. Every process calls
// it with the same terms (their exchanges are collective), one with nothing to reduce with an empty
// box. The label names the reduction in its messages; the diagnostics run between right-hand
// sides, so pde's watch is not told of them.
//
// With bands (a box of whole planes from k0 = 0), a part of fewer planes than threads is shared in
// bands of rows instead: the plane function is called once for each band b of each plane k, with
// k * bands + b for k, so that the threads of a mesh of one plane share it. reduce returns the
// number of indices the plane function was given (every index below it exactly once): the partial
// results to combine, which no order changes (the largest, the exact sums).
struct Box {
  int j0 = 0, j1 = -1, k0 = 0, k1 = -1;  // -1: the part's extent
  bool bands = false;
};

template <class Get>
struct PlaneRows {
  int j0, j1;
  Get get;
  auto operator()(int j) { return get(j); }
};
template <class Get>
PlaneRows<Get> plane_rows(int j0, int j1, Get get) {
  return {j0, j1, get};
}

// The row buffer slot of term I of a reduction: the x and y operator terms before it.
template <class Term>
constexpr bool is_row_term = is_operator<Term> && !is_z_block<Term>;
template <std::size_t I, class... T>
constexpr int row_slot_of() {
  return count_before<I, is_row_term<T>...>();
}

template <class Plane, class... T, std::size_t... I>
int reduce_fused(Plane& plane, const Box& b, std::index_sequence<I...>, const std::tuple<T...>& terms) {
  const Field& f = *std::get<0>(terms).f;
  const int my = f.my();
  const std::size_t points = std::size_t(b.j1 - b.j0) * std::size_t(b.k1 - b.k0) * std::size_t(f.mx());
  const int nth = points > parallel_points ? std::min(omp_get_max_threads(), threads()) : 1;
  const bool whole_planes = b.j0 == 0 && b.j1 == my;
  const int rows = b.j1 - b.j0;
  // Rows j0 ... j1 - 1 of plane k (their z operators in the thread's blocks) to the plane function
  // as partial `index`.
  auto reduce_rows = [&](int k, int j0, int j1, int thread, int index) {
    std::tuple<Rows<T, double>...> rows_of{Rows<T, double>(
        std::get<I>(terms), thread, is_z_block<T> ? z_block_of<I, T...>() : row_slot_of<I, T...>(), k, j0)...};
    auto each = plane_rows(j0, j1, [&](int j) { return std::make_tuple(std::get<I>(rows_of).row(j, k)...); });
    plane(index, each);
  };
  if (b.bands && b.k0 == 0 && whole_planes && nth > 1 && b.k1 < nth && rows >= 4 * nth) {
    // Band q of every plane: rows j0 + rows q / nth ... , each band's z operators four planes at a
    // time.
    const int bands = nth;
    on_threads(nth, [&](int thread, int team) {
      for (int q = thread; q < bands; q += team) {
        const int j0 = b.j0 + int(std::int64_t(rows) * q / bands), j1 = b.j0 + int(std::int64_t(rows) * (q + 1) / bands);
        for (int kb = 0; kb < b.k1;) {
          const int end = std::min(b.k1, (kb & ~3) + 4);
          (fill_columns<double>(std::get<I>(terms), thread, z_block_of<I, T...>(), kb, end - kb, j0, j1), ...);
          for (int k = kb; k < end; ++k) reduce_rows(k, j0, j1, thread, k * bands + q);
          kb = end;
        }
      }
    });
    return b.k1 * bands;
  }
  on_threads(nth, [&](int thread, int team) {
    // Each thread takes an equal run of consecutive planes, in groups of four for the blocks.
    const int n = b.k1 - b.k0;
    const int k0 = b.k0 + int(std::int64_t(n) * thread / team), k1 = b.k0 + int(std::int64_t(n) * (thread + 1) / team);
    for (int kb = k0; kb < k1;) {
      const int end = std::min(k1, (kb & ~3) + 4);
      auto fill = [&](std::int64_t row, std::int64_t last) {
        (fill_block<double>(std::get<I>(terms), thread, z_block_of<I, T...>(), row, last, my), ...);
      };
      if (whole_planes) fill(std::int64_t(kb) * my, std::int64_t(end) * my);
      else
        for (int k = kb; k < end; ++k) fill(std::int64_t(k) * my + b.j0, std::int64_t(k) * my + b.j1);
      for (int k = kb; k < end; ++k) reduce_rows(k, b.j0, b.j1, thread, k);
      kb = end;
    }
  });
  return b.k1;
}

template <class Plane, class... T, std::size_t... I>
void reduce_plain(Plane& plane, const Box& b, bool empty, std::index_sequence<I...>, const std::tuple<T...>& terms) {
  const std::tuple<Whole<T>...> whole{Whole<T>(std::get<I>(terms), Arith::exact, true)...};
  if (empty) return;
  const Field& f = *std::get<0>(terms).f;
  const std::size_t points = std::size_t(b.j1 - b.j0) * std::size_t(b.k1 - b.k0) * std::size_t(f.mx());
  parallel_for(points, b.k1 - b.k0, [&](int q) {
    const int k = b.k0 + q;
    auto each = plane_rows(b.j0, b.j1, [&](int j) {
      const std::size_t n = f.index(0, j, k);
      return std::make_tuple((std::get<I>(whole).p + n)...);
    });
    plane(k, each);
  });
}

template <class Plane, class... T>
int reduce(const char* label, Plane plane, const std::tuple<T...>& terms, Box box = {}) {
  static_assert((0 + ... + int(is_row_term<T>)) <= max_operators, "too many x and y operator terms in one reduction");
  static_assert((0 + ... + int(is_z_block<T>)) <= max_z_blocks, "too many z operator terms in one reduction");
  const Field& f = *std::get<0>(terms).f;
  const bool mismatch = std::apply([&](const auto&... t) { return (... || !t.f->same_shape(f)); }, terms);
  if (mismatch) throw run_error(std::string("internal error: ") + label + ": the terms differ in shape");
  if (box.j1 < 0) box.j1 = f.my();
  if (box.k1 < 0) box.k1 = f.mz();
  if (f.size() == 0) return 0;
  // The exchanges (of the whole-field operators, or the one of the operator terms) are collective:
  // they come before a return for an empty box.
  const bool empty = box.j0 >= box.j1 || box.k0 >= box.k1;
  if (plain()) {
    reduce_plain(plane, box, empty, std::index_sequence_for<T...>{}, terms);
    return box.k1;
  }
  if (threads() == 0 || f.mx() > row_capacity() || f.plane() > plane_capacity() || std::min(f.mz(), 4) > plane_depth())
    throw run_error(std::string("internal error: ") + label + ": the row buffers do not fit the mesh (fit must follow init_grid)");
  layer::Exchange list[sizeof...(T) + 1];
  int n = 0;
  std::apply([&](const auto&... t) { (exchange_for(t, list, n), ...); }, terms);
  layer::exchange(list, n);
  return empty ? box.k1 : reduce_fused(plane, box, std::index_sequence_for<T...>{}, terms);
}

}  // namespace mhd_m::fused
