// The optimal encoder's forward loop with WebAssembly SIMD128, for the
// browser build: each group of 16 levels in four registers of 4, 32-bit
// costs, the decisions from four bitmasks.
#include "search/forward_kernel.h"

#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

namespace {

// A group of 16 lanes: lanes 4k .. 4k + 3 in q[k].
struct group {
  v128_t q[4];
};

// The same loop as the AVX-512 one (see there: the aims folded into a
// running offset), in quarters. The group below group 0 is the last group
// moved up one lane, level index 0 taking its own cost less P; the group
// above the last is group 0 moved down one lane, the highest level taking
// its own cost plus P.
template <int kWords, bool kDecide> void run_words(dpcm_opt_run32 *r) {
  const int32_t lowest = r->lowest, *square_at = r->square_at, *aims = r->aims;
  int32_t *cost = r->cost;
  uint16_t *dec = r->dec;
  const size_t n = r->n;
  group c[kWords];
  const v128_t offset = wasm_i32x4_splat(r->offset);
  for (int v = 0; v < kWords; ++v)
    for (int k = 0; k < 4; ++k)
      c[v].q[k] = wasm_i32x4_sub(wasm_v128_load(cost + 16 * v + 4 * k), offset);
  const v128_t bump_low = wasm_i32x4_make(1, 0, 0, 0);
  const v128_t bump_high = wasm_i32x4_make(0, 0, 0, 1);
  // The guard keeps P, S and every register's value within 32 bits.
  int32_t p = 0, s = 0;
  for (size_t t = 0; t < n; ++t) {
    const v128_t pv = wasm_i32x4_splat(p);
    const v128_t two_p = wasm_i32x4_add(pv, pv);
    const group &first = c[0], &last = c[kWords - 1];
    group below0, above_last;
    below0.q[0] = wasm_i32x4_shuffle(wasm_i32x4_sub(first.q[0], pv), last.q[0], 0, 4, 5, 6);
    below0.q[1] = wasm_i32x4_shuffle(last.q[0], last.q[1], 3, 4, 5, 6);
    below0.q[2] = wasm_i32x4_shuffle(last.q[1], last.q[2], 3, 4, 5, 6);
    below0.q[3] = wasm_i32x4_shuffle(last.q[2], last.q[3], 3, 4, 5, 6);
    above_last.q[0] = wasm_i32x4_shuffle(first.q[0], first.q[1], 1, 2, 3, 4);
    above_last.q[1] = wasm_i32x4_shuffle(first.q[1], first.q[2], 1, 2, 3, 4);
    above_last.q[2] = wasm_i32x4_shuffle(first.q[2], first.q[3], 1, 2, 3, 4);
    above_last.q[3] = wasm_i32x4_shuffle(first.q[3], wasm_i32x4_add(last.q[3], pv), 1, 2, 3, 7);
    group below = below0;
#pragma clang loop unroll(full)
    for (int v = 0; v < kWords; ++v) {
      const group above = v == kWords - 1 ? above_last : c[v + 1];
      v128_t x[4];
      for (int k = 0; k < 4; ++k)
        x[k] = wasm_i32x4_add(below.q[k], two_p);
      if constexpr (kDecide) {
        uint32_t from_above = 0;
        for (int k = 0; k < 4; ++k) {
          v128_t lower = x[k];
          if (v == 0 && k == 0)
            lower = wasm_i32x4_add(lower, bump_low);
          if (v == kWords - 1 && k == 3)
            lower = wasm_i32x4_add(lower, bump_high);
          from_above |= wasm_i32x4_bitmask(wasm_i32x4_gt(lower, above.q[k])) << (4 * k);
        }
        dec[t * kWords + v] = static_cast<uint16_t>(~from_above);
      }
      below = c[v];
      for (int k = 0; k < 4; ++k)
        c[v].q[k] = wasm_i32x4_add(wasm_i32x4_min(x[k], above.q[k]),
                                   wasm_v128_load(square_at + 16 * v + 4 * k));
    }
    s += p;
    p += aims[t];
  }
  // Back to costs: c_l = k_l - l * P - S, l = lowest + w * words + v.
  const v128_t pv = wasm_i32x4_splat(p), sv = wasm_i32x4_splat(s);
  v128_t lp[4];
  for (int k = 0; k < 4; ++k) {
    const v128_t level =
        wasm_i32x4_make((4 * k + 0) * kWords + lowest, (4 * k + 1) * kWords + lowest,
                        (4 * k + 2) * kWords + lowest, (4 * k + 3) * kWords + lowest);
    lp[k] = wasm_i32x4_add(wasm_i32x4_mul(level, pv), sv);
  }
  for (int v = 0; v < kWords; ++v) {
    for (int k = 0; k < 4; ++k) {
      c[v].q[k] = wasm_i32x4_sub(c[v].q[k], lp[k]);
      lp[k] = wasm_i32x4_add(lp[k], pv);
    }
  }
  v128_t least = c[0].q[0], most = c[0].q[0];
  for (int v = 0; v < kWords; ++v) {
    for (int k = 0; k < 4; ++k) {
      wasm_v128_store(cost + 16 * v + 4 * k, c[v].q[k]);
      least = wasm_i32x4_min(least, c[v].q[k]);
      most = wasm_i32x4_max(most, c[v].q[k]);
    }
  }
  r->least = wasm_i32x4_extract_lane(least, 0);
  r->most = wasm_i32x4_extract_lane(most, 0);
  const int32_t lo[3] = {wasm_i32x4_extract_lane(least, 1), wasm_i32x4_extract_lane(least, 2),
                         wasm_i32x4_extract_lane(least, 3)};
  const int32_t hi[3] = {wasm_i32x4_extract_lane(most, 1), wasm_i32x4_extract_lane(most, 2),
                         wasm_i32x4_extract_lane(most, 3)};
  for (int i = 0; i < 3; ++i) {
    r->least = lo[i] < r->least ? lo[i] : r->least;
    r->most = hi[i] > r->most ? hi[i] : r->most;
  }
}

} // namespace

int64_t dpcm_opt_simd128_hold(const int32_t *in, size_t n, int32_t limit, int32_t *out) {
  const v128_t hi = wasm_i32x4_splat(limit), lo = wasm_i32x4_splat(-limit);
  v128_t sum = wasm_i64x2_splat(0);
  size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    v128_t a = wasm_i32x4_min(wasm_i32x4_max(wasm_v128_load(in + t), lo), hi);
    wasm_v128_store(out + t, a);
    a = wasm_i32x4_abs(a);
    sum = wasm_i64x2_add(sum, wasm_u64x2_extend_low_u32x4(a));
    sum = wasm_i64x2_add(sum, wasm_u64x2_extend_high_u32x4(a));
  }
  int64_t total = wasm_i64x2_extract_lane(sum, 0) + wasm_i64x2_extract_lane(sum, 1);
  for (; t < n; ++t) {
    int32_t a = in[t] < -limit ? -limit : (in[t] > limit ? limit : in[t]);
    out[t] = a;
    total += a < 0 ? -int64_t{a} : a;
  }
  return total;
}

void dpcm_opt_simd128_run(dpcm_opt_run32 *run) {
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
