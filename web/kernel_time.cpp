// Time per step of the optimal encoder in the browser build, for each kernel
// it has, on the speech-like aim stream of bench/speech_aims.h, which
// bench/optimal_bench.cpp times the native kernels on. Run under node:
//   node --no-experimental-fetch build-web/krelby/web/krelby_kernel_time.js
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/speech_aims.h"
#include "search/optimal.h"

namespace {


double ns_per_step(const std::vector<int32_t> &aims, int32_t bits, int32_t kernel) {
  auto enc = std::make_unique<dpcm_optimal>();
  std::vector<int8_t> levels(kOptBlockSteps * 4);
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    dpcm_optimal_init_with(enc.get(), bits, 0, kNoEndLevel, kernel, kOptDefaultPoolChunks);
    for (size_t at = 0; at < aims.size(); at += 8192) {
      dpcm_optimal_push(enc.get(), aims.data() + at, 8192);
      while (dpcm_optimal_take(enc.get(), levels.data(), levels.size()) != 0) {
      }
    }
    dpcm_optimal_finish(enc.get());
    while (dpcm_optimal_take(enc.get(), levels.data(), levels.size()) != 0) {
    }
    dpcm_optimal_free(enc.get());
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(aims.size()));
  }
  return best;
}

} // namespace

int main() {
  // As the benchmark: speech at about +-40 levels, and four times louder.
  const struct {
    const char *name;
    std::vector<int32_t> aims;
  } streams[] = {{"speech", make_speech(40)}, {"loud", make_speech(160)}};
  const struct {
    int32_t id;
    const char *name;
  } kernels[] = {{kOptKernelPortable, "portable"}, {kOptKernelSimd128, "simd128"}};
  for (const auto &s : streams)
    for (int32_t bits : {4, 7, 8})
      for (const auto &k : kernels)
        if (dpcm_optimal_kernel_available(k.id))
          std::printf("%s, %d bits, %s: %.1f ns/step\n", s.name, bits, k.name,
                      ns_per_step(s.aims, bits, k.id));
  return 0;
}
