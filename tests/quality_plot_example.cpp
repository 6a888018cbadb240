// Writes the plot of one synthetic conversion to the SVG file named by its
// argument: 2 seconds of 16-bit mono at 8 kHz, a sine sweeping from 2 to
// 40 Hz whose amplitude rises from a third of full scale to full scale,
// converted at rate 100, amp 100, 7 bits by the greedy encoder, and decoded
// back from its packed stream. Late in the sweep the level can no longer
// follow (overload), and at the loudest the source leaves the level range
// (clipping). Status 0 once the file is written.
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dpcm/decode.h"
#include "dpcm/dpcm.h"
#include "quality/plot.h"
#include "wav/wav.h"

namespace {

constexpr uint32_t kSourceRate = 8000;
constexpr uint32_t kSamples = 2 * kSourceRate;
constexpr dpcm_params kParams = {100, 100, 7};

std::vector<int16_t> sweep() {
  std::vector<int16_t> s(kSamples);
  double phase = 0;
  for (uint32_t i = 0; i < kSamples; ++i) {
    double t = static_cast<double>(i) / kSamples;
    phase += 2 * std::numbers::pi * (2 + 38 * t) / kSourceRate;
    double v = (1.0 / 3 + 2.0 / 3 * t) * 32767 * std::sin(phase);
    s[i] = static_cast<int16_t>(std::lround(v));
  }
  return s;
}

bool write_wav(const std::string &path, const std::vector<int16_t> &samples) {
  uint8_t header[kHeaderBytes];
  wavout_params wp = {static_cast<uint32_t>(samples.size()), kSourceRate, 2, 1, false};
  wavout_make_header(header, &wp);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
  for (int16_t s : samples) {
    auto u = static_cast<uint16_t>(s);
    uint8_t b[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
    ok = ok && std::fwrite(b, 1, 2, f) == 2;
  }
  return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.svg\n", argv[0]);
    return 2;
  }
  const std::string svg_path = argv[1], wav_path = svg_path + ".source.wav";
  const std::vector<int16_t> samples = sweep();
  if (!write_wav(wav_path, samples))
    return 1;

  // The conversion's packed stream.
  auto src = std::make_unique<wave_src>();
  if (open_wave_src(src.get(), wav_path.c_str()) != 0)
    return 1;
  dpcm_state st;
  dpcm_init(&st, &kParams);
  auto blk = std::make_unique<dpcm_block>();
  dpcm_block_init(blk.get(), &kParams);
  std::vector<uint8_t> wav(kBlockSteps * 2), block_code(kBlockGroups), code;
  while (src->data_left != 0) {
    size_t n = dpcm_encode(&st, blk.get(), src.get(), kBlockGroups, wav.data(), block_code.data());
    code.insert(code.end(), block_code.begin(), block_code.begin() + static_cast<long>(n));
  }
  close_wave_src(src.get());
  std::remove(wav_path.c_str());

  // Decoded back; at rate 100 step k aims at sample k (0 past the end).
  dpcm_decoder d;
  dpcm_decoder_init(&d, kParams.out_bits, 0);
  std::vector<int8_t> levels(8 * code.size());
  dpcm_decode_bytes(&d, code.data(), code.size(), levels.data(), nullptr);
  const double g = kParams.max_amp * 12.0 / (2 * (16 - kParams.out_bits)) / 32768;
  std::vector<double> ref(levels.size(), 0.0);
  double signal = 0, noise = 0;
  for (size_t k = 0; k < samples.size(); ++k) {
    ref[k] = samples[k] * g;
    signal += ref[k] * ref[k];
    noise += (ref[k] - levels[k]) * (ref[k] - levels[k]);
  }

  auto plot = std::make_unique<q_plot>();
  q_plot_init(plot.get(), levels.size(), kSourceRate * kParams.rate_percent / 100.0, -64, 63, true);
  for (size_t at = 0; at < levels.size(); at += 4096) {
    size_t n = std::min<size_t>(4096, levels.size() - at);
    q_plot_add(plot.get(), ref.data() + at, levels.data() + at, n);
  }
  char title[256];
  std::snprintf(
      title, sizeof title,
      "sweep.wav \u2014 rate 100%%, amp 100, 7 bits \u2014 greedy, hold \u2014 SNR %.2f dB",
      10 * std::log10(signal / noise));
  std::string svg = q_plot_svg(plot.get(), title);
  std::FILE *f = std::fopen(svg_path.c_str(), "wb");
  if (!f)
    return 1;
  bool ok = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
