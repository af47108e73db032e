#pragma once
// Element formulas over whole fields whose inputs are fields read at the point and staggered
// operators applied to fields:
//
//   evaluate("continuity", drdt, [](double d, double x, double y, double z) { return ((d - x) - y) - z; },
//            at(drdt), op::ddxup(qx), op::ddyup(qy), op::ddzup(qz));
//
// stores out(n) = float(formula(v1(n), v2(n), ...)): in the exact arithmetic the formula gets every
// input as a double and its result is rounded to float32 once, when stored (the fused form calls it
// on four points at a time as mathfn::Double4, so a formula is generic and uses the functions of
// mathfn.hpp); in the float32 arithmetic (stagger_m::float32) it gets eight points at a time as
// mathfn::Float8, every operation in float32 (a double constant of the formula taken as the float32
// nearest to it), also for the last points of a row, which fill the lanes up with copies of the last.
// Each operator input is the float32 value that the operator of stagger.hpp gives at that point. There are two ways of getting there, with
// the same bits:
//   fused (the default): row by row, each x and y operator evaluated by the stencil core
//     (stencil.hpp) into a per-thread row buffer that holds its float32 results as doubles, so that
//     its result is never written to memory and read back, and the formula runs in the same pass;
//     a z operator is evaluated four planes at a time (each input row loaded once for four result
//     planes) into a per-thread block of four planes, just before the formula reads them;
//   plain: each operator into a whole work field by the operators themselves, then one pass for
//     the formula. It is the oracle the fused form is tested against.
// Both run OpenMP-parallel over z planes (the fused form gives each thread an equal run of
// consecutive rows, plane after plane); every element is computed by one thread with the same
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
// operators, for the given number of threads (called from init_mhd, outside the time loop), and
// lends `pool` for the work fields of the plain form.
void reserve(FieldPool& pool, int mx, int my, int threads);
// The planes of those blocks for the given number of threads.
int block_planes(int threads);
// Selects the plain form (true) or the fused one (false, the default).
void set_plain(bool plain);
bool plain();
FieldPool& pool();
// Threads that have row buffers and blocks (the fused form never runs on more), the row length
// they fit, and the plane size the blocks of the z operators fit.
int threads();
int row_capacity();
std::size_t plane_capacity();

// The row buffers of one operator term of one thread (the stencil core's layout).
using Slot = stagger_m::RowBuffers;
Slot slot(int thread, int term);
// The block of four planes of z operator term `term` of one thread: plane k of the field at plane
// k & 3 of the block.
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

template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void evaluate_fused(const Outputs<N>& out, Formula formula, std::index_sequence<I...> seq, const T&... terms) {
  const Field& first = *out.f[0];
  const int my = first.my(), mz = first.mz();
  const int nth = first.size() > parallel_points ? std::min(omp_get_max_threads(), threads()) : 1;
  const std::tuple<const T&...> all{terms...};
  constexpr bool blocks = (... || is_z_block<T>);
  // Each thread takes an equal run of consecutive rows, plane after plane, so that no thread waits
  // for one with a whole plane more (128 planes on 7 threads are 18 or 19 each).
#pragma omp parallel num_threads(nth) if (nth > 1)
  {
    const int thread = omp_get_thread_num(), team = omp_get_num_threads();
    const std::int64_t total = std::int64_t(my) * mz;
    const std::int64_t begin = total * thread / team, last = total * (thread + 1) / team;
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
      // The thread's rows of each group of four planes: first the z operators of those rows into
      // the blocks, then the formula, while the blocks are in the cache.
      for (std::int64_t row = begin; row < last;) {
        const int kb = int(row / my) & ~3;
        const std::int64_t end = std::min<std::int64_t>(last, std::int64_t(std::min(kb + 4, mz)) * my);
        (fill_block<Real>(std::get<I>(all), thread, z_block_of<I, T...>(), row, end, my), ...);
        rows_of(row, end);
        row = end;
      }
    }
  }
}

template <class Real, std::size_t N, class Formula, class... T, std::size_t... I>
void evaluate_plain(const Outputs<N>& out, Formula formula, std::index_sequence<I...> seq, const T&... terms) {
  const std::tuple<Whole<T>...> whole{Whole<T>(terms)...};
  const auto in = std::make_tuple(std::get<I>(whole).p...);
  float* o[N];
  for (std::size_t q = 0; q < N; ++q) o[q] = out.f[q]->data();
  if constexpr (std::is_same_v<Real, double>) {
    pointwise(*out.f[0], [&](std::ptrdiff_t n) {
      const auto v = results(formula, double(std::get<I>(in)[n])...);
      for (std::size_t q = 0; q < N; ++q) o[q][n] = float(v[q]);
    });
  } else {
    // Eight points at a time through each plane, the last of a plane padded like those of a row.
    const Field& first = *out.f[0];
    const std::ptrdiff_t plane = std::ptrdiff_t(first.plane());
#pragma omp parallel for schedule(static) if (first.size() > parallel_points)
    for (int k = 0; k < first.mz(); ++k) {
      const std::ptrdiff_t b = std::ptrdiff_t(k) * plane;
      float* r[N];
      for (std::size_t q = 0; q < N; ++q) r[q] = o[q] + b;
      float_span(r, formula, plane, seq, (std::get<I>(in) + b)...);
    }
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

template <std::size_t N, class Formula, class... T>
void evaluate(const char* label, const Outputs<N>& out, Formula formula, const T&... terms) {
  if (watch) {
    const Field* reads[sizeof...(T) + 1] = {terms.f..., nullptr};
    watch(label, reads, int(sizeof...(T)), out.f, int(N));
  }
  static_assert((0 + ... + int(is_operator<T>)) <= max_operators, "too many operator terms in one formula");
  static_assert((0 + ... + int(is_z_block<T>)) <= max_z_blocks, "too many z operator terms in one formula");
  using R = std::invoke_result_t<Formula&, std::conditional_t<true, double, T>...>;
  static_assert(std::tuple_size_v<typename Results<R>::type> == N, "a formula must give one result per output");
  const Field& first = *out.f[0];
  for (std::size_t q = 1; q < N; ++q)
    if (out.f[q]->mx() != first.mx() || out.f[q]->my() != first.my() || out.f[q]->mz() != first.mz())
      throw run_error("internal error: the outputs of a formula differ in shape");
  if (first.size() == 0) return;
  // An operator reads its input around the point, so no result may overwrite it.
  for (std::size_t q = 0; q < N; ++q) {
    const bool overlap = (... || (is_operator<T> && terms.f->data() == out.f[q]->data()));
    if (overlap) throw run_error("internal error: a formula overwrites an operator input");
  }
  if (plain()) {
    if (stagger_m::float32) evaluate_plain<float>(out, formula, std::index_sequence_for<T...>{}, terms...);
    else evaluate_plain<double>(out, formula, std::index_sequence_for<T...>{}, terms...);
    return;
  }
  if (threads() == 0 || first.mx() > row_capacity() || first.plane() > plane_capacity())
    throw run_error("internal error: the row buffers of pde do not fit the mesh (init_mhd must follow init_grid)");
  // The operator terms read their inputs beyond the part's edges: one exchange for all.
  layer::Exchange list[sizeof...(T) + 1];
  int n = 0;
  (exchange_for(terms, list, n), ...);
  layer::exchange(list, n);
  if (stagger_m::float32) evaluate_fused<float>(out, formula, std::index_sequence_for<T...>{}, terms...);
  else evaluate_fused<double>(out, formula, std::index_sequence_for<T...>{}, terms...);
}

template <class Formula, class... T>
void evaluate(const char* label, Field& out, Formula formula, const T&... terms) {
  evaluate(label, outputs(out), formula, terms...);
}

}  // namespace mhd_m::fused
