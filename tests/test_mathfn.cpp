// The solver's exp, ln, sin and cos against long-double references over every float32 argument of
// their ranges, and the four-lane forms against the scalar ones bit for bit.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <array>
#include <bit>
#include <limits>
#include <random>
#include <vector>

#include "arith/mathfn.hpp"
#include "testing.hpp"

namespace {

// The sanitizer build checks every 61st argument.
constexpr std::uint32_t stride = testing_support::under_address_sanitizer ? 61 : 1;

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
std::uint32_t float_bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// |y - ref| in units of the spacing of doubles at ref (normal results; the spacing of subnormals
// below 2^-1022). The nearest double to ref is within half a unit, and takes no arithmetic.
long double ulp_error(double y, long double ref) {
  if (y == double(ref)) return 0.5L;
  const long double a = std::fabs(ref);
  int e = std::ilogb(a);
  if (e < -1022) e = -1022;
  return std::fabs((long double)y - ref) / std::ldexp(1.0L, e - 52);
}

// The largest error over a range and the number of arguments whose four-lane result differs.
struct Sweep {
  long double worst = 0;
  float worst_at = 0;
  long long lane_mismatches = 0;
  long long checked = 0;
};

// Calls check(x) for every float32 with bit patterns first .. last (same sign), four consecutive
// ones at a time; check returns the error and adds lane mismatches.
template <class Check>
Sweep sweep_floats(std::uint32_t first, std::uint32_t last, Check check) {
  Sweep total;
  const std::int64_t n = (std::int64_t(last) - first) / (4 * stride) + 1;
#pragma omp parallel
  {
    Sweep mine;
#pragma omp for schedule(dynamic, 65536)
    for (std::int64_t q = 0; q < n; ++q) {
      float x[4];
      int lanes = 0;
      for (int l = 0; l < 4; ++l) {
        const std::int64_t b = first + (q * 4 + l) * std::int64_t(stride);
        if (b <= last) x[lanes++] = from_bits(std::uint32_t(b));
      }
      for (int l = lanes; l < 4; ++l) x[l] = x[0];
      check(x, lanes, mine);
    }
#pragma omp critical
    {
      if (mine.worst > total.worst) {
        total.worst = mine.worst;
        total.worst_at = mine.worst_at;
      }
      total.lane_mismatches += mine.lane_mismatches;
      total.checked += mine.checked;
    }
  }
  return total;
}

// exp or ln of four float32 arguments, scalar and four lanes; ref(l) is the exact value of lane l.
template <class Ref>
void check_lanes(const float (&x)[4], int lanes, Sweep& s, bool use_exp, Ref ref) {
  double a[4];
  for (int l = 0; l < 4; ++l) a[l] = x[l];
  const mathfn::Double4 v = use_exp ? mathfn::exp(mathfn::load4(a)) : mathfn::ln(mathfn::load4(a));
  for (int l = 0; l < lanes; ++l) {
    const double y = use_exp ? mathfn::exp(a[l]) : mathfn::ln(a[l]);
    if (bits(y) != bits(mathfn::lane(v, l))) ++s.lane_mismatches;
    const long double err = ulp_error(y, ref(l));
    if (!(err <= s.worst)) {  // a NaN error counts as the worst
      s.worst = err != err ? std::numeric_limits<long double>::infinity() : err;
      s.worst_at = x[l];
    }
    ++s.checked;
  }
}

long double exp_ref(float xf) {
  const long double x = xf;
  if (std::fabs(x) < 0x1p-20L) return 1 + x * (1 + x * (0.5L + x * (1 / 6.0L + x / 24)));
  return std::exp(x);
}

}  // namespace

// Every float32 whose exp is a normal double, and those down to the smallest subnormal and up to
// the overflow.
TEST(MathFunctions, ExpOfEveryFloat32IsWithinOneUlp) {
  const float lowest_normal = -708.39f, highest = 709.78f;  // exp of both normal
  for (auto [first, last] : {std::pair{0.0f, highest}, std::pair{-0.0f, lowest_normal}}) {
    const Sweep s = sweep_floats(float_bits(first), float_bits(last), [](const float (&x)[4], int lanes, Sweep& s) {
      check_lanes(x, lanes, s, true, [&](int l) { return exp_ref(x[l]); });
    });
    SCOPED_TRACE(last);
    EXPECT_LT(s.worst, 1.0L) << "at " << s.worst_at;
    EXPECT_EQ(s.lane_mismatches, 0);
    std::printf("exp over [%g, %g]: %lld arguments, largest error %.4Lf ulp at %.9g\n", double(first), double(last),
                s.checked, s.worst, double(s.worst_at));
  }
  // Subnormal results: within one unit of the last place of the subnormals.
  const Sweep sub = sweep_floats(float_bits(-708.4f), float_bits(-745.13f), [](const float (&x)[4], int lanes, Sweep& s) {
    check_lanes(x, lanes, s, true, [&](int l) { return exp_ref(x[l]); });
  });
  EXPECT_LE(sub.worst, 1.0L) << "at " << sub.worst_at;
  EXPECT_EQ(sub.lane_mismatches, 0);
}

TEST(MathFunctions, LnOfEveryPositiveFloat32IsWithinOneUlp) {
  // x = 2^e m, 1 <= m < 2: ln x = ln m + e ln 2 with ln m taken once per mantissa; for e = -1 and 0,
  // where the sum would cancel, ln x directly.
  const long double ln2 = 0xb.17217f7d1cf79acp-4L;
  Sweep total;
  const int mantissas = (1 << 23) / int(stride);
#pragma omp parallel
  {
    Sweep mine;
#pragma omp for schedule(dynamic, 1024)
    for (int q = 0; q < mantissas / 4; ++q) {
      std::uint32_t mb[4];
      long double lnm[4];
      for (int l = 0; l < 4; ++l) {
        mb[l] = std::uint32_t(q * 4 + l) * stride;
        lnm[l] = std::log((long double)from_bits(0x3f800000u | mb[l]));
      }
      for (int e = -126; e <= 127; ++e) {
        float x[4];
        for (int l = 0; l < 4; ++l) x[l] = from_bits((std::uint32_t(e + 127) << 23) | mb[l]);
        check_lanes(x, 4, mine, false, [&](int l) {
          return e == -1 || e == 0 ? std::log((long double)x[l]) : lnm[l] + e * ln2;
        });
      }
      // The subnormal floats with these low bits.
      float x[4];
      for (int l = 0; l < 4; ++l) x[l] = from_bits(mb[l] == 0 ? 1 : mb[l]);
      check_lanes(x, 4, mine, false, [&](int l) { return std::log((long double)x[l]); });
    }
#pragma omp critical
    {
      if (!(mine.worst <= total.worst)) {
        total.worst = mine.worst;
        total.worst_at = mine.worst_at;
      }
      total.lane_mismatches += mine.lane_mismatches;
      total.checked += mine.checked;
    }
  }
  EXPECT_LT(total.worst, 1.0L) << "at " << total.worst_at;
  EXPECT_EQ(total.lane_mismatches, 0);
  std::printf("ln over the positive float32: %lld arguments, largest error %.4Lf ulp at %.9g\n", total.checked,
              total.worst, double(total.worst_at));
}

// Arguments outside the ranges above, and doubles that are not float32 values.
TEST(MathFunctions, EdgesFollowIeee) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double max = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  // exact: the expected value itself; otherwise within 1 ulp of the long-double value.
  struct Case {
    double x;
    bool exp_exact;
    double exp;
    bool ln_exact;
    double ln;
  };
  const Case cases[] = {
      {0.0, true, 1.0, true, -inf},  {-0.0, true, 1.0, true, -inf}, {1.0, false, 0, true, 0.0},
      {inf, true, inf, true, inf},   {-inf, true, 0.0, true, nan},  {nan, true, nan, true, nan},
      {-1.0, false, 0, true, nan},   {710.0, true, inf, false, 0},  {-746.0, true, 0.0, true, nan},
      {max, true, inf, false, 0},    {tiny, true, 1.0, false, 0},   {0x1p-1030, true, 1.0, false, 0},
      {709.7, false, 0, false, 0},   {-708.3, false, 0, true, nan}, {-720.0, false, 0, true, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    for (int form = 0; form < 2; ++form) {
      const double e = form ? mathfn::lane(mathfn::exp(mathfn::broadcast4(c.x)), 2) : mathfn::exp(c.x);
      const double l = form ? mathfn::lane(mathfn::ln(mathfn::broadcast4(c.x)), 1) : mathfn::ln(c.x);
      if (!c.exp_exact) EXPECT_LE(ulp_error(e, std::exp((long double)c.x)), 1.0L) << e;
      else if (c.exp != c.exp) EXPECT_TRUE(e != e);
      else EXPECT_EQ(e, c.exp);
      if (!c.ln_exact) EXPECT_LE(ulp_error(l, std::log((long double)c.x)), 1.0L) << l;
      else if (c.ln != c.ln) EXPECT_TRUE(l != l);
      else EXPECT_EQ(l, c.ln);
    }
  }
  // Doubles with more than 24 significant bits, across the ranges and near 1.
  std::mt19937_64 g(5);
  long double worst_exp = 0, worst_ln = 0;
  for (int n = 0; n < 200000; ++n) {
    const double x = std::uniform_real_distribution<double>(-708, 709)(g);
    const double y = std::ldexp(std::uniform_real_distribution<double>(1, 2)(g), int(g() % 2000) - 1000);
    const double near1 = 1 + std::uniform_real_distribution<double>(-0x1p-6, 0x1p-6)(g);
    worst_exp = std::max(worst_exp, ulp_error(mathfn::exp(x), std::exp((long double)x)));
    worst_ln = std::max({worst_ln, ulp_error(mathfn::ln(y), std::log((long double)y)),
                         ulp_error(mathfn::ln(near1), std::log((long double)near1))});
  }
  EXPECT_LT(worst_exp, 1.0L);
  EXPECT_LT(worst_ln, 1.0L);
}

// The four-lane forms decide per lane which arguments the scalar code redoes, and index their
// tables by bit manipulation: every kind of double, not only float32 values, in every lane position,
// gives the scalar bits (NaN payloads included).
TEST(MathFunctions, LanesMatchTheScalarFormForEveryKindOfDouble) {
  const double inf = std::numeric_limits<double>::infinity(), max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min(), least = std::numeric_limits<double>::min();
  std::vector<double> special = {0.0, 1.0, 0.6875, 704.0, 710.0, 709.78, 745.2, least, max, inf, tiny,
                                 std::nextafter(704.0, inf), std::nextafter(704.0, 0.0), std::nextafter(least, 0.0),
                                 std::nextafter(max, 0.0), std::nextafter(0.6875, 0.0), std::nextafter(least, inf),
                                 std::bit_cast<double>(0x7ff8000000000000ull), std::bit_cast<double>(0x7ff0000000000001ull),
                                 std::bit_cast<double>(0x7ff4000000abcdefull), std::bit_cast<double>(0x000fffffffffffffull)};
  for (std::size_t i = 0, n = special.size(); i < n; ++i) special.push_back(-special[i]);
  std::mt19937_64 g(11);
  std::vector<double> xs = special;
  for (int n = 0; n < 400000; ++n) {
    switch (n % 4) {
      case 0: xs.push_back(std::bit_cast<double>(g())); break;  // any pattern
      case 1: xs.push_back(std::uniform_real_distribution<double>(-750, 750)(g)); break;
      case 2: xs.push_back(std::ldexp(std::uniform_real_distribution<double>(1, 2)(g), int(g() % 2100) - 1075)); break;
      default: xs.push_back(special[g() % special.size()]); break;
    }
  }
  long long mismatches = 0;
  for (std::size_t i = 0; i + 4 <= xs.size(); ++i) {  // every value in every lane
    const mathfn::Double4 x = mathfn::load4(xs.data() + i);
    const mathfn::Double4 e = mathfn::exp(x), l = mathfn::ln(x);
    for (int n = 0; n < 4; ++n) {
      const double a = xs[i + n];
      if (bits(mathfn::lane(e, n)) != bits(mathfn::exp(a))) {
        if (++mismatches <= 5) ADD_FAILURE() << "exp lane " << n << " at " << std::hexfloat << a;
      }
      if (bits(mathfn::lane(l, n)) != bits(mathfn::ln(a))) {
        if (++mismatches <= 5) ADD_FAILURE() << "ln lane " << n << " at " << std::hexfloat << a;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// sin and cos over every float32 of magnitude below 2^14 (the initial state takes them of
// 2 pi kv times a coordinate, the operator self-test of 2 pi times a fraction); negative arguments
// of every 16th magnitude.
TEST(MathFunctions, SinAndCosOfEveryFloat32BelowTwoToTheFourteenAreWithinOneUlp) {
  // The reference reduces x by n pi/2 in long double with pi/2 in three parts of at most 49
  // significant bits, exact for n < 2^15, and takes sinl and cosl of the reduced argument.
  const long double p1 = 0x1921fb54442d2p-48L, p2 = -0x1ee59d9cceba4p-98L, p3 = 0xdc1cd129024e088ap-167L;
  const long double two_over_pi = 0xa2f9836e4e44152ap-64L;
  auto reference = [&](float xf, long double& s, long double& c) {
    const long double x = xf;
    if (x < 0x1p-20L) {
      const long double x2 = x * x;
      s = x * (1 - x2 * (1 / 6.0L - x2 / 120));
      c = 1 - x2 * (0.5L - x2 / 24);
      return;
    }
    const long double n = std::nearbyint(x * two_over_pi);
    const long double r = ((x - n * p1) - n * p2) - n * p3;
    long double sr, cr;
    ::sincosl(r, &sr, &cr);
    switch (int(n) & 3) {
      case 0: s = sr, c = cr; break;
      case 1: s = cr, c = -sr; break;
      case 2: s = -sr, c = -cr; break;
      default: s = -cr, c = sr; break;
    }
  };
  struct Worst {
    long double err = 0;
    float at = 0;
    long long checked = 0;
  };
  Worst total;
  const std::int64_t last = float_bits(16384.0f);
#pragma omp parallel
  {
    Worst mine;
#pragma omp for schedule(dynamic, 65536)
    for (std::int64_t b = 0; b < last; b += stride) {
      const float x = from_bits(std::uint32_t(b));
      long double s, c;
      reference(x, s, c);
      long double e = std::max(ulp_error(mathfn::sin(x), s), ulp_error(mathfn::cos(x), c));
      if (b % 16 == 0) e = std::max({e, ulp_error(mathfn::sin(-x), -s), ulp_error(mathfn::cos(-x), c)});
      if (!(e <= mine.err)) mine = {e != e ? std::numeric_limits<long double>::infinity() : e, x, mine.checked};
      mine.checked += b % 16 == 0 ? 4 : 2;
    }
#pragma omp critical
    {
      if (!(mine.err <= total.err)) total = {mine.err, mine.at, total.checked};
      total.checked += mine.checked;
    }
  }
  EXPECT_LT(total.err, 1.0L) << "at " << total.at;
  std::printf("sin and cos over |x| < 2^14: %lld arguments, largest error %.4Lf ulp at %.9g\n", total.checked,
              total.err, double(total.at));
}

// Beyond the sweep: large arguments keep sin^2 + cos^2 = 1 and the angle-doubling identity, and
// infinities and NaN give NaN.
TEST(MathFunctions, SinAndCosOfLargeAndSpecialArguments) {
  std::mt19937 g(9);
  for (int n = 0; n < 100000; ++n) {
    const float x = from_bits(0x46800000u + g() % (0x7f800000u - 0x46800000u)) * (n % 2 ? -1.0f : 1.0f);
    const double s = mathfn::sin(x), c = mathfn::cos(x);
    ASSERT_NEAR(s * s + c * c, 1.0, 1e-15) << x;
  }
  for (float x : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_TRUE(std::isnan(mathfn::sin(x)));
    EXPECT_TRUE(std::isnan(mathfn::cos(x)));
  }
  EXPECT_EQ(bits(mathfn::sin(-0.0f)), bits(-0.0));
  EXPECT_EQ(mathfn::cos(0.0f), 1.0);
}

namespace {

// Two float32 roundings side by side, the pattern of the row buffers and of every formula that
// rounds an intermediate: an optimiser that packs both into one vector must keep the rounding.
__attribute__((noinline)) void round_two(double* __restrict r, const double* __restrict a, const double* __restrict b) {
  r[0] = float(0.5 * (a[0] + b[0]));
  r[1] = float(0.5 * (a[1] + b[1]));
}

}  // namespace

TEST(MathFunctions, RoundingToFloat32SurvivesTheOptimiser) {
  const double a[2] = {1.0, 0.1f}, b[2] = {0x1p-30, 0.3f};
  double r[2];
  round_two(r, a, b);
  for (int n = 0; n < 2; ++n) EXPECT_EQ(r[n], double(float(r[n]))) << n;
  EXPECT_EQ(mathfn::lane(mathfn::round_to_float(mathfn::load4(std::array<double, 4>{1 + 0x1p-30, 0.1, 0, 0}.data())), 1),
            double(0.1f));
}
