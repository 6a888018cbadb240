// Modulator throughput: a 16-bit mono source of about 12 seconds at
// 44.1 kHz, encoded whole per iteration (open, every block, close), at rates
// from 1 to 1000 and three bit depths; and the one-step level chain on its
// own, the bound of a walk that takes one step after the other.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "dpcm/dpcm.h"

namespace {

constexpr uint32_t kSamples = 1 << 19;

const std::string &source_path() {
  static std::string path = [] {
    char tmpl[] = "/tmp/krelby_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    std::vector<uint8_t> file(44 + 2 * size_t{kSamples});
    uint8_t head[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                        16,  0,   0,   0,   1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0,
                        2,   0,   16,  0,   'd', 'a', 't', 'a'};
    fill_32(head + 4, 36 + 2 * kSamples);
    fill_32(head + 40, 2 * kSamples);
    std::copy(head, head + 44, file.begin());
    for (uint32_t i = 0; i < kSamples; ++i) {
      auto s = static_cast<int16_t>(20000 * std::sin(i * 0.01) + (i * 7919 % 2001) - 1000);
      file[44 + 2 * i] = static_cast<uint8_t>(s);
      file[45 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
    }
    if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    close(fd);
    std::atexit([] { std::remove(source_path().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void BM_Encode(benchmark::State &state) {
  dpcm_params params = {static_cast<int32_t>(state.range(0)), 100,
                        static_cast<int32_t>(state.range(1))};
  auto src = std::make_unique<wave_src>();
  auto blk = std::make_unique<dpcm_block>();
  std::vector<uint8_t> wav(kBlockSteps * 2), code(kBlockGroups);
  dpcm_block_init(blk.get(), &params);
  uint64_t steps = 0;
  for (auto _ : state) {
    if (open_wave_src(src.get(), source_path().c_str()) != 0) std::abort();
    dpcm_state st;
    dpcm_init(&st, &params);
    while (src->data_left != 0)
      steps += 8 * dpcm_encode(&st, blk.get(), src.get(), kBlockGroups, wav.data(), code.data());
    benchmark::DoNotOptimize(wav.data());
    close_wave_src(src.get());
  }
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

// The level chain alone, one step after the other: each step's level from
// the one before and the step's target, from an array in memory, as at rate
// 100 at 7 bits (no reading, no rendering, no packing).
void BM_LevelChain(benchmark::State &state) {
  dpcm_params params = {100, 100, 7};
  dpcm_state st;
  dpcm_init(&st, &params);
  std::vector<int32_t> targets(kSamples);
  for (uint32_t i = 0; i < kSamples; ++i) {
    auto s = static_cast<int16_t>(20000 * std::sin(i * 0.01) + (i * 7919 % 2001) - 1000);
    targets[i] = dpcm_target(s, &params);
  }
  std::vector<uint8_t> levels(kSamples);
  uint64_t steps = 0;
  for (auto _ : state) {
    int32_t level = 0;
    for (uint32_t i = 0; i < kSamples; ++i) {
      uint32_t up;
      level = dpcm_move(level, targets[i], st.lowest, st.highest, &up);
      levels[i] = static_cast<uint8_t>(level);
    }
    benchmark::DoNotOptimize(levels.data());
    steps += kSamples;
  }
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

void BM_TableSetUp(benchmark::State &state) {
  dpcm_params params = {static_cast<int32_t>(state.range(0)), 100, 7};
  auto blk = std::make_unique<dpcm_block>();
  for (auto _ : state) {
    dpcm_block_init(blk.get(), &params);
    benchmark::DoNotOptimize(blk->target_of);
  }
}

} // namespace

BENCHMARK(BM_Encode)
    ->ArgsProduct({{1, 50, 100, 150, 400, 500, 1000}, {2, 7, 8}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LevelChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableSetUp)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
