// The optimal encoder's forward loops: one step of the search for every
// aim, over all levels at once. Internal to search/.
//
// Levels are laid out in `words` groups of `lanes` (words * lanes = 2^bits):
// position v * lanes + w holds level index w * words + v. Then the two
// levels a step can come from, one below and one above, sit in the groups
// before and after, lane for lane; only the first and last groups need their
// lanes shifted by one. The decisions of a step are `words` 16-bit words,
// word v bit w set when level index w * words + v came from the lower level.
#pragma once

#include <cstddef>
#include <cstdint>

// Levels the start level cannot reach yet begin with this cost (see
// forward.cpp), in the single search and the threaded one alike.
constexpr int64_t kOptUnreached = int64_t{1} << 50;

// 32-bit kernels for 4 bits and more (lanes = 16): take offset off every
// cost, run n steps on costs that stay within 32 bits (the caller checks
// that beforehand), and give the least and greatest cost after them.
// square_at holds 128 * level^2 of each position.
struct dpcm_opt_run32 {
  int32_t words, lowest;
  const int32_t *square_at;
  int32_t *cost;
  int32_t offset;
  const int32_t *aims;
  size_t n;
  uint16_t *dec;       // nullptr: the costs alone, no decisions
  int32_t least, most; // out
};
using dpcm_opt_kernel32 = void (*)(dpcm_opt_run32 *run);

// For 4 bits and more (16 lanes): the set of levels (in the decisions'
// layout) that the survivors of the levels in set came from, one step back,
// given that step's decisions.
void dpcm_opt_step_back(const uint16_t *set, const uint16_t *dec, int32_t words, uint16_t *out);

struct dpcm_optimal;

// The forward loop alone, for encoders built from several searches: runs n
// steps on enc's costs, writing each step's `words` decision words to dec
// (nullptr: dropped). The costs are kept as they were set, plus the steps'
// costs: dpcm_opt_get_costs gives them by level index, in the frame of the
// last dpcm_opt_set_costs (or of init), so that two searches over the same
// aims can be compared level by level.
void dpcm_opt_forward(dpcm_optimal *enc, const int32_t *aims, size_t n, uint16_t *dec);
void dpcm_opt_get_costs(const dpcm_optimal *enc, int64_t *by_index);
void dpcm_opt_set_costs(dpcm_optimal *enc, const int64_t *by_index);

// Holds n aims to +-limit into out and gives the sum of their magnitudes.
using dpcm_opt_hold_fn = int64_t (*)(const int32_t *in, size_t n, int32_t limit, int32_t *out);

#if defined(__x86_64__) || defined(_M_X64)
int64_t dpcm_opt_avx2_hold(const int32_t *in, size_t n, int32_t limit, int32_t *out);
int64_t dpcm_opt_avx512_hold(const int32_t *in, size_t n, int32_t limit, int32_t *out);
bool dpcm_opt_avx2_supported();
void dpcm_opt_avx2_run(dpcm_opt_run32 *run);
bool dpcm_opt_avx512_supported();
void dpcm_opt_avx512_run(dpcm_opt_run32 *run);
#endif
#if defined(__wasm_simd128__)
int64_t dpcm_opt_simd128_hold(const int32_t *in, size_t n, int32_t limit, int32_t *out);
void dpcm_opt_simd128_run(dpcm_opt_run32 *run);
#endif
