// Aims: what the optimal encoder is asked to come close to at each step.
// The resampling stage makes one value per step, a held 16-bit sample or a
// resampled real; this turns it into a fixed-point aim in 1/256 of a level
// (kAimFracBits), the value scaled by the modulator's gain
// g = amp * 12 / (2 * (16 - bits)) / 32768, rounded half away from zero and
// held to +-kAimLimit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dpcm/dpcm.h"

int32_t rs_aim_from_sample(int32_t x, const dpcm_params *p); // exact, in 64 bits
int32_t rs_aim_from_real(double x, const dpcm_params *p);    // x in 16-bit units; NaN aims at 0

// The same for many values: a table of the aims of every whole 16-bit
// value (256 KiB: allocate it), then n values at once, each aim exactly
// rs_aim_from_real's. For a whole value that is also rs_aim_from_sample's:
// the reals' only rounding is one division, far from a half.
struct rs_aim_table {
  double amp, den;      // max_amp, and 2 * (16 - bits)
  int32_t aim[1 << 16]; // aim of x = index - 32768
};
void rs_aim_table_init(rs_aim_table *t, const dpcm_params *p);
void rs_aims_from_reals(const rs_aim_table *t, const double *x, size_t n, int32_t *aims);
// The aims of n 16-bit values: rs_aim_from_sample(x[k]), from the table.
void rs_aims_from_samples16(const rs_aim_table *t, const int16_t *x, size_t n, int32_t *aims);
// One held sample's aim, from the table: rs_aim_from_sample(x).
inline int32_t rs_aim_of_sample(const rs_aim_table *t, int32_t x) { return t->aim[x + 32768]; }
