#pragma once
// The quantities that the diagnostics derive from the state, each written once: the terms (the
// solver's operators on the fields, evaluated by the stencil core) and the formulas that combine
// them. The Courant numbers, the history and the slices reduce them over the box through the
// formula evaluator (evaluator.hpp: reduce), so that every value has the bits of the operators.
// The formulas are in double (a term's float32 value widened), each result rounded to float32
// where the caller stores it.
#include <tuple>

#include "arith/mathfn.hpp"
#include "mesh/grid.hpp"
#include "rhs/evaluator.hpp"

namespace diagnostics {

using mhd_m::fused::at;
using mhd_m::fused::Box;
using mhd_m::fused::reduce;
namespace op = mhd_m::fused::op;

// The magnetic field at the cell centres by the sixth-order interpolation: xup(bx), yup(by),
// zup(bz) (along an axis of one point, a copy).
inline auto centred_field() { return std::tuple{op::xup(grid_m::bx), op::yup(grid_m::by), op::zup(grid_m::bz)}; }
// The magnetic field and the momentum at the cell centres as the means of the cell's two faces:
// xup1(bx), yup1(by), zup1(bz) and likewise for p.
inline auto face_mean_field() { return std::tuple{op::xup1(grid_m::bx), op::yup1(grid_m::by), op::zup1(grid_m::bz)}; }
inline auto face_mean_momentum() {
  return std::tuple{op::xup1(grid_m::px), op::yup1(grid_m::py), op::zup1(grid_m::pz)};
}
// The three derivatives of div B at the cell centres, sixth order: ddxup(bx), ddyup(by),
// ddzup(bz) (along an axis of one point, 0).
inline auto field_derivatives() {
  return std::tuple{op::ddxup(grid_m::bx), op::ddyup(grid_m::by), op::ddzup(grid_m::bz)};
}

// The square of the magnitude of a vector from its components, (x^2 + y^2) + z^2, and the
// magnitude (generic: four points at a time as mathfn::Double4, or one as a double).
template <class R>
inline R square(R x, R y, R z) {
  return (x * x + y * y) + z * z;
}
template <class R>
inline R magnitude(R x, R y, R z) {
  return mathfn::sqrt(square(x, y, z));
}
// The square of the speed from the square of the momentum and the density, p^2 / rho^2.
inline double speed_square(double p2, double rho) { return p2 / (rho * rho); }
// div B from its three derivatives: (ddxup(bx) + ddyup(by)) + ddzup(bz).
inline float divergence(double dx, double dy, double dz) { return float((dx + dy) + dz); }

}  // namespace diagnostics
