#include "mhd.hpp"

#include <cmath>
#include <iostream>

#include "NoMpi/stagger.hpp"
#include "error.hpp"
#include "grid.hpp"

namespace mhd_m {

std::vector<params::Var> mhd_group() {
  return {params::var("nu0", nu0), params::var("nu1", nu1), params::var("nu2", nu2),
          params::var("nu3", nu3), params::var("nur", nur), params::var("nue", nue),
          params::var("nub", nub), params::var("nus", nus), params::var("gamma", gamma)};
}

namespace {

// Work fields of pde, made once for the mesh by init_mhd. The energy section holds the most at
// one time (its three flux divergences and two heating terms while the next term is built).
constexpr int work_fields = 12;
FieldPool work;
int work_mx = -1, work_my = -1, work_mz = -1;

using Op = void (*)(const Field&, Field&);
using Temp = FieldPool::Temp;

// A float32 field read as double values: the element formulas below run in double and are
// rounded once, where they are stored.
struct In {
  const float* p;
  double operator[](std::ptrdiff_t n) const { return p[n]; }
};
In in(const Field& f) { return {f.data()}; }

// out = formula(n) for every element, rounded to float32 when stored.
template <class Formula>
void store(Field& out, Formula formula) {
  float* o = out.data();
  pointwise(out, [=](std::ptrdiff_t n) { o[n] = float(formula(n)); });
}

// A work field holding formula(n).
template <class Formula>
Temp field(Formula formula) {
  Temp t = work.take();
  store(t, formula);
  return t;
}

// A work field holding op(f), or outer(inner(f)).
Temp op(Op f, const Field& x) {
  Temp t = work.take();
  f(x, t);
  return t;
}
Temp op(Op outer, Op inner, const Field& x) {
  Temp t = op(inner, x);
  return op(outer, t);
}

// Exact comparison with 1: a gamma that is not a number counts as adiabatic.
bool adiabatic() { return !(gamma == 1.0f); }

}  // namespace

// ---- Sections 1 to 6: derived variables --------------------------------------------------------

// The density on the faces, interpolated in its logarithm: exp(dn(ln rho)).
static void face_density(Op dn, Field& rho_face) {
  Temp l = op(dn, grid_m::lnr);
  store(rho_face, [l = in(l)](auto n) { return std::exp(l[n]); });
}

// u = p / rho on the faces, then moved to the centres.
static void velocity(const Field& p, const Field& rho_face, Op up, Field& u_face, Field& u_centre) {
  store(u_face, [p = in(p), r = in(rho_face)](auto n) { return p[n] / r[n]; });
  up(u_face, u_centre);
}

// ln rho, face densities, velocities, speed, pressure, fast signal speed and div u.
void derived_variables() {
  using namespace grid_m;
  store(lnr, [rho = in(rho)](auto n) { return std::log(rho[n]); });
  face_density(xdn, xdnrho);
  face_density(ydn, ydnrho);
  face_density(zdn, zdnrho);

  velocity(px, xdnrho, xup, ux, uxc);
  velocity(py, ydnrho, yup, uy, uyc);
  velocity(pz, zdnrho, zup, uz, uzc);

  // |u| at the centres.
  store(u, [x = in(uxc), y = in(uyc), z = in(uzc)](auto n) {
    return std::sqrt((x[n] * x[n] + y[n] * y[n]) + z[n] * z[n]);
  });

  // Ideal gas, or an isothermal one with unit sound speed (e is then never read).
  if (adiabatic()) {
    store(pp, [e = in(e), g1 = double(gamma) - 1.0](auto n) { return g1 * e[n]; });
  } else {
    pp.copy_from(rho);
  }

  // ca^2 = (B^2 + gamma pp) / rho, with B moved to the centres.
  {
    Temp bxc = op(xup, bx), byc = op(yup, by), bzc = op(zup, bz);
    store(ca, [x = in(bxc), y = in(byc), z = in(bzc), pp = in(pp), rho = in(rho), g = double(gamma)](auto n) {
      return std::sqrt((((x[n] * x[n] + y[n] * y[n]) + z[n] * z[n]) + g * pp[n]) / rho[n]);
    });
  }

  Temp dxux = op(ddxup, ux), dyuy = op(ddyup, uy), dzuz = op(ddzup, uz);
  store(divu, [x = in(dxux), y = in(dyuy), z = in(dzuz)](auto n) { return (x[n] + y[n]) + z[n]; });
}

// ---- Sections 7 and 8: viscosity and magnetic diffusivity --------------------------------------

// The squared gradient of ln rho, taken to the face by dd and brought back by the two-point up1.
static Temp squared_log_density_gradient(Op dd, Op up1) {
  Temp g = op(dd, grid_m::lnr);
  store(g, [g = in(g)](auto n) { return g[n] * g[n]; });
  return op(up1, g);
}

// nu = dx (nu0 + nu1 (u + ca)) + dx^2 nu2 smooth3(max3(max(-div u, 0)))
//      [+ dx^3 nu3 |grad ln rho|^2 when nu3 > 0];   eta = nub nu.
void viscosity() {
  using namespace grid_m;
  const double d = dx;
  const float c0 = float(d * nu0), c1 = float(d * nu1), c2 = float(d * d * nu2);
  {
    Temp compression = field([divu = in(divu)](auto n) {
      const double c = -divu[n];
      return c > 0 ? c : 0.0;  // 0 where the flow diverges, and for a divu that is not a number
    });
    Temp w = op(smooth3, max3, compression);
    store(nu, [u = in(u), ca = in(ca), w = in(w), c0 = double(c0), c1 = double(c1), c2 = double(c2)](auto n) {
      return ((u[n] + ca[n]) * c1 + c0) + c2 * w[n];
    });
  }
  if (nu3 > 0) {
    const float c3 = float(double(nu3) * (d * (d * d)));
    Temp gx = squared_log_density_gradient(ddxdn, xup1);
    Temp gy = squared_log_density_gradient(ddydn, yup1);
    Temp gz = squared_log_density_gradient(ddzdn, zup1);
    store(nu, [x = in(gx), y = in(gy), z = in(gz), nu = in(nu), c3 = double(c3)](auto n) {
      return ((x[n] + y[n]) + z[n]) * c3 + nu[n];
    });
  }
  store(eta, [nu = in(nu), nub = double(nub)](auto n) { return nub * nu[n]; });
}

// ---- Sections 9 and 10: mass flux and continuity -----------------------------------------------

// q = p - nur nu_face d(rho), with nu taken to the face in its logarithm.
static void mass_flux_component(const Field& lnnu, Op dn, Op dd, const Field& p, Field& q) {
  Temp nu_face = op(dn, lnnu), grad = op(dd, grid_m::rho);
  store(q, [p = in(p), l = in(nu_face), g = in(grad), nur = double(nur)](auto n) {
    return p[n] - (std::exp(l[n]) * nur) * g[n];
  });
}

// q = p - nur nu grad rho and the velocity v = q / rho_face that carries the field and momentum.
void mass_flux() {
  using namespace grid_m;
  {
    Temp lnnu = field([nu = in(nu)](auto n) { return std::log(nu[n]); });
    mass_flux_component(lnnu, xdn, ddxdn, px, qx);
    mass_flux_component(lnnu, ydn, ddydn, py, qy);
    mass_flux_component(lnnu, zdn, ddzdn, pz, qz);
  }
  velocity(qx, xdnrho, xup, vx, vxc);
  velocity(qy, ydnrho, yup, vy, vyc);
  velocity(qz, zdnrho, zup, vz, vzc);
}

// d rho/dt = -div q.
void continuity() {
  using namespace grid_m;
  Temp dxqx = op(ddxup, qx), dyqy = op(ddyup, qy), dzqz = op(ddzup, qz);
  store(drdt, [d = in(drdt), x = in(dxqx), y = in(dyqy), z = in(dzqz)](auto n) {
    return ((d[n] - x[n]) - y[n]) - z[n];
  });
}

// ---- Sections 11 and 12: strain rate and viscous stress ----------------------------------------

// t_ii = -rho nu (nus s_ii + (1 - nus) div u), at the centres.
static void diagonal_stress(const Field& s_ii, Field& t_ii, float s) {
  using namespace grid_m;
  store(t_ii, [rho = in(rho), nu = in(nu), sii = in(s_ii), divu = in(divu), nus = double(nus),
               s = double(s)](auto n) {
    return -(rho[n] * (nus * nu[n]) * sii[n]) - rho[n] * (s * nu[n]) * divu[n];
  });
}

// s_ij = (d_i u_j + d_j u_i) / 2 on the edge.
static void shear_rate(Op di, const Field& uj, Op dj, const Field& ui, Field& s_ij) {
  Temp a = op(di, uj), b = op(dj, ui);
  store(s_ij, [a = in(a), b = in(b)](auto n) { return (a[n] + b[n]) * 0.5; });
}

// t_ij = -nus (rho nu)_edge s_ij, the dynamic viscosity taken to the edge in its logarithm.
static void shear_stress(Op outer, Op inner, const Field& s_ij, Field& t_ij) {
  Temp l = op(outer, inner, grid_m::lnu);
  store(t_ij, [l = in(l), s = in(s_ij), nus = double(nus)](auto n) { return -(std::exp(l[n]) * nus) * s[n]; });
}

// t = -rho nu (nus S + (1 - nus) div u I), S the strain rate.
void viscous_stress() {
  using namespace grid_m;
  ddxup(ux, sxx);
  ddyup(uy, syy);
  ddzup(uz, szz);
  const float s = float(1.0 - double(nus));
  diagonal_stress(sxx, txx, s);
  diagonal_stress(syy, tyy, s);
  diagonal_stress(szz, tzz, s);

  shear_rate(ddxdn, uy, ddydn, ux, sxy);
  shear_rate(ddydn, uz, ddzdn, uy, syz);
  shear_rate(ddzdn, ux, ddxdn, uz, szx);
  store(lnu, [nu = in(nu), rho = in(rho)](auto n) { return std::log(double(float(nu[n] * rho[n]))); });
  shear_stress(xdn, ydn, sxy, txy);
  shear_stress(ydn, zdn, syz, tyz);
  shear_stress(zdn, xdn, szx, tzx);
}

// ---- Sections 13 to 18: current, Lorentz force, electric field, induction ----------------------

// a - b of two operator results.
static void difference(Op fa, const Field& a, Op fb, const Field& b, Field& out) {
  Temp ta = op(fa, a), tb = op(fb, b);
  store(out, [a = in(ta), b = in(tb)](auto n) { return a[n] - b[n]; });
}

// outer(j * inner(b)): one term of j x B, formed on an edge and moved to a face.
static Temp lorentz_term(Op outer, const Field& j, Op inner, const Field& b) {
  Temp t = op(inner, b);
  store(t, [j = in(j), b = in(t)](auto n) { return j[n] * b[n]; });
  return op(outer, t);
}

// dp/dt += term1 - term2.
static void add_lorentz(Field& dpdt, Temp term1, Temp term2) {
  store(dpdt, [d = in(dpdt), a = in(term1), b = in(term2)](auto n) { return (d[n] + a[n]) - b[n]; });
}

// j = curl B on the edges; dp/dt += j x B.
void current_and_lorentz_force() {
  using namespace grid_m;
  difference(ddydn, bz, ddzdn, by, jx);
  difference(ddzdn, bx, ddxdn, bz, jy);
  difference(ddxdn, by, ddydn, bx, jz);

  add_lorentz(dpxdt, lorentz_term(zup, jy, xdn, bz), lorentz_term(yup, jz, xdn, by));
  add_lorentz(dpydt, lorentz_term(xup, jz, ydn, bx), lorentz_term(zup, jx, ydn, bz));
  add_lorentz(dpzdt, lorentz_term(yup, jx, zdn, by), lorentz_term(xup, jy, zdn, bx));
}

// e = eta_edge j, eta taken to the edge by two interpolations.
static void resistive_field(Op outer, Op inner, const Field& j, Field& e) {
  Temp eta_edge = op(outer, inner, grid_m::eta);
  store(e, [h = in(eta_edge), j = in(j)](auto n) { return h[n] * j[n]; });
}

// The product j_i e_i on an edge, as a work field.
static Temp joule_product(const Field& j, const Field& e) {
  return field([j = in(j), e = in(e)](auto n) { return j[n] * e[n]; });
}

// de/dt += eta j^2, with eta and j on the edges, moved to the centres.
static void joule_heating() {
  using namespace grid_m;
  Temp j1 = work.take();
  {
    Temp x = op(yup, joule_product(jx, ex)), y = op(xup, joule_product(jy, ey));
    store(j1, [x = in(x), y = in(y)](auto n) { return x[n] + y[n]; });
  }
  Temp zj1 = op(zup, j1);
  Temp j2 = op(xup, yup, joule_product(jz, ez));
  store(dedt, [d = in(dedt), a = in(zj1), b = in(j2)](auto n) { return (d[n] + a[n]) + b[n]; });
}

// e = (e - v_a b_b) + v_b b_a: minus the advective field v x B, each factor moved to the edge.
static void advective_field(Op fa, const Field& va, Op ga, const Field& bb, Op fb, const Field& vb, Op gb,
                     const Field& ba, Field& e) {
  Temp v1 = op(fa, va), b1 = op(ga, bb), v2 = op(fb, vb), b2 = op(gb, ba);
  store(e, [e = in(e), v1 = in(v1), b1 = in(b1), v2 = in(v2), b2 = in(b2)](auto n) {
    return (e[n] - v1[n] * b1[n]) + v2[n] * b2[n];
  });
}

// E = eta j - v x B, with the Joule heating eta j^2 of its resistive part.
void electric_field() {
  using namespace grid_m;
  resistive_field(ydn, zdn, jx, ex);
  resistive_field(zdn, xdn, jy, ey);
  resistive_field(xdn, ydn, jz, ez);
  if (adiabatic()) joule_heating();
  advective_field(zdn, vy, ydn, bz, ydn, vz, zdn, by, ex);
  advective_field(xdn, vz, zdn, bx, zdn, vx, xdn, bz, ey);
  advective_field(ydn, vx, xdn, by, xdn, vy, ydn, bx, ez);
}

// dB/dt += a - b of two derivatives of the edge field.
static void add_curl(Field& dbdt, Op da, const Field& ea, Op db, const Field& eb) {
  Temp a = op(da, ea), b = op(db, eb);
  store(dbdt, [d = in(dbdt), a = in(a), b = in(b)](auto n) { return (d[n] + a[n]) - b[n]; });
}

// dB/dt = -curl E.
void induction() {
  using namespace grid_m;
  add_curl(dbxdt, ddzup, ey, ddyup, ez);
  add_curl(dbydt, ddxup, ez, ddzup, ex);
  add_curl(dbzdt, ddyup, ex, ddxup, ey);
}

// ---- Section 19: internal energy ---------------------------------------------------------------

// d_i F_i with F = ee p - nue (nu rho)_face grad ee on the faces of axis i.
static Temp energy_flux_divergence(Op dn, Op dd, const Field& p, Op ddup) {
  using namespace grid_m;
  Temp flux = work.take();
  {
    Temp ee_face = op(dn, ee), lnu_face = op(dn, lnu), grad = op(dd, ee);
    store(flux, [ef = in(ee_face), p = in(p), l = in(lnu_face), g = in(grad), nue = double(nue)](auto n) {
      return ef[n] * p[n] - (std::exp(l[n]) * nue) * g[n];
    });
  }
  return op(ddup, flux);
}

// up(t_ij s_ij): the shear heating term of one edge, moved up by one axis.
static Temp edge_heating(Op up1, const Field& t, const Field& s) {
  Temp ts = field([t = in(t), s = in(s)](auto n) { return t[n] * s[n]; });
  return op(up1, ts);
}

// de/dt = -pp div u - div(ee p - nue rho nu grad ee) - t:S  (plus the Joule heating above).
void energy() {
  using namespace grid_m;
  if (!adiabatic()) return;
  store(ee, [e = in(e), rho = in(rho)](auto n) { return e[n] / rho[n]; });
  Temp fx = energy_flux_divergence(xdn, ddxdn, px, ddxup);
  Temp fy = energy_flux_divergence(ydn, ddydn, py, ddyup);
  Temp fz = energy_flux_divergence(zdn, ddzdn, pz, ddzup);

  Temp h1 = work.take();
  {
    Temp xy = edge_heating(yup1, txy, sxy), zx = edge_heating(zup1, tzx, szx);
    Temp sum = field([a = in(xy), b = in(zx)](auto n) { return a[n] + b[n]; });
    xup1(sum, h1);
  }
  Temp h2 = work.take();
  {
    Temp yz = edge_heating(zup1, tyz, syz);
    yup1(yz, h2);
  }

  store(dedt, [d = in(dedt), pp = in(pp), divu = in(divu), fx = in(fx), fy = in(fy), fz = in(fz), txx = in(txx),
               sxx = in(sxx), tyy = in(tyy), syy = in(syy), tzz = in(tzz), szz = in(szz), h1 = in(h1),
               h2 = in(h2)](auto n) {
    return ((((d[n] - pp[n] * divu[n]) - fx[n]) - fy[n]) - fz[n]) -
               ((txx[n] * sxx[n] + tyy[n] * syy[n]) + tzz[n] * szz[n]) +
           (h1[n] + h2[n]) * (-2.0);
  });
}

// ---- Section 20: momentum flux -----------------------------------------------------------------

// t_ii += pp + rho u_i v_i at the centres.
static void diagonal_flux(Field& t, const Field& uc, const Field& vc) {
  using namespace grid_m;
  store(t, [t = in(t), pp = in(pp), rho = in(rho), u = in(uc), v = in(vc)](auto n) {
    return (t[n] + pp[n]) + rho[n] * u[n] * v[n];
  });
}

// t_ij += rho_edge u_i v_j, rho taken to the edge in its logarithm; u and v moved to the edge.
static void edge_flux(Field& t, Op outer, Op inner, Op su, const Field& ui, Op sv, const Field& vj) {
  Temp lr = op(outer, inner, grid_m::lnr), u = op(su, ui), v = op(sv, vj);
  store(t, [t = in(t), lr = in(lr), u = in(u), v = in(v)](auto n) {
    return std::exp(lr[n]) * u[n] * v[n] + t[n];
  });
}

// dp_i/dt -= d_i t_ii + d_j t_ij + d_k t_ik.
static void subtract_divergence(Field& dpdt, Op di, const Field& tii, Op dj, const Field& tij, Op dk, const Field& tik) {
  Temp a = op(di, tii), b = op(dj, tij), c = op(dk, tik);
  store(dpdt, [d = in(dpdt), a = in(a), b = in(b), c = in(c)](auto n) { return ((d[n] - a[n]) - b[n]) - c[n]; });
}

// The total momentum flux T = t + pp I + rho u v (built in place in the stress arrays), and
// dp/dt -= div T.
void momentum_flux() {
  using namespace grid_m;
  diagonal_flux(txx, uxc, vxc);
  diagonal_flux(tyy, uyc, vyc);
  diagonal_flux(tzz, uzc, vzc);
  edge_flux(txy, xdn, ydn, ydn, ux, xdn, vy);
  edge_flux(tzx, xdn, zdn, zdn, ux, xdn, vz);
  edge_flux(tyz, ydn, zdn, zdn, uy, ydn, vz);

  subtract_divergence(dpxdt, ddxdn, txx, ddyup, txy, ddzup, tzx);
  subtract_divergence(dpydt, ddydn, tyy, ddzup, tyz, ddxup, txy);
  subtract_divergence(dpzdt, ddzdn, tzz, ddxup, tzx, ddyup, tyz);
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
  params::read_group("mhd", mhd_group());
  if (grid_m::master) std::cout << params::format_group("mhd", mhd_group()) << std::flush;
  work.reserve(work_fields, grid_m::mx, grid_m::my, grid_m::mz);
  work_mx = grid_m::mx;
  work_my = grid_m::my;
  work_mz = grid_m::mz;
}

void pde() {
  if (work.capacity() == 0 || work_mx != grid_m::mx || work_my != grid_m::my || work_mz != grid_m::mz)
    throw run_error("internal error: pde has no work fields for this mesh (init_mhd must follow init_grid)");
  derived_variables();          // ln rho, rho on faces, u = p/rho, |u|, pp, ca, div u
  viscosity();                  // nu, eta = nub nu
  mass_flux();                  // q = p - nur nu grad rho, v = q/rho
  continuity();                 // d rho/dt = -div q
  viscous_stress();             // S, t = -rho nu (nus S + (1 - nus) div u I)
  current_and_lorentz_force();  // j = curl B, dp/dt += j x B
  electric_field();             // E = eta j - v x B, de/dt += eta j^2
  induction();                  // dB/dt = -curl E
  energy();                     // de/dt += -pp div u - div(ee p - nue rho nu grad ee) - t:S
  momentum_flux();              // dp/dt -= div(t + pp I + rho u v)
}

}  // namespace mhd_m
