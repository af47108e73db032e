#pragma once
// Periodic staggered interpolation and first-derivative operators (sixth and second order), the
// neighbourhood filters, and the operator self-test. Mesh positions and the meaning of "up" and
// "dn" are fixed once in field.hpp.
//
// Every operator writes its result into `out`, which must not share storage with `f`; to assign a
// result back onto its input, form it in a work field and copy it (bx = xdn(bx)). Each result
// element is computed in double from float32 inputs (pair sums first, then weights, added in
// stencil order) and rounded once when stored.
#include "field.hpp"

namespace stagger_m {

// Coefficients, zero until init_stagger has run.
inline float a = 0, b = 0, c = 0;
inline float ax3 = 0, bx3 = 0, cx3 = 0, ay3 = 0, by3 = 0, cy3 = 0, az3 = 0, bz3 = 0, cz3 = 0;
inline float ax1 = 0, ay1 = 0, az1 = 0;
inline int order = 0;

// Sets the coefficients from dx, dy, dz and prints the "stagger:" line; later calls do nothing.
void init_stagger();

enum class Axis { x, y, z };
enum class Dir { up, dn };
enum class Kind { interp, deriv };

// The one stencil behind all 24 operators.
template <Axis A, Dir D, Kind K, int Order>
void shift(const Field& f, Field& out);


}  // namespace stagger_m

// The 24 operators.
#define STAGGER_OP(name, axis, dir, kind, order)                                        \
  inline void name(const Field& f, Field& out) {                                         \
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
