// Staggered operators: coefficients, the stencils against a point-by-point oracle on every small
// extent and any thread count, the analytic properties (constants, ramps, sine waves, sixth-order
// convergence), and the self-test executable end to end.
#include <gtest/gtest.h>
#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ops/stagger.hpp"
#include "base/error.hpp"
#include "mesh/grid.hpp"
#include "testing.hpp"


using stagger_m::Dir;
using stagger_m::Kind;

namespace {

using Op = void (*)(const Field&, Field&, stagger_m::Arith);

struct OpCase {
  const char* name;
  Op op;
  Axis axis;
  Dir dir;
  Kind kind;
  int order;
};

const OpCase all_ops[] = {
    {"xup", xup, Axis::x, Dir::up, Kind::interp, 6},       {"yup", yup, Axis::y, Dir::up, Kind::interp, 6},
    {"zup", zup, Axis::z, Dir::up, Kind::interp, 6},       {"xdn", xdn, Axis::x, Dir::dn, Kind::interp, 6},
    {"ydn", ydn, Axis::y, Dir::dn, Kind::interp, 6},       {"zdn", zdn, Axis::z, Dir::dn, Kind::interp, 6},
    {"ddxup", ddxup, Axis::x, Dir::up, Kind::deriv, 6},    {"ddyup", ddyup, Axis::y, Dir::up, Kind::deriv, 6},
    {"ddzup", ddzup, Axis::z, Dir::up, Kind::deriv, 6},    {"ddxdn", ddxdn, Axis::x, Dir::dn, Kind::deriv, 6},
    {"ddydn", ddydn, Axis::y, Dir::dn, Kind::deriv, 6},    {"ddzdn", ddzdn, Axis::z, Dir::dn, Kind::deriv, 6},
    {"xup1", xup1, Axis::x, Dir::up, Kind::interp, 2},     {"yup1", yup1, Axis::y, Dir::up, Kind::interp, 2},
    {"zup1", zup1, Axis::z, Dir::up, Kind::interp, 2},     {"xdn1", xdn1, Axis::x, Dir::dn, Kind::interp, 2},
    {"ydn1", ydn1, Axis::y, Dir::dn, Kind::interp, 2},     {"zdn1", zdn1, Axis::z, Dir::dn, Kind::interp, 2},
    {"ddxup1", ddxup1, Axis::x, Dir::up, Kind::deriv, 2},  {"ddyup1", ddyup1, Axis::y, Dir::up, Kind::deriv, 2},
    {"ddzup1", ddzup1, Axis::z, Dir::up, Kind::deriv, 2},  {"ddxdn1", ddxdn1, Axis::x, Dir::dn, Kind::deriv, 2},
    {"ddydn1", ddydn1, Axis::y, Dir::dn, Kind::deriv, 2},  {"ddzdn1", ddzdn1, Axis::z, Dir::dn, Kind::deriv, 2},
};

int extent(const Field& f, Axis a) { return a == Axis::x ? f.mx() : a == Axis::y ? f.my() : f.mz(); }

int wrap(int n, int m) { return ((n % m) + m) % m; }

// The stencil table of one operator at one point, in the type of get(s), the input at offset s along
// the axis (double for the exact arithmetic, float for the float32 one).
template <class Get>
auto stencil(const OpCase& c, Get get) {
  using namespace stagger_m;
  using Real = decltype(get(0));
  const int o = c.dir == Dir::up ? 0 : -1;
  auto pair = [&](int lo, int hi) { return c.kind == Kind::interp ? get(lo) + get(hi) : get(hi) - get(lo); };
  if (c.order == 2) {
    const Real w = c.kind == Kind::interp ? Real(0.5) : c.axis == Axis::x ? ax1 : c.axis == Axis::y ? ay1 : az1;
    return w * pair(o, o + 1);
  }
  Real w0 = stagger_m::a, w1 = stagger_m::b, w2 = stagger_m::c;
  if (c.kind == Kind::deriv) {
    if (c.axis == Axis::x) w0 = ax3, w1 = bx3, w2 = cx3;
    if (c.axis == Axis::y) w0 = ay3, w1 = by3, w2 = cy3;
    if (c.axis == Axis::z) w0 = az3, w1 = bz3, w2 = cz3;
  }
  return (w0 * pair(o, o + 1) + w1 * pair(o - 1, o + 2)) + w2 * pair(o - 2, o + 3);
}

// The plain form: every point on its own with explicitly wrapped indices, in the arithmetic of Real.
template <class Real>
Field reference_in(const Field& f, const OpCase& c) {
  Field r(f.mx(), f.my(), f.mz());
  const int m = extent(f, c.axis);
  for (int k = 0; k < f.mz(); ++k)
    for (int j = 0; j < f.my(); ++j)
      for (int i = 0; i < f.mx(); ++i) {
        if (c.axis != Axis::x && m == 1) {
          r.at(i, j, k) = c.kind == Kind::interp ? f.at(i, j, k) : 0.0f;
          continue;
        }
        auto get = [&](int s) {
          if (c.axis == Axis::x) return Real(f.at(wrap(i + s, m), j, k));
          if (c.axis == Axis::y) return Real(f.at(i, wrap(j + s, m), k));
          return Real(f.at(i, j, wrap(k + s, m)));
        };
        r.at(i, j, k) = float(stencil(c, get));
      }
  return r;
}

// The plain form in the arithmetic given.
Field reference(const Field& f, const OpCase& c, stagger_m::Arith arith) {
  return arith == stagger_m::Arith::float32 ? reference_in<float>(f, c) : reference_in<double>(f, c);
}

// Both arithmetics of the operators, by name.
using stagger_m::Arith;
constexpr Arith both_arithmetics[] = {Arith::exact, Arith::float32};
const char* arithmetic_name(Arith arith) { return arith == Arith::float32 ? "float32" : "exact"; }

Field random_field(int mx, int my, int mz, unsigned seed) {
  Field f(mx, my, mz);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-6, 6);
  for (std::size_t n = 0; n < f.size(); ++n) f[n] = std::ldexp(u(rng), e(rng));
  return f;
}

// Index of the first element whose bits differ, or -1.
long first_difference(const Field& f, const Field& g) {
  for (std::size_t n = 0; n < f.size(); ++n)
    if (std::bit_cast<std::uint32_t>(f[n]) != std::bit_cast<std::uint32_t>(g[n])) return long(n);
  return -1;
}

// Saves the coefficients and restores them afterwards, so that tests choosing their own spacings
// leave the process as they found it.
class StaggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = snapshot(); }
  void TearDown() override {
    using namespace stagger_m;
    const auto& s = saved_;
    a = s[0], b = s[1], c = s[2], ax3 = s[3], bx3 = s[4], cx3 = s[5], ay3 = s[6], by3 = s[7], cy3 = s[8];
    az3 = s[9], bz3 = s[10], cz3 = s[11], ax1 = s[12], ay1 = s[13], az1 = s[14];
  }
  static std::vector<float> snapshot() {
    using namespace stagger_m;
    return {a, b, c, ax3, bx3, cx3, ay3, by3, cy3, az3, bz3, cz3, ax1, ay1, az1};
  }

 private:
  std::vector<float> saved_;
};

}  // namespace

TEST_F(StaggerTest, CoefficientsForSpacingsOf1Over64And1Over8) {
  using namespace stagger_m;
  // Each axis gets a different spacing, so that a coefficient taken from the wrong axis shows.
  set_coefficients(1.0f / 64, 1.0f / 8, 1.0f);
  EXPECT_EQ(a, 0.5859375f);
  EXPECT_EQ(b, -0.09765625f);
  EXPECT_EQ(c, 0.01171875f);
  EXPECT_EQ(order, 6);
  EXPECT_EQ(ax3, 75.0f);
  EXPECT_EQ(bx3, -4.1666665f);
  EXPECT_EQ(cx3, 0.3f);
  EXPECT_EQ(ax1, 64.0f);
  EXPECT_EQ(ay3, 9.375f);
  EXPECT_EQ(by3, -0.52083331f);
  EXPECT_EQ(cy3, 0.0375f);
  EXPECT_EQ(ay1, 8.0f);
  // Unit spacing shows the weights themselves: A = 75/64 exactly, B and C the floats nearest
  // -25/384 and 3/640.
  EXPECT_EQ(az3, 1.171875f);
  EXPECT_EQ(bz3, -0.065104164f);
  EXPECT_EQ(cz3, 0.0046875002f);
  EXPECT_EQ(az1, 1.0f);
}

TEST_F(StaggerTest, InitStaggerDoesItsWorkOnlyOnce) {
  testing_support::setup_mesh(8, 8, 8);  // runs init_stagger, perhaps not for the first time
  const std::vector<float> before = snapshot();
  const float saved_dx = grid_m::dx;
  grid_m::dx = 0.25f;
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  stagger_m::init_stagger(grid_m::dx, grid_m::dy, grid_m::dz);
  std::cout.rdbuf(old);
  grid_m::dx = saved_dx;
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(snapshot(), before);
}

// Every operator on every mesh with extents 1 to 7 (and a few longer lines, about the length from
// which the float32 x operator reads the row in place), compared bit for bit with the plain form in
// either arithmetic. The small extents are those whose stencil wraps onto itself several times.
TEST_F(StaggerTest, OperatorsMatchThePointwiseStencilForEveryExtent) {
  stagger_m::set_coefficients(1.0f / 7, 1.0f / 5, 1.0f / 3);
  std::vector<int> extents = {1, 2, 3, 4, 5, 6, 7};
  for (Arith arith : both_arithmetics) {
    SCOPED_TRACE(arithmetic_name(arith));
    unsigned seed = 1;
    for (int mz : extents)
      for (int my : extents)
        for (int mx : {1, 2, 3, 4, 5, 6, 7, 8, 13, 23, 24, 25}) {
          const Field f = random_field(mx, my, mz, seed++);
          Field out(mx, my, mz);
          for (const OpCase& c : all_ops) {
            c.op(f, out, arith);
            const long d = first_difference(out, reference(f, c, arith));
            ASSERT_EQ(d, -1) << c.name << " on " << mx << " x " << my << " x " << mz << " at element " << d;
          }
        }
  }
}

// Fields large enough to run in parallel, with plane blocks that do not divide the plane, fewer
// planes than threads, and a single plane; every thread count gives the plain form's bits, in
// either arithmetic.
TEST_F(StaggerTest, OperatorsAreBitIdenticalForAnyThreadCount) {
  stagger_m::set_coefficients(1.0f / 40, 1.0f / 36, 1.0f / 33);
  struct Shape {
    int mx, my, mz;
  };
  const int max_threads = omp_get_max_threads();
  for (Arith arith : both_arithmetics)
  for (Shape s : {Shape{40, 36, 33}, Shape{70, 64, 9}, Shape{1030, 40, 1}, Shape{9, 1, 4000}}) {
    SCOPED_TRACE(arithmetic_name(arith));
    const Field f = random_field(s.mx, s.my, s.mz, unsigned(s.mx * s.my));
    Field out(s.mx, s.my, s.mz);
    for (const OpCase& c : all_ops) {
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

TEST_F(StaggerTest, ConstantsAreReproducedAndTheirDerivativesAreExactlyZero) {
  stagger_m::set_coefficients(1.0f / 64, 1.0f / 8, 1.0f / 3);
  for (float v : {1.0f, -3.7f, 1e-30f, 3e38f}) {
    Field f(8, 6, 5), out(8, 6, 5);
    f.fill(v);
    for (const OpCase& c : all_ops) {
      c.op(f, out, Arith::exact);
      const float want = c.kind == Kind::interp ? v : 0.0f;
      for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], want) << c.name << " of " << v;
    }
  }
}

// f(n) = n along the axis (1-based): derivatives give 1/d and interpolations n -/+ 1/2 wherever no
// neighbour wraps (3 .. m-3 for sixth-order up, 4 .. m-2 for dn; the second-order ones need one
// neighbour).
TEST_F(StaggerTest, LinearRampIsDifferentiatedExactlyAwayFromTheWrap) {
  const int m = 16;
  stagger_m::set_coefficients(1.0f / m, 1.0f / m, 1.0f / m);
  for (const OpCase& c : all_ops) {
    const int mx = c.axis == Axis::x ? m : 3, my = c.axis == Axis::y ? m : 2, mz = c.axis == Axis::z ? m : 2;
    Field f(mx, my, mz), out(mx, my, mz);
    for (int k = 0; k < mz; ++k)
      for (int j = 0; j < my; ++j)
        for (int i = 0; i < mx; ++i) f.at(i, j, k) = float(1 + (c.axis == Axis::x ? i : c.axis == Axis::y ? j : k));
    c.op(f, out, Arith::exact);
    const bool up = c.dir == Dir::up;
    const int lo = c.order == 6 ? (up ? 3 : 4) : (up ? 1 : 2);
    const int hi = c.order == 6 ? (up ? m - 3 : m - 2) : (up ? m - 1 : m);
    for (int n = lo; n <= hi; ++n) {
      const int i = c.axis == Axis::x ? n - 1 : 1, j = c.axis == Axis::y ? n - 1 : 1, k = c.axis == Axis::z ? n - 1 : 1;
      const float v = out.at(i, j, k);
      if (c.kind == Kind::interp) {
        EXPECT_EQ(v, float(n) + (up ? 0.5f : -0.5f)) << c.name << " at " << n;
      } else if (c.order == 2) {
        EXPECT_EQ(v, float(m)) << c.name << " at " << n;
      } else {
        EXPECT_NEAR(v, float(m), m * 4e-7) << c.name << " at " << n;
      }
    }
  }
}

// The sixth-order operators on one sine period: the error amplitude (the RMS error times sqrt 2,
// which measures a single mode independently of where the points fall) stays below the truncation
// bounds 4 (2 pi/8)^6/720 and 4 (2 pi) (2 pi/8)^6/5040 at 8 points and falls by about 2^6 = 64 each
// time the spacing is halved. The rounding of the input samples to float32 would swamp the error
// on fine meshes; it is removed by applying the stencil, in double, to the rounding errors. The same
// bounds hold in the float32 arithmetic: its rounding of each operation (a few units of 2^-24 of
// terms up to 2 pi) adds about 1e-7 to the error amplitude of a derivative at 24 points (1.47e-6
// against 1.34e-6), well inside them.
TEST_F(StaggerTest, SineErrorsConvergeAtSixthOrder) {
  auto amplitude = [](const OpCase& c, int m, Arith arith) {
    stagger_m::set_coefficients(1.0f / m, 1.0f / m, 1.0f / m);
    Field f(c.axis == Axis::x ? m : 1, c.axis == Axis::y ? m : 1, c.axis == Axis::z ? m : 1);
    Field out(f.mx(), f.my(), f.mz());
    const double pi2 = 2 * M_PI;
    std::vector<double> rounding(static_cast<std::size_t>(m));
    for (int n = 0; n < m; ++n) {
      const double exact = std::sin(pi2 * (n + 1) / m);
      f[std::size_t(n)] = float(exact);
      rounding[std::size_t(n)] = double(f[std::size_t(n)]) - exact;
    }
    c.op(f, out, arith);
    const double shift = c.dir == Dir::up ? 0.5 : -0.5;
    double sum = 0;
    for (int n = 0; n < m; ++n) {
      const double arg = pi2 * (n + 1 + shift) / m;
      const double exact = c.kind == Kind::interp ? std::sin(arg) : pi2 * std::cos(arg);
      const double from_rounding = stencil(c, [&](int s) { return rounding[std::size_t(wrap(n + s, m))]; });
      const double e = double(out[std::size_t(n)]) - exact - from_rounding;
      sum += e * e;
    }
    return std::sqrt(2.0 * sum / m);
  };
  const double t = 2 * M_PI / 8;
  for (Arith arith : both_arithmetics)
    for (const OpCase& c : all_ops) {
      if (c.order != 6) continue;
      SCOPED_TRACE(arithmetic_name(arith));
      const double e8 = amplitude(c, 8, arith), e12 = amplitude(c, 12, arith), e16 = amplitude(c, 16, arith),
                   e24 = amplitude(c, 24, arith);
      const double bound = c.kind == Kind::interp ? 4 * std::pow(t, 6) / 720 : 4 * 2 * M_PI * std::pow(t, 6) / 5040;
      EXPECT_LT(e8, bound) << c.name;
      EXPECT_GT(e8, 0.5 * bound) << c.name;
      for (double ratio : {e8 / e16, e12 / e24}) {
        EXPECT_GT(ratio, 52.0) << c.name;
        EXPECT_LT(ratio, 76.0) << c.name;
      }
    }
}

// With one point along y or z the operators along it copy or zero-fill without arithmetic: values
// that are not a number or infinite come back unchanged, and their derivative is 0.
TEST_F(StaggerTest, OnePointAlongYOrZCopiesOrZeroFills) {
  stagger_m::set_coefficients(1.0f / 8, 1.0f / 8, 1.0f / 8);
  for (int flat : {1, 2}) {
    const int my = flat == 1 ? 1 : 4, mz = flat == 2 ? 1 : 3;
    Field f = random_field(6, my, mz, 7);
    f[0] = std::nanf("");
    f[1] = INFINITY;
    f[2] = -0.0f;
    Field out(6, my, mz);
    for (const OpCase& c : all_ops) {
      if (c.axis != (flat == 1 ? Axis::y : Axis::z)) continue;
      out.fill(5.0f);
      c.op(f, out, Arith::exact);
      for (std::size_t n = 0; n < f.size(); ++n) {
        const std::uint32_t want = c.kind == Kind::interp ? std::bit_cast<std::uint32_t>(f[n]) : 0u;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[n]), want) << c.name << " element " << n;
      }
    }
  }
}

// mz = 2: both neighbours of a plane are the other plane, so the interpolations give the mean of
// the two planes at both, and the derivative is (az3 - bz3 + cz3)(f1 - f2) at k = 1, negated at 2.
TEST_F(StaggerTest, TwoPlanesAlongZ) {
  stagger_m::set_coefficients(1.0f / 8, 1.0f / 8, 1.0f / 2);
  using stagger_m::az3, stagger_m::bz3, stagger_m::cz3;
  Field f = random_field(3, 2, 2, 11), out(3, 2, 2);
  for (Op op : {Op(zdn), Op(zup)}) {
    op(f, out, Arith::exact);
    for (std::size_t n = 0; n < f.plane(); ++n) {
      const double mean = 0.5 * (double(f[n]) + double(f[n + f.plane()]));
      EXPECT_EQ(out[n], out[n + f.plane()]);
      EXPECT_NEAR(out[n], mean, 1e-7 * std::fabs(mean));
    }
  }
  const double w = (double(az3) - double(bz3)) + double(cz3);
  for (Op op : {Op(ddzdn), Op(ddzup)}) {
    op(f, out, Arith::exact);
    const double sign = op == Op(ddzdn) ? 1 : -1;
    for (std::size_t n = 0; n < f.plane(); ++n) {
      const double want = sign * w * (double(f[n]) - double(f[n + f.plane()]));
      EXPECT_NEAR(out[n], want, 1e-6 * std::fabs(want));
      EXPECT_EQ(out[n + f.plane()], -out[n]);
    }
  }
}

// bx = xdn(bx) goes through a work field and gives what a separate result field gets; handing an
// operator its own input (or a field of another shape) as the result is refused, not garbled.
TEST_F(StaggerTest, AssignmentBackOntoTheInputGoesThroughAWorkField) {
  stagger_m::set_coefficients(1.0f / 8, 1.0f / 8, 1.0f / 8);
  Field bx = random_field(8, 7, 6, 3), other(8, 7, 6), work(8, 7, 6);
  xdn(bx, other);
  xdn(bx, work);
  bx.copy_from(work);
  EXPECT_EQ(first_difference(bx, other), -1);

  Field wrong(8, 7, 5);
  for (const OpCase& c : all_ops) {
    EXPECT_THROW(c.op(bx, bx, Arith::exact), run_error) << c.name;
    EXPECT_THROW(c.op(bx, wrong, Arith::exact), run_error) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The self-test executable.

namespace {

struct SelfTestLine {
  std::string label;
  std::string errx, erry, errz, tol;
  char flag = '?';
};

struct SelfTestRun {
  testing_support::RunResult run;
  std::vector<SelfTestLine> lines;  // the seven result lines
  std::string verdict, last_line;
};

SelfTestRun run_self_test(const testing_support::TempDir& dir, const std::string& grid) {
  dir.write("input.txt", grid + "\n");
  SelfTestRun r;
  r.run = testing_support::run_in(dir.path(), STAGGER_TEST_EXE);
  std::istringstream in(r.run.out);
  std::string line;
  const std::vector<std::string> labels = {"  dn:", "  up:", " ddn:", " dup:", " dn1:", "ddn1:", "dup1:"};
  while (std::getline(in, line)) {
    r.last_line = line;
    for (const std::string& label : labels) {
      if (line.rfind(" " + label + " ", 0) != 0) continue;
      SelfTestLine t;
      t.label = label;
      std::istringstream fields(line.substr(label.size() + 1));
      fields >> t.errx >> t.erry >> t.errz >> t.tol >> t.flag;
      r.lines.push_back(t);
    }
  }
  r.verdict = r.last_line;
  return r;
}

const char* success = " the stagger routines appear to be working correctly";
const char* failure = " THERE APPEARS TO BE A PROBLEM WITH THE STAGGER ROUTINES";

}  // namespace

TEST(StaggerSelfTest, UnitBoxOf8CubedPassesEveryLine) {
  testing_support::TempDir dir;
  const SelfTestRun r = run_self_test(dir, "&grid mx=8 my=8 mz=8 /");
  EXPECT_EQ(r.run.status, 0);
  EXPECT_EQ(r.run.err, "");
  EXPECT_NE(r.run.out.find("\n stagger: 0.125 0.125 0.125\n"), std::string::npos) << r.run.out;
  ASSERT_EQ(r.lines.size(), 7u) << r.run.out;
  const char* tol[] = {"0.0013039678", "0.0013039678", "0.0011704387", "0.0011704387",
                       "0.15421258",   "0.32298207",   "0.32298207"};
  const double err[] = {0.00096, 0.00096, 0.00088, 0.00088, 0.070, 0.148, 0.148};
  for (std::size_t n = 0; n < 7; ++n) {
    const SelfTestLine& t = r.lines[n];
    EXPECT_EQ(t.tol, tol[n]) << t.label;
    EXPECT_NEAR(std::stod(t.errx), err[n], 0.01 * err[n]) << t.label;
    EXPECT_EQ(t.erry, t.errx) << t.label;
    EXPECT_EQ(t.errz, t.errx) << t.label;
    EXPECT_EQ(t.flag, 'T') << t.label;
  }
  EXPECT_EQ(r.verdict, success);  // and nothing after it
  ASSERT_TRUE(std::filesystem::exists(dir / "stagger.fe"));
  EXPECT_EQ(std::filesystem::file_size(dir / "stagger.fe"), 0u);
}

TEST(StaggerSelfTest, BoxOfLength2FailsFromTheFirstDerivativeOnAndLeavesStaggerFeAlone) {
  testing_support::TempDir dir;
  const std::string content = "earlier content of stagger.fe";
  dir.write("stagger.fe", content);
  const SelfTestRun r = run_self_test(dir, "&grid mx=8 my=8 mz=8 sx=2 sy=2 sz=2 /");
  EXPECT_EQ(r.run.status, 0);
  ASSERT_EQ(r.lines.size(), 7u) << r.run.out;
  const std::string flags = {r.lines[0].flag, r.lines[1].flag, r.lines[2].flag, r.lines[3].flag,
                             r.lines[4].flag, r.lines[5].flag, r.lines[6].flag};
  EXPECT_EQ(flags, "TTFFFFF");
  EXPECT_NEAR(std::stod(r.lines[2].errx), 2.9, 0.05);
  // " dn1:" is within its tolerance; the flag stays false all the same.
  EXPECT_LT(std::stod(r.lines[4].errx), std::stod(r.lines[4].tol));
  EXPECT_EQ(r.verdict, failure);
  EXPECT_EQ(dir.read("stagger.fe"), content);
}

TEST(StaggerSelfTest, SinglePlaneMeshUsesTheToleranceFloors) {
  testing_support::TempDir dir;
  const SelfTestRun r = run_self_test(dir, "&grid mx=64 my=64 mz=1 /");
  EXPECT_EQ(r.run.status, 0);
  ASSERT_EQ(r.lines.size(), 7u) << r.run.out;
  EXPECT_EQ(r.lines[0].tol, "1e-06");
  EXPECT_EQ(r.lines[1].tol, "1e-06");
  EXPECT_EQ(r.lines[2].tol, "6.4e-05");
  EXPECT_EQ(r.lines[3].tol, "6.4e-05");
  for (const SelfTestLine& t : r.lines) {
    EXPECT_EQ(t.errz, "0") << t.label;
    EXPECT_EQ(t.flag, 'T') << t.label;
  }
  EXPECT_EQ(r.verdict, success);
}

// An error that is not a number must fail the strict comparison with the tolerance, so the largest
// difference is NaN as soon as one difference is.
TEST(StaggerSelfTest, LargestDifferenceIsNanWhenAnyDifferenceIs) {
  Field f(50, 40, 30), g(50, 40, 30);
  EXPECT_EQ(stagger_m::max_abs_diff(f, g), 0.0f);
  g.at(3, 2, 1) = -2.5f;
  EXPECT_EQ(stagger_m::max_abs_diff(f, g), 2.5f);
  f.at(49, 39, 29) = std::nanf("");
  EXPECT_TRUE(std::isnan(stagger_m::max_abs_diff(f, g)));
}
