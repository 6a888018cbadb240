// WAV files: the output header writer. It fills the preview's PCM header,
// 44 bytes of RIFF or 80 of RF64 where the sizes need 64 bits, and
// writes the true one over the first once the samples are all there.
//
// It prints nothing, exits never and reports failures as false with errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Fields of the output header.
struct wavout_params {
  uint64_t frames;          // sample frames the data chunk declares
  uint32_t sample_rate;     // frames per second (0 is declared as 1)
  uint8_t bytes_per_sample; // bytes of one sample of one channel
  uint8_t channels;         // channel count
  bool rf64;                // an 80-byte RF64 header with 64-bit sizes, else 44-byte RIFF
};

constexpr size_t kHeaderBytes = 44;     // "RIFF", "fmt ", "data"
constexpr size_t kRf64HeaderBytes = 80; // "RF64", "ds64", "fmt ", "data"
constexpr size_t kMaxHeaderBytes = kRf64HeaderBytes;

// Largest data chunk, in bytes, that a 44-byte header can declare: its RIFF
// size (data + 36) must fit 32 bits.
constexpr uint64_t kMaxRiffDataBytes = 0xFFFFFFFFu - (kHeaderBytes - 8);

// Bytes of the header that wavout_make_header fills for params.
size_t wavout_header_bytes(const wavout_params *params);

// Fills a PCM header: 44 bytes, or 80 for RF64 (see wavout_header_bytes).
// Products are formed in 64 bits; in the 44-byte header every 32-bit field
// saturates at 0xFFFFFFFF.
void wavout_make_header(uint8_t *header, const wavout_params *params);

// RIFF size and data size for a data chunk of data_bytes bytes, saturated.
void wavout_sizes(uint64_t data_bytes, uint32_t *riff_size, uint32_t *data_size);

// Writes the true header over the one written first, once data_bytes of
// samples follow it: a stream that cannot be sought (a pipe, a terminal)
// keeps its first header, any other failed seek is a failure (false, errno
// set). A 44-byte header whose data passed what it can size is turned into
// RF64: the data moves kRf64HeaderBytes - kHeaderBytes further in, the last
// block first, so that the file is never longer than it needs to be. The
// stream must be open for reading too.
bool wavout_finish(std::FILE *wav, wavout_params *params, uint64_t data_bytes);

// The move itself: the data_bytes after a 44-byte header go
// kRf64HeaderBytes - kHeaderBytes further in, and params becomes RF64 (the
// header is not written). False with errno set on a failed read or write.
bool wavout_make_room_for_rf64(std::FILE *wav, wavout_params *params, uint64_t data_bytes);
