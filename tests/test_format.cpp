/*
 * Checks number formatting against exact strings: fixed-width fields must be right-aligned and
 * turn to asterisks when the value does not fit, while free-form reals must parse back to the same
 * float32.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.hpp"

TEST(Format, FixedLayouts) {
  struct Case {
    double v;
    // w counts the whole field, sign and point included: 99.996 with d = 2 rounds to 100.00, six
    // characters, so w = 5 gives asterisks.
    int w, d;
    const char* want;
  } cases[] = {
      {2.345f, 5, 2, " 2.35"},        {0.5, 5, 2, " 0.50"},           {-0.5, 5, 2, "-0.50"},
      {-0.0078125f, 7, 4, "-0.0078"}, {99.994, 5, 2, "99.99"},        {99.996, 5, 2, "*****"},
      {-9.99, 5, 2, "-9.99"},         {-10.0, 5, 2, "*****"},         {0.25, 3, 2, ".25"},
      {-0.25, 4, 2, "-.25"},          {10000.0, 7, 2, "*******"},     {1234.5678, 9, 4, "1234.5678"},
      {0.0, 10, 6, "  0.000000"},     {-0.001, 5, 2, "-0.00"},        {0.35, 9, 6, " 0.350000"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::fixed(c.v, c.w, c.d), c.want) << c.v << " f" << c.w << "." << c.d;
}

TEST(Format, NonFiniteAndIntegers) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(text::fixed(inf, 5, 2), "  Inf");
  EXPECT_EQ(text::fixed(-inf, 5, 2), " -Inf");
  // The long spelling needs eight characters, so width 9 leaves one blank.
  EXPECT_EQ(text::fixed(inf, 9, 2), " Infinity");
  EXPECT_EQ(text::fixed(std::nan(""), 5, 2), "  NaN");
  EXPECT_EQ(text::fixed(inf, 2, 2), "**");
  EXPECT_EQ(text::int_field(0, 4), "   0");
  EXPECT_EQ(text::int_field(-12, 4), " -12");
  EXPECT_EQ(text::int_field(1234567, 6), "******");
}

TEST(Format, RealsReadBackExactly) {
  // Includes the most negative finite float32 and a subnormal, 1e-40f.
  for (float v : {0.1f, 1.0f / 3.0f, 0.015625f, -3.4028235e38f, 1e-40f, 5.0f / 3.0f}) {
    const std::string s = text::real(v);
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
  }
  // Reading back exactly would also allow extra digits, so this pins the text itself.
  EXPECT_EQ(text::real(0.015625f), "0.015625");
}
