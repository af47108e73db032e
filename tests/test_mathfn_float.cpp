// The float32 exp and ln over every one of the 2^32 float32 bit patterns: each result is the float32
// nearest to a long-double reference (0 misrounded), and each eight-lane form (two halves of four
// doubles, and one 512-bit register where the processor has AVX-512) gives the scalar bits in every
// lane.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "arith/mathfn.hpp"
#include "testing.hpp"

namespace {

// The sanitizer build checks every 61st pattern.
constexpr std::uint64_t stride = testing_support::under_address_sanitizer ? 61 : 1;

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The float32 nearest to a reference value, and whether the reference lies so near a point halfway
// between two float32 (within `margin` of itself) that it cannot decide.
struct Nearest {
  float f;
  bool undecided;
};

template <class Real>
Nearest nearest(Real ref, Real margin) {
  if (ref != ref) return {std::numeric_limits<float>::quiet_NaN(), false};
  const Real a = std::fabs(ref);
  if (a == std::numeric_limits<Real>::infinity()) return {float(ref), false};
  float lo = float(a);
  if (Real(lo) > a) lo = std::nextafter(lo, 0.0f);
  const Real hi = lo == std::numeric_limits<float>::max() ? Real(0x1p128)
                                                          : Real(std::nextafter(lo, std::numeric_limits<float>::infinity()));
  const Real mid = (Real(lo) + hi) / 2;  // exact
  return {float(ref), std::fabs(a - mid) <= a * margin};
}

// A double reference (the C library's, within 1 unit of its last place) decides all but about one
// argument in 2^20; those take a long-double reference, which must decide (within 2^-58 of itself,
// some 30 units of its last place, it counts as undecided).
template <class RefD, class RefL>
Nearest reference(float x, RefD ref_d, RefL ref_l) {
  const Nearest n = nearest<double>(ref_d(double(x)), 0x1p-45);
  if (!n.undecided) return n;
  return nearest<long double>(ref_l((long double)x), 0x1p-58L);
}

Nearest exp_ref(float x) {
  return reference(x, [](double x) { return std::exp(x); }, [](long double x) { return std::exp(x); });
}

Nearest ln_ref(float x) {
  if (x == 0) return {-std::numeric_limits<float>::infinity(), false};
  if (x < 0) return {std::numeric_limits<float>::quiet_NaN(), false};
  return reference(x, [](double x) { return std::log(x); }, [](long double x) { return std::log(x); });
}

bool same(float a, float b) { return bits(a) == bits(b) || (a != a && b != b); }

struct Count {
  long long checked = 0, misrounded = 0, undecided = 0, lane_mismatches = 0, accurate = 0;
  std::uint32_t first_bad = 0;
  void add(const Count& c) {
    if (c.misrounded && !misrounded) first_bad = c.first_bad;
    checked += c.checked;
    misrounded += c.misrounded;
    undecided += c.undecided;
    lane_mismatches += c.lane_mismatches;
    accurate += c.accurate;
  }
};

// Whether the fast form leaves an argument of its range to the accurate one (near a halfway point).
bool exp_takes_accurate(float x) {
  return x >= -87.0f && x <= 88.0f && mathfn::detail::near_halfway(mathfn::detail::bits(mathfn::detail::expf_near(x)));
}
bool ln_takes_accurate(float x) {
  const std::uint32_t ix = bits(x);
  return ix - 0x00800000u < 0x7f000000u && mathfn::detail::near_halfway(mathfn::detail::bits(mathfn::detail::lnf_near(ix)));
}

// f8 gives the eight-lane forms to check (its argument names the form), f the scalar one.
template <class F8, class F, class Ref, class Accurate>
Count sweep(F8 f8, F f, Ref ref, Accurate accurate) {
  const int forms = mathfn::wide_available() ? 2 : 1;
  constexpr std::uint64_t block = 8 * stride, blocks = (std::uint64_t(1) << 32) / block;
  Count total;
#pragma omp parallel
  {
    Count mine;
#pragma omp for schedule(dynamic, 4096)
    for (std::int64_t q = 0; q < std::int64_t(blocks); ++q) {
      alignas(32) float x[8];
      for (int l = 0; l < 8; ++l) x[l] = from_bits(std::uint32_t(std::uint64_t(q) * block + std::uint64_t(l) * stride));
      mathfn::Float8 y8[2];
      for (int w = 0; w < forms; ++w) y8[w] = f8(mathfn::load8(x), w);
      for (int l = 0; l < 8; ++l) {
        const float y = f(x[l]);
        for (int w = 0; w < forms; ++w)
          if (!same(y, mathfn::lane(y8[w], l))) ++mine.lane_mismatches;
        const Nearest n = ref(x[l]);
        if (n.undecided) ++mine.undecided;
        if (!same(y, n.f) && !mine.misrounded++) mine.first_bad = bits(x[l]);
        mine.accurate += accurate(x[l]);
        ++mine.checked;
      }
    }
#pragma omp critical
    total.add(mine);
  }
  return total;
}

// The eight-lane form w: 0 in two halves, 1 in one 512-bit register.
mathfn::Float8 exp8(mathfn::Float8 x, int w) {
#if defined(__AVX2__)
  return w ? mathfn::detail::exp_wide(x) : mathfn::detail::exp_halves(x);
#else
  return (void)w, mathfn::exp(x);
#endif
}
mathfn::Float8 ln8(mathfn::Float8 x, int w) {
#if defined(__AVX2__)
  return w ? mathfn::detail::ln_wide(x) : mathfn::detail::ln_halves(x);
#else
  return (void)w, mathfn::ln(x);
#endif
}

// Prints the counts of a sweep of function `name` and expects no result misrounded, every
// reference decided and the eight lanes equal to the scalar form.
void expect_correctly_rounded(const char* name, const Count& c) {
  std::printf("float32 %s: %lld arguments, %lld misrounded, %lld references undecided, %lld lane mismatches "
              "(eight lanes %s), %lld of the fast range taken by the accurate form\n",
              name, c.checked, c.misrounded, c.undecided, c.lane_mismatches,
              mathfn::wide_available() ? "in two halves and in one 512-bit register" : "in two halves", c.accurate);
  EXPECT_EQ(c.misrounded, 0) << "first at bits 0x" << std::hex << c.first_bad;
  EXPECT_EQ(c.undecided, 0);
  EXPECT_EQ(c.lane_mismatches, 0);
}

}  // namespace

TEST(MathFunctionsFloat32, ExpIsCorrectlyRoundedForEveryFloat32) {
  expect_correctly_rounded("exp", sweep(exp8,
                                        [](float x) { return mathfn::exp(x); }, exp_ref, exp_takes_accurate));
}

TEST(MathFunctionsFloat32, LnIsCorrectlyRoundedForEveryFloat32) {
  expect_correctly_rounded("ln", sweep(ln8,
                                       [](float x) { return mathfn::ln(x); }, ln_ref, ln_takes_accurate));
}

// Exact results and IEEE special values, stated directly.
TEST(MathFunctionsFloat32, ExactValuesAndRangeEnds) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(bits(mathfn::exp(0.0f)), bits(1.0f));
  EXPECT_EQ(bits(mathfn::exp(-0.0f)), bits(1.0f));
  EXPECT_EQ(mathfn::exp(inf), inf);
  EXPECT_EQ(bits(mathfn::exp(-inf)), bits(0.0f));
  EXPECT_EQ(mathfn::exp(88.72284f), inf);  // just above ln of the largest float32 plus half its last place
  EXPECT_EQ(bits(mathfn::exp(-104.0f)), bits(0.0f));
  EXPECT_EQ(bits(mathfn::ln(1.0f)), bits(0.0f));
  EXPECT_EQ(mathfn::ln(0.0f), -inf);
  EXPECT_EQ(mathfn::ln(-0.0f), -inf);
  EXPECT_EQ(mathfn::ln(inf), inf);
  EXPECT_TRUE(std::isnan(mathfn::ln(-1.0f)));
  EXPECT_TRUE(std::isnan(mathfn::ln(-inf)));
  EXPECT_TRUE(std::isnan(mathfn::ln(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(mathfn::exp(std::numeric_limits<float>::quiet_NaN())));
}
