// Arbitrary bytes through the whole conversion of a WAV source (the WAV
// reader alone; fuzz_formats covers the sound library): the first bytes choose the
// parameters, the rest is the source file. Checks that every source either
// is refused or converts, that the output grows no faster than the bytes the
// source holds, and that the block encoder agrees with single steps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/convert.h"
#include "convert/convert.h"
#include "fuzz/fuzz_util.h"
#include "cli/params.h"

namespace {

constexpr size_t kParamBytes = 7;

void fail(const char *why) { fuzz_fail("fuzz_convert", why); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kParamBytes) return 0;
  cli_params asked = {
      static_cast<int32_t>((data[0] | data[1] << 8) % 1100),
      static_cast<int32_t>(uint32_t{data[2]} | uint32_t{data[3]} << 8 | uint32_t{data[4]} << 16 |
                           uint32_t{data[5]} << 24),
      static_cast<int32_t>(data[6] % 12)};
  clamp_params(&asked); // as the command line clamps them
  dpcm_params params = {asked.rate_percent, asked.max_amp, asked.out_bits};

  static const std::string source = scratch_path("in.wav");
  if (!write_scratch(source, data + kParamBytes, size - kParamBytes)) return 0;

  auto src = std::make_unique<wave_src>();
  if (open_wave_src_with(src.get(), source.c_str(), &kWavOnlyOpen) != 0) {
    if (src->stream) fail("a refused source left its file open");
    return 0;
  }
  uint64_t data_bytes = src->data_left;
  if (data_bytes > size) fail("more data than the file holds");

  std::FILE *wav = std::tmpfile(), *code = std::tmpfile();
  uint64_t groups = 0;
  convert_result r = convert_streams(&params, src.get(), wav, code, &groups);
  close_wave_src(src.get());
  if (r != kConvertOk) fail("conversion of a readable source failed");
  // At rate 1000 one source byte can make ten steps; plus the last group.
  if (8 * groups > 10 * data_bytes + 8) fail("output out of proportion to the source");

  std::vector<uint8_t> got_wav = contents(wav), got_code = contents(code);
  std::fclose(wav);
  std::fclose(code);
  if (got_wav.size() != kHeaderBytes + 16 * groups || got_code.size() != groups)
    fail("output sizes disagree with the groups written");

  // The same source in single steps, data left tested before each group.
  auto again = std::make_unique<wave_src>();
  if (open_wave_src_with(again.get(), source.c_str(), &kWavOnlyOpen) != 0)
    fail("source opened only once");
  dpcm_state st;
  dpcm_init(&st, &params);
  size_t g = 0;
  while (again->data_left != 0) {
    if (g >= groups) fail("single steps make more groups");
    uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) {
      uint8_t sample[2];
      if (dpcm_step(&st, again.get(), sample)) byte = static_cast<uint8_t>(byte | 1u << i);
      size_t at = kHeaderBytes + 16 * g + 2 * i;
      if (got_wav[at] != sample[0] || got_wav[at + 1] != sample[1]) fail("sample differs");
    }
    if (got_code[g] != byte) fail("direction byte differs");
    ++g;
  }
  close_wave_src(again.get());
  if (g != groups) fail("single steps make fewer groups");
  return 0;
}
