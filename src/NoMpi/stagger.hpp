#pragma once
// Periodic staggered interpolation and first-derivative operators (sixth and second order), the
// neighbourhood filters, and the operator self-test. Mesh positions and the meaning of "up" and
// "dn" are fixed once in field.hpp.
//
// Every operator and filter writes its result into `out`, which must have the shape of `f` and must
// not share storage with it; to assign a result back onto its input, form it in a work field and
// copy it (bx = xdn(bx)). Each operator result element is computed in double from the float32
// inputs (pair sums or differences first, each times its weight, added in stencil order: (first +
// second) + third) and rounded once when stored. Every extent >= 1 is evaluated with the periodic
// stencil; along y and z an extent of 1 copies (interpolation) or zero-fills (derivative).
//
// Loops run OpenMP-parallel over planes (or rows when there are fewer planes than threads); every
// element is computed by one thread with the same arithmetic, so results do not depend on the
// thread count. Work storage belongs to the calling thread and is kept between calls (it grows only
// with the mesh), so no call in the time loop allocates and calls from different threads do not
// interfere.
#include "field.hpp"

namespace stagger_m {

// Coefficients, zero until init_stagger has run.
inline float a = 0, b = 0, c = 0;
inline float ax3 = 0, bx3 = 0, cx3 = 0, ay3 = 0, by3 = 0, cy3 = 0, az3 = 0, bz3 = 0, cz3 = 0;
inline float ax1 = 0, ay1 = 0, az1 = 0;
inline int order = 0;

// On its first call: sets the coefficients from grid_m's dx, dy, dz and prints the "stagger:" line.
// Later calls do nothing.
void init_stagger();

// Sets every coefficient for the spacings given, silently and on every call. init_stagger uses it
// once; tests use it to try other spacings.
void set_coefficients(float dx, float dy, float dz);

enum class Axis { x, y, z };
enum class Dir { up, dn };
enum class Kind { interp, deriv };

// The weights of each operator, nearest pair first: the one table of them.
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

// A pair of inputs: their sum for an interpolation, their difference (upper minus lower) for a
// derivative.
template <Kind K>
inline double pair(double lo, double hi) {
  if constexpr (K == Kind::interp) return lo + hi;
  else return hi - lo;
}

// The one stencil behind all 24 operators.
template <Axis A, Dir D, Kind K, int Order>
void shift(const Field& f, Field& out);

// Neighbourhood filters: three separable passes z, y, x with a float32 rounding after each.
// smooth3: 3x3x3 box average with weight 0.3333333 per axis (a constant comes back times (3w)^3).
// max3, max5: largest value of the 3x3x3 / 5x5x5 neighbourhood, never below 0; values that are not a
//   number are passed over.
// smooth3w: 3x3x3 weighted average, weights 0.05, 0.9, 0.05 per axis.
// An extent of 1 along an axis makes that pass a copy (the z pass of max3/max5 still floors at 0).
void smooth3(const Field& f, Field& out);
void max3(const Field& f, Field& out);
void max5(const Field& f, Field& out);
void smooth3w(const Field& f, Field& out);

// Checks the operators against sine waves on the current mesh (the fields ux, uy, uz, bx, by, bz,
// dbxdt, dbydt, dbzdt and the spacings dx, dy, dz are overwritten), prints seven result lines and a
// verdict, and ends the process with status 0. "stagger.fe" is opened (created if missing) and
// closed without being written.
[[noreturn]] void stagger_test();

// Largest |f - g| over all points, in double and rounded to float32; NaN when any difference is
// not a number, so that a broken operator can never pass a tolerance test.
float max_abs_diff(const Field& f, const Field& g);

}  // namespace stagger_m

// The 24 operators.
#define STAGGER_OP(name, axis, dir, kind, order)                                                         \
  inline void name(const Field& f, Field& out) {                                                        \
    stagger_m::shift<stagger_m::Axis::axis, stagger_m::Dir::dir, stagger_m::Kind::kind, order>(f, out); \
  }
STAGGER_OP(xup, x, up, interp, 6)
STAGGER_OP(yup, y, up, interp, 6)
STAGGER_OP(zup, z, up, interp, 6)
STAGGER_OP(xdn, x, dn, interp, 6)
STAGGER_OP(ydn, y, dn, interp, 6)
STAGGER_OP(zdn, z, dn, interp, 6)
STAGGER_OP(ddxup, x, up, deriv, 6)
STAGGER_OP(ddyup, y, up, deriv, 6)
STAGGER_OP(ddzup, z, up, deriv, 6)
STAGGER_OP(ddxdn, x, dn, deriv, 6)
STAGGER_OP(ddydn, y, dn, deriv, 6)
STAGGER_OP(ddzdn, z, dn, deriv, 6)
STAGGER_OP(xup1, x, up, interp, 2)
STAGGER_OP(yup1, y, up, interp, 2)
STAGGER_OP(zup1, z, up, interp, 2)
STAGGER_OP(xdn1, x, dn, interp, 2)
STAGGER_OP(ydn1, y, dn, interp, 2)
STAGGER_OP(zdn1, z, dn, interp, 2)
STAGGER_OP(ddxup1, x, up, deriv, 2)
STAGGER_OP(ddyup1, y, up, deriv, 2)
STAGGER_OP(ddzup1, z, up, deriv, 2)
STAGGER_OP(ddxdn1, x, dn, deriv, 2)
STAGGER_OP(ddydn1, y, dn, deriv, 2)
STAGGER_OP(ddzdn1, z, dn, deriv, 2)
#undef STAGGER_OP

// The filters are called like the operators.
using stagger_m::max3;
using stagger_m::max5;
using stagger_m::smooth3;
using stagger_m::smooth3w;
