// Arbitrary bytes through the stages behind the options: the first bytes
// choose the encoder, the resampler, the start and end levels, the report
// and the picture, the rest is the source file. Checks that every source
// either is refused or converts, that the packed stream decodes to the
// preview's samples from the start level, that an end level asked for is
// where the levels end, and that the report's figures are numbers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/convert.h"
#include "convert/convert.h"
#include "lib/settings.h"
#include "fuzz/fuzz_util.h"
#include "cli/params.h"
#include "dpcm/decode.h"
#include "search/optimal.h"
#include "quality/plot.h"
#include "quality/quality.h"

namespace {

constexpr size_t kOptionBytes = 6;

void fail(const char *why) { fuzz_fail("fuzz_pipeline", why); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kOptionBytes) return 0;
  // Rates and gains kept modest: the search is exact, so a long stream of
  // steps costs time without finding more.
  cli_params params = {static_cast<int32_t>(1 + data[0] % 300),
                        static_cast<int32_t>(2 + (data[1] | (data[2] & 0x0F) << 8) * 4),
                        static_cast<int32_t>(2 + data[2] % 7)};
  clamp_params(&params);
  run_options o = default_run_options();
  o.encoder = data[3] & 1 ? kEncoderOptimal : kEncoderGreedy;
  o.resampler = data[3] & 2 ? kResamplerSinc : kResamplerHold;
  o.report = (data[3] & 4) != 0;
  const bool want_plot = (data[3] & 8) != 0;
  int32_t lowest = -(1 << params.out_bits) / 2, highest = -lowest - 1;
  int32_t span = highest - lowest + 1;
  o.start_level = lowest + data[4] % span;
  switch (data[5] % 3) {
  case 0: o.end_mode = kEndFree; break;
  case 1: o.end_mode = kEndAtStart; break;
  default:
    o.end_mode = kEndAtLevel;
    o.end_level = lowest + data[5] / 3 % span;
    break;
  }
  if (o.end_mode != kEndFree) o.encoder = kEncoderOptimal; // the only one that honours it

  static const std::string source = scratch_path("pipeline.wav");
  if (!write_scratch(source, data + kOptionBytes, size - kOptionBytes)) return 0;

  auto src = std::make_unique<wave_src>();
  if (open_wave_src_with(src.get(), source.c_str(), &kWavOnlyOpen) != 0) return 0;
  if (src->data_left > (1u << 16)) { // long sources only cost time
    close_wave_src(src.get());
    return 0;
  }
  krelby_settings asked = settings_from_options(&params, &o);
  asked.progress = nullptr;
  cv_settings settings = lib_cv_settings(&asked, o.spare_core ? 1 : 0);
  settings.plot = o.plot;
  uint64_t steps = expected_steps(src.get(), &settings);
  int32_t end = o.end_mode == kEndAtStart ? o.start_level : o.end_level;
  bool reachable = o.end_mode == kEndFree ||
                   dpcm_end_reachable(params.out_bits, o.start_level, end, steps);

  std::unique_ptr<q_plot> plot;
  if (want_plot) {
    plot = std::make_unique<q_plot>();
    q_plot_init(plot.get(), steps, 8000, lowest, highest, true);
  }
  std::FILE *wav = std::tmpfile(), *code = std::tmpfile();
  uint64_t groups = 0;
  q_report figures;
  convert_result r = convert_streams(&settings, src.get(), wav, code, &groups,
                                     o.report || want_plot ? &figures : nullptr, plot.get());
  close_wave_src(src.get());
  std::vector<uint8_t> got_wav = contents(wav), got_code = contents(code);
  std::fclose(wav);
  std::fclose(code);
  // Rates the resampler refuses end the run first, whatever the end level.
  if (r == kConvertResamplerFailed) return 0;
  if (!reachable) {
    if (r != kConvertEndUnreachable && r != kConvertOk) fail("unreachable end: wrong failure");
    return 0;
  }
  if (r != kConvertOk) fail("conversion of a readable source failed");
  if (got_code.size() != groups || got_wav.size() < 16 * groups ||
      got_wav.size() - 16 * groups > kMaxHeaderBytes)
    fail("output sizes disagree with the groups written");

  // The packed stream decodes to the preview's samples.
  dpcm_decoder dec;
  dpcm_decoder_init(&dec, params.out_bits, o.start_level);
  std::vector<int8_t> levels(8 * groups);
  std::vector<uint8_t> samples(16 * groups);
  dpcm_decode_bytes(&dec, got_code.data(), groups, levels.data(), samples.data());
  size_t header = got_wav.size() - 16 * groups;
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i] != got_wav[header + i]) fail("decoded stream differs from the preview");
  if (o.end_mode != kEndFree && groups > 0 && o.encoder == kEncoderOptimal &&
      levels.back() != end && steps == 8 * groups)
    fail("the levels do not end at the end level");
  if (o.report && !figures.silent && !std::isfinite(figures.snr_db)) fail("SNR is not a number");
  if (want_plot) {
    std::string svg = q_plot_svg(plot.get(), "fuzz <&>\"");
    if (svg.find("<svg") == std::string::npos) fail("no picture");
  }
  return 0;
}
