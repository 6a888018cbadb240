// Decoder throughput: 4 MiB of code bytes (32 Mi steps) decoded whole per
// iteration, for each bit depth, into levels, into rendered samples, and
// both. The code is a greedy encoding of a loud sine with noise, so that the
// level spends time near the bounds as well as between them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dpcm/decode.h"
#include "dpcm/dpcm.h"

namespace {

constexpr size_t kCodeBytes = 4 << 20;

// Code bytes whose levels follow a sine reaching past both bounds of bits.
std::vector<uint8_t> make_code(int32_t bits) {
  int32_t lowest = -(1 << bits) / 2, highest = (1 << bits) / 2 - 1;
  std::vector<uint8_t> code(kCodeBytes);
  int32_t level = 0;
  uint32_t noise = 1;
  for (size_t k = 0; k < 8 * kCodeBytes; ++k) {
    noise = noise * 1664525u + 1013904223u;
    double aim = 1.3 * highest * std::sin(static_cast<double>(k) * 0.002) +
                 static_cast<double>(noise >> 29) - 3.5;
    uint32_t up;
    level = dpcm_move(level, static_cast<int32_t>(std::lround(aim)), lowest, highest, &up);
    code[k / 8] = static_cast<uint8_t>(code[k / 8] | up << (k % 8));
  }
  return code;
}

void BM_Decode(benchmark::State &state) {
  auto bits = static_cast<int32_t>(state.range(0));
  bool want_levels = state.range(1) & 1, want_samples = state.range(1) & 2;
  std::vector<uint8_t> code = make_code(bits);
  std::vector<int8_t> levels(want_levels ? 8 * kCodeBytes : 0);
  std::vector<uint8_t> wav(want_samples ? 16 * kCodeBytes : 0);
  for (auto _ : state) {
    dpcm_decoder d;
    dpcm_decoder_init(&d, bits, 0);
    dpcm_decode_bytes(&d, code.data(), code.size(), want_levels ? levels.data() : nullptr,
                      want_samples ? wav.data() : nullptr);
    benchmark::DoNotOptimize(d.level);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCodeBytes));
  state.SetLabel(state.range(1) == 1 ? "levels" : state.range(1) == 2 ? "samples" : "both");
}

} // namespace

BENCHMARK(BM_Decode)->ArgsProduct({{2, 4, 7, 8}, {1, 2, 3}})->Unit(benchmark::kMillisecond);
