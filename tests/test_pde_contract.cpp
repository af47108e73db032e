// The calling contract of pde and the float32 arithmetic of its element formulas.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "ops/stagger.hpp"
#include "base/error.hpp"
#include "mesh/grid.hpp"
#include "arith/mathfn.hpp"
#include "rhs/mhd.hpp"
#include "test_pde_support.hpp"

using namespace pde_test;

// A gas at rest with uniform density, energy and field: every velocity, gradient, current and flux
// is an exact zero, so the derivative arrays keep the caller's values bit for bit.
TEST(PdeContract, UniformStateAtRestLeavesEveryDerivativeUnchanged) {
  for (float gamma : {5.0f / 3.0f, 1.0f}) {
    SCOPED_TRACE(gamma);
    setup_pde(12, 10, 8);
    using namespace grid_m;
    mhd_m::gamma = gamma;
    mhd_m::nu3 = 0.5f;
    rho.fill(1.3f);
    e.fill(2.5f);
    bx.fill(0.3f);
    by.fill(-0.2f);
    bz.fill(0.5f);
    EXPECT_EQ(derivatives_changed_by_pde(7), "");
    mhd_m::derived_variables();
    const Field& pp = temp("pp");
    for (std::size_t n = 0; n < rho.size(); ++n) {
      ASSERT_EQ(pp[n], pp[0]);
      ASSERT_EQ(ca[n], ca[0]);
      ASSERT_EQ(u[n], 0.0f);
    }
    EXPECT_GT(ca[0], 0.0f);
  }
}

// With gamma exactly 1 the gas is isothermal: pp is rho, e is never read, and dedt keeps what the
// caller left in it; any other gamma (a NaN too) takes the adiabatic branch.
TEST(PdeContract, IsothermalGasNeverReadsTheEnergy) {
  setup_pde(12, 10, 8);
  using namespace grid_m;
  mhd_m::gamma = 1.0f;
  random_state(11);
  e.fill(std::numeric_limits<float>::quiet_NaN());
  const std::vector<float> dedt0 = values(dedt);
  std::vector<std::vector<float>> d0;
  for (Field* d : derivative_arrays()) d0.push_back(values(*d));

  mhd_m::derived_variables();
  EXPECT_EQ(first_difference(values(rho), temp("pp")), "");
  mhd_m::pde();
  EXPECT_EQ(first_difference(dedt0, dedt), "");
  std::vector<std::vector<float>> with_nan;
  for (Field* d : derivative_arrays()) {
    with_nan.push_back(values(*d));
    for (std::size_t n = 0; n < d->size(); ++n) ASSERT_TRUE(std::isfinite((*d)[n]));
  }

  // The same state with a finite energy gives the same bits everywhere.
  SmoothRandom(3)(e, 2.0, 0.5);
  for (std::size_t v = 0; v < d0.size(); ++v) std::memcpy(derivative_arrays()[v]->data(), d0[v].data(), d0[v].size() * 4);
  mhd_m::pde();
  for (std::size_t v = 0; v < d0.size(); ++v) EXPECT_EQ(first_difference(with_nan[v], *derivative_arrays()[v]), "") << v;

  for (float gamma : {1.0000001f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(gamma);
    mhd_m::gamma = gamma;
    std::memcpy(dedt.data(), dedt0.data(), dedt0.size() * 4);
    mhd_m::pde();
    EXPECT_NE(first_difference(dedt0, dedt), "");
    mhd_m::derived_variables();
    EXPECT_EQ(std::isnan(gamma), std::isnan(temp("pp")[0]));
  }
}

// The work fields are made by init_mhd for one mesh; pde refuses a mesh they do not fit.
TEST(PdeContract, WorkFieldsMustFitTheMesh) {
  setup_pde(8, 8, 8);
  testing_support::setup_mesh(10, 8, 8);
  EXPECT_THROW(mhd_m::pde(), run_error);
  setup_pde(10, 8, 8);
  EXPECT_NO_THROW(mhd_m::pde());
}

// The work fields set aside are exactly what the busiest section needs, in either form, with every
// branch taken (adiabatic gas, nu3 > 0).
TEST(PdeContract, WorkFieldsSetAsideAreAllUsed) {
  for (bool plain : {false, true}) {
    setup_pde(6, 5, 4);
    mhd_m::set_plain_kernels(plain);
    mhd_m::nu3 = 0.3f;
    random_state(5);
    mhd_m::pde();
    EXPECT_EQ(mhd_m::work_fields_used(), mhd_m::work_fields_reserved()) << (plain ? "plain" : "fused");
    // The memory a run is said to need before it allocates counts them, in the form it runs.
    EXPECT_LT(mhd_m::work_fields_reserved(), std::size_t(mhd_m::work_fields_needed())) << (plain ? "plain" : "fused");
  }
  mhd_m::set_plain_kernels(false);
}

// Every array pde writes is the same bit for bit on one thread, three and all of them, with every
// branch active (nu3 > 0, density diffusion, adiabatic gas): on a deep mesh, on a single plane (the
// threads share its rows and points) and on a slab of fewer planes than threads, all above the size
// from which loops run in parallel.
TEST(PdeContract, ResultsDoNotDependOnTheThreadCount) {
  const int all = omp_get_max_threads();
  struct Shape {
    int mx, my, mz;
  };
  for (Shape s : {Shape{32, 32, 40}, Shape{200, 180, 1}, Shape{96, 100, 4}})
    for (int arithmetic : {mhd_m::exact, mhd_m::float32}) {
      SCOPED_TRACE(std::string(arithmetic == mhd_m::exact ? "exact" : "float32") + " on " + std::to_string(s.mx) +
                   " x " + std::to_string(s.my) + " x " + std::to_string(s.mz));
      const int counts[] = {1, 3, all};
      std::vector<NamedValues> runs[3];
      for (int pass = 0; pass < 3; ++pass) {
        setup_pde(s.mx, s.my, s.mz);
        mhd_m::arithmetic = arithmetic;
        mhd_m::nu3 = 0.4f;
        mhd_m::nus = 0.7f;
        random_state(5);
        omp_set_num_threads(counts[pass]);
        runs[pass] = pde_by_sections();
        omp_set_num_threads(all);
      }
      for (int pass = 1; pass < 3; ++pass) {
        ASSERT_EQ(runs[0].size(), runs[pass].size());
        for (std::size_t v = 0; v < runs[0].size(); ++v)
          EXPECT_TRUE(same_bits(runs[0][v].v.data(), runs[pass][v].v.data(), runs[0][v].v.size()))
              << runs[0][v].name << " differs between 1 and " << counts[pass] << " threads";
      }
    }
  if (all == 1) GTEST_SKIP() << "only one thread available: the comparison is trivial";
}

// Without density diffusion the mass flux is the momentum and its velocity the flow velocity, bit
// for bit (the same division by the same face density).
TEST(PdeContract, NoDensityDiffusionMakesMassFluxTheMomentum) {
  setup_pde(12, 10, 8);
  using namespace grid_m;
  mhd_m::nur = 0.0f;
  random_state(21);
  // The mass flux lives until continuity (later sections reuse its storage).
  run_sections_through(mhd_m::mass_flux);
  EXPECT_EQ(first_difference(values(px), temp("qx")), "");
  EXPECT_EQ(first_difference(values(py), temp("qy")), "");
  EXPECT_EQ(first_difference(values(pz), temp("qz")), "");
  EXPECT_EQ(first_difference(values(temp("ux")), temp("vx")), "");
  EXPECT_EQ(first_difference(values(temp("uy")), temp("vy")), "");
  EXPECT_EQ(first_difference(values(temp("uz")), temp("vz")), "");
}

// The element formulas whose results depend on the order of their operations, evaluated here from
// the stored float32 inputs and operator results in the arithmetic's own reals (double for the exact
// arithmetic, float for the float32 one, with the operators and filters in it as well), and
// compared bit for bit over the whole mesh.
namespace {

using Op = void (*)(const Field&, Field&, stagger_m::Arith);

// The arithmetic in which the tests below apply the operators and filters (their fixture sets it
// to the arithmetic of pde).
stagger_m::Arith applied = stagger_m::Arith::exact;

Field apply(Op op, const Field& f) {
  Field r(f.mx(), f.my(), f.mz());
  op(f, r, applied);
  return r;
}
Field apply(Op outer, Op inner, const Field& f) { return apply(outer, apply(inner, f)); }
// A float32 field from an element formula.
template <class Formula>
Field make(Formula formula) {
  Field r(grid_m::mx, grid_m::my, grid_m::mz);
  for (std::size_t n = 0; n < r.size(); ++n) r[n] = float(formula(n));
  return r;
}
template <class Formula>
void expect_stored(const char* what, const Field& stored, Formula formula) {
  const Field expected = make(formula);
  std::size_t wrong = 0, first = 0;
  for (std::size_t n = 0; n < stored.size(); ++n)
    if (std::memcmp(stored.data() + n, expected.data() + n, sizeof(float)) != 0 && wrong++ == 0) first = n;
  EXPECT_EQ(wrong, 0u) << what << " differs first at element " << first << ": " << stored[first] << " vs "
                       << expected[first];
}

}  // namespace

// R is the real of the arithmetic: double (exact) or float (float32).
template <class R>
class PdeArithmetic : public ::testing::Test {
 protected:
  static constexpr bool f32 = std::is_same_v<R, float>;
  void SetUp() override {
    setup_pde(12, 10, 8);
    mhd_m::arithmetic = f32 ? mhd_m::float32 : mhd_m::exact;
    applied = f32 ? stagger_m::Arith::float32 : stagger_m::Arith::exact;
    mhd_m::gamma = 1.4f;
    mhd_m::nus = 0.7f;
    mhd_m::nu3 = 0.3f;
    mhd_m::nue = 0.8f;
    mhd_m::nur = 0.2f;
    mhd_m::nub = 0.9f;
    random_state(33);
  }
  void TearDown() override {
    applied = stagger_m::Arith::exact;
    mhd_m::arithmetic = mhd_m::exact;
  }
};

struct ArithmeticName {
  template <class R>
  static std::string GetName(int) {
    return std::is_same_v<R, float> ? "float32" : "exact";
  }
};
using Arithmetics = ::testing::Types<double, float>;
TYPED_TEST_SUITE(PdeArithmetic, Arithmetics, ArithmeticName);

TYPED_TEST(PdeArithmetic, DerivedVariablesAndViscosity) {
  using R = TypeParam;
  const auto d = [](const Field& f, std::size_t n) { return R(f[n]); };
  using namespace grid_m;
  mhd_m::derived_variables();
  const Field &lnr = temp("lnr"), &xdnrho = temp("xdnrho"), &ydnrho = temp("ydnrho"), &pp = temp("pp");
  const Field &ux = temp("ux"), &uy = temp("uy"), &uz = temp("uz"), &divu = temp("divu");
  const Field lnr_x = apply(xdn, lnr), bxc = apply(xup, bx), byc = apply(yup, by), bzc = apply(zup, bz);
  const Field uxc = apply(xup, ux), uyc = apply(yup, uy), uzc = apply(zup, uz);
  expect_stored("lnr", lnr, [&](auto n) { return mathfn::ln(d(rho, n)); });
  expect_stored("xdnrho", xdnrho, [&](auto n) { return mathfn::exp(d(lnr_x, n)); });
  expect_stored("uy", uy, [&](auto n) { return d(py, n) / d(ydnrho, n); });
  expect_stored("u", u, [&](auto n) {
    return std::sqrt((d(uxc, n) * d(uxc, n) + d(uyc, n) * d(uyc, n)) + d(uzc, n) * d(uzc, n));
  });
  expect_stored("pp", pp, [&](auto n) { return (R(mhd_m::gamma) - R(1)) * d(e, n); });
  expect_stored("ca", ca, [&](auto n) {
    const R b2 = (d(bxc, n) * d(bxc, n) + d(byc, n) * d(byc, n)) + d(bzc, n) * d(bzc, n);
    return std::sqrt((b2 + R(mhd_m::gamma) * d(pp, n)) / d(rho, n));
  });
  const Field sx = apply(ddxup, ux), sy = apply(ddyup, uy), sz = apply(ddzup, uz);
  expect_stored("divu", divu, [&](auto n) { return (d(sx, n) + d(sy, n)) + d(sz, n); });

  mhd_m::viscosity();
  const Field w = apply(smooth3, max3, make([&](auto n) { return divu[n] < 0 ? -d(divu, n) : R(0); }));
  EXPECT_GT(max_abs(w), 0.0);
  auto squared = [&](const Field& f) { return make([&](auto n) { return d(f, n) * d(f, n); }); };
  const Field gx = apply(xup1, squared(apply(ddxdn, lnr))), gy = apply(yup1, squared(apply(ddydn, lnr))),
              gz = apply(zup1, squared(apply(ddzdn, lnr)));
  const R h = dx;
  const R c0 = float(h * R(mhd_m::nu0)), c1 = float(h * R(mhd_m::nu1)), c2 = float(h * h * R(mhd_m::nu2));
  const R c3 = float(R(mhd_m::nu3) * (h * (h * h)));
  const Field nu_plain = make([&](auto n) { return ((d(u, n) + d(ca, n)) * c1 + c0) + c2 * d(w, n); });
  expect_stored("nu", nu, [&](auto n) { return R(float((d(gx, n) + d(gy, n)) + d(gz, n))) * c3 + d(nu_plain, n); });
  expect_stored("eta", eta, [&](auto n) { return R(mhd_m::nub) * d(nu, n); });
}

TYPED_TEST(PdeArithmetic, MassFluxContinuityAndViscousStress) {
  using R = TypeParam;
  const auto d = [](const Field& f, std::size_t n) { return R(f[n]); };
  using namespace grid_m;
  mhd_m::derived_variables();
  mhd_m::viscosity();
  mhd_m::mass_flux();
  const Field &qx = temp("qx"), &qy = temp("qy"), &qz = temp("qz");
  const Field lnnu = make([&](auto n) { return mathfn::ln(d(nu, n)); });
  const Field nu_z = apply(zdn, lnnu), grad_z = apply(ddzdn, rho);
  expect_stored("qz", qz, [&](auto n) { return d(pz, n) - (mathfn::exp(d(nu_z, n)) * R(mhd_m::nur)) * d(grad_z, n); });
  expect_stored("vz", temp("vz"), [&](auto n) { return d(qz, n) / d(temp("zdnrho"), n); });

  const std::vector<float> drdt0 = values(drdt);
  // The mass flux lives until continuity.
  const Field a = apply(ddxup, qx), b = apply(ddyup, qy), c = apply(ddzup, qz);
  mhd_m::continuity();
  expect_stored("drdt", drdt, [&](auto n) { return ((R(drdt0[n]) - d(a, n)) - d(b, n)) - d(c, n); });

  mhd_m::viscous_stress();
  const R nus = mhd_m::nus;
  const Field &uy = temp("uy"), &uz = temp("uz"), &lnu = temp("lnu");
  const Field dyuy = apply(ddyup, uy);
  EXPECT_EQ(first_difference(values(dyuy), temp("syy")), "");
  const Field dyuz = apply(ddydn, uz), dzuy = apply(ddzdn, uy);
  expect_stored("syz", temp("syz"), [&](auto n) { return (d(dyuz, n) + d(dzuy, n)) * R(0.5); });
  expect_stored("lnu", lnu, [&](auto n) { return mathfn::ln(R(nu[n] * rho[n])); });
  const Field lnu_zx = apply(zdn, xdn, lnu);
  const Field& szx = temp("szx");
  expect_stored("tzx", temp("tzx"), [&](auto n) { return -(mathfn::exp(d(lnu_zx, n)) * nus) * d(szx, n); });
}

TYPED_TEST(PdeArithmetic, CurrentElectricFieldAndInduction) {
  using R = TypeParam;
  const auto d = [](const Field& f, std::size_t n) { return R(f[n]); };
  using namespace grid_m;
  run_sections_through(mhd_m::continuity);
  const std::vector<float> dpydt0 = values(dpydt), dedt0 = values(dedt), dbzdt0 = values(dbzdt);
  mhd_m::current();
  // The current lives until the electric field, eta until its resistive part.
  const Field jx = copy_of(temp("jx")), jy = copy_of(temp("jy")), jz = copy_of(temp("jz"));
  const Field eta = copy_of(grid_m::eta);
  const Field dzbx = apply(ddzdn, bx), dxbz = apply(ddxdn, bz);
  expect_stored("jy", jy, [&](auto n) { return d(dzbx, n) - d(dxbz, n); });

  mhd_m::electric_field();
  const Field bxy = apply(ydn, bx), bzy = apply(ydn, bz);
  const Field plus = apply(xup, make([&](auto n) { return d(jz, n) * d(bxy, n); }));
  const Field minus = apply(zup, make([&](auto n) { return d(jx, n) * d(bzy, n); }));
  expect_stored("dpydt", dpydt, [&](auto n) { return (R(dpydt0[n]) + d(plus, n)) - d(minus, n); });
  auto resistive = [&](Op outer, Op inner, const Field& j) {
    const Field h = apply(outer, inner, eta);
    return make([&](auto n) { return d(h, n) * d(j, n); });
  };
  const Field erx = resistive(ydn, zdn, jx), ery = resistive(zdn, xdn, jy), erz = resistive(xdn, ydn, jz);
  auto product = [&](const Field& f, const Field& g) { return make([&](auto n) { return d(f, n) * d(g, n); }); };
  const Field x = apply(yup, product(jx, erx)), y = apply(xup, product(jy, ery));
  const Field j1 = apply(zup, make([&](auto n) { return d(x, n) + d(y, n); }));
  const Field j2 = apply(xup, yup, product(jz, erz));
  expect_stored("dedt", dedt, [&](auto n) { return (R(dedt0[n]) + d(j1, n)) + d(j2, n); });
  const Field &vy = temp("vy"), &vz = temp("vz"), &ex = temp("ex");
  const Field vyz = apply(zdn, vy), bzy2 = apply(ydn, bz), vzy = apply(ydn, vz), byz = apply(zdn, by);
  expect_stored("ex", ex, [&](auto n) { return (d(erx, n) - d(vyz, n) * d(bzy2, n)) + d(vzy, n) * d(byz, n); });

  // The electric field lives until induction.
  const Field dyex = apply(ddyup, ex), dxey = apply(ddxup, temp("ey"));
  mhd_m::induction();
  expect_stored("dbzdt", dbzdt, [&](auto n) { return (R(dbzdt0[n]) + d(dyex, n)) - d(dxey, n); });
}

TYPED_TEST(PdeArithmetic, EnergyAndMomentumFlux) {
  using R = TypeParam;
  const auto d = [](const Field& f, std::size_t n) { return R(f[n]); };
  using namespace grid_m;
  mhd_m::derived_variables();
  // pp, divu and lnr die with the sections that read them as fields; the energy and the momentum
  // flux form them again.
  const Field pp = copy_of(temp("pp")), divu = copy_of(temp("divu")), lnr = copy_of(temp("lnr"));
  mhd_m::viscosity();
  mhd_m::mass_flux();
  mhd_m::continuity();
  mhd_m::current();
  mhd_m::electric_field();
  mhd_m::induction();
  mhd_m::viscous_stress();
  const Field &sxx = temp("sxx"), &syy = temp("syy"), &szz = temp("szz");
  const Field &txy = temp("txy"), &tyz = temp("tyz"), &tzx = temp("tzx");
  const Field &ux = temp("ux"), &uy = temp("uy");
  const Field &vy = temp("vy"), &vz = temp("vz");
  // The viscous diagonal stress, formed where it is read.
  const R s = float(R(1) - R(mhd_m::nus)), nus = mhd_m::nus;
  auto diagonal = [&](const Field& sii) {
    return make([&](auto n) {
      return -(d(rho, n) * (nus * d(nu, n)) * d(sii, n)) - d(rho, n) * (s * d(nu, n)) * d(divu, n);
    });
  };
  const Field txx = diagonal(sxx), tyy_v = diagonal(syy), tzz = diagonal(szz);
  const std::vector<float> dedt0 = values(dedt);
  // The energy section lends the storage of the edge strain rates and of lnu on.
  const Field sxy0 = copy_of(temp("sxy")), syz0 = copy_of(temp("syz")), szx0 = copy_of(temp("szx")),
              lnu = copy_of(temp("lnu"));
  // e / rho, which the energy section forms as ee.
  const Field ee = make([&](auto n) { return d(e, n) / d(rho, n); });

  mhd_m::energy();
  auto divergence = [&](Op dn, Op dd, const Field& p, Op up) {
    const Field eef = apply(dn, ee), lf = apply(dn, lnu), g = apply(dd, ee);
    return apply(up, make([&](auto n) {
      return d(eef, n) * d(p, n) - (mathfn::exp(d(lf, n)) * R(mhd_m::nue)) * d(g, n);
    }));
  };
  const Field fx = divergence(xdn, ddxdn, px, ddxup), fy = divergence(ydn, ddydn, py, ddyup),
              fz = divergence(zdn, ddzdn, pz, ddzup);
  auto product = [&](const Field& f, const Field& g) { return make([&](auto n) { return d(f, n) * d(g, n); }); };
  const Field hxy = apply(yup1, product(txy, sxy0)), hzx = apply(zup1, product(tzx, szx0));
  const Field h1 = apply(xup1, make([&](auto n) { return d(hxy, n) + d(hzx, n); }));
  const Field h2 = apply(yup1, zup1, product(tyz, syz0));
  expect_stored("dedt", dedt, [&](auto n) {
    return ((((R(dedt0[n]) - d(pp, n) * d(divu, n)) - d(fx, n)) - d(fy, n)) - d(fz, n)) -
               ((d(txx, n) * d(sxx, n) + d(tyy_v, n) * d(syy, n)) + d(tzz, n) * d(szz, n)) +
           (d(h1, n) + d(h2, n)) * R(-2);
  });

  const std::vector<float> tyy0 = values(tyy_v), txy0 = values(txy), tzx0 = values(tzx), tyz0 = values(tyz);
  const std::vector<float> dpxdt0 = values(dpxdt), dpzdt0 = values(dpzdt);
  const Field uy_c = apply(yup, uy), vy_c = apply(yup, vy);
  // Each off-diagonal flux from the velocity of the earlier axis and the mass-flux velocity of the later.
  auto edge = [&](const std::vector<float>& t0, Op outer, Op inner, Op su, const Field& ui, Op sv, const Field& vj) {
    const Field lr = apply(outer, inner, lnr), uu = apply(su, ui), vv = apply(sv, vj);
    return make([&](auto n) { return mathfn::exp(d(lr, n)) * d(uu, n) * d(vv, n) + R(t0[n]); });
  };
  const Field txy1 = edge(txy0, xdn, ydn, ydn, ux, xdn, vy), tzx1 = edge(tzx0, xdn, zdn, zdn, ux, xdn, vz),
              tyz1 = edge(tyz0, ydn, zdn, zdn, uy, ydn, vz);
  mhd_m::momentum_flux();
  expect_stored("tyy", temp("tyy"), [&](auto n) { return (R(tyy0[n]) + d(pp, n)) + d(rho, n) * d(uy_c, n) * d(vy_c, n); });
  EXPECT_EQ(first_difference(values(txy1), txy), "") << "txy";
  EXPECT_EQ(first_difference(values(tzx1), tzx), "") << "tzx";
  EXPECT_EQ(first_difference(values(tyz1), tyz), "") << "tyz";
  const Field a = apply(ddxdn, temp("txx")), b = apply(ddyup, txy), c = apply(ddzup, tzx);
  expect_stored("dpxdt", dpxdt, [&](auto n) { return ((R(dpxdt0[n]) - d(a, n)) - d(b, n)) - d(c, n); });
  const Field a3 = apply(ddzdn, temp("tzz")), b3 = apply(ddxup, tzx), c3 = apply(ddyup, tyz);
  expect_stored("dpzdt", dpzdt, [&](auto n) { return ((R(dpzdt0[n]) - d(a3, n)) - d(b3, n)) - d(c3, n); });
}

// pde evaluates its operators row by row inside the passes of its formulas; evaluating every
// operator into a whole field first (the plain form) must give the same bits in every array, on
// meshes with single layers, short periods and rows that are not a whole number of lanes, in both
// arithmetics, and with values that are not numbers (the thread count is covered by
// ResultsDoNotDependOnTheThreadCount).
TEST(PdeContract, FusedPassesMatchThePlainForm) {
  struct Case {
    int mx, my, mz;
    float gamma, nu3;
    bool spoiled;
  };
  const Case cases[] = {{12, 10, 8, 5.0f / 3.0f, 0.4f, false}, {7, 1, 5, 1.4f, 0.2f, false},
                        {6, 5, 1, 1.0f, 0.3f, false},         {5, 3, 2, 1.4f, 0.0f, false},
                        {9, 4, 3, 1.4f, 0.5f, true},          {5, 1, 6, 1.4f, 0.3f, true},
                        {20, 18, 16, 1.4f, 0.3f, false},
                        // A single plane above the size from which loops run in parallel: the
                        // threads share its rows (fused) and its points (plain).
                        {200, 180, 1, 1.4f, 0.3f, false}};
  for (int arithmetic : {mhd_m::exact, mhd_m::float32})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mx << " x " << c.my << " x " << c.mz << " gamma " << c.gamma << " "
                                    << (arithmetic == mhd_m::exact ? "exact" : "float32"));
    std::vector<NamedValues> runs[2];
    for (int plain = 0; plain < 2; ++plain) {
      setup_pde(c.mx, c.my, c.mz);
      mhd_m::arithmetic = arithmetic;
      mhd_m::set_plain_kernels(plain == 1);
      mhd_m::gamma = c.gamma;
      mhd_m::nu3 = c.nu3;
      mhd_m::nus = 0.6f;
      random_state(90 + c.mx);
      if (c.spoiled) {
        const std::size_t points = std::size_t(c.mx) * c.my * c.mz;
        grid_m::bx[17 % points] = std::numeric_limits<float>::quiet_NaN();
        grid_m::rho[40 % points] = std::numeric_limits<float>::infinity();
        grid_m::pz[23 % points] = -std::numeric_limits<float>::infinity();
      }
      runs[plain] = pde_by_sections();
    }
    mhd_m::set_plain_kernels(false);
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (std::size_t v = 0; v < runs[0].size(); ++v) {
      const auto& a = runs[0][v].v;
      const auto& b = runs[1][v].v;
      std::size_t wrong = 0;
      for (std::size_t n = 0; n < a.size(); ++n)
        if (std::memcmp(&a[n], &b[n], sizeof(float)) != 0 && !(std::isnan(a[n]) && std::isnan(b[n]))) ++wrong;
      EXPECT_EQ(wrong, 0u) << runs[0][v].name;
    }
  }
}

// pde lends the storage of each temporary on once the last section that reads it is done (the
// lending table of mhd.cpp). With every dead block filled with NaN between the sections, pde gives
// the same bits in everything it leaves, and in every temporary each section leaves for the later
// ones, as with every temporary in storage of its own, in either form, with every branch active.
TEST(PdeContract, LentStorageChangesNoResult) {
  for (int arithmetic : {mhd_m::exact, mhd_m::float32})
  for (bool plain : {false, true}) {
    SCOPED_TRACE(std::string(plain ? "plain" : "fused") + (arithmetic == mhd_m::exact ? ", exact" : ", float32"));
    std::vector<NamedValues> runs[2];
    for (int lent = 0; lent < 2; ++lent) {
      mhd_m::set_shared_storage(lent == 1);
      mhd_m::set_poisoning(lent == 1);
      setup_pde(12, 10, 8);
      mhd_m::arithmetic = arithmetic;
      mhd_m::set_plain_kernels(plain);
      mhd_m::nu3 = 0.4f;
      mhd_m::nus = 0.7f;
      random_state(17);
      runs[lent] = pde_by_sections();
    }
    // In storage of its own a temporary also outlives the one that would take its block within a
    // section; every one that the lent storage still holds is compared.
    ASSERT_GE(runs[0].size(), runs[1].size());
    for (const NamedValues& lent : runs[1]) {
      const auto own = std::find_if(runs[0].begin(), runs[0].end(), [&](const NamedValues& o) { return o.name == lent.name; });
      ASSERT_NE(own, runs[0].end()) << lent.name;
      for (float x : lent.v) ASSERT_FALSE(std::isnan(x)) << lent.name << " holds a NaN";
      EXPECT_TRUE(own->v == lent.v) << lent.name << " differs";
    }
  }
  mhd_m::set_plain_kernels(false);
  mhd_m::set_shared_storage(true);
#ifdef MHD_CHECK_LIFETIMES
  mhd_m::set_poisoning(true);
#else
  mhd_m::set_poisoning(false);
#endif
}

// A temporary can be read only while it holds its storage: a section run out of order, or a read
// after the storage was lent on (or after pde), stops with a message naming the temporary, what
// holds its storage and the section.
TEST(PdeContract, ReadingADeadTemporaryStopsNamingItAndTheSection) {
  auto message = [](auto&& body) {
    try {
      body();
    } catch (const run_error& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  setup_pde(8, 6, 4);
  random_state(3);
  // The viscosity before the derived variables it reads.
  mhd_m::pde();
  EXPECT_EQ(message([] { mhd_m::viscosity(); }),
            "internal error: pde: viscosity: compression reads divu in section viscosity, where it is not formed "
            "(its span: derived variables to viscosity)");
  // ln rho after the advective electric field has taken its storage for a product of the Lorentz force.
  run_sections_through(mhd_m::electric_field);
  EXPECT_EQ(message([] { temp("lnr"); }),
            "internal error: pde: a read between sections reads lnr (its span: derived variables to viscosity), but "
            "its storage holds py_minus (its span: advective electric field to advective electric field)");
  EXPECT_NO_THROW(temp("ex"));
  // After pde only what grid_m holds is left.
  mhd_m::pde();
  EXPECT_NE(message([] { temp("ux"); }).find("reads ux in section after pde, where it is not formed"), std::string::npos);
  EXPECT_TRUE(mhd_m::held_temporaries().size() == 1 && std::string(mhd_m::held_temporaries()[0].name) == "eta");
}

namespace {

// The distance of two float32 in units of the last place (the count of float32 between them).
std::int64_t ulps_apart(float a, float b) {
  auto ordered = [](float x) {
    std::int32_t i;
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? -std::int64_t(i & 0x7fffffff) : std::int64_t(i);
  };
  return std::llabs(ordered(a) - ordered(b));
}

}  // namespace

// The float32 arithmetic is another rounding of the same operations: on a random state every field
// pde leaves, and every temporary a section leaves for the later ones, is close to the exact
// arithmetic's (within 1e-5 of the field's largest value: some ten float32 roundings of the
// operations that form it, 6e-8 each, amplified by the differences of the stencils), yet not the
// same. Prints the distribution of the differences in units of the last place of each field.
TEST(PdeContract, Float32ArithmeticIsCloseToTheExactOne) {
  std::vector<NamedValues> runs[2];
  for (int arithmetic : {mhd_m::exact, mhd_m::float32}) {
    setup_pde(32, 32, 32);
    mhd_m::arithmetic = arithmetic;
    mhd_m::nu3 = 0.4f;
    mhd_m::nus = 0.7f;
    random_state(11);
    runs[arithmetic] = pde_by_sections();
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  std::size_t differing = 0;
  std::printf("%-34s %6s %6s %6s %7s %12s %18s\n", "field", "same", "<=1ulp", "<=4ulp", "<=64ulp", "largest(ulp)",
              "largest/max|field|");
  for (std::size_t v = 0; v < runs[0].size(); ++v) {
    const auto& a = runs[0][v].v;
    const auto& b = runs[1][v].v;
    std::size_t within[4] = {0, 0, 0, 0};
    std::int64_t worst = 0;
    double top = 0, worst_abs = 0;
    for (std::size_t n = 0; n < a.size(); ++n) {
      const std::int64_t d = ulps_apart(a[n], b[n]);
      within[0] += d == 0;
      within[1] += d <= 1;
      within[2] += d <= 4;
      within[3] += d <= 64;
      worst = std::max(worst, d);
      top = std::max(top, double(std::fabs(a[n])));
      worst_abs = std::max(worst_abs, std::fabs(double(a[n]) - double(b[n])));
    }
    differing += within[0] != a.size();
    const double relative = top > 0 ? worst_abs / top : worst_abs;
    const double all = double(a.size());
    std::printf("%-34s %5.1f%% %5.1f%% %5.1f%% %6.1f%% %12lld %18.2e\n", runs[0][v].name.c_str(), 100 * within[0] / all,
                100 * within[1] / all, 100 * within[2] / all, 100 * within[3] / all, (long long)worst, relative);
    EXPECT_LT(relative, 1e-5) << runs[0][v].name;
  }
  EXPECT_GT(differing, runs[0].size() / 2);
}
