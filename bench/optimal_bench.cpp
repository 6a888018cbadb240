// Optimal encoder throughput: time per step (n: nanoseconds) on a
// speech-like aim stream (a sum of sines and noise, about +-40 levels, and
// four times that), at 4, 7 and 8 bits, for every kernel the processor has,
// beside the greedy walk on the same aims. The forward loops alone are
// timed too, to show what the tracing back and the bookkeeping add, with
// their decisions and without (as the threaded search's guesses run them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/speech_aims.h"
#include "search/optimal.h"
#include "search/forward_kernel.h"
#include "resample/aims.h"

namespace {

const std::vector<int32_t> &speech_aims() {
  static std::vector<int32_t> aims = make_speech(40);
  return aims;
}

// Four times louder: past the bounds at 7 bits, near them at 8.
const std::vector<int32_t> &loud_aims() {
  static std::vector<int32_t> aims = make_speech(160);
  return aims;
}

void BM_Optimal(benchmark::State &state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t kernel = static_cast<int32_t>(state.range(1));
  if (!dpcm_optimal_kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  const std::vector<int32_t> &aims = state.range(2) ? loud_aims() : speech_aims();
  auto enc = std::make_unique<dpcm_optimal>();
  std::vector<int8_t> levels(kOptBlockSteps * 4);
  uint64_t steps = 0;
  for (auto _ : state) {
    dpcm_optimal_init_with(enc.get(), bits, 0, kNoEndLevel, kernel, kOptDefaultPoolChunks);
    for (size_t at = 0; at < aims.size(); at += 8192) {
      dpcm_optimal_push(enc.get(), aims.data() + at, 8192);
      while (dpcm_optimal_take(enc.get(), levels.data(), levels.size()) != 0) {
      }
    }
    dpcm_optimal_finish(enc.get());
    while (dpcm_optimal_take(enc.get(), levels.data(), levels.size()) != 0) {
    }
    benchmark::DoNotOptimize(levels.data());
    dpcm_optimal_free(enc.get());
    steps += aims.size();
  }
  state.counters["time/step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#if defined(__x86_64__) || defined(_M_X64)
void BM_ForwardOnly(benchmark::State &state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t kernel = static_cast<int32_t>(state.range(1));
  const bool decide = state.range(2) != 0;
  if (!dpcm_optimal_kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  auto run = kernel == kOptKernelAvx512 ? dpcm_opt_avx512_run : dpcm_opt_avx2_run;
  const int32_t levels = 1 << bits, words = levels / 16, lowest = -levels / 2;
  std::vector<int32_t> square(levels), cost(levels, 0);
  for (int32_t p = 0; p < levels; ++p) {
    int32_t l = (p % 16) * words + p / 16 + lowest;
    square[p] = 128 * l * l;
  }
  std::vector<uint16_t> dec(kOptBlockSteps * words);
  const std::vector<int32_t> &aims = speech_aims();
  uint64_t steps = 0;
  for (auto _ : state) {
    dpcm_opt_run32 r;
    r.words = words;
    r.lowest = lowest;
    r.square_at = square.data();
    r.cost = cost.data();
    r.least = 0;
    r.n = 256;
    for (size_t at = 0; at < aims.size(); at += 256) {
      r.offset = r.least;
      r.aims = aims.data() + at;
      r.dec = decide ? dec.data() + (at % kOptBlockSteps) * words : nullptr;
      run(&r);
    }
    benchmark::DoNotOptimize(dec.data());
    steps += aims.size();
  }
  state.counters["time/step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#endif

// Ten minutes at 44.1 kHz and rate 100 (26 460 000 steps) of the tone that
// bench/compare and bench/optimal_floor write (440 Hz at 20000 with a little
// noise), amp 100: the figure to set beside the I/O floor.
void BM_OptimalTenMinutes(benchmark::State &state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  constexpr size_t kTen = 600 * 44100;
  const dpcm_params params = {100, 100, bits};
  std::vector<int32_t> aims(kTen);
  for (size_t i = 0; i < kTen; ++i) {
    size_t k = i % 44100;
    int32_t v =
        static_cast<int32_t>(20000 * std::sin(2 * M_PI * 440 * static_cast<double>(k) / 44100)) +
        static_cast<int32_t>(k * 7919 % 2001) - 1000;
    aims[i] = rs_aim_from_sample(v, &params);
  }
  auto enc = std::make_unique<dpcm_optimal>();
  std::vector<int8_t> levels(1 << 16);
  uint64_t steps = 0;
  for (auto _ : state) {
    dpcm_optimal_init(enc.get(), bits, 0, kNoEndLevel);
    for (size_t at = 0; at < aims.size(); at += 1 << 16) {
      dpcm_optimal_push(enc.get(), aims.data() + at, std::min<size_t>(1 << 16, aims.size() - at));
      while (dpcm_optimal_take(enc.get(), levels.data(), levels.size()) != 0) {
      }
    }
    dpcm_optimal_finish(enc.get());
    while (dpcm_optimal_take(enc.get(), levels.data(), levels.size()) != 0) {
    }
    state.counters["spilled"] = static_cast<double>(enc->spilled_chunks);
    state.counters["MiB"] = static_cast<double>(enc->bytes_held) / (1 << 20);
    dpcm_optimal_free(enc.get());
    steps += aims.size();
  }
  state.counters["time/step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The greedy rule on the same aims (each rounded to a whole level).
void BM_Greedy(benchmark::State &state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t lowest = -(1 << (bits - 1)), highest = -lowest - 1;
  const std::vector<int32_t> &aims = speech_aims();
  std::vector<int32_t> targets(aims.size());
  for (size_t k = 0; k < aims.size(); ++k)
    targets[k] = (aims[k] + 128) >> 8;
  std::vector<int8_t> levels(aims.size());
  uint64_t steps = 0;
  for (auto _ : state) {
    int32_t level = 0;
    for (size_t k = 0; k < targets.size(); ++k) {
      uint32_t up;
      level = dpcm_move(level, targets[k], lowest, highest, &up);
      levels[k] = static_cast<int8_t>(level);
    }
    benchmark::DoNotOptimize(levels.data());
    steps += aims.size();
  }
  state.counters["time/step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_Optimal)
    ->ArgNames({"bits", "kernel", "loud"})
    ->ArgsProduct({{4, 7, 8}, {kOptKernelPortable, kOptKernelAvx2, kOptKernelAvx512}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
#if defined(__x86_64__) || defined(_M_X64)
BENCHMARK(BM_ForwardOnly)
    ->ArgNames({"bits", "kernel", "decide"})
    ->ArgsProduct({{4, 7, 8}, {kOptKernelAvx2, kOptKernelAvx512}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_OptimalTenMinutes)->ArgNames({"bits"})->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Greedy)->ArgNames({"bits"})->Arg(4)->Arg(7)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
