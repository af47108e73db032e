// Mesh geometry, the field storage and the reductions of the single-process layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>
#include <omp.h>

#include "base/error.hpp"
#include "arith/exact_sum.hpp"
#include "mesh/grid.hpp"
#include "output/clock.hpp"
#include "output/io.hpp"
#include "layer/layer.hpp"
#include "output/snapshot.hpp"
#include "testing.hpp"

using testing_support::setup_mesh;

TEST(Grid, GeometryOfA64Box) {
  setup_mesh(64, 32, 3);
  using namespace grid_m;
  EXPECT_EQ(dx, 0.015625f);
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[63], 0.984375f);
  EXPECT_EQ(xmin, -0.0078125f);
  EXPECT_EQ(xmax, 0.9921875f);
  EXPECT_EQ(xmin_mpi, -0.0078125f);
  EXPECT_EQ(xmax_mpi, 0.9921875f);
  EXPECT_EQ(dz, 1.0f / 3.0f);
  EXPECT_EQ(z[2], 2 * dz);
  EXPECT_EQ(x.size(), 64u);
  EXPECT_EQ(y.size(), 32u);
  EXPECT_EQ(z.size(), 3u);
}

TEST(Grid, FieldsAreZeroFilledContiguousAndReleasedOnce) {
  setup_mesh(5, 4, 3);
  int count = 0;
  for (const auto& f : grid_m::all_fields()) {
    ++count;
    ASSERT_EQ(f.field->size(), 60u) << f.name;
    for (std::size_t n = 0; n < 60; ++n) ASSERT_EQ(f.field->data()[n], 0.0f) << f.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.field->data()) % 64, 0u);
  }
  EXPECT_EQ(count, grid_m::field_count);
  EXPECT_EQ(grid_m::rho.index(1, 2, 1), 1u + 5u * 2u + 20u * 1u);
  grid_m::deallocate_arrays();
  EXPECT_FALSE(grid_m::rho.allocated());
  EXPECT_THROW(grid_m::deallocate_arrays(), run_error);

  setup_mesh(1, 1, 1);
  for (const auto& f : grid_m::all_fields()) EXPECT_EQ(f.field->size(), 1u) << f.name;
}

TEST(Grid, ImpossibleAllocationNamesTheMesh) {
  testing_support::free_grid();
  try {
    Field f(100000, 100000, 100000, "rho");
    FAIL() << "allocated 4 PB";
  } catch (const run_error& e) {
    EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("'rho' of 100000 x 100000 x 100000"), std::string::npos) << e.what();
  }
  Field empty(0, 4, 4);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(Reductions, NanAndInfinityRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  Field f(8, 8, 8);
  f.fill(-3.0f);
  EXPECT_EQ(layer::fmaxval(f), -3.0f);
  f.fill(2.0f);
  f.at(3, 4, 5) = nan;
  EXPECT_EQ(layer::fmaxval(f), 2.0f);
  EXPECT_EQ(layer::fminval(f), 2.0f);
  f.fill(-inf);
  f[7] = nan;
  EXPECT_EQ(layer::fmaxval(f), -FLT_MAX);
  f.fill(inf);
  EXPECT_EQ(layer::fminval(f), FLT_MAX);
  f.fill(1.0f);
  f.at(7, 7, 7) = inf;
  EXPECT_EQ(layer::faver(f), inf);
  EXPECT_TRUE(std::isnan(layer::faver(Field(0, 0, 0))));
  EXPECT_EQ(layer::fsum(2.5f), 2.5f);
}

// The extrema are taken on ordered integer keys, many values at a time: they must be those of a
// scan that compares one value after another by above and below, for every kind of float32 (zeros
// of both signs, subnormals, infinities, values that are not a number) in any position and from
// any start.
TEST(Reductions, ExtremaOfManyAtATimeAreThoseOfTheScanOneByOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float kinds[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-45f, -1e-45f, FLT_MAX, -FLT_MAX, inf, -inf, nan, -nan, 3.5f, -2.25f};
  auto scan = [](const std::vector<float>& v, float start, bool largest) {
    float r = start;
    for (float x : v)
      if (largest ? exact::above(x, r) : exact::below(x, r)) r = x;
    return r;
  };
  auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  std::mt19937 gen(7);
  for (int trial = 0; trial < 4000; ++trial) {
    std::vector<float> v(std::size_t(gen() % 40));
    for (float& x : v) x = kinds[gen() % std::size(kinds)];
    const float start = trial % 3 == 0 ? -FLT_MAX : kinds[gen() % std::size(kinds)];
    const float mx = exact::max_of(v.data(), v.size(), start), mn = exact::min_of(v.data(), v.size(), start);
    const float smx = scan(v, start, true), smn = scan(v, start, false);
    // A start that is not a number is kept (as the scan keeps it); otherwise the bits agree.
    if (std::isnan(start)) {
      EXPECT_TRUE(std::isnan(mx) && std::isnan(mn));
      continue;
    }
    ASSERT_EQ(bits(mx), bits(smx)) << "trial " << trial;
    ASSERT_EQ(bits(mn), bits(smn)) << "trial " << trial;
  }
}

TEST(Reductions, AverageDoesNotDriftAndIsThreadIndependent) {
  Field f(64, 64, 64);
  f.fill(0.1f);
  EXPECT_EQ(layer::faver(f), 0.1f);
  // Zeros compare by sign (-0 below +0), so which zero comes out does not depend on where the
  // zeros lie or on the order of the visit.
  f.fill(-1.0f);
  f.at(0, 0, 3) = -0.0f;
  f.at(0, 0, 40) = 0.0f;
  EXPECT_FALSE(std::signbit(layer::fmaxval(f)));
  f.at(0, 0, 40) = -0.0f;
  EXPECT_TRUE(std::signbit(layer::fmaxval(f)));
  f.fill(1.0f);
  f.at(0, 0, 3) = 0.0f;
  f.at(0, 0, 40) = -0.0f;
  EXPECT_TRUE(std::signbit(layer::fminval(f)));
  for (std::size_t n = 0; n < f.size(); ++n) f[n] = float(std::sin(0.001 * double(n)));
  const float avg = layer::faver(f), mx = layer::fmaxval(f), mn = layer::fminval(f);
  omp_set_num_threads(1);
  EXPECT_EQ(layer::faver(f), avg);
  EXPECT_EQ(layer::fmaxval(f), mx);
  EXPECT_EQ(layer::fminval(f), mn);
  omp_set_num_threads(omp_get_num_procs());
}

namespace {
int ticks_now = 0;
io_m::Ticks fake_ticks() { return {ticks_now, 1000, 9999}; }
}  // namespace

TEST(Wallclock, DifferencesSurviveAWrapOfTheCounter) {
  io_m::set_tick_source(fake_ticks);
  ticks_now = 9000;
  const float w0 = wallclock();
  ticks_now = 9900;
  const float w1 = wallclock();
  ticks_now = 500;  // wrapped: 10000 ticks a period
  const float w2 = wallclock();
  ticks_now = 9500;
  const float w3 = wallclock();
  ticks_now = 200;
  const float w4 = wallclock();
  EXPECT_NEAR(w1 - w0, 0.9f, 1e-6);
  // A wrap adds count_max / count_rate: one tick short of the 10000-tick period.
  EXPECT_NEAR(w2 - w1, 0.599f, 1e-4);
  EXPECT_NEAR(w3 - w2, 9.0f, 1e-4);
  EXPECT_NEAR(w4 - w3, 0.699f, 1e-4);
  io_m::set_tick_source(io_m::system_ticks);
}

TEST(Wallclock, TwoReadingsWithinOneTickDoNotLookLikeAWrap) {
  // 0.001 s rounds up to float32, so a rounded previous reading would exceed the next one.
  io_m::set_tick_source(fake_ticks);
  for (int c : {0, 1, 3, 7777}) {
    ticks_now = c;
    const float first = wallclock();
    EXPECT_EQ(wallclock(), first) << c;
    EXPECT_EQ(wallclock(), first) << c;
  }
  io_m::set_tick_source(io_m::system_ticks);
  const float w0 = wallclock(), w1 = wallclock();
  EXPECT_GE(w0, 0.0f);
  EXPECT_LT(w1 - w0, 1.0f);
}

// The exact sum: the same bits in any order, the correctly rounded double of the true sum (a
// quad-precision sum is exact for these values), and no loss where a double sum loses all.
TEST(Reductions, ExactSumIsOrderFreeAndCorrectlyRounded) {
  std::mt19937 gen(42);
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> expo(-20, 20);
  for (int round = 0; round < 50; ++round) {
    std::vector<float> v(1000);
    for (float& x : v) x = float(std::ldexp(mant(gen), expo(gen)));
    __float128 q = 0;
    for (float x : v) q += x;
    exact::Bins a, b;
    for (float x : v) a.add(x);
    std::shuffle(v.begin(), v.end(), gen);
    for (std::size_t n = 0; n < v.size(); n += 2) b.add(v[n]);
    exact::Sum sa, sb, sc;
    sa.add(a);
    sb.add(b);
    exact::Bins rest;
    for (std::size_t n = 1; n < v.size(); n += 2) rest.add(v[n]);
    sc.add(rest);
    sb.add(sc);
    EXPECT_EQ(sa.value(), double(q));
    EXPECT_EQ(sb.value(), sa.value());
    EXPECT_EQ(float(sa.value(24)), float(q));
  }
  exact::Bins c;
  for (float x : {3.0e38f, 1.0f, -3.0e38f, 1.0e-45f, -2.5f}) c.add(x);
  exact::Sum s;
  s.add(c);
  EXPECT_EQ(s.value(), -1.5 + double(1.0e-45f));
  exact::Bins d;
  for (float x : {1.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) d.add(x);
  exact::Sum t;
  t.add(d);
  EXPECT_TRUE(std::isnan(t.value()));
}

// A row added at once holds what its values added one by one hold, whatever their spread: values
// far below the row's largest, subnormal numbers, the largest float32s (whose pieces land above
// every exponent), infinities and values that are not a number, rows of any length.
TEST(Reductions, ExactRowSumEqualsTheSumOfItsValues) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> mant(-1, 1);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int lo, hi;                 // range of the random exponents
    std::vector<float> extra;   // values put into the row as well
  };
  const Case cases[] = {
      {"narrow", -3, 3, {}},
      {"wide", -140, 127, {}},
      {"subnormal", -149, -120, {1.0e-45f, -1.0e-45f, 0.0f, -0.0f}},
      {"largest", 100, 127, {FLT_MAX, FLT_MAX, FLT_MAX, -FLT_MAX}},
      {"far below", 0, 2, {1.0e-30f, -3.0e-20f, 1.0e-45f}},
      {"infinite", -5, 5, {inf, -inf, inf}},
      {"not a number", -5, 5, {nan}},
  };
  for (const Case& c : cases)
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(128), std::size_t(5000)}) {
      std::uniform_int_distribution<int> expo(c.lo, c.hi);
      std::vector<float> v(n);
      for (float& x : v) x = float(std::ldexp(mant(gen), expo(gen)));
      for (std::size_t q = 0; q < c.extra.size() && q < n; ++q) v[(q * 31) % n] = c.extra[q];
      exact::Bins one, row;
      for (float x : v) one.add(x);
      row.add_row(v.data(), n);
      exact::Sum a, b;
      a.add(one);
      b.add(row);
      for (int bits : {53, 24}) {
        const double va = a.value(bits), vb = b.value(bits);
        EXPECT_TRUE(va == vb || (std::isnan(va) && std::isnan(vb))) << c.name << " n=" << n << ": " << va << " " << vb;
      }
    }
}
