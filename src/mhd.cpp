#include "mhd.hpp"

#include <omp.h>

#include <array>
#include <cmath>
#include <iostream>

#include "error.hpp"
#include "grid.hpp"
#include "mathfn.hpp"
#include "mhd_fused.hpp"
#include "stagger.hpp"

namespace mhd_m {

std::vector<params::Var> mhd_group() {
  return {params::var("nu0", nu0), params::var("nu1", nu1), params::var("nu2", nu2),
          params::var("nu3", nu3), params::var("nur", nur), params::var("nue", nue),
          params::var("nub", nub), params::var("nus", nus), params::var("gamma", gamma),
          params::var("arithmetic", arithmetic, {"exact"})};
}

namespace {

// Work fields of pde, made once for the mesh by init_mhd. The energy section holds the most at
// one time in the fused form: its heating products with the interpolation of one, or its three
// fluxes (their z operators go row by row, in_rows, so as to need no field of their own); the
// viscosity as many (its filters with their lent field, or the squared gradients with nu3 > 0). In
// the plain form: the fluxes and the results of all five operators of the energy's last formula. A
// test holds the count to what pde really takes.
int work_fields() { return fused::plain() ? 8 : 3; }
FieldPool work;
int work_mx = -1, work_my = -1, work_mz = -1;

using Temp = FieldPool::Temp;
using fused::at;
using fused::evaluate;
using fused::in_rows;
using fused::outputs;
namespace op = fused::op;

// A work field holding formula(terms...).
template <class Formula, class... Terms>
Temp field(Formula formula, const Terms&... terms) {
  Temp t = work.take();
  evaluate(*t, formula, terms...);
  return t;
}

// A work field holding op(f), for an operator or filter whose result is itself the input of an
// operator.
Temp apply(void (*op)(const Field&, Field&), const Field& f) {
  Temp t = work.take();
  op(f, t);
  return t;
}

// A work field holding filter(f), with another one lent for the filter's own passes.
Temp filtered(void (*filter)(const Field&, Field&, Field&), const Field& f) {
  Temp t = work.take();
  Temp between = work.take();
  filter(f, t, between);
  return t;
}

// Formulas used by several sections (function objects, so that they are inlined into the passes).
constexpr auto product = [](auto a, auto b) { return a * b; };
constexpr auto quotient = [](auto a, auto b) { return a / b; };
constexpr auto sum = [](auto a, auto b) { return a + b; };
constexpr auto difference = [](auto a, auto b) { return a - b; };
constexpr auto add_difference = [](auto d, auto a, auto b) { return (d + a) - b; };

bool adiabatic() { return !isothermal(); }

// The gas pressure pp of the ideal gas, (gamma - 1) e, or of the isothermal one with unit sound
// speed, rho (e is then never used). Formed at the point wherever it is read, with the bits of the
// stored pp.
struct Pressure {
  bool adiabatic;
  double g1;
  template <class T>
  T operator()(T e, T rho) const {
    return adiabatic ? mathfn::round_to_float(g1 * e) : rho;
  }
};
Pressure pressure() { return {adiabatic(), double(gamma) - 1.0}; }

// div u of the centre, from the strain rates sxx, syy, szz (the same operator results as its own).
constexpr auto divergence = [](auto sxx, auto syy, auto szz) { return mathfn::round_to_float((sxx + syy) + szz); };

}  // namespace

// ---- Sections 1 to 6: derived variables --------------------------------------------------------

// ln rho, face densities exp(dn(ln rho)), u = p / rho on the faces, |u| of its centre values, pp,
// ca = sqrt((B^2 + gamma pp) / rho) and div u.
void derived_variables() {
  using namespace grid_m;
  work.set_user("section derived_variables of pde");
  auto ln = [](auto x) { return mathfn::ln(x); };
  evaluate(lnr, ln, at(rho));
  // Each face density with the velocity it gives.
  auto face = [](auto lnr, auto p) {
    const auto rho = mathfn::round_to_float(mathfn::exp(lnr));
    return std::array{rho, p / rho};
  };
  evaluate(outputs(xdnrho, ux), face, op::xdn(lnr), at(px));
  evaluate(outputs(ydnrho, uy), face, op::ydn(lnr), at(py));
  evaluate(outputs(zdnrho, uz), face, op::zdn(lnr), at(pz));

  // The speed from the centre velocities uxc = xup(ux) ..., formed in its pass (no other section
  // reads them; the momentum flux forms them again).
  evaluate(u, [](auto x, auto y, auto z) { return mathfn::sqrt((x * x + y * y) + z * z); }, op::xup(ux), op::yup(uy),
           op::zup(uz));

  evaluate(
      outputs(pp, ca),
      [g = double(gamma), pressure = pressure()](auto bx, auto by, auto bz, auto e, auto rho) {
        const auto pp = pressure(e, rho);
        return std::array{pp, mathfn::sqrt((((bx * bx + by * by) + bz * bz) + g * pp) / rho)};
      },
      op::xup(bx), op::yup(by), op::zup(bz), at(e), at(rho));

  evaluate(divu, [](auto x, auto y, auto z) { return (x + y) + z; }, op::ddxup(ux), op::ddyup(uy),
           op::ddzup(uz));
}

// ---- Sections 7 and 8: viscosity and magnetic diffusivity --------------------------------------

// nu = dx (nu0 + nu1 (u + ca)) + dx^2 nu2 smooth3(max3(max(-div u, 0)))
//      [+ dx^3 nu3 |grad ln rho|^2 when nu3 > 0];   eta = nub nu.
void viscosity() {
  using namespace grid_m;
  work.set_user("section viscosity of pde");
  const double d = dx;
  const float c0 = float(d * nu0), c1 = float(d * nu1), c2 = float(d * d * nu2);
  // The last pass that forms nu forms eta with it.
  const bool gradient = nu3 > 0;
  auto with_eta = [nub = double(nub)](auto nu) {
    const auto stored = mathfn::round_to_float(nu);
    return std::array{stored, nub * stored};
  };
  {
    // 0 where the flow diverges, and for a divu that is not a number.
    Temp peak = work.take();
    {
      Temp compression = field([](auto divu) { return mathfn::positive_part(-divu); }, at(divu));
      Temp between = work.take();
      max3(compression, peak, between);
    }
    Temp w = filtered(smooth3, peak);
    auto plain_nu = [c0 = double(c0), c1 = double(c1), c2 = double(c2)](auto u, auto ca, auto w) {
      return ((u + ca) * c1 + c0) + c2 * w;
    };
    if (gradient) evaluate(nu, plain_nu, at(u), at(ca), at(w));
    else evaluate(outputs(nu, eta), [&](auto u, auto ca, auto w) { return with_eta(plain_nu(u, ca, w)); }, at(u), at(ca), at(w));
  }
  if (gradient) {
    const float c3 = float(double(nu3) * (d * (d * d)));
    // Each derivative of ln rho squared on its face, brought back to the centre; their sum g is a
    // field of its own, rounded to float32 before it is scaled.
    auto square = [](auto g) { return g * g; };
    Temp gx = field(square, op::ddxdn(lnr)), gy = field(square, op::ddydn(lnr)), gz = field(square, in_rows(op::ddzdn(lnr)));
    evaluate(
        outputs(nu, eta),
        [&, c3 = double(c3)](auto x, auto y, auto z, auto nu) {
          return with_eta(mathfn::round_to_float((x + y) + z) * c3 + nu);
        },
        op::xup1(gx), op::yup1(gy), in_rows(op::zup1(gz)), at(nu));
  }
}

// eta = nub nu once more at the end of pde, for the Courant diagnostics: from the viscous stress on
// its storage serves lnu.
void magnetic_diffusivity() {
  using namespace grid_m;
  evaluate(eta, [nub = double(nub)](auto nu) { return nub * nu; }, at(nu));
}

// ---- Sections 9 and 10: mass flux and continuity -----------------------------------------------

// q = p - nur nu grad rho, nu taken to the faces in its logarithm, and the velocity v = q / rho
// that carries the field and the momentum.
void mass_flux() {
  using namespace grid_m;
  work.set_user("section mass_flux of pde");
  {
    Temp lnnu = field([](auto nu) { return mathfn::ln(nu); }, at(nu));
    // Each flux with the velocity it gives.
    auto flux = [nur = double(nur)](auto p, auto lnnu, auto grad, auto rho) {
      const auto q = mathfn::round_to_float(p - (mathfn::exp(lnnu) * nur) * grad);
      return std::array{q, q / rho};
    };
    evaluate(outputs(qx, vx), flux, at(px), op::xdn(lnnu), op::ddxdn(rho), at(xdnrho));
    evaluate(outputs(qy, vy), flux, at(py), op::ydn(lnnu), op::ddydn(rho), at(ydnrho));
    evaluate(outputs(qz, vz), flux, at(pz), op::zdn(lnnu), op::ddzdn(rho), at(zdnrho));
  }
  // Their centre values vxc = xup(vx) ... are formed where the momentum flux reads them.
}

// d rho/dt = -div q.
void continuity() {
  using namespace grid_m;
  work.set_user("section continuity of pde");
  evaluate(drdt, [](auto d, auto x, auto y, auto z) { return ((d - x) - y) - z; }, at(drdt), op::ddxup(qx),
           op::ddyup(qy), op::ddzup(qz));
}

// ---- Sections 11 and 12: strain rate and viscous stress ----------------------------------------

// t = -rho nu (nus S + (1 - nus) div u I), S the strain rate, ln(rho nu) taken to the edges. The
// diagonal components are formed where they are read (the shear heating and the momentum flux) from
// the strain rates on the centres, with the same bits as a stored txx, tyy, tzz: so they need no
// storage of their own until the momentum flux is built in them.
namespace {
struct DiagonalStress {
  double nus, s;
  template <class T>
  T operator()(T rho, T nu, T sii, T divu) const {
    return mathfn::round_to_float(-(rho * (nus * nu) * sii) - rho * (s * nu) * divu);
  }
};
DiagonalStress diagonal_stress() { return {double(mhd_m::nus), double(float(1.0 - double(mhd_m::nus)))}; }
}  // namespace

float viscous_diagonal_stress(float rho, float nu, float sii, float divu) {
  return float(diagonal_stress()(double(rho), double(nu), double(sii), double(divu)));
}

void viscous_stress() {
  using namespace grid_m;
  work.set_user("section viscous_stress of pde");
  ddxup(ux, sxx);
  ddyup(uy, syy);
  ddzup(uz, szz);

  auto half_sum = [](auto a, auto b) { return (a + b) * 0.5; };
  evaluate(sxy, half_sum, op::ddxdn(uy), op::ddydn(ux));
  evaluate(syz, half_sum, op::ddydn(uz), op::ddzdn(uy));
  evaluate(szx, half_sum, op::ddzdn(ux), op::ddxdn(uz));

  evaluate(lnu, [](auto nu, auto rho) { return mathfn::ln(mathfn::round_to_float(nu * rho)); }, at(nu), at(rho));
  auto shear = [nus = double(nus)](auto lnu, auto s) { return -(mathfn::exp(lnu) * nus) * s; };
  {
    Temp lnu_y = apply(ydn, lnu);
    evaluate(txy, shear, op::xdn(lnu_y), at(sxy));
  }
  {
    Temp lnu_z = apply(zdn, lnu);
    evaluate(tyz, shear, op::ydn(lnu_z), at(syz));
  }
  {
    Temp lnu_x = apply(xdn, lnu);
    evaluate(tzx, shear, op::zdn(lnu_x), at(szx));
  }
}

// ---- Sections 13 to 18: current, Lorentz force, electric field, induction ----------------------

// j = curl B on the edges.
void current() {
  using namespace grid_m;
  work.set_user("section current of pde");
  evaluate(jx, difference, op::ddydn(bz), op::ddzdn(by));
  evaluate(jy, difference, op::ddzdn(bx), op::ddxdn(bz));
  evaluate(jz, difference, op::ddxdn(by), op::ddydn(bx));
}

// E = eta j - v x B, each factor moved to the edge, with the Joule heating eta j^2 of its resistive
// part (de/dt += eta j^2 of the edges, moved to the centres): the pass of each resistive component
// r = eta j forms the product j r that the heating moves to the centre. Then dp/dt += j x B, each
// product formed on an edge and moved to the face.
void electric_field() {
  using namespace grid_m;
  work.set_user("section electric_field of pde");
  const bool heating = adiabatic();
  auto resistive = [](auto eta, auto j) {
    const auto r = mathfn::round_to_float(eta * j);
    return std::array{r, j * r};
  };
  auto component = [&](Field& e, FieldPool::Temp* joule, const auto& eta, const Field& j) {
    if (heating) evaluate(outputs(e, **joule), resistive, eta, at(j));
    else evaluate(e, product, eta, at(j));
  };
  auto take_if = [&] { return heating ? work.take() : FieldPool::Temp(); };
  {
    // Joule products of the x and y edges and their sum, moved to the z-edges.
    Temp j1 = [&] {
      Temp x = take_if(), y = take_if();
      {
        Temp eta_z = apply(zdn, eta);
        component(ex, &x, op::ydn(eta_z), jx);
      }
      {
        // Its z operator row by row, so that the two products and the eta on the edge fit in the work
        // fields.
        Temp eta_x = apply(xdn, eta);
        component(ey, &y, in_rows(op::zdn(eta_x)), jy);
      }
      Temp xy = take_if();
      if (heating) evaluate(*xy, sum, op::yup(x), op::xup(y));
      return xy;
    }();
    Temp j2 = [&] {
      Temp z = take_if();
      {
        Temp eta_y = apply(ydn, eta);
        component(ez, &z, op::xdn(eta_y), jz);
      }
      Temp moved = take_if();
      if (heating) yup(z, moved);
      return moved;
    }();
    if (heating) evaluate(dedt, [](auto d, auto a, auto b) { return (d + a) + b; }, at(dedt), op::zup(j1), op::xup(j2));
  }

  // The advective part E = (E - v1 b1) + v2 b2 of each component, with the two products j b1, j b2
  // of the Lorentz force j x B that share its interpolations of B to the edge: each dp/dt adds the
  // products of two edges, moved to its face, as soon as both are formed. The products take the
  // storage of lnr, divu, tyz and eta, which hold nothing from here to the viscous stress (eta is
  // formed again at the end of pde).
  auto advect = [](auto e, auto j, auto v1, auto b1, auto v2, auto b2) {
    return std::array{(e - v1 * b1) + v2 * b2, j * b1, j * b2};
  };
  Field px_plus = Field::sharing(eta), py_minus = Field::sharing(lnr);
  {
    Field pz_plus = Field::sharing(divu), pz_minus = Field::sharing(tyz);
    evaluate(outputs(ex, py_minus, pz_plus), advect, at(ex), at(jx), op::zdn(vy), op::ydn(bz), op::ydn(vz), op::zdn(by));
    evaluate(outputs(ey, pz_minus, px_plus), advect, at(ey), at(jy), op::xdn(vz), op::zdn(bx), op::zdn(vx), op::xdn(bz));
    evaluate(dpzdt, add_difference, at(dpzdt), op::yup(pz_plus), op::xup(pz_minus));
  }
  Field px_minus = Field::sharing(divu), py_plus = Field::sharing(tyz);
  evaluate(outputs(ez, px_minus, py_plus), advect, at(ez), at(jz), op::ydn(vx), op::xdn(by), op::xdn(vy), op::ydn(bx));
  evaluate(dpxdt, add_difference, at(dpxdt), op::zup(px_plus), op::yup(px_minus));
  evaluate(dpydt, add_difference, at(dpydt), op::xup(py_plus), op::zup(py_minus));
}

// dB/dt = -curl E.
void induction() {
  using namespace grid_m;
  work.set_user("section induction of pde");
  evaluate(dbxdt, add_difference, at(dbxdt), op::ddzup(ey), op::ddyup(ez));
  evaluate(dbydt, add_difference, at(dbydt), op::ddxup(ez), op::ddzup(ex));
  evaluate(dbzdt, add_difference, at(dbzdt), op::ddyup(ex), op::ddxup(ey));
}

// ---- Section 19: internal energy ---------------------------------------------------------------

// de/dt = -pp div u - div(ee p - nue rho nu grad ee) - t:S  (plus the Joule heating above).
void energy() {
  using namespace grid_m;
  work.set_user("section energy of pde");
  if (!adiabatic()) return;
  // The energy flux on the faces: ee carried by the momentum, minus diffusion down grad ee with
  // the dynamic viscosity taken to the face in its logarithm.
  auto flux = [nue = double(nue)](auto ee, auto p, auto lnu, auto grad) {
    return ee * p - (mathfn::exp(lnu) * nue) * grad;
  };
  // Shear heating t_ij s_ij of the edges, moved to the centres by the two-point interpolations.
  // It comes first: once the products are formed the strain rates of the edges are dead, the two
  // heating terms take the storage of sxy and syz, and ee that of szx.
  Field heat_xface = Field::sharing(sxy);
  {
    Temp xy = field(product, at(txy), at(sxy)), zx = field(product, at(tzx), at(szx));
    evaluate(heat_xface, sum, op::yup1(xy), op::zup1(zx));
  }
  Field heat_yface = Field::sharing(syz);
  {
    Temp yz = field(product, at(tyz), at(syz));
    zup1(yz, heat_yface);
  }
  evaluate(ee, quotient, at(e), at(rho));
  Temp fz = field(flux, in_rows(op::zdn(ee)), at(pz), in_rows(op::zdn(lnu)), in_rows(op::ddzdn(ee)));
  Temp fy = field(flux, op::ydn(ee), at(py), op::ydn(lnu), op::ddydn(ee));
  Temp fx = field(flux, op::xdn(ee), at(px), op::xdn(lnu), op::ddxdn(ee));

  evaluate(
      dedt,
      [t = diagonal_stress(), pressure = pressure()](auto d, auto e, auto dfx, auto dfy, auto dfz, auto rho, auto nu,
                                                     auto sxx, auto syy, auto szz, auto h1, auto h2) {
        const auto pp = pressure(e, rho), divu = divergence(sxx, syy, szz);
        const auto txx = t(rho, nu, sxx, divu), tyy = t(rho, nu, syy, divu), tzz = t(rho, nu, szz, divu);
        return ((((d - pp * divu) - dfx) - dfy) - dfz) - ((txx * sxx + tyy * syy) + tzz * szz) + (h1 + h2) * (-2.0);
      },
      at(dedt), at(e), op::ddxup(fx), op::ddyup(fy), in_rows(op::ddzup(fz)), at(rho), at(nu), at(sxx), at(syy), at(szz),
      op::xup1(heat_xface), op::yup1(heat_yface));
}

// ---- Section 20: momentum flux -----------------------------------------------------------------

// The total momentum flux T = t + pp I + rho u v, built in place in the stress arrays (u the
// velocity of the earlier axis, v the mass-flux velocity of the later one, rho taken to the edges
// in its logarithm), and dp/dt -= div T.
void momentum_flux() {
  using namespace grid_m;
  work.set_user("section momentum_flux of pde");
  // The three diagonal components in one pass, each from the strain rate whose storage it takes,
  // with the viscous stress, the pressure and div u formed at the point, and the centre velocities
  // formed again from the faces (the same bits as uxc ... vzc), so that those arrays need not live
  // until here.
  evaluate(
      outputs(txx, tyy, tzz),
      [t = diagonal_stress(), pressure = pressure()](auto sxx, auto syy, auto szz, auto nu, auto e, auto rho,
                                                     auto ux, auto vx, auto uy, auto vy, auto uz, auto vz) {
        const auto pp = pressure(e, rho), divu = divergence(sxx, syy, szz);
        return std::array{(t(rho, nu, sxx, divu) + pp) + rho * ux * vx, (t(rho, nu, syy, divu) + pp) + rho * uy * vy,
                          (t(rho, nu, szz, divu) + pp) + rho * uz * vz};
      },
      at(sxx), at(syy), at(szz), at(nu), at(e), at(rho), op::xup(ux), op::xup(vx), op::yup(uy), op::yup(vy),
      op::zup(uz), op::zup(vz));

  // ln rho formed again (the same bits as lnr, whose storage serves the stress by now), taken to the
  // edges.
  Temp ln_rho = field([](auto rho) { return mathfn::ln(rho); }, at(rho));
  auto edge = [](auto lnr, auto u, auto v, auto t) { return mathfn::exp(lnr) * u * v + t; };
  {
    Temp lnr_y = apply(ydn, ln_rho);
    evaluate(txy, edge, op::xdn(lnr_y), op::ydn(ux), op::xdn(vy), at(txy));
  }
  {
    Temp lnr_z = apply(zdn, ln_rho);
    evaluate(tzx, edge, op::xdn(lnr_z), op::zdn(ux), op::xdn(vz), at(tzx));
    evaluate(tyz, edge, op::ydn(lnr_z), op::zdn(uy), op::ydn(vz), at(tyz));
  }

  auto subtract = [](auto d, auto a, auto b, auto c) { return ((d - a) - b) - c; };
  evaluate(dpxdt, subtract, at(dpxdt), op::ddxdn(txx), op::ddyup(txy), op::ddzup(tzx));
  evaluate(dpydt, subtract, at(dpydt), op::ddydn(tyy), op::ddzup(tyz), op::ddxup(txy));
  evaluate(dpzdt, subtract, at(dpzdt), op::ddzdn(tzz), op::ddxup(tzx), op::ddyup(tyz));
}

// ---- Start-up and the whole right-hand side ----------------------------------------------------

static void reserve_work() {
  const layer::Part& p = layer::part();
  work.reserve(work_fields(), p.mx, p.my, p.mz);
  fused::reserve(work, p.mx, std::max(omp_get_max_threads(), omp_get_num_procs()));
  work_mx = p.mx;
  work_my = p.my;
  work_mz = p.mz;
}

void init_mhd() {
  nu0 = 0.007f;
  nu1 = 0.05f;
  nu2 = 1.2f;
  nu3 = 0.0f;
  nur = 0.1f;
  nue = 1.0f;
  nub = 1.0f;
  nus = 1.0f;
  gamma = 5.0f / 3.0f;
  arithmetic = exact;
  params::read_group("mhd", mhd_group());
  if (grid_m::master) std::cout << params::format_group("mhd", mhd_group()) << std::flush;
  reserve_work();
}

std::size_t work_fields_reserved() { return work.capacity(); }
std::size_t work_fields_used() { return work.high_water(); }

void set_plain_kernels(bool plain) {
  fused::set_plain(plain);
  if (work.capacity() > 0) reserve_work();
}

void pde() {
  const layer::Part& p = layer::part();
  if (work.capacity() == 0 || work_mx != p.mx || work_my != p.my || work_mz != p.mz)
    throw run_error("internal error: pde has no work fields for this mesh (init_mhd must follow init_grid)");
  derived_variables();          // ln rho, rho on faces, u = p/rho, |u|, pp, ca, div u
  viscosity();                  // nu, eta = nub nu
  mass_flux();                  // q = p - nur nu grad rho, v = q/rho
  continuity();                 // d rho/dt = -div q
  // The field's sections read nothing of the viscous stress and the stress reads nothing they
  // write, so the stress is formed after them: its arrays then share storage with the face
  // densities, the mass flux and the current, which are dead by then (grid.cpp).
  current();                    // j = curl B
  electric_field();             // E = eta j - v x B, de/dt += eta j^2, dp/dt += j x B
  induction();                  // dB/dt = -curl E
  viscous_stress();             // S, t = -rho nu (nus S + (1 - nus) div u I)
  energy();                     // de/dt += -pp div u - div(ee p - nue rho nu grad ee) - t:S
  momentum_flux();              // dp/dt -= div(t + pp I + rho u v)
  magnetic_diffusivity();       // eta again, for the Courant diagnostics
}

}  // namespace mhd_m
