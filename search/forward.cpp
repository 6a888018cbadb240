// The optimal encoder's forward search: each step's best path to every
// level, over all levels at once, with each level's decision (which of its
// two previous levels the path came from). The kernels for AVX2 and AVX-512
// are in forward_avx2.cpp and forward_avx512.cpp; this file holds the plain
// 64-bit loop that every kernel must match, and the guard that chooses
// 32-bit or 64-bit costs for each run of steps.
//
// Costs. The squared error of level l against aim A is
// (256 l - A)^2 = 512 * (128 l^2 - l A) + A^2. A^2 is the same for every
// level and 512 is a common factor, so the search adds 128 l^2 - l A per step
// and compares: an integer, the same on every build. Costs are kept relative
// (the minimum is taken off now and then). With aims held to +-2^24, one
// step adds at most 2^21 + 128 * 2^24 < 2^32 of spread between two levels,
// and any level can reach any other in 2 * 2^bits - 2 <= 510 steps, so the
// spread of the relative costs stays below 510 * 2^32 < 2^41. Levels the
// start level cannot reach yet begin with a penalty of 2^50, above that
// spread: a path from them never beats one from the start level, and the
// costs stay far inside 64 bits. The fast kernels use 32-bit costs for a
// run of steps only when a bound on that run's costs shows that they fit;
// otherwise the run takes 64 bits. Both give the same comparisons, so the
// same bits.
//
// Ties: a level reached equally well from below (a 1) and from above (a 0)
// comes from below. At the lowest level both ways are 0 bits, at the highest
// both are 1 bits: there the higher previous level wins. A free end takes
// the highest of the levels with the least cost.
#include "search/optimal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "search/forward_kernel.h"
#include "search/optimal_parts.h"

namespace {

// One run of n steps in 64 bits, in plain C++: the reference for every
// other kernel.
void run64(dpcm_optimal *enc, const int32_t *aims, size_t n, uint16_t *dec) {
  const int32_t words = enc->words, lanes = dpcm_opt_lanes_of(enc), m = enc->levels;
  int64_t a[kOptMaxLevels], b[kOptMaxLevels];
  std::memcpy(a, enc->cost64, sizeof(int64_t) * m);
  int64_t *cost = a, *next = b;
  // The two bounds compare strictly (ties to the higher previous level).
  int64_t bias[kOptMaxLevels] = {};
  bias[0] = 1;
  bias[m - 1] = 1;
  for (size_t t = 0; t < n; ++t) {
    const int64_t aim = aims[t];
    // Group 0's "below" and the last group's "above": lanes shifted by one.
    int64_t below0[16], above_last[16];
    below0[0] = cost[0];
    for (int32_t w = 1; w < lanes; ++w)
      below0[w] = cost[(words - 1) * lanes + w - 1];
    for (int32_t w = 0; w + 1 < lanes; ++w)
      above_last[w] = cost[w + 1];
    above_last[lanes - 1] = cost[m - 1];
    for (int32_t v = 0; v < words; ++v) {
      const int64_t *below = v == 0 ? below0 : cost + (v - 1) * lanes;
      const int64_t *above = v == words - 1 ? above_last : cost + (v + 1) * lanes;
      const int32_t base = v * lanes;
      uint32_t word = 0;
      for (int32_t w = 0; w < lanes; ++w) {
        const int32_t p = base + w;
        const bool take_lo = below[w] + bias[p] <= above[w];
        word |= static_cast<uint32_t>(take_lo) << w;
        next[p] = std::min(below[w], above[w]) + enc->square_at[p] - enc->level_at[p] * aim;
      }
      if (dec != nullptr)
        dec[t * words + v] = static_cast<uint16_t>(word);
    }
    std::swap(cost, next);
  }
  int64_t least = *std::min_element(cost, cost + m);
  for (int32_t p = 0; p < m; ++p)
    enc->cost64[p] = cost[p] - least;
  enc->shifted += least;
}

dpcm_opt_kernel32 kernel32_of(int32_t kernel) {
#if defined(__x86_64__) || defined(_M_X64)
  if (kernel == kOptKernelAvx512)
    return dpcm_opt_avx512_run;
  if (kernel == kOptKernelAvx2)
    return dpcm_opt_avx2_run;
#elif defined(__wasm_simd128__)
  if (kernel == kOptKernelSimd128)
    return dpcm_opt_simd128_run;
#else
  (void)kernel;
#endif
  return nullptr;
}

int64_t hold_plain(const int32_t *in, size_t n, int32_t limit, int32_t *out) {
  int64_t total = 0;
  for (size_t t = 0; t < n; ++t) {
    out[t] = std::clamp(in[t], -limit, limit);
    total += std::abs(int64_t{out[t]});
  }
  return total;
}

} // namespace

dpcm_opt_hold_fn dpcm_opt_hold_of(int32_t kernel) {
#if defined(__x86_64__) || defined(_M_X64)
  if (kernel == kOptKernelAvx512)
    return dpcm_opt_avx512_hold;
  if (kernel == kOptKernelAvx2)
    return dpcm_opt_avx2_hold;
#elif defined(__wasm_simd128__)
  if (kernel == kOptKernelSimd128)
    return dpcm_opt_simd128_hold;
#else
  (void)kernel;
#endif
  return hold_plain;
}

// Runs n steps (at most kOptRunSteps) of held aims whose magnitudes sum to
// swing, in 32 bits where that is safe, else in 64.
void dpcm_opt_run(dpcm_optimal *enc, const int32_t *aims, size_t n, int64_t swing, uint16_t *dec) {
  dpcm_opt_kernel32 fast = enc->levels >= 16 ? kernel32_of(enc->kernel) : nullptr;
  const int32_t m = enc->levels;
  if (fast != nullptr) {
    int64_t least, most;
    if (enc->cost_in_32) {
      least = enc->least32;
      most = enc->most32;
    } else {
      least = *std::min_element(enc->cost64, enc->cost64 + m);
      most = *std::max_element(enc->cost64, enc->cost64 + m);
    }
    // Every cost and every partial sum of the run lies within
    // [-half * sum|A|, spread + n * square + half * sum|A|]: each step adds
    // 128 l^2 - l A to a cost of the step before, with |l| <= half. The
    // kernels hold c_l + l * P + S, with P the sum of the run's aims so far
    // (|P| <= sum|A|) and S the sum of those sums (|S| <= sum |P|).
    int64_t half = m / 2, square = 128 * half * half;
    // sum |P| <= n * sum|A|; worked out exactly only where that is too loose.
    int64_t sums = static_cast<int64_t>(n) * swing;
    if ((most - least) + static_cast<int64_t>(n + 1) * square + 2 * half * swing + sums >=
        INT32_MAX) {
      int64_t total = 0;
      sums = 0;
      for (size_t t = 0; t < n; ++t) {
        sums += std::abs(total);
        total += aims[t];
      }
    }
    int64_t bound = (most - least) + static_cast<int64_t>(n + 1) * square + 2 * half * swing + sums;
    if (bound < INT32_MAX) {
      dpcm_opt_run32 r;
      r.offset = static_cast<int32_t>(least);
      if (!enc->cost_in_32) {
        for (int32_t p = 0; p < m; ++p)
          enc->cost32[p] = static_cast<int32_t>(enc->cost64[p] - least);
        enc->cost_in_32 = true;
        enc->shifted += least;
        r.offset = 0;
      }
      r.words = enc->words;
      r.lowest = enc->lowest;
      r.square_at = enc->square_at;
      r.cost = enc->cost32;
      r.aims = aims;
      r.n = n;
      r.dec = dec;
      fast(&r);
      enc->shifted += r.offset;
      enc->least32 = r.least;
      enc->most32 = r.most;
      return;
    }
    // Loud aims at 8 bits may need shorter runs to stay in 32 bits.
    const int64_t n64 = static_cast<int64_t>(n);
    if (n > 16 &&
        (most - least) + 17 * square + 2 * half * swing / n64 * 16 + sums / n64 * 16 / n64 * 16 <
            INT32_MAX) {
      size_t first = n / 2;
      int64_t part = 0;
      for (size_t t = 0; t < first; ++t)
        part += std::abs(int64_t{aims[t]});
      dpcm_opt_run(enc, aims, first, part, dec);
      dpcm_opt_run(enc, aims + first, n - first, swing - part,
                   dec != nullptr ? dec + first * enc->words : nullptr);
      return;
    }
  }
  if (enc->cost_in_32) {
    for (int32_t p = 0; p < m; ++p)
      enc->cost64[p] = enc->cost32[p];
    enc->cost_in_32 = false;
  }
  run64(enc, aims, n, dec);
}

void dpcm_opt_forward(dpcm_optimal *enc, const int32_t *aims, size_t n, uint16_t *dec) {
  int32_t held[kOptRunSteps];
  const dpcm_opt_hold_fn hold = dpcm_opt_hold_of(enc->kernel);
  while (n > 0) {
    size_t take = std::min(n, kOptRunSteps);
    int64_t swing = hold(aims, take, kAimLimit, held);
    dpcm_opt_run(enc, held, take, swing, dec);
    if (dec != nullptr)
      dec += take * static_cast<size_t>(enc->words);
    enc->steps += take;
    aims += take;
    n -= take;
  }
}

void dpcm_opt_get_costs(const dpcm_optimal *enc, int64_t *by_index) {
  for (int32_t s = 0; s < enc->levels; ++s) {
    int32_t p = dpcm_opt_position_of(enc, s);
    by_index[s] = (enc->cost_in_32 ? int64_t{enc->cost32[p]} : enc->cost64[p]) + enc->shifted;
  }
}

void dpcm_opt_set_costs(dpcm_optimal *enc, const int64_t *by_index) {
  int64_t least = *std::min_element(by_index, by_index + enc->levels);
  for (int32_t s = 0; s < enc->levels; ++s)
    enc->cost64[dpcm_opt_position_of(enc, s)] = by_index[s] - least;
  enc->cost_in_32 = false;
  enc->shifted = least;
}
