// A packed stream back into the preview: code bytes decoded into levels,
// and the levels through the sink.
#include "convert/decode.h"

#include <cerrno>
#include <vector>

#include "convert/convert.h"
#include "convert/sink.h"
#include "dpcm/bit_order.h"
#include "dpcm/decode.h"
#include "wav/wav.h"

namespace {

constexpr size_t kCodeChunk = size_t{1} << 16; // code bytes decoded at a time

} // namespace

convert_result cv_decode(const cv_decode_setup *d, const uint8_t *first, size_t first_len,
                         std::FILE *code, uint64_t size, std::FILE *wav, q_plot *plot) {
  // Past what a 32-bit size holds, the WAV is RF64 and declares every step.
  // Of unknown size (a pipe, size 0): the 44-byte header, saturated as a
  // streaming writer's, made true at the end (RF64 only past 4 GiB).
  wavout_params hp;
  hp.rf64 = size * 16 > kMaxRiffDataBytes;
  hp.frames = size == 0 ? 0xFFFFFFFFu : size * 8; // below 2^31 unless RF64
  hp.sample_rate = d->sample_rate;
  hp.bytes_per_sample = 2;
  hp.channels = 1;
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, &hp);
  size_t header_bytes = wavout_header_bytes(&hp);
  if (std::fwrite(header, 1, header_bytes, wav) != header_bytes)
    return kConvertWavWriteFailed;

  dpcm_decoder dec;
  dpcm_decoder_init(&dec, d->bits, d->start_level);
  cv_temp no_temp = {nullptr, nullptr};
  cv_sink sink;
  cv_sink_init(&sink, dec.bits, dec.level, wav, nullptr, nullptr, plot, 0.0, 0, &no_temp,
               d->preview);
  std::vector<uint8_t> bytes(first, first + first_len);
  bytes.resize(std::max(bytes.size(), kCodeChunk));
  std::vector<int8_t> levels(8 * bytes.size());
  size_t got = first_len;
  uint64_t total = 0;
  convert_result r = kConvertOk;
  while (got > 0) {
    if (d->msb_first)
      dpcm_reverse_bytes(bytes.data(), got, bytes.data());
    dpcm_decode_bytes(&dec, bytes.data(), got, levels.data(), nullptr);
    cv_sink_put(&sink, levels.data(), 8 * got);
    if (sink.result != kConvertOk)
      break;
    total += got;
    if (d->progress.fn)
      d->progress.fn(d->progress.ctx, kCvPhaseConvert, total, size);
    got = std::fread(bytes.data(), 1, kCodeChunk, code);
    if (got == 0 && std::ferror(code)) {
      r = kConvertReadFailed;
      break;
    }
  }
  int error = errno;
  if (r == kConvertOk)
    r = cv_sink_finish(&sink);
  if (r == kConvertWavWriteFailed)
    error = sink.error;
  cv_sink_free(&sink);
  if (r == kConvertOk && !wavout_finish(wav, &hp, total * 16)) {
    r = kConvertWavWriteFailed;
    error = errno;
  }
  errno = error;
  return r;
}
