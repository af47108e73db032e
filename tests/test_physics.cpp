// Known physics through the real solver: linear sound and Alfven waves travel at their speeds, a
// force-free field at rest decays at eta k^2, the error on a linear wave falls with resolution at
// the order of the time integration, a long run keeps its mass and div B at rounding level, and
// the energy dissipated by viscosity and resistivity reappears as heat.
// Every run starts from a state written as snapshot 1 (iread = 1) and is read back from the
// snapshots it writes.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_physics_state.hpp"
#include "testing.hpp"

using namespace physics_state;
using testing_support::run_in;
using testing_support::TempDir;

namespace {

constexpr float gamma_default = 5.0f / 3.0f;

// Runs the solver from `start` (written as snapshot 1) and returns every snapshot on disk.
std::vector<State> run_from(const State& start, const std::string& mhd, const std::string& io,
                            const std::string& timestp = "") {
  TempDir dir;
  write_snapshots(dir.path(), {start});
  const char* arithmetic = std::getenv("MHD_TEST_ARITHMETIC");  // see test_pde_support.hpp
  dir.write("input.txt", restart_input(start.mesh, mhd + (arithmetic ? std::string(" arithmetic=") + arithmetic : ""), io,
                                       timestp));
  const auto r = run_in(dir.path(), MHD_EXE);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<State> out;
  const int n = snapshots_in(dir.path(), start.mesh);
  for (int s = 1; s <= n; ++s) out.push_back(read_snapshot(dir.path(), start.mesh, s));
  return out;
}

std::string io_until(double t_end, int snapshots = 1) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "tsnap=%.9g nsnap=%d", t_end / snapshots, snapshots);
  return buf;
}

// A mesh of n points along `axis` in a box of length 1, and the fewest points the operators allow
// across it (x needs 5, y and z may be 1), with cubic cells.
Mesh line_mesh(int axis, int n) {
  Mesh m;
  const float d = float(1.0 / n);
  int* points[3] = {&m.mx, &m.my, &m.mz};
  float* lengths[3] = {&m.sx, &m.sy, &m.sz};
  for (int a = 0; a < 3; ++a) {
    const int across = a == 0 ? 5 : 1;
    *points[a] = a == axis ? n : across;
    *lengths[a] = a == axis ? 1.0f : float(across * double(d));
  }
  return m;
}

double along(int axis, double x, double y, double z) { return axis == 0 ? x : axis == 1 ? y : z; }

Mode mode_along(const State& s, int var, int axis) {
  return mode(s, var, axis == 0, axis == 1, axis == 2);
}

// A sound wave travelling towards +axis: rho = rho0 (1 + A cos k xi), u = c A cos k xi, and the
// adiabatic pressure p0 + c^2 (rho - rho0), with c^2 = gamma p0 / rho0.
State sound_wave(int axis, int n, double amp, double rho0, double p0, float gamma = gamma_default) {
  State s(line_mesh(axis, n));
  const double c = std::sqrt(double(gamma) * p0 / rho0), k = 2 * pi;
  auto d = [=](double x, double y, double z) { return amp * std::cos(k * along(axis, x, y, z)); };
  set(s, rho, [=](double x, double y, double z) { return rho0 * (1 + d(x, y, z)); });
  set(s, e, [=](double x, double y, double z) { return (p0 + c * c * rho0 * d(x, y, z)) / (double(gamma) - 1); });
  set(s, px + axis, [=](double x, double y, double z) { return rho0 * (1 + d(x, y, z)) * c * d(x, y, z); });
  return s;
}

// The sound speed of the mean state as the solver sees it: from the stored float32 rho and e.
double sound_speed(const State& s, float gamma = gamma_default) {
  double rho_mean = 0, e_mean = 0;
  for (std::size_t n = 0; n < s.mesh.points(); ++n) rho_mean += s.f[rho][n], e_mean += s.f[e][n];
  return std::sqrt(double(gamma) * (double(gamma) - 1) * e_mean / rho_mean);
}

// Relative error of the speed at which mode 1 of `var` has moved from `a` to `b`, against `speed`.
// The phase of cos(k xi - w t) goes as -w t; its error after time t is w t times the speed error.
double speed_error(const State& a, const State& b, int var, int axis, double speed) {
  const double k = 2 * pi, t = double(b.t) - double(a.t);
  const double moved = phase_diff(mode_along(a, var, axis).phase(), mode_along(b, var, axis).phase());
  const double wanted = -k * speed * t;
  return -std::remainder(moved - wanted, 2 * pi) / (k * speed * t);
}

// Mode 1 of `var` has moved from `a` to `b` at `speed` to within 1%, and kept more than half its
// amplitude without growing (a linear, viscous system only loses energy).
void expect_travels_at(const char* wave, const State& a, const State& b, int var, int axis, double speed) {
  const double err = speed_error(a, b, var, axis, speed);
  const double ratio = mode_along(b, var, axis).amplitude() / mode_along(a, var, axis).amplitude();
  std::printf("%s along axis %d: t = %.6f, speed error %.3e, amplitude ratio %.6f\n", wave, axis, double(b.t), err,
              ratio);
  EXPECT_LT(std::abs(err), 0.01);
  EXPECT_GT(ratio, 0.5);
  EXPECT_LT(ratio, 1.0 + 1e-3);
}

}  // namespace

// One period of a sound wave at 32 points per wavelength, along each axis, with the default
// viscosity. The speed error that the discretisation makes here is far below the 1% allowed:
// - space: the staggered sixth-order pair (ddxup of the momentum, ddxdn of the pressure) has the
//   wave number 2 (A sin(h/2) + B sin(3h/2) + C sin(5h/2)) / dx for h = k dx = 2 pi / 32, which is
//   k (1 - 4e-8);
// - time: the third-order Runge-Kutta step at Courant number 0.4 turns the phase by w dt (1 + 1.3e-6);
// - viscosity: nu = dx (0.007 + 0.05 c) and the mass diffusion nur nu change the speed by a relative
//   (nu k / 2c)^2, about 3e-5;
// - the amplitude 1e-3 shifts the phase of the fundamental only at second order, about 1e-6.
// The wave also must not grow (a linear, viscous system only loses energy) and damps by about
// nu k^2 t = 0.07 here, so it keeps well over half its amplitude.
TEST(Physics, SoundWaveTravelsAtTheSoundSpeedAlongEachAxis) {
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    const State start = sound_wave(axis, 32, 1e-3, 1.3, 0.6);
    const double c = sound_speed(start);
    const auto snaps = run_from(start, "", io_until(1.0 / c));
    ASSERT_EQ(snaps.size(), 2u);
    expect_travels_at("sound wave", start, snaps[1], rho, axis, c);
  }
}

// The isothermal gas (gamma exactly 1) has the pressure rho, so sound travels at 1 whatever e holds
// (here 0, which the solver never reads). The error budget of the adiabatic wave above applies with
// c = 1: 1% is far above what the discretisation makes.
TEST(Physics, IsothermalSoundWaveTravelsAtUnitSpeedAlongEachAxis) {
  const double rho0 = 1.3, amp = 1e-3, k = 2 * pi;
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    State start(line_mesh(axis, 32));
    auto d = [=](double x, double y, double z) { return amp * std::cos(k * along(axis, x, y, z)); };
    set(start, rho, [=](double x, double y, double z) { return rho0 * (1 + d(x, y, z)); });
    set(start, px + axis, [=](double x, double y, double z) { return rho0 * (1 + d(x, y, z)) * d(x, y, z); });
    const auto snaps = run_from(start, "gamma=1", io_until(1.0));
    ASSERT_EQ(snaps.size(), 2u);
    expect_travels_at("isothermal sound wave", start, snaps[1], rho, axis, 1.0);
    for (float v : snaps[1].f[e]) ASSERT_EQ(v, 0.0f) << "the energy of an isothermal gas changed";
  }
}

// An Alfven wave along a uniform field B0: b = b1 cos(k xi) across the field, u = -b / sqrt(rho)
// travelling towards +axis at B0 / sqrt(rho). rho = 2 and B0 = 1.5 make the Alfven speed 1.06 and
// the sound speed 0.5, so a wave at the wrong speed shows. The same error budget as for sound
// applies (the transverse pair is ddxdn of the field for the current, ddxup for the force and the
// induction), so 1% again is far above what the discretisation makes.
TEST(Physics, AlfvenWaveTravelsAtTheAlfvenSpeedAlongEachAxis) {
  const double rho0 = 2.0, b0 = 1.5, p0 = 0.3, b1 = 1e-3, k = 2 * pi;
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    const int across = (axis + 1) % 3;
    State start(line_mesh(axis, 32));
    const double va = b0 / std::sqrt(rho0);
    auto wave = [=](double x, double y, double z) { return b1 * std::cos(k * along(axis, x, y, z)); };
    set(start, rho, [=](double, double, double) { return rho0; });
    set(start, e, [=](double, double, double) { return p0 / (double(gamma_default) - 1); });
    set(start, bx + axis, [=](double, double, double) { return b0; });
    set(start, bx + across, wave);
    set(start, px + across, [=](double x, double y, double z) { return -rho0 * wave(x, y, z) / std::sqrt(rho0); });
    const auto snaps = run_from(start, "", io_until(1.0 / va));
    ASSERT_EQ(snaps.size(), 2u);
    expect_travels_at("Alfven wave", start, snaps[1], bx + across, axis, va);
  }
}

// A force-free field at rest, b = b1 (cos k xi, sin k xi) across `axis`, has uniform |B|, no
// Lorentz force and uniform Joule heating, so nothing moves and each component decays as
// exp(-eta k^2 t). With nu1 = nu2 = 0 the viscosity is the floor dx nu0 everywhere, and eta =
// nub dx nu0 (both rounded to float32 as the solver forms them). The rate the discretisation gives
// differs from eta k^2 by
// - space: the staggered pair ddxup(eta ddxdn b) has the squared wave number of the sound test,
//   k^2 (1 - 8e-8) at 32 points per wavelength;
// - time: the Runge-Kutta step with z = eta k^2 dt = 0.005 changes the rate by about z^3 / 24,
//   below 1e-8;
// - float32 storage: each amplitude carries about 6e-8 of relative rounding, which in a rate taken
//   over a decay of ln(A0/A1) = 0.6 is a few 1e-7;
// - the clock: t is a float32 sum of the steps, each addition rounded by up to 2^-24 t, so the
//   stored t of a snapshot may be off by up to (steps) 2^-24 relative (dt is the same in every step
//   here, as nothing in the rates changes, so steps = t / dt).
// The check allows 1e-6 plus the bound of the clock.
TEST(Physics, ForceFreeFieldAtRestDecaysAtEtaKSquared) {
  const float nu0 = 1.0f, nub = 0.5f;  // eta = nu / 2
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    const Mesh m = line_mesh(axis, 32);
    State start(m);
    const int b1 = bx + (axis + 1) % 3, b2 = bx + (axis + 2) % 3;
    const double k = 2 * pi;
    set(start, rho, [](double, double, double) { return 1.0; });
    set(start, e, [](double, double, double) { return 0.9; });
    set(start, b1, [=](double x, double y, double z) { return 0.3 * std::cos(k * along(axis, x, y, z)); });
    set(start, b2, [=](double x, double y, double z) { return 0.3 * std::sin(k * along(axis, x, y, z)); });
    const float c0 = float(m.dx() * double(nu0));
    const double eta = float(double(nub) * double(c0));
    const double rate = eta * k * k;
    char mhd[128];
    std::snprintf(mhd, sizeof mhd, "nu0=%.9g nu1=0 nu2=0 nub=%.9g", double(nu0), double(nub));
    const auto snaps = run_from(start, mhd, io_until(0.6 / rate));
    ASSERT_EQ(snaps.size(), 2u);
    for (int b : {b1, b2}) {
      const double a0 = mode_along(start, b, axis).amplitude(), a1 = mode_along(snaps[1], b, axis).amplitude();
      const double measured = std::log(a0 / a1) / double(snaps[1].t);
      std::printf("decay along axis %d, component %d: t = %.6f, rate %.8f, eta k^2 %.8f, relative error %.3e\n",
                  axis, b - bx, double(snaps[1].t), measured, rate, measured / rate - 1);
      EXPECT_NEAR(measured / rate, 1.0, 1e-6 + double(snaps[1].t) / double(snaps[1].dt) * 0x1p-24);
    }
    // Nothing moves: the two magnetic-pressure terms of the Lorentz force, each of size b1^2 k,
    // cancel up to a few units of their float32 rounding (2^-20 of them allowed), so no momentum
    // above t b1^2 k 2^-20 can build up.
    double pmax = 0;
    for (int p : {px, py, pz})
      for (float v : snaps[1].f[p]) pmax = std::max(pmax, double(std::abs(v)));
    EXPECT_LT(pmax, double(snaps[1].t) * 0.3 * 0.3 * k * 0x1p-20);
  }
}

// The error of the whole solver on a linear Alfven wave after one period, against the exact
// inviscid solution, at 16, 32 and 64 points per wavelength. The transverse field has no background
// value, so float32 rounding stays near 1e-7 of the wave (a sound wave rides on rho = 1 and its
// rounding floor is a hundred times higher). Expected orders:
// - with the viscosity all but off (nu = dx 1e-6, nur = 0): the Runge-Kutta step is third order in
//   dt and dt = 0.4 dx / ca is proportional to dx, while the sixth-order space error is smaller
//   (phase 1.6e-5 against 5.6e-4 at 16 points); so the error falls as dx^3. The next term of the
//   time error is smaller by about w dt = 0.13 at 16 points, and at 64 points rounding adds up to
//   2e-6 to an error of 9e-6; each shifts an observed order by at most about 0.3, so 3 +- 0.5;
// - with the default viscosity nu = dx (0.007 + 0.05 (u + ca)), the wave damps by nu k^2 t, which
//   is proportional to dx: first order, within 0.15 (the quadratic term of the damping, nu k^2 t /
//   2 = 0.06 at 16 points, shifts an order by less than 0.1).
TEST(Physics, ErrorOnALinearWaveFallsAtTheOrderOfTheScheme) {
  struct Case {
    const char* mhd;
    double order, tolerance;
  } cases[] = {{"nu0=1e-6 nu1=0 nu2=0 nur=0", 3.0, 0.5}, {"", 1.0, 0.15}};
  const double rho0 = 1.0, b0 = 1.0, b1 = 1e-3, p0 = 0.3, k = 2 * pi, va = b0 / std::sqrt(rho0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mhd);
    std::vector<double> err;
    for (int n : {16, 32, 64}) {
      State start(line_mesh(0, n));
      auto wave = [=](double x, double, double) { return b1 * std::cos(k * x); };
      set(start, rho, [=](double, double, double) { return rho0; });
      set(start, e, [=](double, double, double) { return p0 / (double(gamma_default) - 1); });
      set(start, bx, [=](double, double, double) { return b0; });
      set(start, by, wave);
      set(start, py, [=](double x, double y, double z) { return -rho0 * wave(x, y, z) / std::sqrt(rho0); });
      const auto snaps = run_from(start, c.mhd, io_until(1.0 / va));
      ASSERT_EQ(snaps.size(), 2u);
      // The snapshot comes at the first step past one period T; turn its phase back by the exact
      // w (t - T), which is a fraction of one step.
      const Mode q = mode_along(snaps[1], by, 0);
      const double back = k * va * (double(snaps[1].t) - 1.0 / va);
      const double re = (q.re * std::cos(back) - q.im * std::sin(back)) / b1;
      const double im = (q.re * std::sin(back) + q.im * std::cos(back)) / b1;
      err.push_back(std::hypot(re - 1, im));
    }
    for (std::size_t i = 0; i + 1 < err.size(); ++i) {
      const double order = std::log2(err[i] / err[i + 1]);
      std::printf("Alfven wave, mhd {%s}: error %.3e at %d points, %.3e at %d, order %.2f\n", c.mhd, err[i],
                  16 << i, err[i + 1], 32 << i, order);
      EXPECT_NEAR(order, c.order, c.tolerance);
    }
  }
}

namespace {

// The discrete divergence ddxup(bx) + ddyup(by) + ddzup(bz) at every centre, with the solver's
// float32 coefficients and the sums in double; returns the largest magnitude.
double max_div_b(const State& s) {
  const Mesh& m = s.mesh;
  const double A = 1.171875, B = -25.0 / 384, C = 3.0 / 640;
  const double d[3] = {m.dx(), m.dy(), m.dz()};
  const int n[3] = {m.mx, m.my, m.mz};
  double largest = 0;
  for (int k = 0; k < m.mz; ++k)
    for (int j = 0; j < m.my; ++j)
      for (int i = 0; i < m.mx; ++i) {
        double div = 0;
        for (int a = 0; a < 3; ++a) {
          if (n[a] == 1) continue;
          const double a3 = float(A / d[a]), b3 = float(B / d[a]), c3 = float(C / d[a]);
          auto f = [&](int o) {
            int p[3] = {i, j, k};
            p[a] = ((p[a] + o) % n[a] + n[a]) % n[a];
            return double(s.at(bx + a, p[0], p[1], p[2]));
          };
          div += a3 * (f(1) - f(0)) + b3 * (f(2) - f(-1)) + c3 * (f(3) - f(-2));
        }
        largest = std::max(largest, std::abs(div));
      }
  return largest;
}

double largest(const State& s, std::initializer_list<int> vars) {
  double r = 0;
  for (int v : vars)
    for (float x : s.f[v]) r = std::max(r, double(std::abs(x)));
  return r;
}

}  // namespace

// A long run of a compressible, magnetised flow (lively_state) with the default parameters. Mass
// and div B can change only through float32 rounding, which round-to-nearest makes zero-mean and
// independent from cell to cell and step to step; the bounds are eight standard deviations of that noise, for
// the number of substeps taken (3 per step):
// - mass: in every substep each rho is rounded once to within ulp/2 (ulp = 2^-23 for rho < 2),
//   so the total mass drifts with a standard deviation of 2^-23 / sqrt(12) sqrt(cells * substeps)
//   (the rounding of the flux differences in drdt, scaled by beta dt, is far smaller);
// - div B: the initial field has each component constant along its own direction, so its discrete
//   divergence is an exact zero, and the induction adds -curl E, whose discrete divergence is zero;
//   what is left is the rounding of the stored field, about ulp(Bmax) / sqrt(12) sqrt(substeps) per
//   value (times 1.5 for the rounding of the curl terms, which are at most the Courant number 0.4
//   of the field), taken through the divergence stencil: sqrt(6 (A^2 + B^2 + C^2)) / dx = 2.88 / dx.
TEST(Physics, LongRunKeepsMassAndDivBAtRoundingLevel) {
  const Mesh m{12, 12, 12};
  const State start = lively_state(m);
  ASSERT_EQ(max_div_b(start), 0.0);
  const auto snaps = run_from(start, "", "tsnap=1.5 nsnap=10");
  ASSERT_EQ(snaps.size(), 11u);

  auto mass = [](const State& s) {
    double sum = 0;
    for (float v : s.f[rho]) sum += v;
    return sum;
  };
  const double cells = double(m.points()), mass0 = mass(start);
  double steps = 0, bmax = 0, rho_max = 0;
  for (std::size_t n = 1; n < snaps.size(); ++n)
    steps += (double(snaps[n].t) - double(snaps[n - 1].t)) / double(snaps[n].dt);
  for (const State& s : snaps) {
    bmax = std::max(bmax, largest(s, {bx, by, bz}));
    rho_max = std::max(rho_max, largest(s, {rho}));
  }
  ASSERT_LT(rho_max, 2.0);
  const double substeps = 3 * std::ceil(steps);
  const double drift = mass(snaps.back()) / mass0 - 1;
  const double drift_sigma = 0x1p-23 / std::sqrt(12.0) * std::sqrt(cells * substeps) / mass0;
  const double ulp_b = std::ldexp(1.0, std::ilogb(bmax) - 23);
  const double div_sigma = 2.88 / m.dx() * 1.5 * ulp_b / std::sqrt(12.0) * std::sqrt(substeps);
  const double div = max_div_b(snaps.back());
  std::printf("long run: %.0f steps to t = %.4f; mass drift %.3e (bound %.3e); max |div B| %.3e = %.3e |B|max / dx "
              "(bound %.3e)\n",
              std::ceil(steps), double(snaps.back().t), drift, 8 * drift_sigma, div, div * m.dx() / bmax,
              8 * div_sigma);
  EXPECT_LT(std::abs(drift), 8 * drift_sigma);
  EXPECT_LT(div, 8 * div_sigma);
}

namespace {

// The energies of the box as the solver's fields hold them: internal (sum of e), kinetic (the sum
// over faces of p^2 / 2 rho_face, with rho_face = exp(xdn(ln rho)) as the solver forms it) and
// magnetic (sum over faces of b^2 / 2), times the cell volume.
struct Energies {
  double internal = 0, kinetic = 0, magnetic = 0;
  double total() const { return internal + kinetic + magnetic; }
};
Energies energies(const State& s) {
  const Mesh& m = s.mesh;
  const double w[3] = {150.0 / 256, -25.0 / 256, 3.0 / 256};
  const int n[3] = {m.mx, m.my, m.mz};
  Energies r;
  for (int k = 0; k < m.mz; ++k)
    for (int j = 0; j < m.my; ++j)
      for (int i = 0; i < m.mx; ++i) {
        r.internal += s.at(e, i, j, k);
        for (int a = 0; a < 3; ++a) {
          double lnr = 0;
          if (n[a] == 1) {
            lnr = std::log(double(s.at(rho, i, j, k)));
          } else {
            auto ln_at = [&](int o) {
              int p[3] = {i, j, k};
              p[a] = ((p[a] + o) % n[a] + n[a]) % n[a];
              return std::log(double(s.at(rho, p[0], p[1], p[2])));
            };
            // The face below point (i, j, k) along a: from the centres o = -3 ... 2.
            for (int q = 0; q < 3; ++q) lnr += w[q] * (ln_at(q) + ln_at(-1 - q));
          }
          const double p = s.at(px + a, i, j, k), b = s.at(bx + a, i, j, k);
          r.kinetic += 0.5 * p * p / std::exp(lnr);
          r.magnetic += 0.5 * b * b;
        }
      }
  const double volume = m.dx() * m.dy() * m.dz();
  r.internal *= volume;
  r.kinetic *= volume;
  r.magnetic *= volume;
  return r;
}

}  // namespace

// A compressible, magnetised flow along one axis (density, all three momenta and a field across a
// uniform field along the axis) with the default viscosity and resistivity loses a tenth of its kinetic and magnetic energy
// into heat; the total energy of the box, internal + kinetic + magnetic, must stay where it was to
// within a small fraction of what was dissipated. In the semi-discrete sums most of the budget
// closes exactly: the work of the viscous stress against the heating by summation by parts of the
// staggered pairs (ddxdn/ddxup), the pressure work against p div u likewise, the energy flux
// telescopes, and the two-point averages that move the heating to the centres keep the box sum.
// What is left is the truncation of the terms that move products between staggered positions
// (kinetic energy carried with rho_face, the Lorentz work against E.j), at worst that of a
// two-point average of a mode of wave number k, (k dx)^2 / 8 of the energy passed through them,
// which is bounded by the dissipated energy here (the reversible exchanges average out over the
// run). To that the bound adds the float32 rounding at its worst: every update of e, p and b in
// every substep rounded by half a unit in the last place, all in one direction. A heating factor
// off by any amount would move the total by that fraction of the dissipated energy. The flow runs
// along each axis in turn, so that each edge's shear heating and Joule heating take part.
TEST(Physics, EnergyDissipatedIntoHeatLeavesTheTotalUnchanged) {
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    // Along each axis its own heating terms and Joule terms act: the strain rates and currents of the
    // two edges that contain the axis.
    const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
    std::vector<double> last_ratio;
    for (int n : {16, 32}) {
      SCOPED_TRACE(std::to_string(n) + " points");
      State start(line_mesh(axis, n));
      const double k = 2 * pi;
      auto wave = [=](double amp, double (*f)(double)) {
        return [=](double x, double y, double z) { return amp * f(k * along(axis, x, y, z)); };
      };
      auto sine = [](double v) { return std::sin(v); };
      auto cosine = [](double v) { return std::cos(v); };
      set(start, rho, [=](double x, double y, double z) { return 1 + 0.1 * std::sin(k * along(axis, x, y, z)); });
      set(start, e, [=](double, double, double) { return 0.6; });
      set(start, px + axis, wave(0.1, cosine));
      set(start, px + a1, wave(0.3, sine));
      set(start, px + a2, wave(0.2, cosine));
      set(start, bx + axis, [=](double, double, double) { return 1.0; });
      set(start, bx + a1, wave(0.5, cosine));
      set(start, bx + a2, wave(0.4, sine));
      const auto snaps = run_from(start, "", "tsnap=0.5 nsnap=4");
      ASSERT_EQ(snaps.size(), 5u);
      const Energies a = energies(start);
      const Mesh& m = start.mesh;
      const double volume = m.dx() * m.dy() * m.dz(), truncation = (k * m.dx()) * (k * m.dx()) / 8;
      double steps = 0, ratio = 0;
      for (std::size_t s = 1; s < snaps.size(); ++s) {
        steps += (double(snaps[s].t) - double(snaps[s - 1].t)) / double(snaps[s].dt);
        const Energies b = energies(snaps[s]);
        const double dissipated = (a.kinetic + a.magnetic) - (b.kinetic + b.magnetic);
        const double change = b.total() - a.total();
        // Half an ulp of the largest e, and of p and b times the largest speed and field, per point
        // and substep.
        const double ulp_e = std::ldexp(1.0, std::ilogb(largest(snaps[s], {e})) - 24);
        double rho_min = 1e30;
        for (float r : snaps[s].f[rho]) rho_min = std::min(rho_min, double(r));
        const double umax = largest(snaps[s], {px, py, pz}) / rho_min, bmax = largest(snaps[s], {bx, by, bz});
        const double ulp_p = std::ldexp(1.0, std::ilogb(largest(snaps[s], {px, py, pz})) - 24);
        const double ulp_b = std::ldexp(1.0, std::ilogb(bmax) - 24);
        const double rounding =
            double(m.points()) * 3 * std::ceil(steps) * volume * (ulp_e + 3 * (umax * ulp_p + bmax * ulp_b));
        ratio = change / dissipated;
        std::printf("energy budget along axis %d, %d points: t = %.4f, dissipated %.4e, total moved by %.3e = %.2e of it (bound %.2e "
                    "truncation + %.2e rounding)\n",
                    axis, n, double(snaps[s].t), dissipated, change, ratio, truncation, rounding / dissipated);
        ASSERT_GT(dissipated, 0.0);
        EXPECT_LT(std::abs(change), truncation * dissipated + rounding);
      }
      ASSERT_GT(a.kinetic + a.magnetic - energies(snaps.back()).kinetic - energies(snaps.back()).magnetic,
                0.02 * (a.kinetic + a.magnetic))
          << "too little is dissipated for the case to show anything";
      last_ratio.push_back(std::abs(ratio));
    }
    // Halving dx: a second-order truncation falls by 4; at least half of that must show. Along y and z
    // the line is 5 points wide in x (the fewest the x operators take), and the float32 rounding of
    // five times the points hides the truncation at 32 points, so the order shows along x alone.
    if (axis == 0) {
      EXPECT_GT(last_ratio[0], 2 * last_ratio[1]);
    }
  }
}

// Two streams of a gas of density rho0 = 1 and sound speed c0 = 1 (gamma = 5/3, p0 = 0.6) meet at
// x = 1/2 with speeds +-U, U = 1. Two shocks run outwards and leave the gas between them at rest;
// conservation of mass, momentum and energy across each (the Rankine-Hugoniot conditions) gives
// its speed against the gas ahead of it,
//   D = (gamma + 1) U / 4 + sqrt(((gamma + 1) U / 4)^2 + c0^2) = 1.86852,
// so each front runs outwards at w = D - U = 0.86852, and the density behind it is
// rho2 = rho0 D / w = 2.15139. The shock viscosity spreads each front over a few cells and must
// turn the kinetic energy that the front takes in into heat at the rate the jump conditions ask, or
// the compression and with it the speed come out wrong. Once formed, a front keeps its shape as it
// runs, so the position of its mid-density point, found by linear interpolation between the cells
// around it, is off by nearly the same fraction of a cell at every time: by less than a cell from
// one time to the next. The speed from two times (after the start, before the rarefactions from
// x = 0 meet the fronts) is then off by at most 2 dx over the distance run, and the density behind,
// rho0 D / w, by U / D of that. It is read midway between the front and x = 1/2, clear of the gas
// heated where the streams first met.
TEST(Physics, ShockRunsAtTheSpeedOfTheJumpConditions) {
  const int n = 1024;
  const double gamma = 5.0 / 3.0, rho0 = 1.0, p0 = 0.6, u = 1.0, c0 = std::sqrt(gamma * p0 / rho0);
  const double q = (gamma + 1) * u / 4, d = q + std::sqrt(q * q + c0 * c0), s = d - u, rho2 = rho0 * d / s;
  State start(line_mesh(0, n));
  set(start, rho, [=](double, double, double) { return rho0; });
  set(start, e, [=](double, double, double) { return p0 / (gamma - 1); });
  set(start, px, [=](double x, double, double) { return x < 0.5 ? rho0 * u : -rho0 * u; });
  // Snapshots from t = 0.03 to 0.15: the fronts from 0.47 to 0.37, the heads of the rarefactions at
  // (U + c0) t = 0.3 at the latest.
  const double t1 = 0.03, t2 = 0.15;
  const auto snaps = run_from(start, "", "tsnap=0.03 nsnap=5");
  ASSERT_EQ(snaps.size(), 6u);
  const double dx = start.mesh.dx();
  // The mid-density points of the two fronts of a snapshot, searched from x = 1/2 outwards.
  auto fronts = [&](const State& st, double& left, double& right) {
    const double mid = 0.5 * (rho0 + rho2);
    const auto& r = st.f[rho];
    left = right = -1;
    for (int i = n / 2; i > 0; --i)
      if (r[i - 1] < mid && r[i] >= mid) {
        left = dx * ((i - 1) + (mid - r[i - 1]) / (r[i] - r[i - 1]));
        break;
      }
    for (int i = n / 2; i < n - 1; ++i)
      if (r[i] >= mid && r[i + 1] < mid) {
        right = dx * (i + (r[i] - mid) / (r[i] - r[i + 1]));
        break;
      }
  };
  const State* a = nullptr;
  const State* b = nullptr;
  for (const State& st : snaps) {
    if (!a && double(st.t) >= t1) a = &st;
    if (!b && double(st.t) >= t2) b = &st;
  }
  ASSERT_TRUE(a && b);
  double l1, r1, l2, r2;
  fronts(*a, l1, r1);
  fronts(*b, l2, r2);
  ASSERT_TRUE(l1 > 0 && r1 > 0 && l2 > 0 && r2 > 0);
  const double dt = double(b->t) - double(a->t);
  const double speed = 0.5 * ((l1 - l2) + (r2 - r1)) / dt;
  const double bound = 2 * dx / (s * dt);
  // The density midway between the left front and x = 1/2.
  const int i_mid = int(std::lround(0.5 * (l2 + 0.5) / dx));
  const double plateau = b->f[rho][std::size_t(i_mid)];
  std::printf("shock: speed %.5f against %.5f (error %.2e, bound %.2e); fronts at %.4f, %.4f (t = %.4f) and %.4f, "
              "%.4f (t = %.4f); density behind %.5f against %.5f (error %.2e, bound %.2e)\n",
              speed, s, speed / s - 1, bound, l1, r1, double(a->t), l2, r2, double(b->t), plateau, rho2,
              plateau / rho2 - 1, u / d * bound);
  EXPECT_LT(std::abs(speed / s - 1), bound);
  EXPECT_LT(std::abs(plateau / rho2 - 1), u / d * bound);
}
