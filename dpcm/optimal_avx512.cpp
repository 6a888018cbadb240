// The optimal encoder's forward loop with AVX-512: 16 levels to a register,
// 32-bit costs, the decisions of 16 levels as one mask.
#include "dpcm/optimal_kernel.h"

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

// Registers c[0 .. words) hold the costs (see optimal_kernel.h for the
// layout). Per step, for group v: from below = c[v - 1], from above =
// c[v + 1]; group 0 takes its "below" from the last group shifted up one
// lane (level index 0 from itself), the last group its "above" from group 0
// shifted down one lane (the highest level from itself). At the two bounds a
// tie goes to the higher previous level: there the lower one gets 1 added
// before the comparison only.
// One step from costs in[] to out[], distinct arrays, so that nothing is
// copied: used where both fit the registers.
template <int kWords>
KRELBY_AVX512 inline __attribute__((always_inline)) void
step_apart(const __m512i *in, __m512i *out, int32_t aim_value, __m512i level0, __m512i bump_low,
           __m512i bump_high, const int32_t *square_at, uint16_t *dec) {
  const __m512i aim = _mm512_set1_epi32(aim_value);
  __m512i la = _mm512_mullo_epi32(level0, aim);
  const __m512i below0 =
      _mm512_mask_mov_epi32(_mm512_alignr_epi32(in[kWords - 1], in[kWords - 1], 15), 0x0001, in[0]);
  const __m512i above_last =
      _mm512_mask_mov_epi32(_mm512_alignr_epi32(in[0], in[0], 1), 0x8000, in[kWords - 1]);
#pragma GCC unroll 16
  for (int v = 0; v < kWords; ++v) {
    const __m512i below = v == 0 ? below0 : in[v - 1];
    const __m512i above = v == kWords - 1 ? above_last : in[v + 1];
    __m512i lower = below;
    if (v == 0)
      lower = _mm512_add_epi32(lower, bump_low);
    if (v == kWords - 1)
      lower = _mm512_add_epi32(lower, bump_high);
    __mmask16 from_lower = _mm512_cmple_epi32_mask(lower, above);
    __m512i best = _mm512_min_epi32(below, above);
    if (v > 0)
      la = _mm512_add_epi32(la, aim);
    out[v] = _mm512_sub_epi32(_mm512_add_epi32(best, _mm512_loadu_si512(square_at + 16 * v)), la);
    _store_mask16(reinterpret_cast<__mmask16 *>(dec + v), from_lower);
  }
}

template <int kWords> KRELBY_AVX512 void run_words(dpcm_opt_run32 *r) {
  const int32_t lowest = r->lowest, *square_at = r->square_at, *aims = r->aims;
  int32_t *cost = r->cost;
  uint16_t *dec = r->dec;
  const size_t n = r->n;
  __m512i c[kWords];
  const __m512i offset = _mm512_set1_epi32(r->offset);
  for (int v = 0; v < kWords; ++v)
    c[v] = _mm512_sub_epi32(_mm512_loadu_si512(cost + 16 * v), offset);
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  // Level of group 0's lanes: w * words + lowest.
  const __m512i level0 = _mm512_add_epi32(_mm512_mullo_epi32(lane, _mm512_set1_epi32(kWords)),
                                          _mm512_set1_epi32(lowest));
  const __m512i bump_low = _mm512_maskz_set1_epi32(0x0001, 1);
  const __m512i bump_high = _mm512_maskz_set1_epi32(0x8000, 1);
  if constexpr (kWords <= 8) {
    __m512i d[kWords];
    size_t t = 0;
    for (; t + 2 <= n; t += 2) {
      step_apart<kWords>(c, d, aims[t], level0, bump_low, bump_high, square_at, dec + t * kWords);
      step_apart<kWords>(d, c, aims[t + 1], level0, bump_low, bump_high, square_at,
                         dec + (t + 1) * kWords);
    }
    if (t < n) {
      step_apart<kWords>(c, d, aims[t], level0, bump_low, bump_high, square_at, dec + t * kWords);
      for (int v = 0; v < kWords; ++v)
        c[v] = d[v];
    }
  } else {
    for (size_t t = 0; t < n; ++t) {
      const __m512i aim = _mm512_set1_epi32(aims[t]);
      __m512i la = _mm512_mullo_epi32(level0, aim);
      __m512i below0 = _mm512_mask_mov_epi32(_mm512_alignr_epi32(c[kWords - 1], c[kWords - 1], 15),
                                             0x0001, c[0]);
      __m512i above_last =
          _mm512_mask_mov_epi32(_mm512_alignr_epi32(c[0], c[0], 1), 0x8000, c[kWords - 1]);
      __m512i below = below0;
      uint16_t *out = dec + t * kWords;
#pragma GCC unroll 16
      for (int v = 0; v < kWords; ++v) {
        __m512i above = v == kWords - 1 ? above_last : c[v + 1];
        __m512i lower = below;
        if (v == 0)
          lower = _mm512_add_epi32(lower, bump_low);
        if (v == kWords - 1)
          lower = _mm512_add_epi32(lower, bump_high);
        __mmask16 from_lower = _mm512_cmple_epi32_mask(lower, above);
        __m512i best = _mm512_min_epi32(below, above);
        if (v > 0)
          la = _mm512_add_epi32(la, aim);
        below = c[v];
        c[v] = _mm512_sub_epi32(_mm512_add_epi32(best, _mm512_loadu_si512(square_at + 16 * v)), la);
        out[v] = static_cast<uint16_t>(from_lower);
      }
    }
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
  switch (run->words) {
  case 1: run_words<1>(run); break;
  case 2: run_words<2>(run); break;
  case 4: run_words<4>(run); break;
  case 8: run_words<8>(run); break;
  default: run_words<16>(run); break;
  }
}

#endif
