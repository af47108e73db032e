#pragma once
// exp, ln, sin and cos of the solver, each a fixed sequence of IEEE double operations (no fused
// multiply-add, no library call), so that every machine gives the same bits whatever its C library.
// Errors are below 1 ulp of double: exp for every argument whose result is a normal double, ln for
// every positive normal argument, sin and cos for every finite float32 argument.
//
// exp and ln also come four lanes wide, on Double4, with the same bits in every lane as the scalar
// form; Double4 carries the arithmetic the element formulas need (+ - * /, sqrt, rounding to
// float32), each lane computed with exactly the scalar operation. With AVX2 (known at compile time)
// the lanes are one register; without it they are four doubles and the scalar code.
//
// For the float32 arithmetic mode: exp and ln of a float32 argument with a float32 result, correctly
// rounded for every argument (a fast evaluation in double, and an accurate one in pairs of doubles
// for the few arguments whose fast value lies too near a point halfway between two float32), scalar
// and eight lanes wide (Float8) with the same bits; Float8 carries the float32 arithmetic of the
// element formulas. The eight lanes of exp and ln take two halves of four doubles, or, where the
// processor has AVX-512 (found at start-up), one 512-bit register of eight doubles with the same
// operations on each lane.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "arith/mathfn_tables.hpp"

namespace mathfn {

namespace detail {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Rounds to an integer in the low bits of the sum: 1.5 2^52.
inline constexpr double round_shift = 0x1.8p52;

// exp(r) - 1 = r + r^2/2 + ... + r^5/120 for |r| <= ln 2 / 256 (truncation below 2^-60 relative).
inline constexpr double exp_c2 = 1.0 / 2, exp_c3 = 1.0 / 6, exp_c4 = 1.0 / 24, exp_c5 = 1.0 / 120;

// ln(1 + r) - r = -r^2/2 + r^3/3 - ... - r^8/8 + r^9/9 for |r| <= 2^-7 (truncation below 2^-65
// relative).
inline constexpr double ln_a2 = -1.0 / 2, ln_a3 = 1.0 / 3, ln_a4 = -1.0 / 4, ln_a5 = 1.0 / 5, ln_a6 = -1.0 / 6,
                        ln_a7 = 1.0 / 7, ln_a8 = -1.0 / 8, ln_a9 = 1.0 / 9;

// The part of exp shared by every argument: x = (k/128) ln 2 + r; returns exp(r) 2^(j/128) / s - 1
// and the bits of s 2^floor(k/128), s the table's double for 2^(j/128), j = k mod 128.
struct ExpParts {
  double tmp;
  std::uint64_t scale;
};

inline ExpParts exp_parts(double x) {
  const double z = x * exp_inv_ln2;
  double kd = z + round_shift;
  const std::uint64_t ki = bits(kd);
  kd = kd - round_shift;
  // kd ln2_hi is exact and so is its difference from x: r carries only the rounding of the last
  // product and difference.
  const double r = (x - kd * exp_ln2_hi) - kd * exp_ln2_lo;
  const ExpEntry& t = exp_table[ki & 127];
  const double r2 = r * r;
  const double tmp = ((t.tail + r) + r2 * (exp_c2 + r * exp_c3)) + (r2 * r2) * (exp_c4 + r * exp_c5);
  return {tmp, t.scale + (ki << 45)};
}

// Arguments outside [-704, 704], infinities and NaN.
double exp_outside(double x);

// ln x of a positive normal x, kd added to the exponent: x = 2^k z, z = c (1 + r).
inline double ln_normal(std::uint64_t ix, double koff) {
  const std::uint64_t tmp = ix - ln_offset;
  const int i = int((tmp >> 45) & 127);
  const double kd = double(std::int64_t(tmp) >> 52) + koff;
  const double z = from_bits(ix - (tmp & (std::uint64_t(0xfff) << 52)));
  // z in two parts of 24 and 29 significant bits: zhi/c is exact, and z of a float32 argument is zhi.
  const double zhi = from_bits(bits(z) & 0xffffffffe0000000ull);
  const double zlo = z - zhi;
  const LnEntry& t = ln_table[i];
  const double r = (zhi * t.invc - 1.0) + zlo * t.invc;
  // k ln2_hi + ln c + r as hi + lo, exactly.
  const double kl = kd * ln_ln2_hi;
  const double w = kl + t.logc;
  const double wlo = (kl - w) + t.logc;
  const double hi = w + r;
  const double lo = (w - hi) + r;
  const double r2 = r * r;
  const double p = r2 * (ln_a2 + r * ln_a3) +
                   (r2 * r2) * ((ln_a4 + r * ln_a5) + r2 * (ln_a6 + r * ln_a7) + (r2 * r2) * (ln_a8 + r * ln_a9));
  return hi + (((lo + wlo) + kd * ln_ln2_lo) + p);
}

// Zero, negative, subnormal, infinite and NaN arguments.
double ln_outside(double x);

}  // namespace detail

// e^x. Overflow gives +inf, underflow 0 (a subnormal result may be 1 ulp off); NaN gives NaN.
inline double exp(double x) {
  if (!(x >= -704.0 && x <= 704.0)) return detail::exp_outside(x);
  const detail::ExpParts p = detail::exp_parts(x);
  const double s = detail::from_bits(p.scale);
  return s + s * p.tmp;
}

// The natural logarithm: -inf at +-0, NaN below 0 and for NaN, +inf at +inf.
inline double ln(double x) {
  if (!(x >= 0x1p-1022 && x <= std::numeric_limits<double>::max())) return detail::ln_outside(x);
  return detail::ln_normal(detail::bits(x), 0.0);
}

// sin and cos of a float32 argument, taken in double; NaN for infinities and NaN.
double sin(float x);
double cos(float x);
// The argument must be a float32 value: say so by converting it.
double sin(double) = delete;
double cos(double) = delete;

inline double sqrt(double x) { return __builtin_sqrt(x); }
// The double holding x rounded to float32.
inline double round_to_float(double x) { return double(float(x)); }
// x where x > 0, else +0 (also for a NaN).
inline double positive_part(double x) { return x > 0 ? x : 0.0; }

// ---- float32 exp and ln -----------------------------------------------------------------------

namespace detail {

inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// The fast values below are within 2^-42 of the function relative to it, that is within 2^11 units
// in the last place of the double; one that lies within `halfway_margin` units of a point halfway
// between two float32 (the 29 bits below a float32's last place 1000...0) may round otherwise than
// the function, and the accurate form decides.
inline constexpr std::uint64_t halfway_margin = 4096;
// (The low 29 bits of a sum depend only on the low 29 bits of its terms, so b needs no mask
// before the addition.)
inline bool near_halfway(std::uint64_t b) {
  return ((b + (halfway_margin - 0x10000000)) & 0x1fffffff) <= 2 * halfway_margin;
}

// exp x for x in [-87, 88] (whose exp is a normal float32): x = (k/16) ln 2 + r with |r| <= ln 2 / 32,
// exp x = 2^(k/16) exp(r), exp(r) - 1 to r^5 (truncation below 2^-42.7 relative). k is the integer
// nearest x 16 / ln 2; r = x - k (ln 2 / 16) loses at most 2^-46 to the rounding of the product and
// of ln 2 / 16 (the difference itself is exact: for k != 0 x lies within a factor 1.5 of the
// product).
inline double expf_near(float x) {
  const double xd = x;
  const double zs = xd * expf_inv_ln2 + round_shift;  // k in the low bits
  const std::uint64_t ki = bits(zs);
  const double kd = zs - round_shift;
  const double r = xd - kd * expf_ln2;
  const double s = from_bits(std::uint64_t(expf_scale[ki & 15]) + (ki << 48));
  const double r2 = r * r;
  const double p = (r + r2 * (exp_c2 + r * exp_c3)) + (r2 * r2) * (exp_c4 + r * exp_c5);
  return s + s * p;
}

// ln x of a positive normal float32 with bits ix: x = 2^k z, z = c (1 + r) exactly, ln(1 + r) =
// 2 atanh(s) with s = r / (2 + r), |s| < 0.031, to s^9.
inline constexpr double lnf_c3 = 1.0 / 3, lnf_c5 = 1.0 / 5, lnf_c7 = 1.0 / 7, lnf_c9 = 1.0 / 9;
inline double lnf_near(std::uint32_t ix) {
  const std::uint32_t tmp = ix - lnf_offset;
  const int i = int((tmp >> 19) & 15);
  const double kd = double(std::int32_t(tmp) >> 23);
  const double z = double(from_bits(ix - (tmp & 0xff800000u)));
  const double r = z * double(lnf_invc[i]) - 1.0;  // z 1/c of 48 bits is exact, and so is r
  const double s = r / (2.0 + r);
  const double t = s + s;
  const double s2 = s * s;
  const double l = t + (t * s2) * (lnf_c3 + s2 * (lnf_c5 + s2 * (lnf_c7 + s2 * lnf_c9)));
  const double hi = kd * lnf_ln2_hi + double(lnf_logc_hi[i]);  // exact
  const double lo = kd * lnf_ln2_lo + double(lnf_logc_lo[i]);
  return hi + (l + lo);
}

// Every argument, in pairs of doubles (within 2^-62 relative), rounded once to float32.
float expf_accurate(float x);
float lnf_accurate(float x);

}  // namespace detail

// True where the processor has AVX-512 (F, DQ, VL): the eight-lane exp and ln then take one
// 512-bit register (mathfn_wide.cpp). Set at start-up; a test may clear it.
bool wide_available();
extern bool wide;

// e^x of a float32, correctly rounded: +inf above 88.72284, +0 below -103.97208, NaN for NaN.
inline float exp(float x) {
  if (x >= -87.0f && x <= 88.0f) {
    const double y = detail::expf_near(x);
    if (!detail::near_halfway(detail::bits(y))) return float(y);
  }
  return detail::expf_accurate(x);
}

// ln x of a float32, correctly rounded: -inf at +-0, NaN below 0 and for NaN, +inf at +inf.
inline float ln(float x) {
  const std::uint32_t ix = detail::bits(x);
  if (ix - 0x00800000u < 0x7f000000u) {  // positive normal
    const double y = detail::lnf_near(ix);
    if (!detail::near_halfway(detail::bits(y))) return float(y);
  }
  return detail::lnf_accurate(x);
}

inline float sqrt(float x) { return __builtin_sqrtf(x); }
inline float round_to_float(float x) { return x; }
inline float positive_part(float x) { return x > 0 ? x : 0.0f; }

// ---- Four lanes -------------------------------------------------------------------------------

#if defined(__AVX2__)

struct Double4 {
  __m256d v;
};

inline Double4 load4(const double* p) { return {_mm256_loadu_pd(p)}; }
inline Double4 load4(const float* p) { return {_mm256_cvtps_pd(_mm_loadu_ps(p))}; }
inline void store4(float* p, Double4 x) { _mm_storeu_ps(p, _mm256_cvtpd_ps(x.v)); }
inline void store4(double* p, Double4 x) { _mm256_storeu_pd(p, x.v); }
inline Double4 broadcast4(double x) { return {_mm256_set1_pd(x)}; }
inline double lane(Double4 x, int n) {
  alignas(32) double a[4];
  _mm256_store_pd(a, x.v);
  return a[n];
}

inline Double4 operator+(Double4 a, Double4 b) { return {_mm256_add_pd(a.v, b.v)}; }
inline Double4 operator-(Double4 a, Double4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline Double4 operator*(Double4 a, Double4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline Double4 operator/(Double4 a, Double4 b) { return {_mm256_div_pd(a.v, b.v)}; }
inline Double4 operator-(Double4 a) { return {_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))}; }
inline Double4 sqrt(Double4 x) { return {_mm256_sqrt_pd(x.v)}; }
inline Double4 round_to_float(Double4 x) { return {_mm256_cvtps_pd(_mm256_cvtpd_ps(x.v))}; }
inline Double4 positive_part(Double4 x) {
  return {_mm256_and_pd(_mm256_cmp_pd(x.v, _mm256_setzero_pd(), _CMP_GT_OQ), x.v)};
}

namespace detail {

// Lanes outside the fast range, recomputed by the scalar function; out of line, so that the call
// (which may clobber every vector register) does not crowd the fast path.
template <double (*f)(double)>
[[gnu::noinline, gnu::cold]] inline Double4 redo_lanes(Double4 x, Double4 y, int outside) {
  alignas(32) double a[4], b[4];
  _mm256_store_pd(a, x.v);
  _mm256_store_pd(b, y.v);
  for (int n = 0; n < 4; ++n)
    if (outside & (1 << n)) b[n] = f(a[n]);
  return {_mm256_load_pd(b)};
}

// The four 64-bit lanes of v in general registers.
struct Words4 {
  std::uint64_t w[4];
};
inline Words4 words(__m256i v) {
  const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  return {{std::uint64_t(_mm_cvtsi128_si64(lo)), std::uint64_t(_mm_extract_epi64(lo, 1)),
           std::uint64_t(_mm_cvtsi128_si64(hi)), std::uint64_t(_mm_extract_epi64(hi, 1))}};
}

// Entries e[0..3] of a table of 16-byte pairs (first, second): two 128-bit loads into each half of
// two registers and an unpack, in place of two gathers.
template <class Entry>
inline void load_pairs(const Entry* table, const std::uint64_t (&e)[4], __m256d& first, __m256d& second) {
  static_assert(sizeof(Entry) == 16);
  auto at = [&](int n) { return reinterpret_cast<const double*>(table + e[n]); };
  const __m256d e02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(at(0))), _mm_loadu_pd(at(2)), 1);
  const __m256d e13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(at(1))), _mm_loadu_pd(at(3)), 1);
  first = _mm256_unpacklo_pd(e02, e13);
  second = _mm256_unpackhi_pd(e02, e13);
}

}  // namespace detail

inline Double4 exp(Double4 x4) {
  using namespace detail;
  const __m256d x = x4.v;
  const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(-704.0), _CMP_GE_OQ),
                                       _mm256_cmp_pd(x, _mm256_set1_pd(704.0), _CMP_LE_OQ));
  const __m256d shift = _mm256_set1_pd(round_shift);
  const __m256d z = _mm256_mul_pd(x, _mm256_set1_pd(exp_inv_ln2));
  __m256d kd = _mm256_add_pd(z, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(kd, _mm256_set1_pd(exp_ln2_hi))),
                                  _mm256_mul_pd(kd, _mm256_set1_pd(exp_ln2_lo)));
  const Words4 k = words(ki);
  __m256d tail, sd;
  load_pairs(exp_table, {k.w[0] & 127, k.w[1] & 127, k.w[2] & 127, k.w[3] & 127}, tail, sd);
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p1 = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(exp_c2), _mm256_mul_pd(r, _mm256_set1_pd(exp_c3))));
  const __m256d p2 = _mm256_mul_pd(_mm256_mul_pd(r2, r2),
                                   _mm256_add_pd(_mm256_set1_pd(exp_c4), _mm256_mul_pd(r, _mm256_set1_pd(exp_c5))));
  const __m256d tmp = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(tail, r), p1), p2);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(sd), _mm256_slli_epi64(ki, 45)));
  const Double4 y{_mm256_add_pd(s, _mm256_mul_pd(s, tmp))};
  const int outside = ~_mm256_movemask_pd(inside) & 15;
  if (__builtin_expect(outside != 0, 0)) return redo_lanes<exp>(x4, y, outside);
  return y;
}

inline Double4 ln(Double4 x4) {
  using namespace detail;
  const __m256d x = x4.v;
  const __m256i ix = _mm256_castpd_si256(x);
  // Positive normal: ix - bits(0x1p-1022) below 0x7fe << 52 unsigned, a signed comparison once the
  // sign bit is flipped too (which the addition does).
  const __m256i inside = _mm256_cmpgt_epi64(_mm256_set1_epi64x(std::int64_t(0xffe0000000000000ull)),
                                            _mm256_add_epi64(ix, _mm256_set1_epi64x(0x7ff0000000000000)));
  const __m256i tmp = _mm256_sub_epi64(ix, _mm256_set1_epi64x(std::int64_t(ln_offset)));
  const Words4 t = words(tmp);
  // k = tmp >> 52 (arithmetic): the high halves of the lanes shifted by 20, converted exactly.
  const __m128i hi32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(tmp, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7)));
  const __m256d kd = _mm256_cvtepi32_pd(_mm_srai_epi32(hi32, 20));
  const __m256i iz =
      _mm256_sub_epi64(ix, _mm256_and_si256(tmp, _mm256_set1_epi64x(std::int64_t(std::uint64_t(0xfff) << 52))));
  const __m256d z = _mm256_castsi256_pd(iz);
  const __m256d zhi = _mm256_and_pd(z, _mm256_castsi256_pd(_mm256_set1_epi64x(std::int64_t(0xffffffffe0000000ull))));
  const __m256d zlo = _mm256_sub_pd(z, zhi);
  __m256d invc, logc;
  load_pairs(ln_table, {(t.w[0] >> 45) & 127, (t.w[1] >> 45) & 127, (t.w[2] >> 45) & 127, (t.w[3] >> 45) & 127},
             invc, logc);
  const __m256d r =
      _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(zhi, invc), _mm256_set1_pd(1.0)), _mm256_mul_pd(zlo, invc));
  const __m256d kl = _mm256_mul_pd(kd, _mm256_set1_pd(ln_ln2_hi));
  const __m256d w = _mm256_add_pd(kl, logc);
  const __m256d wlo = _mm256_add_pd(_mm256_sub_pd(kl, w), logc);
  const __m256d hi = _mm256_add_pd(w, r);
  const __m256d lo = _mm256_add_pd(_mm256_sub_pd(w, hi), r);
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r4 = _mm256_mul_pd(r2, r2);
  auto pair = [&](double a, double b) { return _mm256_add_pd(_mm256_set1_pd(a), _mm256_mul_pd(r, _mm256_set1_pd(b))); };
  const __m256d q = _mm256_add_pd(_mm256_add_pd(pair(ln_a4, ln_a5), _mm256_mul_pd(r2, pair(ln_a6, ln_a7))),
                                  _mm256_mul_pd(r4, pair(ln_a8, ln_a9)));
  const __m256d p = _mm256_add_pd(_mm256_mul_pd(r2, pair(ln_a2, ln_a3)), _mm256_mul_pd(r4, q));
  const __m256d small =
      _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(lo, wlo), _mm256_mul_pd(kd, _mm256_set1_pd(ln_ln2_lo))), p);
  const Double4 y{_mm256_add_pd(hi, small)};
  const int outside = ~_mm256_movemask_pd(_mm256_castsi256_pd(inside)) & 15;
  if (__builtin_expect(outside != 0, 0)) return redo_lanes<ln>(x4, y, outside);
  return y;
}


// ---- Eight float32 lanes ----------------------------------------------------------------------

struct Float8 {
  __m256 v;
};

inline Float8 load8(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void store8(float* p, Float8 x) { _mm256_storeu_ps(p, x.v); }
inline Float8 broadcast8(float x) { return {_mm256_set1_ps(x)}; }
inline float lane(Float8 x, int n) {
  alignas(32) float a[8];
  _mm256_store_ps(a, x.v);
  return a[n];
}

inline Float8 operator+(Float8 a, Float8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline Float8 operator-(Float8 a, Float8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline Float8 operator*(Float8 a, Float8 b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline Float8 operator/(Float8 a, Float8 b) { return {_mm256_div_ps(a.v, b.v)}; }
inline Float8 operator-(Float8 a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
inline Float8 sqrt(Float8 x) { return {_mm256_sqrt_ps(x.v)}; }
inline Float8 round_to_float(Float8 x) { return x; }
inline Float8 positive_part(Float8 x) {
  return {_mm256_and_ps(_mm256_cmp_ps(x.v, _mm256_setzero_ps(), _CMP_GT_OQ), x.v)};
}

namespace detail {

template <float (*f)(float)>
[[gnu::noinline, gnu::cold]] inline Float8 redo_lanes8(Float8 x, Float8 y, int lanes) {
  alignas(32) float a[8], b[8];
  _mm256_store_ps(a, x.v);
  _mm256_store_ps(b, y.v);
  for (int n = 0; n < 8; ++n)
    if (lanes & (1 << n)) b[n] = f(a[n]);
  return {_mm256_load_ps(b)};
}

// Entries idx & 15 of a table of 16 float32, from two registers.
inline __m256 table16(const float* t, __m256i idx) {
  const __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(t), idx);
  const __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(t + 8), idx);
  return _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
}

inline __m256d half(__m256 x, int h) {
  return _mm256_cvtps_pd(h ? _mm256_extractf128_ps(x, 1) : _mm256_castps256_ps128(x));
}
inline __m128i half(__m256i x, int h) {
  return h ? _mm256_extracti128_si256(x, 1) : _mm256_castsi256_si128(x);
}

// The lanes of y that lie near a point halfway between two float32, as bits of a mask.
inline int near_halfway(__m256d y) {
  const __m256i d = _mm256_and_si256(
      _mm256_add_epi64(_mm256_castpd_si256(y), _mm256_set1_epi64x(std::int64_t(halfway_margin) - 0x10000000)),
      _mm256_set1_epi64x(0x1fffffff));
  const __m256i far = _mm256_cmpgt_epi64(d, _mm256_set1_epi64x(2 * halfway_margin));
  return ~_mm256_movemask_pd(_mm256_castsi256_pd(far)) & 15;
}

// Two halves of four doubles rounded to eight float32.
inline __m256 join(__m256d lo, __m256d hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

// The lanes of x outside the fast range of exp, [-87, 88], or not a number (as bits).
inline int exp_outside(__m256 x) {
  const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ),
                                      _mm256_cmp_ps(x, _mm256_set1_ps(88.0f), _CMP_LE_OQ));
  return ~_mm256_movemask_ps(inside) & 255;
}

// The float32 steps of the eight-lane ln, shared by its two forms: the lanes that are not positive
// normals (as bits), the bits tmp of x less those of 0.6875 (the table index in bits 19-22, k in
// bits 23-31), and z of x = 2^k z.
struct LnLanes {
  int outside;
  __m256i tmp;
  __m256 z;
};
inline LnLanes ln_lanes(__m256 x) {
  const __m256i ix = _mm256_castps_si256(x);
  // Positive normal: ix - 2^23 in [0, 0x7f000000).
  const __m256i d = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x00800000));
  const __m256i inside = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), d),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f000000), d));
  const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(std::int32_t(lnf_offset)));
  return {~_mm256_movemask_ps(_mm256_castsi256_ps(inside)) & 255, tmp,
          _mm256_castsi256_ps(_mm256_sub_epi32(ix, _mm256_and_si256(tmp, _mm256_set1_epi32(std::int32_t(0xff800000u)))))};
}

// The scalar expf_near on each lane, in two halves of four doubles.
inline Float8 exp_halves(Float8 x8) {
  const __m256 x = x8.v;
  __m256d y[2];
  int near = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256d xd = half(x, h);
    const __m256d zs = _mm256_add_pd(_mm256_mul_pd(xd, _mm256_set1_pd(expf_inv_ln2)), _mm256_set1_pd(round_shift));
    const __m256d kd = _mm256_sub_pd(zs, _mm256_set1_pd(round_shift));
    const __m256d r = _mm256_sub_pd(xd, _mm256_mul_pd(kd, _mm256_set1_pd(expf_ln2)));
    const __m256i ki = _mm256_castpd_si256(zs);
    const __m256i j = _mm256_and_si256(ki, _mm256_set1_epi64x(15));
    const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(
        _mm256_i64gather_epi64(reinterpret_cast<const long long*>(expf_scale), j, 8), _mm256_slli_epi64(ki, 48)));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p1 = _mm256_mul_pd(r2, _mm256_add_pd(_mm256_set1_pd(exp_c2), _mm256_mul_pd(r, _mm256_set1_pd(exp_c3))));
    const __m256d p2 = _mm256_mul_pd(_mm256_mul_pd(r2, r2),
                                     _mm256_add_pd(_mm256_set1_pd(exp_c4), _mm256_mul_pd(r, _mm256_set1_pd(exp_c5))));
    const __m256d p = _mm256_add_pd(_mm256_add_pd(r, p1), p2);
    y[h] = _mm256_add_pd(s, _mm256_mul_pd(s, p));
    near |= near_halfway(y[h]) << (4 * h);
  }
  const Float8 r{join(y[0], y[1])};
  const int redo = exp_outside(x) | near;
  if (__builtin_expect(redo != 0, 0)) return redo_lanes8<expf_accurate>(x8, r, redo);
  return r;
}

// The scalar lnf_near on each lane, in two halves of four doubles.
inline Float8 ln_halves(Float8 x8) {
  const auto [outside, tmp, z] = ln_lanes(x8.v);
  const __m256i i = _mm256_srli_epi32(tmp, 19);
  const __m256 kf = _mm256_cvtepi32_ps(_mm256_srai_epi32(tmp, 23));
  const __m256 invc = table16(lnf_invc, i), chi = table16(lnf_logc_hi, i), clo = table16(lnf_logc_lo, i);
  __m256d y[2];
  int near = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256d r = _mm256_sub_pd(_mm256_mul_pd(half(z, h), half(invc, h)), _mm256_set1_pd(1.0));
    const __m256d s = _mm256_div_pd(r, _mm256_add_pd(_mm256_set1_pd(2.0), r));
    const __m256d t = _mm256_add_pd(s, s);
    const __m256d s2 = _mm256_mul_pd(s, s);
    __m256d q = _mm256_add_pd(_mm256_set1_pd(lnf_c7), _mm256_mul_pd(s2, _mm256_set1_pd(lnf_c9)));
    q = _mm256_add_pd(_mm256_set1_pd(lnf_c5), _mm256_mul_pd(s2, q));
    q = _mm256_add_pd(_mm256_set1_pd(lnf_c3), _mm256_mul_pd(s2, q));
    const __m256d l = _mm256_add_pd(t, _mm256_mul_pd(_mm256_mul_pd(t, s2), q));
    const __m256d kd = half(kf, h);
    const __m256d hi = _mm256_add_pd(_mm256_mul_pd(kd, _mm256_set1_pd(lnf_ln2_hi)), half(chi, h));
    const __m256d lo = _mm256_add_pd(_mm256_mul_pd(kd, _mm256_set1_pd(lnf_ln2_lo)), half(clo, h));
    y[h] = _mm256_add_pd(hi, _mm256_add_pd(l, lo));
    near |= near_halfway(y[h]) << (4 * h);
  }
  const Float8 r{join(y[0], y[1])};
  const int redo = outside | near;
  if (__builtin_expect(redo != 0, 0)) return redo_lanes8<lnf_accurate>(x8, r, redo);
  return r;
}

// The same lanes in one 512-bit register of eight doubles (mathfn_wide.cpp), where the processor
// has AVX-512: half the instructions, the same operations on each lane and so the same bits.
Float8 exp_wide(Float8 x);
Float8 ln_wide(Float8 x);

}  // namespace detail

// e^x and ln x of eight float32, correctly rounded, in the widest form the processor has.
inline Float8 exp(Float8 x) { return wide ? detail::exp_wide(x) : detail::exp_halves(x); }
inline Float8 ln(Float8 x) { return wide ? detail::ln_wide(x) : detail::ln_halves(x); }

#else  // four doubles and the scalar code

struct Double4 {
  double v[4];
};

template <class F>
inline Double4 each(F f) {
  return {{f(0), f(1), f(2), f(3)}};
}
inline Double4 load4(const double* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline Double4 load4(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void store4(float* p, Double4 x) {
  for (int n = 0; n < 4; ++n) p[n] = float(x.v[n]);
}
inline void store4(double* p, Double4 x) {
  for (int n = 0; n < 4; ++n) p[n] = x.v[n];
}
inline Double4 broadcast4(double x) { return {{x, x, x, x}}; }
inline double lane(Double4 x, int n) { return x.v[n]; }

inline Double4 operator+(Double4 a, Double4 b) { return each([&](int n) { return a.v[n] + b.v[n]; }); }
inline Double4 operator-(Double4 a, Double4 b) { return each([&](int n) { return a.v[n] - b.v[n]; }); }
inline Double4 operator*(Double4 a, Double4 b) { return each([&](int n) { return a.v[n] * b.v[n]; }); }
inline Double4 operator/(Double4 a, Double4 b) { return each([&](int n) { return a.v[n] / b.v[n]; }); }
inline Double4 operator-(Double4 a) { return each([&](int n) { return -a.v[n]; }); }
inline Double4 sqrt(Double4 x) { return each([&](int n) { return sqrt(x.v[n]); }); }
inline Double4 round_to_float(Double4 x) { return each([&](int n) { return round_to_float(x.v[n]); }); }
inline Double4 positive_part(Double4 x) { return each([&](int n) { return positive_part(x.v[n]); }); }
inline Double4 exp(Double4 x) { return each([&](int n) { return exp(x.v[n]); }); }
inline Double4 ln(Double4 x) { return each([&](int n) { return ln(x.v[n]); }); }


struct Float8 {
  float v[8];
};

template <class F>
inline Float8 each8(F f) {
  return {{f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7)}};
}
inline Float8 load8(const float* p) { return each8([&](int n) { return p[n]; }); }
inline void store8(float* p, Float8 x) {
  for (int n = 0; n < 8; ++n) p[n] = x.v[n];
}
inline Float8 broadcast8(float x) { return each8([&](int) { return x; }); }
inline float lane(Float8 x, int n) { return x.v[n]; }

inline Float8 operator+(Float8 a, Float8 b) { return each8([&](int n) { return a.v[n] + b.v[n]; }); }
inline Float8 operator-(Float8 a, Float8 b) { return each8([&](int n) { return a.v[n] - b.v[n]; }); }
inline Float8 operator*(Float8 a, Float8 b) { return each8([&](int n) { return a.v[n] * b.v[n]; }); }
inline Float8 operator/(Float8 a, Float8 b) { return each8([&](int n) { return a.v[n] / b.v[n]; }); }
inline Float8 operator-(Float8 a) { return each8([&](int n) { return -a.v[n]; }); }
inline Float8 sqrt(Float8 x) { return each8([&](int n) { return sqrt(x.v[n]); }); }
inline Float8 round_to_float(Float8 x) { return x; }
inline Float8 positive_part(Float8 x) { return each8([&](int n) { return positive_part(x.v[n]); }); }
inline Float8 exp(Float8 x) { return each8([&](int n) { return exp(x.v[n]); }); }
inline Float8 ln(Float8 x) { return each8([&](int n) { return ln(x.v[n]); }); }

#endif

// A double constant with four lanes on either side.
inline Double4 operator+(Double4 a, double b) { return a + broadcast4(b); }
inline Double4 operator+(double a, Double4 b) { return broadcast4(a) + b; }
inline Double4 operator-(Double4 a, double b) { return a - broadcast4(b); }
inline Double4 operator-(double a, Double4 b) { return broadcast4(a) - b; }
inline Double4 operator*(Double4 a, double b) { return a * broadcast4(b); }
inline Double4 operator*(double a, Double4 b) { return broadcast4(a) * b; }
inline Double4 operator/(Double4 a, double b) { return a / broadcast4(b); }
inline Double4 operator/(double a, Double4 b) { return broadcast4(a) / b; }

// A constant with eight lanes on either side: the float32 nearest to it (the parameters and the
// weights of the formulas are float32 values, and so are their literals).
inline Float8 operator+(Float8 a, double b) { return a + broadcast8(float(b)); }
inline Float8 operator+(double a, Float8 b) { return broadcast8(float(a)) + b; }
inline Float8 operator-(Float8 a, double b) { return a - broadcast8(float(b)); }
inline Float8 operator-(double a, Float8 b) { return broadcast8(float(a)) - b; }
inline Float8 operator*(Float8 a, double b) { return a * broadcast8(float(b)); }
inline Float8 operator*(double a, Float8 b) { return broadcast8(float(a)) * b; }
inline Float8 operator/(Float8 a, double b) { return a / broadcast8(float(b)); }
inline Float8 operator/(double a, Float8 b) { return broadcast8(float(a)) / b; }

}  // namespace mathfn
