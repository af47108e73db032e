#include "rhs/mhd.hpp"

#include <omp.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "arith/mathfn.hpp"
#include "force/force.hpp"
#include "rhs/evaluator.hpp"
#include "ops/stagger.hpp"

namespace mhd_m {

std::vector<params::Var> mhd_group() {
  return {params::var("nu0", nu0), params::var("nu1", nu1), params::var("nu2", nu2),
          params::var("nu3", nu3), params::var("nur", nur), params::var("nue", nue),
          params::var("nub", nub), params::var("nus", nus), params::var("gamma", gamma),
          params::var("arithmetic", arithmetic, {"exact", "float32"})};
}

namespace {

// ---- The sections of pde and the storage of its temporaries ------------------------------------

// The sections in the order in which pde runs them. The field's sections (current to induction)
// read nothing of the viscous stress and the stress reads nothing they write, so the stress comes
// after them and its arrays take the storage of the face densities, the mass flux and the current.
enum class Section {
  derived_variables,     // ln rho, rho on faces, u = p/rho, |u|, pp, ca, div u
  viscosity,             // nu, eta = nub nu
  mass_flux,             // q = p - nur nu grad rho, v = q/rho
  continuity,            // d rho/dt = -div q
  current,               // j = curl B
  resistive_field,       // E = eta j, de/dt += eta j^2
  advective_field,       // E -= v x B, dp/dt += j x B
  induction,             // dB/dt = -curl E
  viscous_stress,        // S, t = -rho nu (nus S + (1 - nus) div u I)
  energy,                // de/dt += -pp div u - div(ee p - nue rho nu grad ee) - t:S
  momentum_flux,         // dp/dt -= div(t + pp I + rho u v)
  magnetic_diffusivity,  // eta again, for the Courant diagnostics
  after                  // beyond pde: what the Courant diagnostics read
};
constexpr const char* section_names[] = {"derived variables", "viscosity",        "mass flux",
                                         "continuity",        "current",          "resistive electric field",
                                         "advective electric field",             "induction",
                                         "viscous stress",    "energy",           "momentum flux",
                                         "magnetic diffusivity",                  "after pde"};
const char* name_of(Section s) { return section_names[int(s)]; }

// pde's temporaries by role: each is a view of one block of storage below.
struct Work {
  Field lnr, xdnrho, ydnrho, zdnrho, ux, uy, uz, pp, divu;  // derived variables
  Field qx, qy, qz, vx, vy, vz;                             // mass flux and its velocity
  Field jx, jy, jz, ex, ey, ez;                             // current and electric field
  // The products j b of the Lorentz force on the edges, before each dp/dt takes two to its face.
  Field px_plus, px_minus, py_plus, py_minus, pz_plus, pz_minus;
  Field sxx, syy, szz, sxy, syz, szx, lnu, txy, tyz, tzx;   // strain rate and viscous stress
  Field heat_x, heat_y, ee;                                 // shear heating of the x and y edges, e/rho
  Field txx, tyy, tzz;                                      // the diagonal of the momentum flux
};
Work w;

// The blocks of storage, each named for its first temporary; eta's is grid_m::eta itself.
enum Block { lnr_b, divu_b, tyz_b, ux_b, uy_b, uz_b, vx_b, vy_b, vz_b, xdnrho_b, ydnrho_b, zdnrho_b, pp_b, qy_b, qz_b,
             eta_b, blocks };
constexpr int own_blocks = eta_b;  // the blocks pde allocates

// The lending table: every temporary with its block and its span, from the section that forms it
// to the last section that reads it. Temporaries share a block only where their spans do not
// overlap; where one ends in the section in which the next begins, that section reads the first
// before it forms the second. The centre velocities xup(ux) ... and xup(vx) ... are formed in the
// passes that read them (the speed, the momentum flux) and never stored; pp is formed again
// wherever it is read, div u from the strain rates, ln rho from rho, and eta at the end of pde.
struct Tenancy {
  const char* name;
  Field* field;
  Block block;
  Section first, last;
};
using S = Section;
const Tenancy lending[] = {
    {"lnr", &w.lnr, lnr_b, S::derived_variables, S::viscosity},
    {"py_minus", &w.py_minus, lnr_b, S::advective_field, S::advective_field},
    {"tzx", &w.tzx, lnr_b, S::viscous_stress, S::momentum_flux},

    {"divu", &w.divu, divu_b, S::derived_variables, S::viscosity},
    {"pz_plus", &w.pz_plus, divu_b, S::advective_field, S::advective_field},
    {"px_minus", &w.px_minus, divu_b, S::advective_field, S::advective_field},
    {"txy", &w.txy, divu_b, S::viscous_stress, S::momentum_flux},

    {"pz_minus", &w.pz_minus, tyz_b, S::advective_field, S::advective_field},
    {"py_plus", &w.py_plus, tyz_b, S::advective_field, S::advective_field},
    {"tyz", &w.tyz, tyz_b, S::viscous_stress, S::momentum_flux},

    {"ux", &w.ux, ux_b, S::derived_variables, S::momentum_flux},
    {"uy", &w.uy, uy_b, S::derived_variables, S::momentum_flux},
    {"uz", &w.uz, uz_b, S::derived_variables, S::momentum_flux},
    {"vx", &w.vx, vx_b, S::mass_flux, S::momentum_flux},
    {"vy", &w.vy, vy_b, S::mass_flux, S::momentum_flux},
    {"vz", &w.vz, vz_b, S::mass_flux, S::momentum_flux},

    {"xdnrho", &w.xdnrho, xdnrho_b, S::derived_variables, S::mass_flux},
    {"jx", &w.jx, xdnrho_b, S::current, S::advective_field},
    {"sxx", &w.sxx, xdnrho_b, S::viscous_stress, S::momentum_flux},
    {"txx", &w.txx, xdnrho_b, S::momentum_flux, S::momentum_flux},

    {"ydnrho", &w.ydnrho, ydnrho_b, S::derived_variables, S::mass_flux},
    {"jy", &w.jy, ydnrho_b, S::current, S::advective_field},
    {"syy", &w.syy, ydnrho_b, S::viscous_stress, S::momentum_flux},
    {"tyy", &w.tyy, ydnrho_b, S::momentum_flux, S::momentum_flux},

    {"zdnrho", &w.zdnrho, zdnrho_b, S::derived_variables, S::mass_flux},
    {"jz", &w.jz, zdnrho_b, S::current, S::advective_field},
    {"szz", &w.szz, zdnrho_b, S::viscous_stress, S::momentum_flux},
    {"tzz", &w.tzz, zdnrho_b, S::momentum_flux, S::momentum_flux},

    {"pp", &w.pp, pp_b, S::derived_variables, S::derived_variables},
    {"qx", &w.qx, pp_b, S::mass_flux, S::continuity},
    {"ex", &w.ex, pp_b, S::resistive_field, S::induction},
    {"sxy", &w.sxy, pp_b, S::viscous_stress, S::energy},
    {"heat_x", &w.heat_x, pp_b, S::energy, S::energy},

    {"qy", &w.qy, qy_b, S::mass_flux, S::continuity},
    {"ey", &w.ey, qy_b, S::resistive_field, S::induction},
    {"syz", &w.syz, qy_b, S::viscous_stress, S::energy},
    {"heat_y", &w.heat_y, qy_b, S::energy, S::energy},

    {"qz", &w.qz, qz_b, S::mass_flux, S::continuity},
    {"ez", &w.ez, qz_b, S::resistive_field, S::induction},
    {"szx", &w.szx, qz_b, S::viscous_stress, S::energy},
    {"ee", &w.ee, qz_b, S::energy, S::energy},

    {"eta", &grid_m::eta, eta_b, S::viscosity, S::resistive_field},
    {"px_plus", &w.px_plus, eta_b, S::advective_field, S::advective_field},
    {"lnu", &w.lnu, eta_b, S::viscous_stress, S::energy},
    {"eta", &grid_m::eta, eta_b, S::magnetic_diffusivity, S::after},
};
constexpr int tenancies = int(std::size(lending));

// The storage: the blocks, or with shared storage off one block per temporary (but eta's).
bool shared_storage = true;
#ifdef MHD_CHECK_LIFETIMES
bool poisoning = true;
#else
bool poisoning = false;
#endif
std::vector<Field> storage;
// Where each temporary keeps its values (an index of `holder`), and which temporary holds each
// place now (nullptr: none, its values are dead).
int place[tenancies];
const Tenancy* holder[blocks + tenancies];
Section now = Section::after;

int index_of(const Tenancy& t) { return int(&t - lending); }

[[noreturn]] void broken(const std::string& what) { throw run_error("internal error: pde: " + what); }

std::string span_of(const Tenancy& t) {
  return std::string("its span: ") + name_of(t.first) + " to " + name_of(t.last);
}

// The tenancy of f that holds its place now, else nullptr; `any` is set to one of f's tenancies.
const Tenancy* held(const Field* f, const Tenancy*& any) {
  any = nullptr;
  for (const Tenancy& t : lending)
    if (t.field == f) {
      any = &t;
      if (holder[place[index_of(t)]] == &t) return &t;
    }
  return nullptr;
}

void check_read(const char* label, const Field* f) {
  const Tenancy* any;
  if (held(f, any) || !any) return;
  const Tenancy* h = holder[place[index_of(*any)]];
  if (h)
    broken(std::string(label) + " reads " + any->name + " (" + span_of(*any) + "), but its storage holds " + h->name +
           " (" + span_of(*h) + ")");
  broken(std::string(label) + " reads " + any->name + " in section " + name_of(now) + ", where it is not formed (" +
         span_of(*any) + ")");
}

void check_write(const char* label, const Field* f) {
  const Tenancy* t = nullptr;
  for (const Tenancy& c : lending)
    if (c.field == f && c.first <= now && now <= c.last) t = &c;
  if (!t) {
    const Tenancy* any;
    held(f, any);
    if (!any) return;
    broken(std::string(label) + " writes " + any->name + " in section " + name_of(now) + ", outside " + span_of(*any));
  }
  const Tenancy*& h = holder[place[index_of(*t)]];
  if (h && h != t && h->last > now)
    broken(std::string(label) + " writes " + t->name + " over " + h->name + ", which section " + name_of(h->last) +
           " still reads");
  h = t;
}

// Every pass checks that it reads temporaries that hold their storage and writes each within its
// span over none that a later section reads.
void watch(const char* label, const Field* const* reads, int nreads, Field* const* writes, int nwrites) {
  for (int q = 0; q < nreads; ++q) check_read(label, reads[q]);
  for (int q = 0; q < nwrites; ++q) check_write(label, writes[q]);
}

Field& storage_of(int p) { return p == eta_b ? grid_m::eta : storage[std::size_t(p)]; }

// The first temporary of the table that keeps its values in place p.
int first_of_place(int p) {
  for (int i = 0; i < tenancies; ++i)
    if (place[i] == p) return i;
  return -1;
}

void poison(int p) {
  if (poisoning) storage_of(p).fill(std::numeric_limits<float>::quiet_NaN());
}

// Frees the storage of every temporary whose span ends before section s.
void retire_before(Section s) {
  for (int i = 0; i < tenancies; ++i) {
    const int p = place[i];
    if (holder[p] == &lending[i] && lending[i].last < s) {
      holder[p] = nullptr;
      poison(p);
    }
  }
}

// Wall-clock seconds and calls of each section, summed while MHD_PROFILE is set (init_mhd).
bool profiling = false;
double section_seconds[int(Section::after)] = {};
long long section_calls[int(Section::after)] = {};

// One section of pde running: it names the section for the checks of its passes, and gives its
// arithmetic (the run's choice, which the section passes to each of its operators, filters and
// formulas). On entry every temporary whose span has ended is freed (so a test can still examine a
// section's results after it); the first section starts with every temporary dead.
class SectionRun {
 public:
  explicit SectionRun(Section s)
      : s_(s), t0_(profiling ? omp_get_wtime() : 0.0),
        arith_(arithmetic == float32 ? stagger_m::Arith::float32 : stagger_m::Arith::exact) {
    if (s == Section::derived_variables) {
      for (int i = 0; i < tenancies; ++i) {
        holder[place[i]] = nullptr;
        if (first_of_place(place[i]) == i) poison(place[i]);
      }
    } else {
      retire_before(s);
    }
    now = s;
  }
  ~SectionRun() {
    now = Section::after;
    if (profiling) {
      section_seconds[int(s_)] += omp_get_wtime() - t0_;
      ++section_calls[int(s_)];
    }
  }
  SectionRun(const SectionRun&) = delete;
  SectionRun& operator=(const SectionRun&) = delete;
  stagger_m::Arith arith() const { return arith_; }

 private:
  Section s_;
  double t0_;
  stagger_m::Arith arith_;
};

// Work fields of pde's formulas, made once for the mesh by init_mhd. The energy section holds the
// most at one time in the fused form: its heating products with the interpolation of one, or its
// three fluxes (their z operators, like every z operator of a formula, go through the blocks of four
// planes of the fused form and need no field of their own); the
// viscosity as many (its filters with their lent field, or the squared gradients with nu3 > 0). In
// the plain form: the fluxes and the results of all five operators of the energy's last formula. A
// test holds the count to what pde really takes.
int formula_fields() { return fused::plain() ? 8 : 3; }
FieldPool work;
int work_mx = -1, work_my = -1, work_mz = -1;

using Temp = FieldPool::Temp;
using stagger_m::Arith;
using fused::at;
using fused::evaluate;
using fused::outputs;
using fused::evaluate_passes;
using fused::pass;
namespace op = fused::op;

// A work field holding formula(terms...).
template <class Formula, class... Terms>
Temp field(Arith arith, const char* label, Formula formula, const Terms&... terms) {
  Temp t = work.take();
  evaluate(arith, label, *t, formula, terms...);
  return t;
}

// op(f) into out, an operator or filter whose result is the input of an operator.
void shift(Arith arith, const char* label, void (*op)(const Field&, Field&, Arith), const Field& f, Field& out) {
  check_read(label, &f);
  check_write(label, &out);
  op(f, out, arith);
}

// A work field holding op(f).
Temp apply(Arith arith, const char* label, void (*op)(const Field&, Field&, Arith), const Field& f) {
  Temp t = work.take();
  shift(arith, label, op, f, t);
  return t;
}

// Formulas used by several sections (function objects, so that they are inlined into the passes).
constexpr auto product = [](auto a, auto b) { return a * b; };
constexpr auto quotient = [](auto a, auto b) { return a / b; };
constexpr auto sum = [](auto a, auto b) { return a + b; };
constexpr auto difference = [](auto a, auto b) { return a - b; };
constexpr auto add_difference = [](auto d, auto a, auto b) { return (d + a) - b; };
// An operator's result as it is: the input of another operator (its float32 values, as stored).
constexpr auto same = [](auto a) { return a; };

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

// The viscous diagonal stress -rho nu (nus s_ii + (1 - nus) div u), formed where it is read (the
// shear heating and the momentum flux) from the strain rates on the centres, with the bits of a
// stored txx, tyy, tzz: so it needs no storage of its own until the momentum flux is built there.
struct DiagonalStress {
  double nus, s;
  template <class T>
  T operator()(T rho, T nu, T sii, T divu) const {
    return mathfn::round_to_float(-(rho * (nus * nu) * sii) - rho * (s * nu) * divu);
  }
};
DiagonalStress diagonal_stress() { return {double(mhd_m::nus), double(float(1.0 - double(mhd_m::nus)))}; }

// ---- The sections ------------------------------------------------------------------------------

// ln rho, face densities exp(dn(ln rho)), u = p / rho on the faces, |u| of its centre values, pp,
// ca = sqrt((B^2 + gamma pp) / rho) and div u.
void derived_variables_section() {
  using grid_m::rho, grid_m::px, grid_m::py, grid_m::pz, grid_m::bx, grid_m::by, grid_m::bz, grid_m::e;
  SectionRun run(Section::derived_variables);
  const Arith arith = run.arith();
  work.set_user("section derived_variables of pde");
  auto ln = [](auto x) { return mathfn::ln(x); };
  // Each face density with the velocity it gives.
  auto face = [](auto lnr, auto p) {
    const auto rho = mathfn::round_to_float(mathfn::exp(lnr));
    return std::array{rho, p / rho};
  };
  evaluate_passes(arith, pass("derived variables: ln rho", w.lnr, ln, at(rho)),
                  pass("derived variables: x face density and velocity", outputs(w.xdnrho, w.ux), face, op::xdn(w.lnr), at(px)),
                  pass("derived variables: y face density and velocity", outputs(w.ydnrho, w.uy), face, op::ydn(w.lnr), at(py)),
                  pass("derived variables: z face density and velocity", outputs(w.zdnrho, w.uz), face, op::zdn(w.lnr), at(pz)),
       // The speed from the centre velocities xup(ux) ..., formed in its pass (the momentum flux
       // forms them again).
                  pass("derived variables: speed", grid_m::u,
            [](auto x, auto y, auto z) { return mathfn::sqrt((x * x + y * y) + z * z); }, op::xup(w.ux), op::yup(w.uy),
            op::zup(w.uz)),
                  pass(
           "derived variables: pressure and fast speed", outputs(w.pp, grid_m::ca),
           [g = double(gamma), pressure = pressure()](auto bx, auto by, auto bz, auto e, auto rho) {
             const auto pp = pressure(e, rho);
             return std::array{pp, mathfn::sqrt((((bx * bx + by * by) + bz * bz) + g * pp) / rho)};
           },
           op::xup(bx), op::yup(by), op::zup(bz), at(e), at(rho)),
                  pass("derived variables: div u", w.divu, [](auto x, auto y, auto z) { return (x + y) + z; }, op::ddxup(w.ux),
            op::ddyup(w.uy), op::ddzup(w.uz)));
}

// nu = dx (nu0 + nu1 (u + ca)) + dx^2 nu2 smooth3(max3(max(-div u, 0)))
//      [+ dx^3 nu3 |grad ln rho|^2 when nu3 > 0];   eta = nub nu.
void viscosity_section() {
  using grid_m::nu, grid_m::eta;
  SectionRun run(Section::viscosity);
  const Arith arith = run.arith();
  work.set_user("section viscosity of pde");
  // The scale factors in the arithmetic of the section (one product in double and one in float32
  // round alike; dx dx nu2 need not).
  const bool f32 = arith == Arith::float32;
  const double d = grid_m::dx;
  const float fd = grid_m::dx;
  const float c0 = f32 ? fd * nu0 : float(d * nu0), c1 = f32 ? fd * nu1 : float(d * nu1);
  const float c2 = f32 ? (fd * fd) * nu2 : float(d * d * nu2);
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
      Temp compression = field(arith, "viscosity: compression", [](auto divu) { return mathfn::positive_part(-divu); }, at(w.divu));
      Temp between = work.take();
      max3(compression, peak, between, arith);
    }
    Temp smoothed = work.take();
    {
      Temp between = work.take();
      smooth3(peak, smoothed, between, arith);
    }
    auto plain_nu = [c0 = double(c0), c1 = double(c1), c2 = double(c2)](auto u, auto ca, auto w) {
      return ((u + ca) * c1 + c0) + c2 * w;
    };
    if (gradient)
      evaluate(arith, "viscosity: nu", nu, plain_nu, at(grid_m::u), at(grid_m::ca), at(smoothed));
    else
      evaluate(
          arith, "viscosity: nu and eta", outputs(nu, eta), [&](auto u, auto ca, auto w) { return with_eta(plain_nu(u, ca, w)); },
          at(grid_m::u), at(grid_m::ca), at(smoothed));
  }
  if (gradient) {
    const float c3 = f32 ? nu3 * (fd * (fd * fd)) : float(double(nu3) * (d * (d * d)));
    // Each derivative of ln rho squared on its face, brought back to the centre; their sum g is a
    // field of its own, rounded to float32 before it is scaled.
    auto square = [](auto g) { return g * g; };
    Temp gx = field(arith, "viscosity: x gradient of ln rho squared", square, op::ddxdn(w.lnr)),
         gy = field(arith, "viscosity: y gradient of ln rho squared", square, op::ddydn(w.lnr)),
         gz = field(arith, "viscosity: z gradient of ln rho squared", square, op::ddzdn(w.lnr));
    evaluate(
        arith, "viscosity: nu and eta with the density gradient", outputs(nu, eta),
        [&, c3 = double(c3)](auto x, auto y, auto z, auto nu) {
          return with_eta(mathfn::round_to_float((x + y) + z) * c3 + nu);
        },
        op::xup1(gx), op::yup1(gy), op::zup1(gz), at(nu));
  }
}

// q = p - nur nu grad rho, nu taken to the faces in its logarithm, and the velocity v = q / rho
// that carries the field and the momentum.
void mass_flux_section() {
  using grid_m::rho;
  SectionRun run(Section::mass_flux);
  const Arith arith = run.arith();
  work.set_user("section mass_flux of pde");
  Temp lnnu = work.take();
  // Each flux with the velocity it gives.
  auto flux = [nur = double(nur)](auto p, auto lnnu, auto grad, auto rho) {
    const auto q = mathfn::round_to_float(p - (mathfn::exp(lnnu) * nur) * grad);
    return std::array{q, q / rho};
  };
  evaluate_passes(arith, pass("mass flux: ln nu", *lnnu, [](auto nu) { return mathfn::ln(nu); }, at(grid_m::nu)),
                  pass("mass flux: x", outputs(w.qx, w.vx), flux, at(grid_m::px), op::xdn(*lnnu), op::ddxdn(rho), at(w.xdnrho)),
                  pass("mass flux: y", outputs(w.qy, w.vy), flux, at(grid_m::py), op::ydn(*lnnu), op::ddydn(rho), at(w.ydnrho)),
                  pass("mass flux: z", outputs(w.qz, w.vz), flux, at(grid_m::pz), op::zdn(*lnnu), op::ddzdn(rho), at(w.zdnrho)));
}

// d rho/dt = -div q.
void continuity_section() {
  SectionRun run(Section::continuity);
  const Arith arith = run.arith();
  work.set_user("section continuity of pde");
  evaluate(arith, "continuity", grid_m::drdt, [](auto d, auto x, auto y, auto z) { return ((d - x) - y) - z; },
           at(grid_m::drdt), op::ddxup(w.qx), op::ddyup(w.qy), op::ddzup(w.qz));
}

// j = curl B on the edges.
void current_section() {
  using grid_m::bx, grid_m::by, grid_m::bz;
  SectionRun run(Section::current);
  const Arith arith = run.arith();
  work.set_user("section current of pde");
  evaluate_passes(arith, pass("current: x", w.jx, difference, op::ddydn(bz), op::ddzdn(by)),
                  pass("current: y", w.jy, difference, op::ddzdn(bx), op::ddxdn(bz)),
                  pass("current: z", w.jz, difference, op::ddxdn(by), op::ddydn(bx)));
}

// E = eta j, each factor on the edge, with the Joule heating eta j^2 of the edges moved to the
// centres (an adiabatic gas only): the pass of each component r = eta j forms the product j r that
// the heating moves to the centre.
void resistive_field_section() {
  using grid_m::eta;
  SectionRun run(Section::resistive_field);
  const Arith arith = run.arith();
  work.set_user("section resistive_field of pde");
  const bool heating = adiabatic();
  auto resistive = [](auto eta, auto j) {
    const auto r = mathfn::round_to_float(eta * j);
    return std::array{r, j * r};
  };
  auto component = [&](const char* label, Field& e, Temp* joule, const auto& eta, const Field& j) {
    if (heating) evaluate(arith, label, outputs(e, **joule), resistive, eta, at(j));
    else evaluate(arith, label, e, product, eta, at(j));
  };
  auto take_if = [&] { return heating ? work.take() : Temp(); };
  // Joule products of the x and y edges and their sum, moved to the z-edges.
  Temp j1 = [&] {
    Temp x = take_if(), y = take_if();
    {
      Temp eta_z = apply(arith, "resistive electric field: eta to z-faces", zdn, eta);
      component("resistive electric field: x", w.ex, &x, op::ydn(eta_z), w.jx);
    }
    {
      Temp eta_x = apply(arith, "resistive electric field: eta to x-faces", xdn, eta);
      component("resistive electric field: y", w.ey, &y, op::zdn(eta_x), w.jy);
    }
    Temp xy = take_if();
    if (heating) evaluate(arith, "Joule heating: x and y edges", *xy, sum, op::yup(x), op::xup(y));
    return xy;
  }();
  Temp j2 = [&] {
    Temp z = take_if();
    {
      Temp eta_y = apply(arith, "resistive electric field: eta to y-faces", ydn, eta);
      component("resistive electric field: z", w.ez, &z, op::xdn(eta_y), w.jz);
    }
    Temp moved = take_if();
    if (heating) shift(arith, "Joule heating: z edges", yup, z, moved);
    return moved;
  }();
  if (heating)
    evaluate(arith, "Joule heating", grid_m::dedt, [](auto d, auto a, auto b) { return (d + a) + b; }, at(grid_m::dedt),
             op::zup(j1), op::xup(j2));
}

// The advective part E = (E - v1 b1) + v2 b2 of each component, with the two products j b1, j b2
// of the Lorentz force j x B that share its interpolations of B to the edge: each dp/dt adds the
// products of two edges, moved to its face, as soon as both are formed.
void advective_field_section() {
  using grid_m::bx, grid_m::by, grid_m::bz;
  SectionRun run(Section::advective_field);
  const Arith arith = run.arith();
  work.set_user("section advective_field of pde");
  auto advect = [](auto e, auto j, auto v1, auto b1, auto v2, auto b2) {
    return std::array{(e - v1 * b1) + v2 * b2, j * b1, j * b2};
  };
  evaluate_passes(arith,
                  pass("advective electric field: x, Lorentz force of the x-edges", outputs(w.ex, w.py_minus, w.pz_plus), advect,
            at(w.ex), at(w.jx), op::zdn(w.vy), op::ydn(bz), op::ydn(w.vz), op::zdn(by)),
                  pass("advective electric field: y, Lorentz force of the y-edges", outputs(w.ey, w.pz_minus, w.px_plus), advect,
            at(w.ey), at(w.jy), op::xdn(w.vz), op::zdn(bx), op::zdn(w.vx), op::xdn(bz)),
                  pass("Lorentz force: z", grid_m::dpzdt, add_difference, at(grid_m::dpzdt), op::yup(w.pz_plus), op::xup(w.pz_minus)),
                  pass("advective electric field: z, Lorentz force of the z-edges", outputs(w.ez, w.px_minus, w.py_plus), advect,
            at(w.ez), at(w.jz), op::ydn(w.vx), op::xdn(by), op::xdn(w.vy), op::ydn(bx)),
                  pass("Lorentz force: x", grid_m::dpxdt, add_difference, at(grid_m::dpxdt), op::zup(w.px_plus), op::yup(w.px_minus)),
                  pass("Lorentz force: y", grid_m::dpydt, add_difference, at(grid_m::dpydt), op::xup(w.py_plus), op::zup(w.py_minus)));
}

// dB/dt = -curl E.
void induction_section() {
  SectionRun run(Section::induction);
  const Arith arith = run.arith();
  work.set_user("section induction of pde");
  evaluate_passes(arith, pass("induction: x", grid_m::dbxdt, add_difference, at(grid_m::dbxdt), op::ddzup(w.ey), op::ddyup(w.ez)),
                  pass("induction: y", grid_m::dbydt, add_difference, at(grid_m::dbydt), op::ddxup(w.ez), op::ddzup(w.ex)),
                  pass("induction: z", grid_m::dbzdt, add_difference, at(grid_m::dbzdt), op::ddyup(w.ex), op::ddxup(w.ey)));
}

// t = -rho nu (nus S + (1 - nus) div u I), S the strain rate, ln(rho nu) taken to the edges; the
// diagonal components are formed where they are read (DiagonalStress).
void viscous_stress_section() {
  SectionRun run(Section::viscous_stress);
  const Arith arith = run.arith();
  work.set_user("section viscous_stress of pde");
  auto half_sum = [](auto a, auto b) { return (a + b) * 0.5; };
  auto shear = [nus = double(nus)](auto lnu, auto s) { return -(mathfn::exp(lnu) * nus) * s; };
  Temp lnu_y = work.take(), lnu_z = work.take(), lnu_x = work.take();
  evaluate_passes(arith, pass("viscous stress: sxx", w.sxx, same, op::ddxup(w.ux)),
                  pass("viscous stress: syy", w.syy, same, op::ddyup(w.uy)),
                  pass("viscous stress: szz", w.szz, same, op::ddzup(w.uz)),
                  pass("viscous stress: sxy", w.sxy, half_sum, op::ddxdn(w.uy), op::ddydn(w.ux)),
                  pass("viscous stress: syz", w.syz, half_sum, op::ddydn(w.uz), op::ddzdn(w.uy)),
                  pass("viscous stress: szx", w.szx, half_sum, op::ddzdn(w.ux), op::ddxdn(w.uz)),
                  pass("viscous stress: ln(nu rho)", w.lnu,
            [](auto nu, auto rho) { return mathfn::ln(mathfn::round_to_float(nu * rho)); }, at(grid_m::nu),
            at(grid_m::rho)),
                  pass("viscous stress: ln(nu rho) to y-faces", *lnu_y, same, op::ydn(w.lnu)),
                  pass("viscous stress: txy", w.txy, shear, op::xdn(*lnu_y), at(w.sxy)),
                  pass("viscous stress: ln(nu rho) to z-faces", *lnu_z, same, op::zdn(w.lnu)),
                  pass("viscous stress: tyz", w.tyz, shear, op::ydn(*lnu_z), at(w.syz)),
                  pass("viscous stress: ln(nu rho) to x-faces", *lnu_x, same, op::xdn(w.lnu)),
                  pass("viscous stress: tzx", w.tzx, shear, op::zdn(*lnu_x), at(w.szx)));
}

// de/dt = -pp div u - div(ee p - nue rho nu grad ee) - t:S  (plus the Joule heating above).
void energy_section() {
  using grid_m::e, grid_m::rho;
  SectionRun run(Section::energy);
  const Arith arith = run.arith();
  work.set_user("section energy of pde");
  if (!adiabatic()) return;
  // The energy flux on the faces: ee carried by the momentum, minus diffusion down grad ee with
  // the dynamic viscosity taken to the face in its logarithm.
  auto flux = [nue = double(nue)](auto ee, auto p, auto lnu, auto grad) {
    return ee * p - (mathfn::exp(lnu) * nue) * grad;
  };
  // Shear heating t_ij s_ij of the edges, moved to the centres by the two-point interpolations.
  // It comes first: once the products are formed the strain rates of the edges are dead, and the
  // two heating terms and ee take their storage.
  {
    Temp xy = field(arith, "energy: xy shear heating", product, at(w.txy), at(w.sxy)),
         zx = field(arith, "energy: zx shear heating", product, at(w.tzx), at(w.szx));
    evaluate(arith, "energy: shear heating of the x and z edges", w.heat_x, sum, op::yup1(xy), op::zup1(zx));
  }
  {
    Temp yz = field(arith, "energy: yz shear heating", product, at(w.tyz), at(w.syz));
    shift(arith, "energy: shear heating of the y edges", zup1, yz, w.heat_y);
  }
  Temp fz = work.take(), fy = work.take(), fx = work.take();
  evaluate_passes(
      arith, pass("energy: ee", w.ee, quotient, at(e), at(rho)),
      pass("energy: z flux", *fz, flux, op::zdn(w.ee), at(grid_m::pz), op::zdn(w.lnu), op::ddzdn(w.ee)),
      pass("energy: y flux", *fy, flux, op::ydn(w.ee), at(grid_m::py), op::ydn(w.lnu), op::ddydn(w.ee)),
      pass("energy: x flux", *fx, flux, op::xdn(w.ee), at(grid_m::px), op::xdn(w.lnu), op::ddxdn(w.ee)),
      pass("energy: de/dt", grid_m::dedt,
      [t = diagonal_stress(), pressure = pressure()](auto d, auto e, auto dfx, auto dfy, auto dfz, auto rho, auto nu,
                                                     auto sxx, auto syy, auto szz, auto h1, auto h2) {
        const auto pp = pressure(e, rho), divu = divergence(sxx, syy, szz);
        const auto txx = t(rho, nu, sxx, divu), tyy = t(rho, nu, syy, divu), tzz = t(rho, nu, szz, divu);
        return ((((d - pp * divu) - dfx) - dfy) - dfz) - ((txx * sxx + tyy * syy) + tzz * szz) + (h1 + h2) * (-2.0);
      },
           at(grid_m::dedt), at(e), op::ddxup(*fx), op::ddyup(*fy), op::ddzup(*fz), at(rho), at(grid_m::nu), at(w.sxx),
           at(w.syy), at(w.szz), op::xup1(w.heat_x), op::yup1(w.heat_y)));
}

// The total momentum flux T = t + pp I + rho u v (u the velocity of the earlier axis, v the
// mass-flux velocity of the later one, rho taken to the edges in its logarithm), the off-diagonal
// components built in place in the viscous stress, and dp/dt -= div T.
void momentum_flux_section() {
  using grid_m::rho;
  SectionRun run(Section::momentum_flux);
  const Arith arith = run.arith();
  work.set_user("section momentum_flux of pde");
  // The three diagonal components in one pass, each from the strain rate whose storage it takes,
  // with the viscous stress, the pressure and div u formed at the point, and the centre velocities
  // formed from the faces.
  evaluate(
      arith, "momentum flux: diagonal", outputs(w.txx, w.tyy, w.tzz),
      [t = diagonal_stress(), pressure = pressure()](auto sxx, auto syy, auto szz, auto nu, auto e, auto rho,
                                                     auto ux, auto vx, auto uy, auto vy, auto uz, auto vz) {
        const auto pp = pressure(e, rho), divu = divergence(sxx, syy, szz);
        return std::array{(t(rho, nu, sxx, divu) + pp) + rho * ux * vx, (t(rho, nu, syy, divu) + pp) + rho * uy * vy,
                          (t(rho, nu, szz, divu) + pp) + rho * uz * vz};
      },
      at(w.sxx), at(w.syy), at(w.szz), at(grid_m::nu), at(grid_m::e), at(rho), op::xup(w.ux), op::xup(w.vx),
      op::yup(w.uy), op::yup(w.vy), op::zup(w.uz), op::zup(w.vz));

  // ln rho formed again (the same bits as lnr), taken to the edges.
  Temp ln_rho = work.take(), lnr_y = work.take(), lnr_z = work.take();
  auto edge = [](auto lnr, auto u, auto v, auto t) { return mathfn::exp(lnr) * u * v + t; };
  auto subtract = [](auto d, auto a, auto b, auto c) { return ((d - a) - b) - c; };
  evaluate_passes(
      arith, pass("momentum flux: ln rho", *ln_rho, [](auto rho) { return mathfn::ln(rho); }, at(rho)),
      pass("momentum flux: ln rho to y-faces", *lnr_y, same, op::ydn(*ln_rho)),
      pass("momentum flux: xy", w.txy, edge, op::xdn(*lnr_y), op::ydn(w.ux), op::xdn(w.vy), at(w.txy)),
      pass("momentum flux: ln rho to z-faces", *lnr_z, same, op::zdn(*ln_rho)),
      pass("momentum flux: zx", w.tzx, edge, op::xdn(*lnr_z), op::zdn(w.ux), op::xdn(w.vz), at(w.tzx)),
      pass("momentum flux: yz", w.tyz, edge, op::ydn(*lnr_z), op::zdn(w.uy), op::ydn(w.vz), at(w.tyz)),
      pass("momentum flux: dpx/dt", grid_m::dpxdt, subtract, at(grid_m::dpxdt), op::ddxdn(w.txx), op::ddyup(w.txy),
           op::ddzup(w.tzx)),
      pass("momentum flux: dpy/dt", grid_m::dpydt, subtract, at(grid_m::dpydt), op::ddydn(w.tyy), op::ddzup(w.tyz),
           op::ddxup(w.txy)),
      pass("momentum flux: dpz/dt", grid_m::dpzdt, subtract, at(grid_m::dpzdt), op::ddzdn(w.tzz), op::ddxup(w.tzx),
           op::ddyup(w.tyz)));
}

// eta = nub nu once more at the end of pde, for the Courant diagnostics: its storage served the
// Lorentz force and then lnu, from the viscous stress to the energy.
void magnetic_diffusivity_section() {
  SectionRun run(Section::magnetic_diffusivity);
  const Arith arith = run.arith();
  work.set_user("section magnetic_diffusivity of pde");
  evaluate(arith, "magnetic diffusivity", grid_m::eta, [nub = double(nub)](auto nu) { return nub * nu; }, at(grid_m::nu));
}

}  // namespace

float viscous_diagonal_stress(float rho, float nu, float sii, float divu) {
  return float(diagonal_stress()(double(rho), double(nu), double(sii), double(divu)));
}

void derived_variables() { derived_variables_section(); }
void viscosity() { viscosity_section(); }
void mass_flux() { mass_flux_section(); }
void continuity() { continuity_section(); }
void current() { current_section(); }
void electric_field() {
  resistive_field_section();
  advective_field_section();
}
void induction() { induction_section(); }
void viscous_stress() { viscous_stress_section(); }
void energy() { energy_section(); }
void momentum_flux() { momentum_flux_section(); }
void magnetic_diffusivity() { magnetic_diffusivity_section(); }

// ---- Start-up and the whole right-hand side ----------------------------------------------------

int work_fields_needed() { return own_blocks + formula_fields(); }
int work_planes_needed(int part_mz) { return fused::block_planes(omp_get_max_threads(), part_mz); }

static void reserve_work() {
  const layer::Part& p = layer::part();
  work.reserve(formula_fields(), p.mx, p.my, p.mz);
  fused::reserve(work, p.mx, p.my, p.mz, storage_threads());
  // One block per role of the table, or one per temporary.
  storage.clear();
  storage.resize(std::size_t(shared_storage ? own_blocks : blocks + tenancies));
  for (const Tenancy& t : lending) {
    const int i = index_of(t);
    place[i] = t.block == eta_b || shared_storage ? int(t.block) : blocks + i;
  }
  for (const Tenancy& t : lending) {
    const int i = index_of(t);
    if (t.field == &grid_m::eta) continue;
    if (first_of_place(place[i]) == i) storage[std::size_t(place[i])] = Field(p.mx, p.my, p.mz, t.name);
    *t.field = Field::sharing(storage_of(place[i]));
  }
  for (const Tenancy*& h : holder) h = nullptr;
  fused::watch = watch;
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
  // The right-hand side takes the logarithm of nu: a negative part of it makes nu negative where
  // that part dominates (nu3 only acts when positive).
  for (const auto& [name, c] : {std::pair{"nu0", nu0}, std::pair{"nu1", nu1}, std::pair{"nu2", nu2}})
    if (!(c >= 0))
      throw run_error("input.txt: group &mhd: bad value " + std::string(name) + " = " + text::real(c) +
                      ": the viscosity dx nu0 + dx nu1 (u + ca) + dx^2 nu2 (compression) needs nu0, nu1 and nu2 of at "
                      "least 0 (the right-hand side takes its logarithm)");
  if (layer::master) std::cout << params::format_group("mhd", mhd_group()) << std::flush;
  reserve_work();
  const char* profile = std::getenv("MHD_PROFILE");
  profiling = profile && *profile && std::strcmp(profile, "0") != 0;
  for (int q = 0; q < int(Section::after); ++q) {
    section_seconds[q] = 0;
    section_calls[q] = 0;
  }
}

bool profiling_sections() { return profiling; }

std::string section_profile() {
  double total = 0;
  for (double t : section_seconds) total += t;
  std::string r = "pde section                   calls    seconds  share\n";
  char line[128];
  for (int q = 0; q < int(Section::after); ++q) {
    std::snprintf(line, sizeof line, "%-28s %6lld %10.3f %5.1f%%\n", section_names[q], section_calls[q], section_seconds[q],
                  total > 0 ? 100.0 * section_seconds[q] / total : 0.0);
    r += line;
  }
  std::snprintf(line, sizeof line, "%-28s %6s %10.3f\n", "all sections", "", total);
  return r + line;
}

std::size_t work_fields_reserved() { return work.capacity(); }
std::size_t work_fields_used() { return work.high_water(); }

void set_plain_kernels(bool plain) {
  fused::set_plain(plain);
  if (work.capacity() > 0) reserve_work();
}

void set_shared_storage(bool shared) { shared_storage = shared; }
void set_poisoning(bool poison) { poisoning = poison; }

const Field& temporary(const char* name) {
  const Tenancy* any = nullptr;
  for (const Tenancy& t : lending)
    if (std::strcmp(t.name, name) == 0) {
      any = &t;
      if (holder[place[index_of(t)]] == &t) return *t.field;
    }
  if (!any) broken(std::string("no temporary is named ") + name);
  check_read("a read between sections", any->field);
  return *any->field;
}

std::vector<Temporary> held_temporaries() {
  std::vector<Temporary> r;
  for (const Tenancy& t : lending)
    if (holder[place[index_of(t)]] == &t) r.push_back({t.name, t.field});
  return r;
}

void pde() {
  const layer::Part& p = layer::part();
  if (work.capacity() == 0 || work_mx != p.mx || work_my != p.my || work_mz != p.mz)
    throw run_error("internal error: pde has no work fields for this mesh (init_mhd must follow init_grid)");
  derived_variables_section();
  // The forcing rho f, with the face densities while they are held (group force).
  if (force::on()) force::add_to_momentum(w.xdnrho, w.ydnrho, w.zdnrho, arithmetic == float32);
  viscosity_section();
  mass_flux_section();
  continuity_section();
  current_section();
  resistive_field_section();
  advective_field_section();
  induction_section();
  viscous_stress_section();
  energy_section();
  momentum_flux_section();
  magnetic_diffusivity_section();
  // What pde leaves: grid_m's fields; no temporary.
  retire_before(Section::after);
}

}  // namespace mhd_m
