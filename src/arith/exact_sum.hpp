#pragma once
// Exact, order-free sums of float32 values, and the order-free comparison of the extrema.
//
// A sum over the box must not depend on how the box is cut into rows, planes, threads and
// processes. Every float32 value is an integer multiple of 2^-149 below 2^128, so a sum of them is
// an integer in units of 2^-149 that a wide enough fixed-point register holds exactly; integer
// additions commute, and the sum of the parts is the sum of the whole bit for bit. It is rounded
// once, to double, when it is read.
//
//   Bins: the hot accumulator. One 64-bit integer per float32 exponent collects the signed 24-bit
//         significands of that exponent (2^39 values before it could overflow); an addition is a
//         few integer operations. Infinities and values that are not a number are counted apart.
//   Sum:  a compact exact value (the bins folded into 32-bit limbs), to keep one per plane, add
//         and send to other processes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace exact {

// Limbs of 32 bits from 2^-149 upwards: 384 bits, room for 2^60 float32 values of any size.
constexpr int limbs = 12;

class Bins {
 public:
  Bins() { clear(); }
  void clear() {
    std::memset(bin_, 0, sizeof bin_);
    nan_ = pinf_ = ninf_ = 0;
  }
  void add(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    const unsigned e = (u >> 23) & 0xffu;
    if (e == 0xffu) [[unlikely]] {
      if (u & 0x7fffffu) ++nan_;
      else if (u >> 31) ++ninf_;
      else ++pinf_;
      return;
    }
    const std::int64_t m = std::int64_t((u & 0x7fffffu) | (e ? 0x800000u : 0u));
    bin_[e] += (u >> 31) ? -m : m;
  }
  // The same as add(v[i]) for i < n, faster. Every finite value within `window` exponents of the
  // row's largest is an integer multiple of the smallest one's unit 2^(lo-150), and n of them sum
  // to less than 2^53 such units, so that a double holds every partial sum exactly, in any order:
  // they are added in a loop the compiler vectorizes, and the sum goes into the bins in 24-bit
  // pieces. A first loop finds the largest and the smallest nonzero magnitude; only rows that hold
  // values far below their largest, infinities or values that are not a number take a masked
  // loop, those values then added one by one. Kept out of line: its simd loops, inlined into a
  // caller's parallel region, would keep the compiler from vectorizing the caller's own loops.
  [[gnu::noinline]] void add_row(const float* __restrict v, std::size_t n) {
    const int window = 29 - std::bit_width(n);
    if (window < 1) {
      for (std::size_t i = 0; i < n; ++i) add(v[i]);
      return;
    }
    // Magnitudes as bits, which order as integers do.
    std::uint32_t big = 0, small = 0xffffffffu;
#pragma omp simd reduction(max : big) reduction(min : small)
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t m = std::bit_cast<std::uint32_t>(v[i]) & 0x7fffffffu;
      big = std::max(big, m);
      small = std::min(small, m | -std::uint32_t(m == 0));  // zeros add nothing
    }
    if (big >= 0x7f800000u) {  // infinities or values that are not a number
      std::uint32_t top = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t m = std::bit_cast<std::uint32_t>(v[i]) & 0x7fffffffu;
        if (m < 0x7f800000u) top = std::max(top, m);
      }
      masked_row(v, n, lowest(top, window));
      return;
    }
    // The exponent field of the smallest values taken here, and their magnitude 2^(lo-127) (every
    // finite value from lo = 1: the subnormal numbers have the unit of lo = 1).
    const int lo = lowest(big, window);
    if (small < (lo > 1 ? std::uint32_t(lo) << 23 : 0u)) {
      masked_row(v, n, lo);
      return;
    }
    double s = 0;
#pragma omp simd reduction(+ : s)
    for (std::size_t i = 0; i < n; ++i) s += double(v[i]);
    add_units(s, lo);
  }

 private:
  friend class Sum;
  // The exponent field of the smallest values that add_row sums in double beside the largest
  // magnitude `top` (as bits).
  static int lowest(std::uint32_t top, int window) { return std::max(std::max(int(top >> 23), 1) - window, 1); }
  // A sum s of values of exponent fields lo .. lo + window (an integer in units of 2^(lo-150) below
  // 2^53, exact) into the bins, in 24-bit pieces; the scale 2^(150-lo) is built from its bits.
  void add_units(double s, int lo) {
    const std::int64_t k = std::int64_t(s * std::bit_cast<double>(std::uint64_t(150 - lo + 1023) << 52));
    bin_[lo] += k & 0xffffff;
    bin_[lo + 24] += (k >> 24) & 0xffffff;
    bin_[lo + 48] += k >> 48;
  }
  // add_row for a row that holds values below 2^(lo-127), infinities or values that are not a
  // number: the finite values from 2^(lo-127) up in double, the others one by one.
  void masked_row(const float* __restrict v, std::size_t n, int lo) {
    const std::uint32_t least = lo > 1 ? std::uint32_t(lo) << 23 : 0u;
    double s = 0;
#pragma omp simd reduction(+ : s)
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t u = std::bit_cast<std::uint32_t>(v[i]), m = u & 0x7fffffffu;
      // (the other values masked to +0 bit by bit: a conversion of theirs could trap)
      s += double(std::bit_cast<float>(u & -std::uint32_t((m >= least) & (m < 0x7f800000u))));
    }
    add_units(s, lo);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t m = std::bit_cast<std::uint32_t>(v[i]) & 0x7fffffffu;
      if ((m < least || m >= 0x7f800000u) && m != 0) add(v[i]);
    }
  }
  // One bin per exponent field, and 48 above the largest for the pieces of add_row.
  static constexpr int bins = 255 + 48;
  std::int64_t bin_[bins];
  std::int64_t nan_, pinf_, ninf_;
};

class Sum {
 public:
  // The words that make up the value, for sending: limbs, then the counts of values that are
  // not a number, +infinity and -infinity. Adding two Sums word by word adds their values.
  static constexpr int words = limbs + 3;
  std::int64_t w[words] = {};

  void add(const Bins& b) {
    // Exponent field e holds significand * 2^(max(e, 1) - 150): bit position max(e, 1) - 1 above
    // 2^-149.
    for (int e = 0; e < Bins::bins; ++e) {
      const std::int64_t v = b.bin_[e];
      if (v == 0) continue;
      const int p = (e > 0 ? e : 1) - 1, l = p >> 5;
      const __int128 x = __int128(v) * (__int128(1) << (p & 31));
      w[l] += std::int64_t(std::uint64_t(x) & 0xffffffffu);
      w[l + 1] += std::int64_t(std::uint64_t(x >> 32) & 0xffffffffu);
      w[l + 2] += std::int64_t(x >> 64);
    }
    w[limbs] += b.nan_;
    w[limbs + 1] += b.pinf_;
    w[limbs + 2] += b.ninf_;
    normalize();
  }
  void add(const Sum& s) {
    for (int q = 0; q < words; ++q) w[q] += s.w[q];
  }

  // The sum rounded once to `bits` significant bits (53: the nearest double, 24: the nearest
  // float32, either converted exactly to double), ties to even; an infinity when there are
  // infinities of one sign only, not a number when there are both or any value that is not one.
  double value(int bits = 53) const {
    if (w[limbs] > 0 || (w[limbs + 1] > 0 && w[limbs + 2] > 0)) return std::numeric_limits<double>::quiet_NaN();
    if (w[limbs + 1] > 0) return std::numeric_limits<double>::infinity();
    if (w[limbs + 2] > 0) return -std::numeric_limits<double>::infinity();
    Sum m = *this;
    m.normalize();
    const bool negative = m.w[limbs - 1] < 0;
    if (negative) {
      for (int q = 0; q < limbs; ++q) m.w[q] = -m.w[q];
      m.normalize();
    }
    int h = limbs - 1;
    while (h >= 0 && m.w[h] == 0) --h;
    if (h < 0) return 0.0;
    // The top 96 bits (limbs h, h-1, h-2) and whether anything lies below them.
    auto limb = [&](int q) { return q >= 0 ? std::uint64_t(m.w[q]) : std::uint64_t(0); };
    unsigned __int128 top = (static_cast<unsigned __int128>(limb(h)) << 64) | (limb(h - 1) << 32) | limb(h - 2);
    bool sticky = false;
    for (int q = h - 3; q >= 0; --q) sticky = sticky || m.w[q] != 0;
    // Left-align into 128 bits and keep 64 of them, the rest folded into the lowest bit, which
    // lies far below the rounding position.
    const int lead = 127 - (63 - __builtin_clzll(std::uint64_t(top >> 64)) + 64);
    top <<= lead;
    std::uint64_t t = std::uint64_t(top >> 64);
    if (std::uint64_t(top) != 0 || sticky) t |= 1u;
    const int cut = 64 - bits;
    std::uint64_t keep = t >> cut;
    const std::uint64_t rest = t & ((std::uint64_t(1) << cut) - 1), half = std::uint64_t(1) << (cut - 1);
    if (rest > half || (rest == half && (keep & 1u))) ++keep;
    const double r = std::ldexp(double(keep), cut + 64 - lead + 32 * (h - 2) - 149);
    return negative ? -r : r;
  }

 private:
  // Limbs 0 .. limbs-2 into [0, 2^32), the carry into the top limb, which keeps the sign.
  void normalize() {
    std::int64_t carry = 0;
    for (int q = 0; q < limbs - 1; ++q) {
      const std::int64_t x = w[q] + carry;
      w[q] = x & 0xffffffff;
      carry = x >> 32;
    }
    w[limbs - 1] += carry;
  }
};

// The extrema compare zeros by sign, -0 below +0, so that which zero comes out does not depend on
// the order in which the values are visited. Values that are not a number never win.
inline bool above(float v, float held) {
  return v > held || (v == 0.0f && held == 0.0f && std::signbit(held) && !std::signbit(v));
}
inline bool below(float v, float held) {
  return held > v || (v == 0.0f && held == 0.0f && std::signbit(v) && !std::signbit(held));
}

// Keys of the extrema: integers that order as the values do, with -0 below +0 and values that
// are not a number below every other (so they never win a largest): a largest integer depends on
// no order of visiting, and the comparison of integers is one the compiler vectorizes. from_key
// gives the value back (the least key gives a value that is not a number).
inline std::int32_t order_key(float v) {
  const std::int32_t b = std::bit_cast<std::int32_t>(v);
  const std::int32_t nan = -std::int32_t(v != v);  // all ones for a value that is not a number
  return ((b ^ ((b >> 31) & INT32_MAX)) & ~nan) | (INT32_MIN & nan);
}
inline std::int64_t order_key(double v) {
  const std::int64_t b = std::bit_cast<std::int64_t>(v);
  const std::int64_t nan = -std::int64_t(v != v);
  return ((b ^ ((b >> 63) & INT64_MAX)) & ~nan) | (INT64_MIN & nan);
}
inline float from_key(std::int32_t k) { return std::bit_cast<float>(k ^ ((k >> 31) & INT32_MAX)); }
inline double from_key(std::int64_t k) { return std::bit_cast<double>(k ^ ((k >> 63) & INT64_MAX)); }

// The largest (smallest) of `start` and n values, by above (below): the one loop behind fmaxval,
// fminval, their combination over planes and processes, and the Courant diagnostics. above and
// below order the values that are numbers totally, so the result is the extremum of that order
// over `start` and the values that are numbers (or `start` itself if it is not one), taken on
// their keys; for the smallest, the key of a value that is not a number counts as the greatest.
inline float max_of(const float* v, std::size_t n, float start) {
  if (std::isnan(start)) return start;
  std::int32_t best = order_key(start);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t k = order_key(v[i]);
    best = k > best ? k : best;
  }
  return from_key(best);
}
inline float min_of(const float* v, std::size_t n, float start) {
  if (std::isnan(start)) return start;
  std::int32_t best = order_key(start);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t k = order_key(v[i]), m = k == INT32_MIN ? INT32_MAX : k;
    best = m < best ? m : best;
  }
  return from_key(best);
}

}  // namespace exact
