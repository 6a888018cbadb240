// The optimal encoder's forward loops: one step of the search for every
// aim, over all levels at once. Internal to dpcm/.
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

// 32-bit kernels for 4 bits and more (lanes = 16): run n steps on costs
// that stay within 32 bits (the caller checks that beforehand). square_at
// holds 128 * level^2 of each position.
using dpcm_opt_kernel32 = void (*)(int32_t words, int32_t lowest, const int32_t *square_at,
                                   int32_t *cost, const int32_t *aims, size_t n, uint16_t *dec);

#if defined(__x86_64__) || defined(_M_X64)
bool dpcm_opt_avx2_supported();
void dpcm_opt_avx2_run(int32_t words, int32_t lowest, const int32_t *square_at, int32_t *cost,
                       const int32_t *aims, size_t n, uint16_t *dec);
bool dpcm_opt_avx512_supported();
void dpcm_opt_avx512_run(int32_t words, int32_t lowest, const int32_t *square_at, int32_t *cost,
                         const int32_t *aims, size_t n, uint16_t *dec);
#endif
