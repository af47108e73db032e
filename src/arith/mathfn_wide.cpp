// The float32 exp and ln eight lanes wide in one 512-bit register of doubles, for processors with
// AVX-512: each lane takes exactly the operations of expf_near and lnf_near (the same double
// operations on the same values, the tables widened exactly), and the same test near a point
// halfway between two float32 sends the same lanes to the accurate form, so every lane has the bits
// of the scalar function. Half the instructions of the two 256-bit halves.
// The 512-bit intrinsics of g++ 12 start from an undefined register, which -Wuninitialized
// reports inside the compiler's own header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "arith/mathfn.hpp"

namespace mathfn::detail {

#if defined(__AVX2__) && defined(__x86_64__)

namespace {

#define MHD_WIDE __attribute__((target("avx512f,avx512dq,avx512vl")))

// The 16-entry tables of the fast ln as doubles (each conversion exact, as in the scalar form).
struct WideTables {
  alignas(64) double ln_invc[16];
  alignas(64) double ln_chi[16];
  alignas(64) double ln_clo[16];
};
constexpr WideTables widen() {
  WideTables w{};
  for (int j = 0; j < 16; ++j) {
    w.ln_invc[j] = double(lnf_invc[j]);
    w.ln_chi[j] = double(lnf_logc_hi[j]);
    w.ln_clo[j] = double(lnf_logc_lo[j]);
  }
  return w;
}
constexpr WideTables tables = widen();

MHD_WIDE inline __m512d pick(const double* t, __m512i j) {
  return _mm512_permutex2var_pd(_mm512_load_pd(t), j, _mm512_load_pd(t + 8));  // entry j & 15
}
MHD_WIDE inline __m512d c(double v) { return _mm512_set1_pd(v); }

// The lanes of y near a point halfway between two float32 (as near_halfway).
MHD_WIDE inline __mmask8 near_halfway8(__m512d y) {
  const __m512i d = _mm512_and_si512(_mm512_add_epi64(_mm512_castpd_si512(y), _mm512_set1_epi64(std::int64_t(halfway_margin) - 0x10000000)),
                                     _mm512_set1_epi64(0x1fffffff));
  return _mm512_cmple_epu64_mask(d, _mm512_set1_epi64(2 * halfway_margin));
}

}  // namespace

MHD_WIDE Float8 exp_wide(Float8 x8) {
  const __m256 x = x8.v;
  const __mmask8 inside = _mm256_mask_cmp_ps_mask(_mm256_cmp_ps_mask(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ), x,
                                                  _mm256_set1_ps(88.0f), _CMP_LE_OQ);
  const __m512d xd = _mm512_cvtps_pd(x);
  const __m512d zs = _mm512_add_pd(_mm512_mul_pd(xd, c(expf_inv_ln2)), c(round_shift));
  const __m512d kd = _mm512_sub_pd(zs, c(round_shift));
  const __m512d r = _mm512_sub_pd(xd, _mm512_mul_pd(kd, c(expf_ln2)));
  const __m512i ki = _mm512_castpd_si512(zs);
  const __m512i sb = _mm512_add_epi64(_mm512_permutex2var_epi64(_mm512_load_si512(expf_scale), ki, _mm512_load_si512(expf_scale + 8)),
                                      _mm512_slli_epi64(ki, 48));
  const __m512d sc = _mm512_castsi512_pd(sb);
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p = _mm512_add_pd(_mm512_add_pd(r, _mm512_mul_pd(r2, _mm512_add_pd(c(exp_c2), _mm512_mul_pd(r, c(exp_c3))))),
                                  _mm512_mul_pd(_mm512_mul_pd(r2, r2), _mm512_add_pd(c(exp_c4), _mm512_mul_pd(r, c(exp_c5)))));
  const __m512d y = _mm512_add_pd(sc, _mm512_mul_pd(sc, p));
  const Float8 res{_mm512_cvtpd_ps(y)};
  const int redo = int(_kor_mask8(_knot_mask8(inside), near_halfway8(y)));
  if (__builtin_expect(redo != 0, 0)) return redo_lanes8<expf_accurate>(x8, res, redo);
  return res;
}

MHD_WIDE Float8 ln_wide(Float8 x8) {
  const auto [outside, tmp, zf] = ln_lanes(x8.v);
  const __m512i i = _mm512_cvtepi32_epi64(_mm256_srli_epi32(tmp, 19));
  const __m512d kd = _mm512_cvtepi32_pd(_mm256_srai_epi32(tmp, 23));
  const __m512d z = _mm512_cvtps_pd(zf);
  const __m512d r = _mm512_sub_pd(_mm512_mul_pd(z, pick(tables.ln_invc, i)), c(1.0));
  const __m512d s = _mm512_div_pd(r, _mm512_add_pd(c(2.0), r));
  const __m512d t = _mm512_add_pd(s, s);
  const __m512d s2 = _mm512_mul_pd(s, s);
  __m512d q = _mm512_add_pd(c(lnf_c7), _mm512_mul_pd(s2, c(lnf_c9)));
  q = _mm512_add_pd(c(lnf_c5), _mm512_mul_pd(s2, q));
  q = _mm512_add_pd(c(lnf_c3), _mm512_mul_pd(s2, q));
  const __m512d l = _mm512_add_pd(t, _mm512_mul_pd(_mm512_mul_pd(t, s2), q));
  const __m512d hi = _mm512_add_pd(_mm512_mul_pd(kd, c(lnf_ln2_hi)), pick(tables.ln_chi, i));
  const __m512d lo = _mm512_add_pd(_mm512_mul_pd(kd, c(lnf_ln2_lo)), pick(tables.ln_clo, i));
  const __m512d y = _mm512_add_pd(hi, _mm512_add_pd(l, lo));
  const Float8 res{_mm512_cvtpd_ps(y)};
  const int redo = outside | int(near_halfway8(y));
  if (__builtin_expect(redo != 0, 0)) return redo_lanes8<lnf_accurate>(x8, res, redo);
  return res;
}

}  // namespace mathfn::detail

namespace mathfn {

bool wide_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

#else

}  // namespace mathfn::detail

namespace mathfn {

bool wide_available() { return false; }

#endif

bool wide = wide_available();

}  // namespace mathfn
