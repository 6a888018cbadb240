// The aims the optimal encoder's timings run on, natively and in the
// browser build alike, so that their figures stand side by side: a
// speech-like stream (a slow envelope over a few partials, as in voiced
// speech, and a little noise) of kSpeechSteps steps at the given peak, in
// levels.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

constexpr size_t kSpeechSteps = 1 << 20;

inline std::vector<int32_t> make_speech(double peak) {
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 1);
  std::vector<int32_t> a(kSpeechSteps);
  for (size_t k = 0; k < kSpeechSteps; ++k) {
    double t = static_cast<double>(k);
    double env = 0.6 + 0.4 * std::sin(t * 0.00029);
    double v = env * (0.45 * std::sin(t * 0.0143) + 0.3 * std::sin(t * 0.0391 + 1) +
                      0.15 * std::sin(t * 0.1017 + 2)) +
               0.05 * noise(rng);
    a[k] = static_cast<int32_t>(std::lround(v * peak * 256));
  }
  return a;
}
