#pragma once
// Periodic staggered interpolation and first-derivative operators (sixth and second order) over
// whole fields, and the neighbourhood filters. The stencil itself is stencil.hpp; mesh positions
// and the meaning of "up" and "dn" are fixed once in field.hpp.
//
// Every operator and filter writes its result into `out`, which must have the shape of `f` and must
// not share storage with it; to assign a result back onto its input, form it in a work field and
// copy it (bx = xdn(bx)). Every extent >= 1 is evaluated with the periodic stencil; along y and z an
// extent of 1 copies (interpolation) or zero-fills (derivative).
//
// Loops run OpenMP-parallel: the x operators and the filters' passes over rows, the y operators
// in an equal run of consecutive rows for each thread, the z operators over groups of four planes
// split into equal ranges of points (so a mesh of few planes keeps every thread busy), the copies
// along an axis of one point in equal runs of points. Every element is computed by one thread
// with the same arithmetic, so results do not depend on the thread count. Work storage belongs to the calling thread and is kept between calls (it grows only
// with the mesh), so no call in the time loop allocates and calls from different threads do not
// interfere.
#include "base/field.hpp"
#include "ops/stencil.hpp"

namespace stagger_m {

// On its first call: sets the coefficients for the mesh spacings dx, dy, dz and prints the "stagger:"
// line. Later calls do nothing.
void init_stagger(float dx, float dy, float dz);

// Sets every coefficient for the spacings given, silently and on every call. init_stagger uses it
// once; tests use it to try other spacings.
void set_coefficients(float dx, float dy, float dz);

// The one whole-field form of all 24 operators, in the arithmetic given.
template <Axis A, Dir D, Kind K, int Order>
void shift(const Field& f, Field& out, Arith arith);

// Neighbourhood filters: three separable passes z, y, x with a float32 rounding after each.
// smooth3: 3x3x3 box average with weight 0.3333333 per axis (a constant comes back times (3w)^3).
// max3, max5: largest value of the 3x3x3 / 5x5x5 neighbourhood, never below 0; values that are not a
//   number are passed over.
// smooth3w: 3x3x3 weighted average, weights 0.05, 0.9, 0.05 per axis.
// An extent of 1 along an axis makes that pass a copy (the z pass of max3/max5 still floors at 0).
// The three-argument forms take the field between the y and the x pass from the caller (the
// right-hand side lends one of its work fields); the two-argument forms keep one per calling thread.
// Each filter runs in the arithmetic given; the forms without one run exact.
void smooth3(const Field& f, Field& out, Arith arith);
void max3(const Field& f, Field& out, Arith arith);
void max5(const Field& f, Field& out, Arith arith);
void smooth3w(const Field& f, Field& out, Arith arith);
void smooth3(const Field& f, Field& out, Field& work, Arith arith);
void max3(const Field& f, Field& out, Field& work, Arith arith);
void max5(const Field& f, Field& out, Field& work, Arith arith);
void smooth3w(const Field& f, Field& out, Field& work, Arith arith);
inline void smooth3(const Field& f, Field& out) { smooth3(f, out, Arith::exact); }
inline void max3(const Field& f, Field& out) { max3(f, out, Arith::exact); }
inline void max5(const Field& f, Field& out) { max5(f, out, Arith::exact); }
inline void smooth3w(const Field& f, Field& out) { smooth3w(f, out, Arith::exact); }
inline void smooth3(const Field& f, Field& out, Field& work) { smooth3(f, out, work, Arith::exact); }
inline void max3(const Field& f, Field& out, Field& work) { max3(f, out, work, Arith::exact); }
inline void max5(const Field& f, Field& out, Field& work) { max5(f, out, work, Arith::exact); }
inline void smooth3w(const Field& f, Field& out, Field& work) { smooth3w(f, out, work, Arith::exact); }

// Largest |f - g| over all points, in double and rounded to float32; NaN when any difference is
// not a number, so that a broken operator can never pass a tolerance test.
float max_abs_diff(const Field& f, const Field& g);

}  // namespace stagger_m

// The 24 operators, in the arithmetic given or exact.
#define STAGGER_OP(name, axis, dir, kind, order)                                                        \
  inline void name(const Field& f, Field& out, stagger_m::Arith arith) {                               \
    stagger_m::shift<Axis::axis, stagger_m::Dir::dir, stagger_m::Kind::kind, order>(f, out, arith);    \
  }                                                                                                    \
  inline void name(const Field& f, Field& out) { name(f, out, stagger_m::Arith::exact); }
STAGGER_OPERATORS(STAGGER_OP)
#undef STAGGER_OP

// The filters are called like the operators.
using stagger_m::max3;
using stagger_m::max5;
using stagger_m::smooth3;
using stagger_m::smooth3w;
