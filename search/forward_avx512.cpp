// The optimal encoder's forward loop with AVX-512: 16 levels to a register,
// 32-bit costs, the decisions of 16 levels as one mask.
#include "search/forward_kernel.h"

#if defined(__x86_64__) || defined(_M_X64)

// GCC 12 reports the intrinsics' deliberately undefined pass-through
// operand as (maybe) uninitialized; it is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

namespace {

#define KRELBY_AVX512 __attribute__((target("avx512f")))

// Registers c[0 .. words) hold the costs (see forward_kernel.h for the
// layout). Per step, for group v: from below = c[v - 1], from above =
// c[v + 1]; group 0 takes its "below" from the last group shifted up one
// lane (level index 0 from itself), the last group its "above" from group 0
// shifted down one lane (the highest level from itself). At the two bounds a
// tie goes to the higher previous level: there the lower one gets 1 added
// before the comparison only.
//
// The aims are folded into a running offset. With P the sum of the run's
// aims before a step and S the sum of those sums, the registers hold
// k_l = c_l + l * P + S instead of the costs c_l. Then a step is
//   k_l' = min(k_{l-1} + 2P, k_{l+1}) + 128 l^2,
// the same comparison as min(c_{l-1}, c_{l+1}) (both sides moved by
// (l + 1) P + S), with one add of a broadcast 2P per register and no
// product of level and aim. Staying at a bound moves by P only: the
// lowest level's own cost enters "below" as k - P, the highest's "above"
// as k + P. At the end of the run c_l = k_l - l * P - S. The caller's guard
// bounds every k as well as every c.
template <int kWords, bool kDecide>
KRELBY_AVX512 inline __attribute__((always_inline)) void
step_folded(const __m512i *in, __m512i *out, __m512i p, __m512i two_p, __m512i bump_low,
            __m512i bump_high, const int32_t *square_at, uint16_t *dec) {
  const __m512i below0 = _mm512_mask_sub_epi32(
      _mm512_alignr_epi32(in[kWords - 1], in[kWords - 1], 15), 0x0001, in[0], p);
  const __m512i above_last =
      _mm512_mask_add_epi32(_mm512_alignr_epi32(in[0], in[0], 1), 0x8000, in[kWords - 1], p);
#pragma GCC unroll 16
  for (int v = 0; v < kWords; ++v) {
    const __m512i x = _mm512_add_epi32(v == 0 ? below0 : in[v - 1], two_p);
    const __m512i above = v == kWords - 1 ? above_last : in[v + 1];
    if constexpr (kDecide) {
      __m512i lower = x;
      if (v == 0)
        lower = _mm512_add_epi32(lower, bump_low);
      if (v == kWords - 1)
        lower = _mm512_add_epi32(lower, bump_high);
      _store_mask16(reinterpret_cast<__mmask16 *>(dec + v), _mm512_cmple_epi32_mask(lower, above));
    }
    out[v] = _mm512_add_epi32(_mm512_min_epi32(x, above), _mm512_loadu_si512(square_at + 16 * v));
  }
}

// One step of aim a: P and S move on after it.
template <int kWords, bool kDecide>
KRELBY_AVX512 inline __attribute__((always_inline)) void
step_at(const __m512i *in, __m512i *out, int32_t a, int32_t *p, int32_t *s, __m512i bump_low,
        __m512i bump_high, const int32_t *square_at, uint16_t *dec) {
  const __m512i pv = _mm512_set1_epi32(*p);
  step_folded<kWords, kDecide>(in, out, pv, _mm512_add_epi32(pv, pv), bump_low, bump_high,
                               square_at, dec);
  *s += *p;
  *p += a;
}

template <int kWords, bool kDecide> KRELBY_AVX512 void run_words(dpcm_opt_run32 *r) {
  const int32_t lowest = r->lowest, *square_at = r->square_at, *aims = r->aims;
  int32_t *cost = r->cost;
  uint16_t *dec = r->dec;
  const size_t n = r->n;
  __m512i c[kWords];
  const __m512i offset = _mm512_set1_epi32(r->offset);
  for (int v = 0; v < kWords; ++v)
    c[v] = _mm512_sub_epi32(_mm512_loadu_si512(cost + 16 * v), offset);
  const __m512i bump_low = _mm512_maskz_set1_epi32(0x0001, 1);
  const __m512i bump_high = _mm512_maskz_set1_epi32(0x8000, 1);
  // The guard keeps P, S and every register's value within 32 bits.
  int32_t p = 0, s = 0;
  if constexpr (kWords <= 8) {
    __m512i d[kWords];
    size_t t = 0;
    for (; t + 2 <= n; t += 2) {
      step_at<kWords, kDecide>(c, d, aims[t], &p, &s, bump_low, bump_high, square_at,
                               kDecide ? dec + t * kWords : nullptr);
      step_at<kWords, kDecide>(d, c, aims[t + 1], &p, &s, bump_low, bump_high, square_at,
                               kDecide ? dec + (t + 1) * kWords : nullptr);
    }
    if (t < n) {
      step_at<kWords, kDecide>(c, d, aims[t], &p, &s, bump_low, bump_high, square_at,
                               kDecide ? dec + t * kWords : nullptr);
      for (int v = 0; v < kWords; ++v)
        c[v] = d[v];
    }
  } else {
    for (size_t t = 0; t < n; ++t) {
      __m512i d[kWords];
      step_at<kWords, kDecide>(c, d, aims[t], &p, &s, bump_low, bump_high, square_at,
                               kDecide ? dec + t * kWords : nullptr);
      for (int v = 0; v < kWords; ++v)
        c[v] = d[v];
    }
  }
  // Back to costs: c_l = k_l - l * P - S, l = lowest + w * words + v.
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i pv = _mm512_set1_epi32(p);
  const __m512i sv = _mm512_set1_epi32(s);
  __m512i level = _mm512_add_epi32(_mm512_mullo_epi32(lane, _mm512_set1_epi32(kWords)),
                                   _mm512_set1_epi32(lowest));
  __m512i lp = _mm512_add_epi32(_mm512_mullo_epi32(level, pv), sv);
  for (int v = 0; v < kWords; ++v) {
    c[v] = _mm512_sub_epi32(c[v], lp);
    lp = _mm512_add_epi32(lp, pv);
  }
  __m512i least = c[0], most = c[0];
  for (int v = 0; v < kWords; ++v) {
    _mm512_storeu_si512(cost + 16 * v, c[v]);
    least = _mm512_min_epi32(least, c[v]);
    most = _mm512_max_epi32(most, c[v]);
  }
  r->least = _mm512_reduce_min_epi32(least);
  r->most = _mm512_reduce_max_epi32(most);
}

} // namespace

KRELBY_AVX512 int64_t dpcm_opt_avx512_hold(const int32_t *in, size_t n, int32_t limit,
                                           int32_t *out) {
  const __m512i hi = _mm512_set1_epi32(limit), lo = _mm512_set1_epi32(-limit);
  __m512i sum = _mm512_setzero_si512();
  size_t t = 0;
  for (; t + 16 <= n; t += 16) {
    __m512i a = _mm512_min_epi32(_mm512_max_epi32(_mm512_loadu_si512(in + t), lo), hi);
    _mm512_storeu_si512(out + t, a);
    a = _mm512_abs_epi32(a);
    sum = _mm512_add_epi64(sum, _mm512_cvtepu32_epi64(_mm512_castsi512_si256(a)));
    sum = _mm512_add_epi64(sum, _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(a, 1)));
  }
  int64_t total = _mm512_reduce_add_epi64(sum);
  for (; t < n; ++t) {
    int32_t a = in[t] < -limit ? -limit : (in[t] > limit ? limit : in[t]);
    out[t] = a;
    total += a < 0 ? -int64_t{a} : a;
  }
  return total;
}

bool dpcm_opt_avx512_supported() { return __builtin_cpu_supports("avx512f"); }

void dpcm_opt_avx512_run(dpcm_opt_run32 *run) {
  const bool decide = run->dec != nullptr;
  switch (run->words) {
  case 1: return decide ? run_words<1, true>(run) : run_words<1, false>(run);
  case 2: return decide ? run_words<2, true>(run) : run_words<2, false>(run);
  case 4: return decide ? run_words<4, true>(run) : run_words<4, false>(run);
  case 8: return decide ? run_words<8, true>(run) : run_words<8, false>(run);
  default: return decide ? run_words<16, true>(run) : run_words<16, false>(run);
  }
}

#endif
