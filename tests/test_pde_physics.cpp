// Physics of the right-hand side: conservation, the divergence of B, stresses of simple flows,
// resistive decay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/stagger.hpp"
#include "mesh/grid.hpp"
#include "rhs/mhd.hpp"
#include "test_pde_support.hpp"
#include "time/timestep.hpp"

using namespace pde_test;

namespace {

void zero_derivatives() {
  for (Field* d : derivative_arrays()) d->fill(0.0f);
}

// ddxup(fx) + ddyup(fy) + ddzup(fz) at the centres, and the largest of its three terms.
struct Divergence {
  double max, scale;
};
Divergence divergence(const Field& fx, const Field& fy, const Field& fz) {
  Field a(fx.mx(), fx.my(), fx.mz()), b(fx.mx(), fx.my(), fx.mz()), c(fx.mx(), fx.my(), fx.mz());
  ddxup(fx, a);
  ddyup(fy, b);
  ddzup(fz, c);
  Divergence r{0, 0};
  for (std::size_t n = 0; n < a.size(); ++n) {
    r.max = std::max(r.max, std::fabs((double(a[n]) + b[n]) + c[n]));
    r.scale = std::max({r.scale, std::fabs(double(a[n])), std::fabs(double(b[n])), std::fabs(double(c[n]))});
  }
  return r;
}

}  // namespace

// On the periodic mesh the continuity term only moves mass around: its sum over all cells vanishes
// to rounding, with density diffusion active.
TEST(PdePhysics, ContinuityConservesMass) {
  setup_pde(16, 12, 10);
  random_state(41);
  zero_derivatives();
  mhd_m::nur = 0.5f;
  mhd_m::pde();
  double sum = 0, total = 0;
  for (std::size_t n = 0; n < grid_m::drdt.size(); ++n) {
    sum += grid_m::drdt[n];
    total += std::fabs(double(grid_m::drdt[n]));
  }
  EXPECT_GT(total, 1.0);
  EXPECT_LT(std::fabs(sum), 1e-6 * total);
}

// dB/dt = -curl E has zero discrete divergence for any E, since the staggered differences of
// different directions commute; a divergence-free field stays so through a real run.
TEST(PdePhysics, InductionKeepsTheFieldDivergenceFree) {
  setup_pde(16, 12, 10);
  using namespace grid_m;
  random_state(43);
  zero_derivatives();
  mhd_m::pde();
  const Divergence rate = divergence(dbxdt, dbydt, dbzdt);
  EXPECT_GT(rate.scale, 1.0);
  EXPECT_LT(rate.max, 1e-5 * rate.scale);

  // B = curl A with A on the edges, then twenty steps of the full system.
  Field ax(mx, my, mz), ay(mx, my, mz), az(mx, my, mz);
  SmoothRandom r(44);
  r(ax, 0, 0.05);
  r(ay, 0, 0.05);
  r(az, 0, 0.05);
  Field t1(mx, my, mz), t2(mx, my, mz);
  auto curl = [&](Field& b, void (*d1)(const Field&, Field&), const Field& a1, void (*d2)(const Field&, Field&),
                  const Field& a2) {
    d1(a1, t1);
    d2(a2, t2);
    for (std::size_t n = 0; n < b.size(); ++n) b[n] = float(double(t1[n]) - t2[n]);
  };
  curl(bx, ddyup, az, ddzup, ay);
  curl(by, ddzup, ax, ddxup, az);
  curl(bz, ddxup, ay, ddyup, ax);
  const Divergence start = divergence(bx, by, bz);
  EXPECT_LT(start.max, 1e-5 * start.scale);
  for (int step = 0; step < 20; ++step) time_m::timestep(mhd_m::pde, [] { grid_m::dt = 0.002f; });
  const Divergence end = divergence(bx, by, bz);
  for (std::size_t n = 0; n < bx.size(); ++n) ASSERT_TRUE(std::isfinite(bx[n]) && std::isfinite(rho[n]));
  EXPECT_GT(end.scale, 0.5 * start.scale);
  EXPECT_LT(end.max, 1e-5 * end.scale);
}

// The density-gradient part of the viscosity acts only for nu3 > 0 and only where the density
// varies: a negative or NaN nu3, or a uniform density, leaves nu as without it.
TEST(PdePhysics, DensityGradientViscosityNeedsPositiveNu3AndAGradient) {
  auto viscosity = [](float nu3, bool uniform) {
    setup_pde(12, 10, 8);
    random_state(81);
    if (uniform) grid_m::rho.fill(1.3f);
    mhd_m::nu3 = nu3;
    mhd_m::derived_variables();
    mhd_m::viscosity();
    return values(grid_m::nu);
  };
  const std::vector<float> plain = viscosity(0.0f, false);
  EXPECT_EQ(viscosity(-1.0f, false), plain);
  EXPECT_EQ(viscosity(std::numeric_limits<float>::quiet_NaN(), false), plain);
  EXPECT_NE(viscosity(2.0f, false), plain);
  EXPECT_EQ(viscosity(2.0f, true), viscosity(0.0f, true));
  for (std::size_t n = 0; n < plain.size(); ++n) ASSERT_GT(plain[n], 0.0f);
}

// The diagonal stress splits between shear (nus) and bulk (1 - nus) viscosity; with nus = 1 it is
// -rho nu s_ii exactly, with nus = 0 the same -rho nu div u in all three and the shear stress zero.
TEST(PdePhysics, ShearAndBulkShareOfTheViscousStress) {
  for (float nus : {1.0f, 0.0f}) {
    SCOPED_TRACE(nus);
    setup_pde(12, 10, 8);
    using namespace grid_m;
    mhd_m::nus = nus;
    random_state(51);
    mhd_m::derived_variables();
    const Field divu = copy_of(temp("divu"));
    mhd_m::viscosity();
    mhd_m::mass_flux();
    mhd_m::continuity();
    mhd_m::viscous_stress();
    const Field &sxx = temp("sxx"), &syy = temp("syy"), &szz = temp("szz");
    const Field &txy = temp("txy"), &tyz = temp("tyz"), &tzx = temp("tzx");
    for (std::size_t n = 0; n < rho.size(); ++n) {
      const double rn = double(rho[n]) * double(nu[n]);
      auto t = [&](const Field& s) { return mhd_m::viscous_diagonal_stress(rho[n], nu[n], s[n], divu[n]); };
      if (nus == 1.0f) {
        ASSERT_EQ(t(sxx), float(-(rn * sxx[n]))) << n;
        ASSERT_EQ(t(syy), float(-(rn * syy[n]))) << n;
        ASSERT_EQ(t(szz), float(-(rn * szz[n]))) << n;
      } else {
        ASSERT_EQ(t(sxx), float(-(rn * divu[n]))) << n;
        ASSERT_EQ(t(syy), t(sxx));
        ASSERT_EQ(t(szz), t(sxx));
        ASSERT_EQ(txy[n], 0.0f);
        ASSERT_EQ(tyz[n], 0.0f);
        ASSERT_EQ(tzx[n], 0.0f);
      }
    }
    if (nus == 1.0f) {
      EXPECT_GT(max_abs(txy), 0.0);
    }
  }
}

// A shear flow ux(y) strains only in xy: sxy and txy are the only non-zero components, of opposite
// sign, and the diagonal stress vanishes.
TEST(PdePhysics, PureShearGivesOnlyTheXyStress) {
  setup_pde(12, 16, 8);
  using namespace grid_m;
  mhd_m::nus = 0.8f;
  rho.fill(1.0f);
  e.fill(1.0f);
  set(px, [](double, double y, double) { return 0.4 * std::sin(2 * pi * y); });
  mhd_m::derived_variables();
  EXPECT_EQ(max_abs(temp("divu")), 0.0);
  mhd_m::viscosity();
  mhd_m::mass_flux();
  mhd_m::continuity();
  mhd_m::viscous_stress();
  const Field &sxx = temp("sxx"), &sxy = temp("sxy"), &txy = temp("txy");
  for (const char* f : {"sxx", "syy", "szz", "syz", "szx", "tyz", "tzx"}) EXPECT_EQ(max_abs(temp(f)), 0.0) << f;
  for (std::size_t n = 0; n < sxx.size(); ++n)
    ASSERT_EQ(mhd_m::viscous_diagonal_stress(rho[n], nu[n], sxx[n], 0.0f), 0.0f) << n;
  int strained = 0;
  for (std::size_t n = 0; n < sxy.size(); ++n) {
    if (sxy[n] == 0) continue;
    ++strained;
    ASSERT_LT(double(txy[n]) * sxy[n], 0.0) << n;
  }
  EXPECT_GT(strained, int(sxy.size()) / 2);
}

// A uniform flow through a uniform field carries a constant momentum flux, whose divergence is an
// exact zero: no derivative array changes. The stored flux holds pp + rho u u.
TEST(PdePhysics, UniformFlowHasNoMomentumFluxDivergence) {
  setup_pde(12, 10, 8);
  using namespace grid_m;
  const float r = 1.2f, v[3] = {0.3f, -0.5f, 0.2f};
  rho.fill(r);
  e.fill(3.0f);
  px.fill(r * v[0]);
  py.fill(r * v[1]);
  pz.fill(r * v[2]);
  bx.fill(0.1f);
  by.fill(0.2f);
  bz.fill(-0.3f);
  EXPECT_EQ(derivatives_changed_by_pde(61), "");
  run_sections_through(mhd_m::momentum_flux);
  const Field &txx = temp("txx"), &tzz = temp("tzz"), &txy = temp("txy"), &tyz = temp("tyz"), &tzx = temp("tzx");
  const double pressure = (5.0 / 3.0 - 1.0) * 3.0;
  for (std::size_t n : {std::size_t(0), std::size_t(500)}) {
    EXPECT_NEAR(txx[n], pressure + r * v[0] * v[0], 1e-6 * pressure);
    EXPECT_NEAR(tzz[n], pressure + r * v[2] * v[2], 1e-6 * pressure);
    EXPECT_NEAR(txy[n], r * v[0] * v[1], 1e-6);
    EXPECT_NEAR(tyz[n], r * v[1] * v[2], 1e-6);
    EXPECT_NEAR(tzx[n], r * v[0] * v[2], 1e-6);
  }
}

// Without resistivity the electric field is -v x B alone, the Joule heating adds nothing, and a
// field at rest does not change.
TEST(PdePhysics, NoResistivityWithNubZero) {
  setup_pde(12, 10, 8);
  using namespace grid_m;
  mhd_m::nub = 0.0f;
  random_state(71);
  mhd_m::derived_variables();
  mhd_m::viscosity();
  mhd_m::mass_flux();
  mhd_m::continuity();
  mhd_m::current();
  EXPECT_EQ(max_abs(eta), 0.0);
  const std::vector<float> dedt0 = values(dedt);
  mhd_m::electric_field();
  EXPECT_EQ(first_difference(dedt0, dedt), "");
  const Field &vy = temp("vy"), &vz = temp("vz"), &ex = temp("ex");
  Field a(mx, my, mz), b(mx, my, mz), c(mx, my, mz), d(mx, my, mz);
  const bool f32 = mhd_m::arithmetic == mhd_m::float32;
  const stagger_m::Arith arith = f32 ? stagger_m::Arith::float32 : stagger_m::Arith::exact;  // that of pde
  zdn(vy, a, arith);
  ydn(bz, b, arith);
  ydn(vz, c, arith);
  zdn(by, d, arith);
  for (std::size_t n = 0; n < ex.size(); ++n)
    ASSERT_EQ(ex[n], f32 ? (0.0f - a[n] * b[n]) + c[n] * d[n] : float(-(double(a[n]) * b[n]) + double(c[n]) * d[n]))
        << n;
}

// A field at rest that varies as sin(k x) diffuses: the induction term is -eta k^2 B (with the
// operators' own spacing in k), opposite in sign to the field; without resistivity it is zero.
TEST(PdePhysics, SinusoidalFieldAtRestDecays) {
  for (float nub : {1.0f, 0.0f}) {
    SCOPED_TRACE(nub);
    const int m = 16;
    setup_pde(m, 8, 6);
    using namespace grid_m;
    mhd_m::nub = nub;
    const double b0 = 0.01;
    rho.fill(1.0f);
    e.fill(100.0f);  // a sound speed far above the Alfven speed keeps eta uniform
    set(by, [&](double x, double, double) { return b0 * std::sin(2 * pi * x); });
    zero_derivatives();
    mhd_m::pde();
    if (nub == 0.0f) {
      EXPECT_EQ(max_abs(dbydt), 0.0);
      continue;
    }
    double bb = 0, db = 0;
    for (std::size_t n = 0; n < by.size(); ++n) {
      if (std::fabs(by[n]) > 0.2 * b0) {
        ASSERT_LT(double(dbydt[n]) * by[n], 0.0) << n;
      }
      bb += double(by[n]) * by[n];
      db += double(dbydt[n]) * by[n];
    }
    const double spacing = (1.0 - 3.0 * (-25.0 / 384.0) - 5.0 * (3.0 / 640.0)) / stagger_m::ax3;
    const double k = 2 * pi / (m * spacing);
    EXPECT_NEAR(db / bb, -double(eta[0]) * k * k, 0.01 * double(eta[0]) * k * k);
    EXPECT_LT(max_abs(dbxdt) + max_abs(dbzdt), 1e-6 * max_abs(dbydt));
  }
}
