// Arbitrary bytes as a source in any format: what the WAV reader does not
// take goes to the sound library (the seeds are small FLAC, MP3, Ogg, AIFF
// and CAF files). The first bytes choose the parameters and the channels.
// Checks that every source is refused with its file closed or converts
// whole: the outputs' sizes agree with the groups made, and the packed
// stream decodes to the preview's samples.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/params.h"
#include "convert/convert.h"
#include "dpcm/decode.h"
#include "fuzz/fuzz_util.h"
#include "wav/wav.h"

namespace {

constexpr size_t kParamBytes = 3;
// Decoded samples past this only cost time.
constexpr uint64_t kMaxDataBytes = 1u << 20;

void fail(const char *why) { fuzz_fail("fuzz_formats", why); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kParamBytes) return 0;
  cli_params asked = {static_cast<int32_t>(1 + data[0] % 200), 100 + data[1],
                        static_cast<int32_t>(2 + data[2] % 7)};
  clamp_params(&asked); // as the command line clamps them
  dpcm_params params = {asked.rate_percent, asked.max_amp, asked.out_bits};
  wav_open_options how = kWavDefaultOpen;
  how.channel = data[2] & 0x80 ? kWavMixDown : data[2] & 0x40 ? 1 : kWavInterleave;

  static const std::string source = scratch_path("formats.src");
  if (!write_scratch(source, data + kParamBytes, size - kParamBytes)) return 0;

  auto src = std::make_unique<wave_src>();
  if (open_wave_src_with(src.get(), source.c_str(), &how) != 0) {
    if (src->stream) fail("a refused source left its file open");
    return 0;
  }
  if (src->length_known && src->data_left > kMaxDataBytes) {
    close_wave_src(src.get());
    return 0;
  }
  std::FILE *wav = std::tmpfile(), *code = std::tmpfile();
  uint64_t groups = 0;
  convert_result r = convert_streams(&params, src.get(), wav, code, &groups);
  bool read_error = src->read_error;
  close_wave_src(src.get());
  if (r != kConvertOk && !(r == kConvertReadFailed && read_error))
    fail("conversion of an opened source failed without a read error");
  std::vector<uint8_t> got_wav = contents(wav), got_code = contents(code);
  std::fclose(wav);
  std::fclose(code);
  if (r != kConvertOk) return 0;
  if (got_wav.size() != kHeaderBytes + 16 * groups || got_code.size() != groups)
    fail("output sizes disagree with the groups written");
  // The packed stream decodes to the preview's samples, from level 0.
  std::vector<uint8_t> decoded(16 * groups);
  dpcm_decoder d;
  dpcm_decoder_init(&d, params.out_bits, 0);
  dpcm_decode_bytes(&d, got_code.data(), groups, nullptr, decoded.data());
  if (!std::equal(decoded.begin(), decoded.end(), got_wav.begin() + kHeaderBytes))
    fail("the packed stream does not decode to the preview");
  return 0;
}
