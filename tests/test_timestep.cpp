// The low-storage Runge-Kutta step driven by known right-hand sides through its hooks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "testing.hpp"
#include "time/timestep.hpp"

namespace {

// The evolved fields and their registers, in the order the step pairs them.
std::array<Field*, 8> fields() {
  using namespace grid_m;
  return {&rho, &px, &py, &pz, &e, &bx, &by, &bz};
}
std::array<Field*, 8> registers() {
  using namespace grid_m;
  return {&drdt, &dpxdt, &dpydt, &dpzdt, &dedt, &dbxdt, &dbydt, &dbzdt};
}

// A different constant right-hand side for every variable, so that a field paired with the wrong
// register shows.
constexpr float K[8] = {3.0f, -1.5f, 0.25f, 7.0f, -2.0f, 0.5f, 11.0f, -0.125f};

// One step adds (beta1 + beta2 (1 + alpha2) + beta3 (1 + alpha3 (1 + alpha2))) dt K: dt K to within
// 5e-7 relative (the coefficients are six-digit decimals), here with the float32 coefficients.
double step_gain() {
  using time_m::alpha, time_m::beta;
  return double(beta[0]) + double(beta[1]) * (1.0 + double(alpha[1])) +
         double(beta[2]) * (1.0 + double(alpha[2]) * (1.0 + double(alpha[1])));
}
// Three float32 roundings of a growing value: well under two units in the last place.
constexpr double rounding = 2e-7;

int rhs_calls = 0, courant_calls = 0, courant_substep = 0;
float dt_from_courant = 0.02f;
bool registers_held_rhs_at_courant = false;

void add_constants() {
  ++rhs_calls;
  auto r = registers();
  for (int v = 0; v < 8; ++v) {
    float* q = r[v]->data();
    for (std::size_t n = 0; n < r[v]->size(); ++n) q[n] = float(double(q[n]) + double(K[v]));
  }
}
void add_nothing() { ++rhs_calls; }
void keep_dt() { ++courant_calls; }
// Sets a new dt; it must run after the first right-hand side has been added.
void set_dt() {
  ++courant_calls;
  courant_substep = time_m::isubstep;
  registers_held_rhs_at_courant = grid_m::drdt[0] == K[0] && grid_m::dbzdt[5] == K[7];
  grid_m::dt = dt_from_courant;
}

class RungeKutta : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::setup_mesh(6, 5, 4);
    grid_m::t = 0;
    grid_m::dt = 0.01f;
    io_m::it = 0;
    rhs_calls = courant_calls = courant_substep = 0;
    registers_held_rhs_at_courant = false;
  }
  static void fill_pattern(Field& f, float base) {
    for (std::size_t n = 0; n < f.size(); ++n) f[n] = base + float(std::sin(0.37 * double(n))) * 0.75f;
  }
};

TEST_F(RungeKutta, ConstantRightHandSideAdvancesByDtTimesK) {
  for (Field* f : fields()) f->fill(0.0f);
  grid_m::t = 0.5f;
  time_m::timestep(add_constants, keep_dt);
  EXPECT_EQ(rhs_calls, 3);
  EXPECT_EQ(courant_calls, 1);
  EXPECT_LT(std::fabs(step_gain() - 1.0), 5e-7);
  auto f = fields();
  for (int v = 0; v < 8; ++v) {
    const double dtk = double(grid_m::dt) * double(K[v]);
    for (std::size_t n = 0; n < f[v]->size(); ++n) {
      ASSERT_NEAR((*f[v])[n], step_gain() * dtk, rounding * std::fabs(dtk)) << "variable " << v << " at " << n;
      ASSERT_NEAR((*f[v])[n], dtk, (5e-7 + rounding) * std::fabs(dtk)) << "variable " << v << " at " << n;
    }
  }
  EXPECT_EQ(grid_m::t, float(0.5 + double(0.01f)));
  EXPECT_EQ(io_m::it, 1);

  // The same from a non-zero state: the change, not the value, is dt K.
  for (int v = 0; v < 8; ++v) f[v]->fill(1.0f);
  time_m::timestep(add_constants, keep_dt);
  for (int v = 0; v < 8; ++v) EXPECT_NEAR((*f[v])[7] - 1.0, step_gain() * 0.01 * K[v], 4e-7);  // three roundings near 1
  EXPECT_EQ(io_m::it, 2);
}

// The bits of one element: the register is scaled and stored, the right-hand side added, and the
// field advanced by (beta dt) q with the factor kept in double, each result stored as float32.
TEST_F(RungeKutta, UpdateRoundsOnlyWhereItStores) {
  auto f = fields();
  for (int v = 0; v < 8; ++v) f[v]->fill(1e-4f * float(v));
  for (Field* q : registers()) q->fill(0.0f);
  grid_m::dt = 0.0123f;
  time_m::timestep(add_constants, keep_dt);
  for (int v = 0; v < 8; ++v) {
    float u = 1e-4f * float(v), q = 0.0f;
    for (int s = 0; s < 3; ++s) {
      q = float(double(time_m::alpha[s]) * double(q));
      q = float(double(q) + double(K[v]));
      u = float(double(u) + (double(time_m::beta[s]) * double(grid_m::dt)) * double(q));
    }
    EXPECT_EQ((*f[v])[9], u) << "variable " << v;
  }
}

TEST_F(RungeKutta, ZeroRightHandSideLeavesEveryFieldUnchanged) {
  auto f = fields();
  for (int v = 0; v < 8; ++v) fill_pattern(*f[v], float(v) - 3.0f);
  std::array<std::vector<float>, 8> before;
  for (int v = 0; v < 8; ++v) before[v].assign(f[v]->data(), f[v]->data() + f[v]->size());
  grid_m::t = 0.25f;
  grid_m::dt = 0.003f;
  time_m::timestep(add_nothing, keep_dt);
  time_m::timestep(add_nothing, keep_dt);
  for (int v = 0; v < 8; ++v)
    EXPECT_EQ(std::memcmp(before[v].data(), f[v]->data(), before[v].size() * sizeof(float)), 0) << "variable " << v;
  EXPECT_EQ(grid_m::t, float(double(float(0.25 + double(0.003f))) + double(0.003f)));
  EXPECT_EQ(io_m::it, 2);
  EXPECT_EQ(rhs_calls, 6);
}

TEST_F(RungeKutta, TheDtSetInSubstepOneIsUsedThroughoutTheStep) {
  for (Field* f : fields()) f->fill(0.0f);
  grid_m::dt = 1.0f;  // on entry; must play no part
  time_m::timestep(add_constants, set_dt);
  EXPECT_EQ(courant_calls, 1);
  EXPECT_EQ(courant_substep, 1);
  EXPECT_TRUE(registers_held_rhs_at_courant);
  EXPECT_EQ(grid_m::t, dt_from_courant);
  for (int v = 0; v < 8; ++v) {
    const double dtk = double(dt_from_courant) * double(K[v]);
    EXPECT_NEAR((*fields()[v])[11], step_gain() * dtk, rounding * std::fabs(dtk)) << "variable " << v;
  }
}

TEST_F(RungeKutta, LeftoverRegisterContentsHaveNoEffect) {
  auto f = fields();
  auto r = registers();
  for (int v = 0; v < 8; ++v) fill_pattern(*f[v], 2.0f + float(v));
  std::array<std::vector<float>, 8> start;
  for (int v = 0; v < 8; ++v) start[v].assign(f[v]->data(), f[v]->data() + f[v]->size());

  // Clean registers.
  for (Field* q : r) q->fill(0.0f);
  time_m::timestep(add_constants, keep_dt);
  std::array<std::vector<float>, 8> clean;
  for (int v = 0; v < 8; ++v) clean[v].assign(f[v]->data(), f[v]->data() + f[v]->size());

  // The same step after finite garbage of both signs and every size in the registers.
  for (int v = 0; v < 8; ++v) std::memcpy(f[v]->data(), start[v].data(), start[v].size() * sizeof(float));
  for (int v = 0; v < 8; ++v) {
    fill_pattern(*r[v], 0.0f);
    (*r[v])[0] = 3.0e38f;
    (*r[v])[1] = -3.0e38f;
    (*r[v])[2] = -0.0f;
    (*r[v])[3] = 1e-45f;
  }
  grid_m::t = 0;
  time_m::timestep(add_constants, keep_dt);
  for (int v = 0; v < 8; ++v)
    EXPECT_EQ(std::memcmp(clean[v].data(), f[v]->data(), clean[v].size() * sizeof(float)), 0) << "variable " << v;
}

}  // namespace
