// Aims from samples and resampled values (see aims.h).
#include "resample/aims.h"

#include <cmath>

int32_t rs_aim_from_sample(int32_t x, const dpcm_params *p) {
  // x * amp * 12 * 256 / (2 * (16 - bits) * 32768): below 2^15 * 2^31 * 2^12
  // in magnitude, so 64 bits hold it.
  int64_t num = int64_t{x} * p->max_amp * 12 * 256;
  int64_t den = int64_t{2} * (16 - p->out_bits) * 32768;
  int64_t mag = ((num < 0 ? -num : num) + den / 2) / den;
  if (mag > kAimLimit)
    mag = kAimLimit;
  return static_cast<int32_t>(num < 0 ? -mag : mag);
}

namespace {

inline int32_t aim_from_real(double x, double amp, double den) {
  double v = x * amp * 12.0 / den / 32768.0 * 256.0;
  if (std::isnan(v))
    return 0;
  if (v >= kAimLimit)
    return kAimLimit;
  if (v <= -kAimLimit)
    return -kAimLimit;
  // Half away from zero, as std::round: v - whole is exact here.
  int32_t whole = static_cast<int32_t>(v);
  double part = v - whole;
  return whole + (part >= 0.5) - (part <= -0.5);
}

} // namespace

int32_t rs_aim_from_real(double x, const dpcm_params *p) {
  return aim_from_real(x, p->max_amp, 2.0 * (16 - p->out_bits));
}

void rs_aim_table_init(rs_aim_table *t, const dpcm_params *p) {
  t->amp = p->max_amp;
  t->den = 2.0 * (16 - p->out_bits);
  for (int32_t x = -32768; x <= 32767; ++x)
    t->aim[x + 32768] = aim_from_real(x, t->amp, t->den);
}

void rs_aims_from_reals(const rs_aim_table *t, const double *x, size_t n, int32_t *aims) {
  for (size_t k = 0; k < n; ++k) {
    // Whole 16-bit values, as the band-limited resampler passes at rate
    // 100, from the table; the rest worked out.
    double v = x[k];
    if (v >= -32768.0 && v <= 32767.0) {
      int32_t whole = static_cast<int32_t>(v);
      if (whole == v) {
        aims[k] = t->aim[whole + 32768];
        continue;
      }
    }
    aims[k] = aim_from_real(v, t->amp, t->den);
  }
}

void rs_aims_from_samples16(const rs_aim_table *t, const int16_t *x, size_t n, int32_t *aims) {
  for (size_t k = 0; k < n; ++k)
    aims[k] = t->aim[x[k] + 32768];
}
