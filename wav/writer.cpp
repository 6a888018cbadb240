// The output header writer: the 44-byte RIFF header, or the 80-byte RF64
// one, of a PCM WAV, and the true header written over the first.
#include "wav/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <sys/types.h>

#include "wav/bytes.h"

namespace {

constexpr uint8_t kHeaderTemplate[kHeaderBytes] = {
    'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', //
    'f', 'm', 't', ' ', 16, 0, 0, 0,                    // fmt size 16
    1, 0, 1, 0,                                         // PCM, 1 channel
    0, 0, 0, 0, 0, 0, 0, 0,                             // sample rate, byte rate
    0, 0, 0, 0,                                         // block align, bits
    'd', 'a', 't', 'a', 0, 0, 0, 0};

// EBU Tech 3306 header: the 32-bit sizes read 0xFFFFFFFF and "ds64" holds
// the real ones.
//
//   offset size  field
//   0      4     "RF64"
//   4      4     0xFFFFFFFF
//   8      4     "WAVE"
//   12     8     "ds64", size 28
//   20     8     RIFF size: file size - 8
//   28     8     data size
//   36     8     sample count: frames
//   44     4     table length: 0
//   48     8     "fmt ", size 16
//   56     16    fmt body, as in the 44-byte header from offset 20
//   72     8     "data", 0xFFFFFFFF
constexpr size_t kPlainFmtBody = 20;
constexpr size_t kRf64FmtBody = 56;
constexpr size_t kRf64Sizes = 20;
constexpr uint8_t kRf64Template[kRf64HeaderBytes] = {
    'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', //
    'd', 's', '6', '4', 28,   0,    0,    0,                        // ds64 size 28
    0,   0,   0,   0,   0,    0,    0,    0,                        // RIFF size
    0,   0,   0,   0,   0,    0,    0,    0,                        // data size
    0,   0,   0,   0,   0,    0,    0,    0,                        // sample count
    0,   0,   0,   0,                                               // table length
    'f', 'm', 't', ' ', 16,   0,    0,    0,                        // fmt size 16
    1,   0,   1,   0,                                               // PCM, 1 channel
    0,   0,   0,   0,   0,    0,    0,    0,                        // sample rate, byte rate
    0,   0,   0,   0,                                               // block align, bits
    'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};

uint32_t saturate_32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

uint64_t saturating_product(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

} // namespace

void wavout_sizes(uint64_t data_bytes, uint32_t *riff_size, uint32_t *data_size) {
  *data_size = saturate_32(data_bytes);
  *riff_size =
      saturate_32(data_bytes > kMaxRiffDataBytes ? data_bytes : data_bytes + (kHeaderBytes - 8));
}

size_t wavout_header_bytes(const wavout_params *params) {
  return params->rf64 ? kRf64HeaderBytes : kHeaderBytes;
}

void wavout_make_header(uint8_t *header, const wavout_params *params) {
  // fmt body, from offset 20 (44-byte header) or 56 (RF64):
  //   +2  2  channels
  //   +4  4  sample rate (0 is declared as 1: players refuse a rate of 0)
  //   +8  4  byte rate: block align * sample rate
  //   +12 2  block align: bytes per sample * channels
  //   +14 2  bits per sample
  uint8_t block_align = static_cast<uint8_t>(params->bytes_per_sample * params->channels);
  uint64_t data_bytes = saturating_product(params->frames, block_align);
  uint8_t *fmt;
  if (params->rf64) {
    std::memcpy(header, kRf64Template, kRf64HeaderBytes);
    uint64_t riff_size = data_bytes > UINT64_MAX - (kRf64HeaderBytes - 8)
                             ? UINT64_MAX
                             : data_bytes + (kRf64HeaderBytes - 8);
    fill_64(header + kRf64Sizes, riff_size);
    fill_64(header + kRf64Sizes + 8, data_bytes);
    fill_64(header + kRf64Sizes + 16, params->frames);
    fmt = header + kRf64FmtBody;
  } else {
    //   offset size  field
    //   4      4     RIFF size: data size + 36
    //   40     4     data size: frames * block align
    std::memcpy(header, kHeaderTemplate, kHeaderBytes);
    uint32_t riff_size, data_size;
    wavout_sizes(data_bytes, &riff_size, &data_size);
    fill_32(header + 4, riff_size);
    fill_32(header + 40, data_size);
    fmt = header + kPlainFmtBody;
  }
  uint32_t rate = params->sample_rate == 0 ? 1 : params->sample_rate;
  fmt[2] = params->channels;
  fill_32(fmt + 4, rate);
  fill_32(fmt + 8, saturate_32(uint64_t{block_align} * rate));
  fmt[12] = block_align;
  fmt[14] = static_cast<uint8_t>(params->bytes_per_sample * 8);
}

bool wavout_finish(std::FILE *wav, wavout_params *params, uint64_t data_bytes) {
  if (std::fflush(wav) != 0)
    return false;
  if (fseeko(wav, 0, SEEK_SET) != 0)
    return errno == ESPIPE;
  const uint64_t block_align = uint64_t{params->bytes_per_sample} * params->channels;
  params->frames = block_align == 0 ? 0 : data_bytes / block_align;
  if (!params->rf64 && data_bytes > kMaxRiffDataBytes) {
    // Rare: past 4 GiB of samples from a source of unknown length.
    if (!wavout_make_room_for_rf64(wav, params, data_bytes) || fseeko(wav, 0, SEEK_SET) != 0)
      return false;
  }
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, params);
  size_t n = wavout_header_bytes(params);
  return std::fwrite(header, 1, n, wav) == n && std::fflush(wav) == 0;
}

bool wavout_make_room_for_rf64(std::FILE *wav, wavout_params *params, uint64_t data_bytes) {
  // A block at a time from the end, so that nothing is overwritten before
  // it was read.
  constexpr size_t kMoveBlock = size_t{1} << 20;
  constexpr uint64_t kShift = kRf64HeaderBytes - kHeaderBytes;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kMoveBlock]);
  if (!block) {
    errno = ENOMEM;
    return false;
  }
  uint64_t end = kHeaderBytes + data_bytes;
  while (end > kHeaderBytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kMoveBlock, end - kHeaderBytes));
    uint64_t from = end - n;
    errno = 0;
    if (fseeko(wav, static_cast<off_t>(from), SEEK_SET) != 0 ||
        std::fread(block.get(), 1, n, wav) != n ||
        fseeko(wav, static_cast<off_t>(from + kShift), SEEK_SET) != 0 ||
        std::fwrite(block.get(), 1, n, wav) != n) {
      if (errno == 0)
        errno = EIO;
      return false;
    }
    end = from;
  }
  params->rf64 = true;
  return std::fflush(wav) == 0;
}
