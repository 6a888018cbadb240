// The optimal encoder's forward loop with AVX2: each group of 16 levels in
// two registers of 8, 32-bit costs, the decisions from two movemasks.
#include "dpcm/optimal_kernel.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

namespace {

// Finds, aim by aim, the cheapest way to reach every level from the one below or above, and leaves
// the final costs in the run record with their least and greatest value. dpcm_opt_avx2_run picks
// the loop compiled for the record's word count and for whether decisions are wanted; that loop
// keeps its costs in registers and touches the cost array only at its start and end. A separate
// function clamps values and sums their magnitudes. Processor support has to be checked before
// either runs.
#define KRELBY_AVX2 __attribute__((target("avx2")))

// A group of 16 lanes: lanes 0-7 in lo, 8-15 in hi.
struct group {
  __m256i lo, hi;
};

// The same loop as the AVX-512 one (see there: the aims folded into a
// running offset), in halves. AVX2 compares only for "greater", so the
// decision is "not (lower > above)".
template <int kWords, bool kDecide> KRELBY_AVX2 void run_words(dpcm_opt_run32 *r) {
  const int32_t lowest = r->lowest, *square_at = r->square_at, *aims = r->aims;
  int32_t *cost = r->cost;
  uint16_t *dec = r->dec;
  const size_t n = r->n;
  group c[kWords];
  // Not added back at the end, so the stored costs stay lower by it.
  const __m256i offset = _mm256_set1_epi32(r->offset);
  for (int v = 0; v < kWords; ++v) {
    c[v].lo = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(cost + 16 * v)),
                               offset);
    c[v].hi = _mm256_sub_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cost + 16 * v + 8)), offset);
  }
  const __m256i up_one = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  const __m256i down_one = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
  const __m256i bump_low = _mm256_setr_epi32(1, 0, 0, 0, 0, 0, 0, 0);
  const __m256i bump_high = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1);
  // The guard keeps P, S and every register's value within 32 bits.
  int32_t p = 0, s = 0;
  for (size_t t = 0; t < n; ++t) {
    const __m256i pv = _mm256_set1_epi32(p);
    const __m256i two_p = _mm256_add_epi32(pv, pv);
    group below0, above_last;
    {
      // Both edge groups are built before the inner loop, which overwrites c in place while the
      // last group still needs the old c[0].
      __m256i p_lo = _mm256_permutevar8x32_epi32(c[kWords - 1].lo, up_one);
      __m256i p_hi = _mm256_permutevar8x32_epi32(c[kWords - 1].hi, up_one);
      // The lowest level is its own lower neighbour. It must come to k - P + 2P = k + P, the value
      // the highest level gets directly as its own upper neighbour.
      below0.lo = _mm256_blend_epi32(p_lo, _mm256_sub_epi32(c[0].lo, pv), 0x01);
      // The permutes turn each half by itself, so lane 8 fetches old lane 7 from the turned low
      // half.
      below0.hi = _mm256_blend_epi32(p_hi, p_lo, 0x01);
      __m256i q_lo = _mm256_permutevar8x32_epi32(c[0].lo, down_one);
      __m256i q_hi = _mm256_permutevar8x32_epi32(c[0].hi, down_one);
      above_last.lo = _mm256_blend_epi32(q_lo, q_hi, 0x80);
      above_last.hi = _mm256_blend_epi32(q_hi, _mm256_add_epi32(c[kWords - 1].hi, pv), 0x80);
    }
    group below = below0;
#pragma GCC unroll 16
    for (int v = 0; v < kWords; ++v) {
      group above = v == kWords - 1 ? above_last : c[v + 1];
      __m256i x_lo = _mm256_add_epi32(below.lo, two_p), x_hi = _mm256_add_epi32(below.hi, two_p);
      if constexpr (kDecide) {
        __m256i lower_lo = x_lo, lower_hi = x_hi;
        // With both sides at 40, the bump gives 41 > 40 and clears the bit; away from the bounds a
        // tie sets it. The minimum uses the unbumped x, so costs don't change.
        if (v == 0)
          lower_lo = _mm256_add_epi32(lower_lo, bump_low);
        if (v == kWords - 1)
          lower_hi = _mm256_add_epi32(lower_hi, bump_high);
        int above_lo =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lower_lo, above.lo)));
        int above_hi =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lower_hi, above.hi)));
        dec[t * kWords + v] = static_cast<uint16_t>(~(above_lo | above_hi << 8));
      }
      // Kept before c[v] is overwritten, since the next group needs this group's old values.
      below = c[v];
      const __m256i *sq = reinterpret_cast<const __m256i *>(square_at + 16 * v);
      c[v].lo = _mm256_add_epi32(_mm256_min_epi32(x_lo, above.lo), _mm256_loadu_si256(sq));
      c[v].hi = _mm256_add_epi32(_mm256_min_epi32(x_hi, above.hi), _mm256_loadu_si256(sq + 1));
    }
    // S takes P before this aim joins it: aims 3 and 5 give P = 8, S = 3.
    s += p;
    p += aims[t];
  }
  // Back to costs: c_l = k_l - l * P - S, l = lowest + w * words + v.
  const __m256i pv = _mm256_set1_epi32(p), sv = _mm256_set1_epi32(s);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i w = _mm256_set1_epi32(kWords);
  // With 8 words and lowest -64, the low lanes are levels -64, -56 to -8 and the high lanes 0 to
  // 56.
  const __m256i level_lo = _mm256_add_epi32(_mm256_mullo_epi32(lane, w), _mm256_set1_epi32(lowest));
  const __m256i level_hi = _mm256_add_epi32(level_lo, _mm256_mullo_epi32(_mm256_set1_epi32(8), w));
  __m256i lp_lo = _mm256_add_epi32(_mm256_mullo_epi32(level_lo, pv), sv);
  __m256i lp_hi = _mm256_add_epi32(_mm256_mullo_epi32(level_hi, pv), sv);
  for (int v = 0; v < kWords; ++v) {
    c[v].lo = _mm256_sub_epi32(c[v].lo, lp_lo);
    c[v].hi = _mm256_sub_epi32(c[v].hi, lp_hi);
    // The next group lies one level higher in each lane, hence one more P.
    lp_lo = _mm256_add_epi32(lp_lo, pv);
    lp_hi = _mm256_add_epi32(lp_hi, pv);
  }
  __m256i least = c[0].lo, most = c[0].lo;
  for (int v = 0; v < kWords; ++v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(cost + 16 * v), c[v].lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(cost + 16 * v + 8), c[v].hi);
    least = _mm256_min_epi32(least, _mm256_min_epi32(c[v].lo, c[v].hi));
    most = _mm256_max_epi32(most, _mm256_max_epi32(c[v].lo, c[v].hi));
  }
  alignas(32) int32_t lo[8], hi[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lo), least);
  _mm256_store_si256(reinterpret_cast<__m256i *>(hi), most);
  r->least = lo[0];
  r->most = hi[0];
  for (int i = 1; i < 8; ++i) {
    r->least = lo[i] < r->least ? lo[i] : r->least;
    r->most = hi[i] > r->most ? hi[i] : r->most;
  }
}

} // namespace

// Writes each input clamped to -limit..limit and returns the sum of the clamped magnitudes: at
// limit 100, -250 is stored as -100 and adds 100. The limit must not be negative.
KRELBY_AVX2 int64_t dpcm_opt_avx2_hold(const int32_t *in, size_t n, int32_t limit, int32_t *out) {
  const __m256i hi = _mm256_set1_epi32(limit), lo = _mm256_set1_epi32(-limit);
  __m256i sum = _mm256_setzero_si256();
  size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    __m256i a = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + t)), lo), hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + t), a);
    a = _mm256_abs_epi32(a);
    // Widened to 64 bits before adding, so the sum can outgrow 32 bits.
    sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(a)));
    sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(a, 1)));
  }
  alignas(32) int64_t part[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(part), sum);
  int64_t total = part[0] + part[1] + part[2] + part[3];
  for (; t < n; ++t) {
    int32_t a = in[t] < -limit ? -limit : (in[t] > limit ? limit : in[t]);
    out[t] = a;
    total += a < 0 ? -int64_t{a} : a;
  }
  return total;
}

bool dpcm_opt_avx2_supported() { return __builtin_cpu_supports("avx2"); }

// A null dec selects the loop without decisions, which updates costs only. Any word count not
// listed runs as 16, so cost and square_at must then hold 256 entries.
void dpcm_opt_avx2_run(dpcm_opt_run32 *run) {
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
