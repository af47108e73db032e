// Neighbourhood filters smooth3, max3, max5, smooth3w: the three passes against a plain whole-field
// form on every small extent and any thread count, the maximum against a brute-force neighbourhood
// search, and the hand-computed cases (constants, spikes, two points along x, single layers).
#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ops/stagger.hpp"
#include "base/error.hpp"

namespace {

using Op = void (*)(const Field&, Field&, stagger_m::Arith);
using stagger_m::Arith;
enum class Kind { smooth3, max3, max5, smooth3w };
enum class Pass { z, y, x };

struct FilterCase {
  const char* name;
  Op op;
  Kind kind;
  int radius;
};

const FilterCase all_filters[] = {
    {"smooth3", smooth3, Kind::smooth3, 1},
    {"max3", max3, Kind::max3, 1},
    {"max5", max5, Kind::max5, 2},
    {"smooth3w", smooth3w, Kind::smooth3w, 1},
};

bool is_max(Kind k) { return k == Kind::max3 || k == Kind::max5; }
int wrap(int n, int m) { return ((n % m) + m) % m; }

// One element of one pass from its 2 radius + 1 inputs along the pass's axis, the smoothing in the
// arithmetic of Real (double for the exact one, float for the float32 one).
template <class Real>
float combine(Kind kind, Pass pass, const float* v) {
  const Real w = 0.3333333f, w05 = 0.05f, w9 = 0.9f, w18 = 18.0f;
  switch (kind) {
    case Kind::smooth3:
      return float(((Real(v[0]) + Real(v[1])) + Real(v[2])) * w);
    case Kind::smooth3w:
      if (pass == Pass::x) return float((w05 * Real(v[0]) + w9 * Real(v[1])) + w05 * Real(v[2]));
      return float(((w18 * Real(v[1]) + Real(v[0])) + Real(v[2])) * w05);
    default: {
      const int m = kind == Kind::max3 ? 3 : 5;
      float held = v[0];
      for (int q = 1; q < m; ++q)
        if (v[q] > held || std::isnan(held)) held = v[q];
      if (pass == Pass::z && (held < 0 || std::isnan(held))) held = 0;
      return held;
    }
  }
}

// The plain form: three passes over whole fields, z, y, x, with explicitly wrapped neighbours, in
// the arithmetic given; an extent of 1 makes a smoothing pass a copy.
Field reference(const Field& f, const FilterCase& c, Arith arith) {
  const int mx = f.mx(), my = f.my(), mz = f.mz(), R = c.radius;
  Field r(mx, my, mz), p(mx, my, mz), out(mx, my, mz);
  auto pass = [&](const Field& in, Field& to, Pass ps) {
    const int m = ps == Pass::z ? mz : ps == Pass::y ? my : mx;
    for (int k = 0; k < mz; ++k)
      for (int j = 0; j < my; ++j)
        for (int i = 0; i < mx; ++i) {
          if (m == 1 && !is_max(c.kind)) {
            to.at(i, j, k) = in.at(i, j, k);
            continue;
          }
          float v[5] = {};
          for (int q = -R; q <= R; ++q) {
            if (ps == Pass::z) v[q + R] = in.at(i, j, wrap(k + q, mz));
            if (ps == Pass::y) v[q + R] = in.at(i, wrap(j + q, my), k);
            if (ps == Pass::x) v[q + R] = in.at(wrap(i + q, mx), j, k);
          }
          to.at(i, j, k) = arith == Arith::float32 ? combine<float>(c.kind, ps, v) : combine<double>(c.kind, ps, v);
        }
  };
  pass(f, r, Pass::z);
  pass(r, p, Pass::y);
  pass(p, out, Pass::x);
  return out;
}

Field random_field(int mx, int my, int mz, unsigned seed, double nan_fraction) {
  Field f(mx, my, mz);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_real_distribution<double> p(0, 1);
  for (std::size_t n = 0; n < f.size(); ++n) f[n] = p(rng) < nan_fraction ? std::nanf("") : u(rng);
  return f;
}

// Index of the first element that differs (NaN matches NaN), or -1.
long first_difference(const Field& f, const Field& g) {
  for (std::size_t n = 0; n < f.size(); ++n) {
    if (std::isnan(f[n]) && std::isnan(g[n])) continue;
    if (std::bit_cast<std::uint32_t>(f[n]) != std::bit_cast<std::uint32_t>(g[n])) return long(n);
  }
  return -1;
}

// Both arithmetics of the filters, by name.
constexpr Arith both_arithmetics[] = {Arith::exact, Arith::float32};
const char* arithmetic_name(Arith arith) { return arith == Arith::float32 ? "float32" : "exact"; }

}  // namespace

TEST(FilterTest, MatchThePlainThreePassFormForEveryExtent) {
  for (Arith arith : both_arithmetics) {
    SCOPED_TRACE(arithmetic_name(arith));
    unsigned seed = 1;
    for (int mz = 1; mz <= 6; ++mz)
      for (int my = 1; my <= 6; ++my)
        for (int mx = 1; mx <= 7; ++mx) {
          const Field f = random_field(mx, my, mz, seed++, 0.15);
          Field out(mx, my, mz);
          for (const FilterCase& c : all_filters) {
            c.op(f, out, arith);
            const long d = first_difference(out, reference(f, c, arith));
            ASSERT_EQ(d, -1) << c.name << " on " << mx << " x " << my << " x " << mz << " at element " << d;
          }
        }
  }
}

// A work plane per thread (many planes), one shared work plane (fewer planes than threads), and a
// single plane; every thread count gives the plain form's bits, in either arithmetic.
TEST(FilterTest, BitIdenticalForAnyThreadCount) {
  struct Shape {
    int mx, my, mz;
  };
  const int max_threads = omp_get_max_threads();
  for (Arith arith : both_arithmetics)
  for (Shape s : {Shape{40, 36, 33}, Shape{60, 50, 3}, Shape{3000, 12, 1}}) {
    SCOPED_TRACE(arithmetic_name(arith));
    const Field f = random_field(s.mx, s.my, s.mz, unsigned(s.mx + s.mz), 0.05);
    Field out(s.mx, s.my, s.mz);
    for (const FilterCase& c : all_filters) {
      const Field ref = reference(f, c, arith);
      for (int threads : {1, 3, max_threads}) {
        omp_set_num_threads(threads);
        c.op(f, out, arith);
        const long d = first_difference(out, ref);
        EXPECT_EQ(d, -1) << c.name << " on " << s.mx << " x " << s.my << " x " << s.mz << " with " << threads
                         << " threads, element " << d;
      }
    }
  }
  omp_set_num_threads(max_threads);
}

// The maximum filters against a direct search of the 27 or 125 neighbours: the largest value that
// is a number, or 0 when that is negative or no neighbour is a number. A block of NaNs larger than
// the neighbourhood gives points that see nothing else.
TEST(FilterMax, NaNsArePassedOverAndTheLargestNeighbourWins) {
  const int m = 12;
  Field f = random_field(m, m - 1, m - 2, 5, 0.3);
  for (int k = 1; k < 10; ++k)
    for (int j = 1; j < 10; ++j)
      for (int i = 2; i < 11; ++i) f.at(i, j, k) = std::nanf("");
  Field out(f.mx(), f.my(), f.mz());
  for (const FilterCase& c : all_filters) {
    if (!is_max(c.kind)) continue;
    c.op(f, out, Arith::exact);
    int zero_from_nans = 0;
    for (int k = 0; k < f.mz(); ++k)
      for (int j = 0; j < f.my(); ++j)
        for (int i = 0; i < f.mx(); ++i) {
          float best = 0;
          bool any = false;
          for (int dk = -c.radius; dk <= c.radius; ++dk)
            for (int dj = -c.radius; dj <= c.radius; ++dj)
              for (int di = -c.radius; di <= c.radius; ++di) {
                const float v = f.at(wrap(i + di, f.mx()), wrap(j + dj, f.my()), wrap(k + dk, f.mz()));
                if (std::isnan(v)) continue;
                any = true;
                best = std::max(best, v);
              }
          zero_from_nans += !any;
          ASSERT_EQ(out.at(i, j, k), best) << c.name << " at " << i << ' ' << j << ' ' << k;
        }
    EXPECT_GT(zero_from_nans, 0) << c.name;
  }
}

TEST(FilterMax, NegativeEverywhereGivesZeroEverywhere) {
  for (const FilterCase& c : all_filters) {
    if (!is_max(c.kind)) continue;
    for (int my : {1, 6}) {  // with one layer along y and z the floor still applies
      const int mz = my == 1 ? 1 : 5;
      Field f(7, my, mz), out(7, my, mz);
      for (std::size_t n = 0; n < f.size(); ++n) f[n] = -0.5f - float(n);
      c.op(f, out, Arith::exact);
      for (std::size_t n = 0; n < out.size(); ++n)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[n]), 0u) << c.name << " element " << n;
    }
  }
}

// A single positive value fills its neighbourhood, wrapped across the ends of every axis.
TEST(FilterMax, SingleSpikeFillsItsWrappedNeighbourhood) {
  const int mx = 8, my = 7, mz = 6, si = 0, sj = 6, sk = 1;
  for (const FilterCase& c : all_filters) {
    if (!is_max(c.kind)) continue;
    Field f(mx, my, mz), out(mx, my, mz);
    f.at(si, sj, sk) = 2.5f;
    c.op(f, out, Arith::exact);
    auto near = [&](int n, int s, int m) {
      const int d = wrap(n - s, m);
      return d <= c.radius || m - d <= c.radius;
    };
    int count = 0;
    for (int k = 0; k < mz; ++k)
      for (int j = 0; j < my; ++j)
        for (int i = 0; i < mx; ++i) {
          const bool inside = near(i, si, mx) && near(j, sj, my) && near(k, sk, mz);
          count += inside;
          ASSERT_EQ(out.at(i, j, k), inside ? 2.5f : 0.0f) << c.name << " at " << i << ' ' << j << ' ' << k;
        }
    EXPECT_EQ(count, c.kind == Kind::max3 ? 27 : 125) << c.name;
  }
}

TEST(FilterSmooth, OnesAndASingleValue) {
  const float w = 0.3333333f;
  Field ones(8, 8, 8), out(8, 8, 8);
  ones.fill(1.0f);
  smooth3(ones, out);
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], 0.99999982f);
  smooth3w(ones, out);
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], 1.0f);

  // 1 at one point: each pass multiplies by w and rounds.
  Field spike(8, 8, 8);
  spike.at(7, 0, 3) = 1.0f;
  smooth3(spike, out);
  const float corner = float(double(float(double(w) * double(w))) * double(w));
  EXPECT_NEAR(corner, 0.037037030f, 1e-9);
  int count = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (out[n] == 0.0f) continue;
    ++count;
    EXPECT_EQ(out[n], corner);
  }
  EXPECT_EQ(count, 27);
}

// With two points along x the left and right neighbours coincide:
// (p(2) + p(1)) + p(2) at i = 1 and (p(1) + p(2)) + p(1) at i = 2.
TEST(FilterSmooth, TwoPointsAlongX) {
  const double w = 0.3333333f;
  Field f(2, 1, 1), out(2, 1, 1);
  f[0] = 1.0f;
  f[1] = 4.0f;
  smooth3(f, out);
  EXPECT_EQ(out[0], float(9 * w));
  EXPECT_EQ(out[1], float(6 * w));
  max3(f, out);
  EXPECT_EQ(out[0], 4.0f);
  EXPECT_EQ(out[1], 4.0f);
}

// One layer along an axis makes that pass a copy, so a smoothed constant loses (3w) once per
// remaining axis; along x a single point is treated the same way.
TEST(FilterSmooth, SingleLayersActOnlyAlongTheRemainingAxes) {
  const double w = 0.3333333f;
  const float one_pass = float(3 * w);
  const float two_passes = float(3 * double(one_pass) * w);
  struct Case {
    int mx, my, mz;
    float want;
  };
  for (Case c : {Case{6, 1, 5, two_passes}, Case{6, 5, 1, two_passes}, Case{1, 5, 6, two_passes},
                 Case{7, 1, 1, one_pass}, Case{1, 1, 1, 1.0f}}) {
    Field f(c.mx, c.my, c.mz), out(c.mx, c.my, c.mz);
    f.fill(1.0f);
    smooth3(f, out);
    for (std::size_t n = 0; n < out.size(); ++n)
      ASSERT_EQ(out[n], c.want) << c.mx << " x " << c.my << " x " << c.mz;
  }
}

TEST(FilterTest, RefusesAResultThatIsTheInputOrOfAnotherShape) {
  Field f(4, 4, 4), wrong(4, 4, 3);
  for (const FilterCase& c : all_filters) {
    EXPECT_THROW(c.op(f, f, Arith::exact), run_error) << c.name;
    EXPECT_THROW(c.op(f, wrong, Arith::exact), run_error) << c.name;
  }
}
