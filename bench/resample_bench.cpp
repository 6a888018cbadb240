// Band-limited resampling throughput: a minute of 16-bit mono noise and
// tone at 44.1 kHz, resampled whole per iteration (set-up, pushes of 4096
// samples, the tail, release) at rates 50, 100 and 200. The counter
// per_value is the time per output value. BM_SetUp is the part of that which
// does not grow with the length: making the filter and taking one push.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "resample/resample.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr size_t kSamples = 60 * kRate;
constexpr size_t kPush = 4096;

const std::vector<int16_t> &source() {
  static const std::vector<int16_t> s = [] {
    std::vector<int16_t> v(kSamples);
    for (size_t i = 0; i < kSamples; ++i)
      v[i] = static_cast<int16_t>(20000 * std::sin(i * 0.01) + (i * 7919 % 2001) - 1000);
    return v;
  }();
  return s;
}

void BM_Resample(benchmark::State &state) {
  const auto rate = static_cast<int32_t>(state.range(0));
  const std::vector<int16_t> &in = source();
  std::vector<double> out(rs_sinc_frames_out(kPush, rate) + 1);
  uint64_t values = 0;
  for (auto _ : state) {
    rs_sinc rs;
    if (rs_sinc_init(&rs, kRate, 1, rate) != kRsOk)
      state.SkipWithError("init failed");
    for (size_t pos = 0; pos < in.size(); pos += kPush) {
      size_t n = std::min(kPush, in.size() - pos);
      out.resize(std::max(out.size(), rs_sinc_out_bound(&rs, n)));
      values += rs_sinc_process(&rs, in.data() + pos, n, out.data(), out.size());
    }
    while (size_t got = rs_sinc_finish(&rs, out.data(), out.size()))
      values += got;
    benchmark::DoNotOptimize(out.data());
    rs_sinc_free(&rs);
  }
  state.counters["per_value"] = benchmark::Counter(
      static_cast<double>(values), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SetUp(benchmark::State &state) {
  const auto rate = static_cast<int32_t>(state.range(0));
  const std::vector<int16_t> &in = source();
  std::vector<double> out;
  for (auto _ : state) {
    rs_sinc rs;
    if (rs_sinc_init(&rs, kRate, 1, rate) != kRsOk)
      state.SkipWithError("init failed");
    out.resize(rs_sinc_out_bound(&rs, kPush));
    benchmark::DoNotOptimize(rs_sinc_process(&rs, in.data(), kPush, out.data(), out.size()));
    rs_sinc_free(&rs);
  }
}

} // namespace

BENCHMARK(BM_Resample)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUp)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
