#include "arith/mathfn.hpp"

namespace mathfn {

namespace detail {

double exp_outside(double x) {
  if (x != x) return x + x;
  if (x > 710.0) return std::numeric_limits<double>::infinity();
  if (x < -746.0) return 0.0;
  // 2^floor(k/128) is out of the range of normal doubles or close to its ends: form the result
  // scaled by an exact power of two, which the last product removes (rounding to a subnormal or
  // overflowing to inf as the value requires).
  const ExpParts p = exp_parts(x);
  if (x > 0) {
    const double s = from_bits(p.scale - (std::uint64_t(1009) << 52));
    return (s + s * p.tmp) * 0x1p1009;
  }
  const double s = from_bits(p.scale + (std::uint64_t(1022) << 52));
  return (s + s * p.tmp) * 0x1p-1022;
}

double ln_outside(double x) {
  if (x != x) return x + x;
  if (x == 0) return -std::numeric_limits<double>::infinity();
  if (x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == std::numeric_limits<double>::infinity()) return x;
  return ln_normal(bits(x * 0x1p52), -52.0);  // subnormal: scaled exactly
}

}  // namespace detail

namespace {

using detail::bits;
using detail::from_bits;

// Pairs hi + lo of doubles, |lo| <= ulp(hi) / 2.
struct Pair {
  double hi, lo;
};

Pair two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

Pair fast_two_sum(double a, double b) {  // |a| >= |b| or a = 0
  const double s = a + b;
  return {s, b - (s - a)};
}

// a = hi + lo with hi of 26 significant bits, so that products of halves are exact.
Pair split(double a) {
  const double t = 134217729.0 * a;  // 2^27 + 1
  const double hi = t - (t - a);
  return {hi, a - hi};
}

Pair two_product(double a, double b) {
  const double p = a * b;
  const Pair x = split(a), y = split(b);
  return {p, (((x.hi * y.hi - p) + x.hi * y.lo) + x.lo * y.hi) + x.lo * y.lo};
}

double power_of_two(int e) { return from_bits(std::uint64_t(1023 + e) << 52); }

double floor_of(double x) { return __builtin_floor(x); }

// |x| = (n + f) pi/2 with |f| <= 1/2: returns n mod 4 and f pi/2 as a pair, to about 2^-95 of
// f absolutely. |x| = m 2^e with an integer m < 2^24, and |x| 2/pi is the sum of the exact
// products m c_i 2^(e - 24 (i + 1)) of the 24-bit pieces c_i of 2/pi; pieces whose product is a
// multiple of 4 do not change n mod 4 or f and are skipped, six more give f.
struct Reduced {
  int quadrant;
  Pair r;
};

Reduced reduce(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  b &= 0x7fffffff;
  if (b < 0x3f490fdb) {  // below pi/4: the argument itself
    float ax;
    std::memcpy(&ax, &b, sizeof ax);
    return {0, {double(ax), 0.0}};
  }
  const int biased = int(b >> 23);
  const double m = double(b & 0x7fffff) + (biased == 0 ? 0.0 : 0x1p23);
  const int e = biased == 0 ? -149 : biased - 150;
  int first = 0;
  while (e - 24 * (first + 1) >= 2) ++first;
  double sh = 0, sl = 0;
  for (int i = first; i < first + 6; ++i) {
    double t = (m * detail::two_over_pi[i]) * power_of_two(e - 24 * (i + 1));
    t = t - 4.0 * floor_of(t * 0.25);
    const Pair s = two_sum(sh, t);
    sh = s.hi;
    sl = sl + s.lo;
  }
  sh = sh - 4.0 * floor_of(sh * 0.25);
  const double n = (sh + detail::round_shift) - detail::round_shift;
  const Pair f = two_sum(sh - n, sl);
  const Pair p = two_product(f.hi, detail::half_pi_hi);
  const double lo = p.lo + (f.hi * detail::half_pi_lo + f.lo * detail::half_pi_hi);
  return {int(n) & 3, fast_two_sum(p.hi, lo)};
}

// 1/k! for the series of sin and cos; k! is exact in double up to 22!.
constexpr double inverse_factorial(int k) {
  double f = 1;
  for (int i = 2; i <= k; ++i) f *= i;
  return 1.0 / f;
}

// sin(hi + lo) for |hi| <= pi/4 (1 + 2^-40): the series to r^19, below 2^-72 relative.
double sin_kernel(Pair r) {
  constexpr double s3 = -inverse_factorial(3), s5 = inverse_factorial(5), s7 = -inverse_factorial(7),
                   s9 = inverse_factorial(9), s11 = -inverse_factorial(11), s13 = inverse_factorial(13),
                   s15 = -inverse_factorial(15), s17 = inverse_factorial(17), s19 = -inverse_factorial(19);
  const double z = r.hi * r.hi;
  const double v = z * r.hi;
  const double p =
      s3 + z * (s5 + z * (s7 + z * (s9 + z * (s11 + z * (s13 + z * (s15 + z * (s17 + z * s19)))))));
  return r.hi + (v * p + (r.lo - (0.5 * z) * r.lo));
}

// cos(hi + lo) for |hi| <= pi/4 (1 + 2^-40): 1 - hi^2/2 formed exactly as a pair, then the series
// to r^20, below 2^-76.
double cos_kernel(Pair r) {
  constexpr double c4 = inverse_factorial(4), c6 = -inverse_factorial(6), c8 = inverse_factorial(8),
                   c10 = -inverse_factorial(10), c12 = inverse_factorial(12), c14 = -inverse_factorial(14),
                   c16 = inverse_factorial(16), c18 = -inverse_factorial(18), c20 = inverse_factorial(20);
  const Pair z = two_product(r.hi, r.hi);
  const double h = 0.5 * z.hi, hl = 0.5 * z.lo;
  const double w = 1.0 - h;
  const double e = (1.0 - w) - h;
  const double zh = z.hi;
  const double q =
      c4 + zh * (c6 + zh * (c8 + zh * (c10 + zh * (c12 + zh * (c14 + zh * (c16 + zh * (c18 + zh * c20)))))));
  return w + (((e - hl) + (zh * zh) * q) - r.hi * r.lo);
}

bool finite(float x) { return x - x == 0.0f; }

bool negative(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b >> 31;
}

}  // namespace

double sin(float x) {
  if (!finite(x)) return double(x) - double(x);
  const Reduced t = reduce(x);
  double s = 0;
  switch (t.quadrant) {
    case 0: s = sin_kernel(t.r); break;
    case 1: s = cos_kernel(t.r); break;
    case 2: s = -sin_kernel(t.r); break;
    default: s = -cos_kernel(t.r); break;
  }
  return negative(x) ? -s : s;
}

double cos(float x) {
  if (!finite(x)) return double(x) - double(x);
  const Reduced t = reduce(x);
  switch (t.quadrant) {
    case 0: return cos_kernel(t.r);
    case 1: return -sin_kernel(t.r);
    case 2: return -cos_kernel(t.r);
    default: return sin_kernel(t.r);
  }
}

// ---- float32 exp and ln, accurate form ----------------------------------------------------------

namespace detail {

namespace {

// hi + lo rounded once to float32: rounded to an odd last bit of the double when lo is not 0
// (|lo| <= half a unit of hi's last place), which float32 rounding then cannot mistake for a tie or
// a float32 value.
float round_to_float32(Pair p) {
  double h = p.hi;
  if (p.lo != 0 && !(bits(h) & 1)) h = from_bits(bits(h) + ((p.lo > 0) == (h > 0) ? 1 : std::uint64_t(-1)));
  return float(h);
}

}  // namespace

float expf_accurate(float x) {
  if (x != x) return x + x;
  if (x > 89.0f) return std::numeric_limits<float>::infinity();
  if (x < -104.0f) return 0.0f;  // below half the least subnormal float32
  // x = (k/128) ln 2 + r as in exp_parts, r = hi + lo; exp x = s (1 + tail) (1 + E), E = exp(r) - 1.
  const double xd = x;
  double kd = xd * exp_inv_ln2 + round_shift;
  const std::uint64_t ki = bits(kd);
  kd = kd - round_shift;
  const double rh = xd - kd * exp_ln2_hi;  // exact
  const Pair p = two_product(kd, exp_ln2_lo);
  Pair r = two_sum(rh, -p.hi);
  r.lo = r.lo - p.lo;
  const ExpEntry& t = exp_table[ki & 127];
  const double s = from_bits(t.scale + (ki << 45));
  // E = r + r^2/2 + ... + r^7/7!, |r| < 2^-8.4: r^2 exactly, the rest in double.
  const double h = r.hi;
  const Pair sq = two_product(h, h);
  const double q = (h * sq.hi) * (1.0 / 6 + h * (1.0 / 24 + h * (1.0 / 120 + h * (1.0 / 720 + h * (1.0 / 5040)))));
  Pair e = fast_two_sum(h, 0.5 * sq.hi);
  e.lo = e.lo + ((r.lo + (0.5 * sq.lo + h * r.lo)) + q);
  Pair v = fast_two_sum(1.0, e.hi);
  v.lo = v.lo + ((e.lo + t.tail) + t.tail * e.hi);
  Pair y = two_product(s, v.hi);
  y.lo = y.lo + s * v.lo;
  return round_to_float32(fast_two_sum(y.hi, y.lo));
}

float lnf_accurate(float x) {
  if (x != x) return x + x;
  if (x == 0) return -std::numeric_limits<float>::infinity();
  if (x < 0) return std::numeric_limits<float>::quiet_NaN();
  if (x == std::numeric_limits<float>::infinity()) return x;
  // x (a normal double) = 2^k z, z = c (1 + r) as in ln_normal, r exact; ln x = k ln 2 + ln c +
  // ln(1 + r), |r| < 2^-7, the series to r^11 with r^2 exactly.
  const std::uint64_t ix = bits(double(x));
  const std::uint64_t tmp = ix - ln_offset;
  const LnEntry& t = ln_table[(tmp >> 45) & 127];
  const double kd = double(std::int64_t(tmp) >> 52);
  const double z = from_bits(ix - (tmp & (std::uint64_t(0xfff) << 52)));
  const double r = z * t.invc - 1.0;
  const Pair sq = two_product(r, r);
  const double q =
      (r * sq.hi) *
      (1.0 / 3 +
       r * (-1.0 / 4 +
            r * (1.0 / 5 + r * (-1.0 / 6 + r * (1.0 / 7 + r * (-1.0 / 8 + r * (1.0 / 9 + r * (-1.0 / 10 + r * (1.0 / 11)))))))));
  const Pair w = two_sum(kd * ln_ln2_hi, t.logc);
  const Pair a = two_sum(w.hi, r);
  const Pair b = two_sum(a.hi, -0.5 * sq.hi);
  const double lo = ((w.lo + a.lo) + b.lo) + ((kd * ln_ln2_lo - 0.5 * sq.lo) + q);
  return round_to_float32(fast_two_sum(b.hi, lo));
}

}  // namespace detail

}  // namespace mathfn
