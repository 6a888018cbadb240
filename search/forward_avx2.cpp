// The optimal encoder's forward loop with AVX2: each group of 16 levels in
// two registers of 8, 32-bit costs, the decisions from two movemasks.
#include "search/forward_kernel.h"

#if defined(__x86_64__) || defined(_M_X64)

#include <immintrin.h>

namespace {

#define KRELBY_AVX2 __attribute__((target("avx2")))

// A group of 16 lanes: lanes 0-7 in lo, 8-15 in hi.
struct group {
  __m256i lo, hi;
};

// Back to costs at the end of a run, stored, with their least and greatest.
template <int kWords>
KRELBY_AVX2 void finish_costs(dpcm_opt_run32 *r, group *c, int32_t p, int32_t s) {
  const int32_t lowest = r->lowest;
  int32_t *cost = r->cost;
  // Back to costs: c_l = k_l - l * P - S, l = lowest + w * words + v.
  const __m256i pv = _mm256_set1_epi32(p), sv = _mm256_set1_epi32(s);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i w = _mm256_set1_epi32(kWords);
  const __m256i level_lo = _mm256_add_epi32(_mm256_mullo_epi32(lane, w), _mm256_set1_epi32(lowest));
  const __m256i level_hi = _mm256_add_epi32(level_lo, _mm256_mullo_epi32(_mm256_set1_epi32(8), w));
  __m256i lp_lo = _mm256_add_epi32(_mm256_mullo_epi32(level_lo, pv), sv);
  __m256i lp_hi = _mm256_add_epi32(_mm256_mullo_epi32(level_hi, pv), sv);
  for (int v = 0; v < kWords; ++v) {
    c[v].lo = _mm256_sub_epi32(c[v].lo, lp_lo);
    c[v].hi = _mm256_sub_epi32(c[v].hi, lp_hi);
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

KRELBY_AVX2 inline __m256i load8(const int32_t *at) {
  return _mm256_load_si256(reinterpret_cast<const __m256i *>(at));
}
KRELBY_AVX2 inline void store8(int32_t *at, __m256i x) {
  _mm256_store_si256(reinterpret_cast<__m256i *>(at), x);
}

// One group's step: its new costs from the groups below and above it, and
// its decision word where wanted. v: the group, for the bounds' bumps.
template <int kWords, bool kDecide>
KRELBY_AVX2 inline group step_group(int v, const group &below, const group &above,
                                    __m256i two_p, const int32_t *square_at, uint16_t *dec) {
  const __m256i x_lo = _mm256_add_epi32(below.lo, two_p), x_hi = _mm256_add_epi32(below.hi, two_p);
  if constexpr (kDecide) {
    __m256i lower_lo = x_lo, lower_hi = x_hi;
    if (v == 0)
      lower_lo = _mm256_add_epi32(lower_lo, _mm256_setr_epi32(1, 0, 0, 0, 0, 0, 0, 0));
    if (v == kWords - 1)
      lower_hi = _mm256_add_epi32(lower_hi, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1));
    int above_lo = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lower_lo, above.lo)));
    int above_hi = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(lower_hi, above.hi)));
    dec[v] = static_cast<uint16_t>(~(above_lo | above_hi << 8));
  }
  const __m256i *sq = reinterpret_cast<const __m256i *>(square_at + 16 * v);
  return {_mm256_add_epi32(_mm256_min_epi32(x_lo, above.lo), _mm256_loadu_si256(sq)),
          _mm256_add_epi32(_mm256_min_epi32(x_hi, above.hi), _mm256_loadu_si256(sq + 1))};
}

// The bounds' neighbours: what group 0 has below it (the last group one
// lane up, and at the lowest level that level itself, less P) and what the
// last group has above it (group 0 one lane down, and at the highest level
// that level itself, plus P).
KRELBY_AVX2 inline group below_first(const group &first, const group &last, __m256i pv) {
  const __m256i up_one = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  __m256i p_lo = _mm256_permutevar8x32_epi32(last.lo, up_one);
  __m256i p_hi = _mm256_permutevar8x32_epi32(last.hi, up_one);
  return {_mm256_blend_epi32(p_lo, _mm256_sub_epi32(first.lo, pv), 0x01),
          _mm256_blend_epi32(p_hi, p_lo, 0x01)};
}
KRELBY_AVX2 inline group above_last(const group &first, const group &last, __m256i pv) {
  const __m256i down_one = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
  __m256i q_lo = _mm256_permutevar8x32_epi32(first.lo, down_one);
  __m256i q_hi = _mm256_permutevar8x32_epi32(first.hi, down_one);
  return {_mm256_blend_epi32(q_lo, q_hi, 0x80),
          _mm256_blend_epi32(q_hi, _mm256_add_epi32(last.hi, pv), 0x80)};
}

KRELBY_AVX2 inline group load_group(const int32_t *at) { return {load8(at), load8(at + 8)}; }
KRELBY_AVX2 inline void store_group(int32_t *at, const group &g) {
  store8(at, g.lo);
  store8(at + 8, g.hi);
}

// The same loop as the AVX-512 one (see there: the aims folded into a
// running offset), in halves. AVX2 compares only for "greater", so the
// decision is "not (lower > above)".
template <int kWords, bool kDecide> KRELBY_AVX2 void run_words(dpcm_opt_run32 *r) {
  const int32_t *square_at = r->square_at, *aims = r->aims;
  const size_t n = r->n;
  group c[kWords];
  const __m256i offset = _mm256_set1_epi32(r->offset);
  for (int v = 0; v < kWords; ++v) {
    c[v].lo = _mm256_sub_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r->cost + 16 * v)), offset);
    c[v].hi = _mm256_sub_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r->cost + 16 * v + 8)), offset);
  }
  // The guard keeps P, S and every register's value within 32 bits.
  int32_t p = 0, s = 0;
  for (size_t t = 0; t < n; ++t) {
    const __m256i pv = _mm256_set1_epi32(p);
    const __m256i two_p = _mm256_add_epi32(pv, pv);
    uint16_t *dec = kDecide ? r->dec + t * kWords : nullptr;
    const group top = above_last(c[0], c[kWords - 1], pv);
    group below = below_first(c[0], c[kWords - 1], pv);
#pragma GCC unroll 16
    for (int v = 0; v < kWords; ++v) {
      const group above = v == kWords - 1 ? top : c[v + 1];
      const group own = c[v];
      c[v] = step_group<kWords, kDecide>(v, below, above, two_p, square_at, dec);
      below = own;
    }
    s += p;
    p += aims[t];
  }
  finish_costs<kWords>(r, c, p, s);
}

// 7 and 8 bits, whose 16 or 32 registers of costs AVX2 cannot hold: the
// costs live in memory, and each pass makes two steps. Step t's costs of
// group v are made just ahead of step t + 1's costs of group v - 1, which
// need them, so only step t + 1's costs go back to memory. The bounds join
// the first and the last group, so step t + 1 of those two waits for the
// end of the pass.
template <int kWords, bool kDecide> KRELBY_AVX2 void run_two_steps(dpcm_opt_run32 *r) {
  const int32_t *square_at = r->square_at, *aims = r->aims;
  const size_t n = r->n;
  alignas(32) int32_t st[kWords * 16];
  alignas(32) int32_t kept[2 * 16]; // groups 0 and 1 after the pass's first step
  const __m256i offset = _mm256_set1_epi32(r->offset);
  for (int i = 0; i < kWords * 16; i += 8)
    store8(st + i, _mm256_sub_epi32(
                       _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r->cost + i)), offset));
  constexpr int kLast = 16 * (kWords - 1);
  int32_t p = 0, s = 0;
  size_t t = 0;
  for (; t + 2 <= n; t += 2) {
    const int32_t p1 = p + aims[t];
    const __m256i pv0 = _mm256_set1_epi32(p), pv1 = _mm256_set1_epi32(p1);
    const __m256i two_p0 = _mm256_add_epi32(pv0, pv0), two_p1 = _mm256_add_epi32(pv1, pv1);
    uint16_t *dec0 = kDecide ? r->dec + t * kWords : nullptr;
    uint16_t *dec1 = kDecide ? dec0 + kWords : nullptr;
    group cur = load_group(st), below;
    const group last = load_group(st + kLast);
    below = below_first(cur, last, pv0);
    const group top = above_last(cur, last, pv0);
    group one_back, two_back; // the first step's costs of groups v - 1 and v - 2
#pragma GCC unroll 16
    for (int v = 0; v < kWords; ++v) {
      const group above = v == kWords - 1 ? top : load_group(st + 16 * v + 16);
      const group made = step_group<kWords, kDecide>(v, below, above, two_p0, square_at, dec0);
      if (v < 2)
        store_group(kept + 16 * v, made);
      if (v >= 2)
        store_group(st + 16 * (v - 1),
                    step_group<kWords, kDecide>(v - 1, two_back, made, two_p1, square_at, dec1));
      below = cur;
      cur = above;
      two_back = one_back;
      one_back = made;
    }
    // one_back: the last group after the first step; two_back the one before.
    const group first = load_group(kept), second = load_group(kept + 16);
    store_group(st + kLast, step_group<kWords, kDecide>(kWords - 1, two_back,
                                                        above_last(first, one_back, pv1), two_p1,
                                                        square_at, dec1));
    store_group(st, step_group<kWords, kDecide>(0, below_first(first, one_back, pv1), second, two_p1,
                                               square_at, dec1));
    // Keeps the compiler from holding the costs in registers from one pass
    // to the next, which it cannot do without spilling.
    asm volatile("" ::: "memory");
    s += p + p1;
    p = p1 + aims[t + 1];
  }
  if (t < n) { // an odd step left: one pass of one step
    const __m256i pv = _mm256_set1_epi32(p), two_p = _mm256_add_epi32(pv, pv);
    uint16_t *dec = kDecide ? r->dec + t * kWords : nullptr;
    group cur = load_group(st);
    const group last = load_group(st + kLast);
    group below = below_first(cur, last, pv);
    const group top = above_last(cur, last, pv);
    for (int v = 0; v < kWords; ++v) {
      const group above = v == kWords - 1 ? top : load_group(st + 16 * v + 16);
      store_group(st + 16 * v, step_group<kWords, kDecide>(v, below, above, two_p, square_at, dec));
      below = cur;
      cur = above;
    }
    s += p;
    p += aims[t];
  }
  group c[kWords];
  for (int v = 0; v < kWords; ++v)
    c[v] = load_group(st + 16 * v);
  finish_costs<kWords>(r, c, p, s);
}

} // namespace

KRELBY_AVX2 int64_t dpcm_opt_avx2_hold(const int32_t *in, size_t n, int32_t limit, int32_t *out) {
  const __m256i hi = _mm256_set1_epi32(limit), lo = _mm256_set1_epi32(-limit);
  __m256i sum = _mm256_setzero_si256();
  size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    __m256i a = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + t)), lo), hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + t), a);
    a = _mm256_abs_epi32(a);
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

void dpcm_opt_avx2_run(dpcm_opt_run32 *run) {
  const bool decide = run->dec != nullptr;
  switch (run->words) {
  case 1: return decide ? run_words<1, true>(run) : run_words<1, false>(run);
  case 2: return decide ? run_words<2, true>(run) : run_words<2, false>(run);
  case 4: return decide ? run_words<4, true>(run) : run_words<4, false>(run);
  case 8: return decide ? run_two_steps<8, true>(run) : run_two_steps<8, false>(run);
  default: return decide ? run_two_steps<16, true>(run) : run_two_steps<16, false>(run);
  }
}

#endif
