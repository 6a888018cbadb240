// RIFF/WAVE source reader and 44-byte PCM header writer.
//
// A source file is a 12-byte block followed by chunks:
//
//   offset size  content
//   0      4     "RIFF"
//   4      4     RIFF size (not used)
//   8      4     "WAVE"
//   12     ...   chunks: 4-byte identifier, u32 size, body, pad byte if size is odd
//
// The walk reads "fmt " chunks, skips every other chunk and stops on the
// first byte of the "data" chunk. Samples are then fetched through a
// read-ahead block so that the end of the data is always known exactly.
#include "wav/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/stat.h>

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr uint32_t kFmtMinBytes = 16;
constexpr uint32_t kFmtExtensibleBytes = 40;

// Bytes 2..15 of the sub-format GUID shared by every WAVE_FORMAT_* sub-format.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr uint8_t kHeaderTemplate[kHeaderBytes] = {
    'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', //
    'f', 'm', 't', ' ', 16, 0, 0, 0,                    // fmt size 16
    1, 0, 1, 0,                                         // PCM, 1 channel
    0, 0, 0, 0, 0, 0, 0, 0,                             // sample rate, byte rate
    0, 0, 0, 0,                                         // block align, bits
    'd', 'a', 't', 'a', 0, 0, 0, 0};

uint32_t saturate_32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

uint8_t get_byte(std::FILE *f) {
  // EOF (-1) truncated to 8 bits is 0xFF.
  return static_cast<uint8_t>(std::fgetc(f));
}

bool is_regular(std::FILE *f, uint64_t *size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Moves forward by n bytes: a seek where the file allows it, reading
// otherwise (pipes). Stops quietly at the end of the file.
void skip_forward(std::FILE *f, uint64_t n) {
  uint64_t size;
  if (n == 0) return;
  if (is_regular(f, &size)) {
    fseeko(f, static_cast<off_t>(n), SEEK_CUR);
    return;
  }
  uint8_t scratch[4096];
  while (n > 0) {
    size_t want = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
    size_t got = std::fread(scratch, 1, want, f);
    n -= got;
    if (got < want) return;
  }
}

// Refills the read-ahead block once it is used up. On the end of the file
// data_left becomes exactly the bytes that are there.
void refill(wave_src *src) {
  size_t want = src->data_left < kWavReadBlock ? src->data_left : kWavReadBlock;
  size_t got = std::fread(src->buf, 1, want, src->stream);
  src->pos = 0;
  src->len = got;
  if (got < want) {
    if (std::ferror(src->stream)) src->read_error = true;
    src->data_left = static_cast<uint32_t>(got);
  }
}

void consume(wave_src *src, size_t n) {
  src->pos += n;
  src->data_left -= static_cast<uint32_t>(n);
  if (src->pos == src->len && src->data_left > 0) refill(src);
}

// Integer sample: the last byte read is the high half, the one before it the
// low half. Unsigned 8-bit (and narrower) samples are centred on 0x80.
inline int16_t decode_int(uint8_t hi, uint8_t lo, bool offset_binary) {
  int acc = hi << 8 | lo;
  if (offset_binary) acc -= 0x8000;
  return static_cast<int16_t>(static_cast<uint16_t>(acc));
}

int16_t float_to_sample(double x) {
  if (std::isnan(x)) return 0;
  double v = x * 32768.0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(std::lround(v)); // halves away from zero
}

int16_t decode_float(const uint8_t *p, wav_sample_kind kind) {
  if (kind == kWavFloat32) {
    uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                 uint32_t{p[3]} << 24;
    float x;
    std::memcpy(&x, &u, sizeof x);
    return float_to_sample(x);
  }
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  double x;
  std::memcpy(&x, &u, sizeof x);
  return float_to_sample(x);
}

// Decodes m whole samples of B bytes each from p.
template <uint32_t B>
void decode_ints(const uint8_t *p, size_t m, int16_t *out, bool offset_binary) {
  for (size_t i = 0; i < m; ++i, p += B)
    out[i] = decode_int(p[B - 1], B >= 2 ? p[B - 2] : 0, offset_binary);
}

void decode_whole(const wave_src *src, const uint8_t *p, size_t m, int16_t *out) {
  uint32_t b = src->sample_bytes;
  if (src->kind != kWavInteger) {
    for (size_t i = 0; i < m; ++i) out[i] = decode_float(p + i * b, src->kind);
    return;
  }
  switch (b) {
  case 1: decode_ints<1>(p, m, out, src->offset_binary); return;
  case 2: decode_ints<2>(p, m, out, src->offset_binary); return;
  case 3: decode_ints<3>(p, m, out, src->offset_binary); return;
  case 4: decode_ints<4>(p, m, out, src->offset_binary); return;
  default:
    for (size_t i = 0; i < m; ++i, p += b)
      out[i] = decode_int(p[b - 1], p[b - 2], src->offset_binary);
  }
}

// Decodes the k samples that picks[0, k) name among the whole samples of B
// bytes each at p, the first of which is sample number first.
template <uint32_t B>
void decode_picked_ints(const uint8_t *p, size_t first, const uint32_t *picks, size_t k,
                        int16_t *out, bool offset_binary) {
  for (size_t i = 0; i < k; ++i) {
    const uint8_t *at = p + (picks[i] - first) * B;
    out[i] = decode_int(at[B - 1], B >= 2 ? at[B - 2] : 0, offset_binary);
  }
}

void decode_picked(const wave_src *src, const uint8_t *p, size_t first, const uint32_t *picks,
                   size_t k, int16_t *out) {
  uint32_t b = src->sample_bytes;
  bool ob = src->offset_binary;
  if (src->kind == kWavInteger) {
    switch (b) {
    case 1: decode_picked_ints<1>(p, first, picks, k, out, ob); return;
    case 2: decode_picked_ints<2>(p, first, picks, k, out, ob); return;
    case 3: decode_picked_ints<3>(p, first, picks, k, out, ob); return;
    case 4: decode_picked_ints<4>(p, first, picks, k, out, ob); return;
    default: break;
    }
  }
  for (size_t i = 0; i < k; ++i) {
    const uint8_t *at = p + (picks[i] - first) * b;
    out[i] = src->kind == kWavInteger ? decode_int(at[b - 1], at[b - 2], ob)
                                      : decode_float(at, src->kind);
  }
}

// One sample byte by byte: used where a sample crosses the read-ahead block
// or is cut short by the end of the data.
int16_t fetch_split(wave_src *src) {
  uint8_t raw[8] = {0};
  uint8_t hi = 0, lo = 0;
  uint32_t got = 0;
  while (got < src->sample_bytes && src->data_left > 0) {
    uint8_t b = src->buf[src->pos];
    consume(src, 1);
    if (got < sizeof raw) raw[got] = b;
    lo = hi;
    hi = b;
    ++got;
  }
  if (src->kind != kWavInteger)
    return got == src->sample_bytes ? decode_float(raw, src->kind) : 0;
  return decode_int(hi, got >= 2 ? lo : 0, src->offset_binary);
}

// Settles how samples are decoded from the "fmt " chunk in force.
// Returns false for a format that cannot be converted.
bool settle_format(wave_src *src) {
  if (src->channels == 0 || src->sample_rate == 0 || src->block_align == 0 ||
      src->bits_per_sample == 0)
    return false;
  uint16_t tag = src->format_tag;
  if (tag == kTagExtensible) {
    if (!src->has_sub_format) return false;
    tag = src->sub_format;
  }
  if (tag == kTagPcm) {
    src->kind = kWavInteger;
  } else if (tag == kTagFloat && src->bits_per_sample == 32) {
    src->kind = kWavFloat32;
  } else if (tag == kTagFloat && src->bits_per_sample == 64) {
    src->kind = kWavFloat64;
  } else {
    src->kind = kWavUnsupported;
    return false;
  }
  src->sample_bytes = (src->bits_per_sample + 7u) / 8u;
  src->offset_binary = src->bits_per_sample <= 8;
  return true;
}

int fail(wave_src *src, int code) {
  close_wave_src(src);
  return code;
}

} // namespace

uint16_t fgetu16(std::FILE *f) {
  uint16_t b0 = get_byte(f);
  uint16_t b1 = get_byte(f);
  return static_cast<uint16_t>(b0 | b1 << 8);
}

uint32_t fgetu32(std::FILE *f) {
  uint32_t v = 0;
  for (int shift = 0; shift < 32; shift += 8) v |= uint32_t{get_byte(f)} << shift;
  return v;
}

void fill_32(uint8_t *dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value & 0xFF);
  dst[1] = static_cast<uint8_t>(value >> 8 & 0xFF);
  dst[2] = static_cast<uint8_t>(value >> 16 & 0xFF);
  dst[3] = static_cast<uint8_t>(value >> 24 & 0xFF);
}

int get_fmt(wave_src *src, std::FILE *f) {
  // Body: tag u16, channels u16, sample rate u32, byte rate u32,
  // block align u16, bits per sample u16; an extensible body goes on with
  // cbSize u16, valid bits u16, channel mask u32, sub-format GUID (16 bytes).
  uint32_t size = fgetu32(f);
  if (size < kFmtMinBytes) return kWavBadFormat;
  src->format_tag = fgetu16(f);
  src->channels = fgetu16(f);
  src->sample_rate = fgetu32(f);
  src->byte_rate = fgetu32(f);
  src->block_align = fgetu16(f);
  src->bits_per_sample = fgetu16(f);
  src->sub_format = 0;
  src->has_sub_format = false;
  uint32_t consumed = kFmtMinBytes;
  if (src->format_tag == kTagExtensible && size >= kFmtExtensibleBytes) {
    for (int i = 0; i < 8; ++i) get_byte(f); // cbSize, valid bits, channel mask
    src->sub_format = fgetu16(f);
    uint8_t tail[sizeof kGuidTail];
    for (uint8_t &b : tail) b = get_byte(f);
    src->has_sub_format = std::memcmp(tail, kGuidTail, sizeof tail) == 0;
    consumed = kFmtExtensibleBytes;
  }
  skip_forward(f, uint64_t{size} - consumed + (size & 1u));
  return kWavOk;
}

int open_wave_src(wave_src *src, const char *path) {
  std::FILE *f = std::fopen(path, "rb");
  if (!f) {
    src->stream = nullptr;
    return kWavCannotOpen;
  }
  return open_wave_stream(src, f);
}

int open_wave_stream(wave_src *src, std::FILE *f) {
  src->stream = f;
  src->format_tag = src->channels = src->block_align = src->bits_per_sample = 0;
  src->sample_rate = src->byte_rate = 0;
  src->sub_format = 0;
  src->has_sub_format = false;
  src->kind = kWavUnsupported;
  src->sample_bytes = 0;
  src->offset_binary = false;
  src->data_left = 0;
  src->read_error = false;
  src->pos = src->len = 0;

  uint8_t head[12];
  if (std::fread(head, 1, sizeof head, f) != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return fail(src, kWavNotRiffWave);

  bool seen_fmt = false;
  for (;;) {
    uint8_t id[4];
    if (std::fread(id, sizeof id, 1, f) != 1) return fail(src, kWavNoData);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (get_fmt(src, f) < 0) return fail(src, kWavBadFormat);
      seen_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!seen_fmt || !settle_format(src)) return fail(src, kWavBadFormat);
      uint32_t declared = fgetu32(f);
      // The data ends where the file ends, whatever the chunk declares.
      uint64_t file_size;
      off_t at = ftello(f);
      if (is_regular(f, &file_size) && at >= 0) {
        uint64_t there = file_size > static_cast<uint64_t>(at) ? file_size - at : 0;
        if (there < declared) declared = static_cast<uint32_t>(there);
      }
      src->data_left = declared;
      if (declared > 0) refill(src);
      // A read error behind some data stays recorded for the run to report.
      if (src->data_left == 0) return fail(src, kWavNoData);
      return kWavOk;
    } else {
      uint32_t size = fgetu32(f);
      skip_forward(f, uint64_t{size} + (size & 1u));
    }
  }
}

size_t wav_read_samples(wave_src *src, int16_t *out, size_t n) {
  size_t done = 0;
  while (done < n && src->data_left > 0) {
    size_t whole = (src->len - src->pos) / src->sample_bytes;
    if (whole == 0) {
      out[done++] = fetch_split(src);
      continue;
    }
    if (whole > n - done) whole = n - done;
    decode_whole(src, src->buf + src->pos, whole, out + done);
    consume(src, whole * src->sample_bytes);
    done += whole;
  }
  size_t from_data = done;
  for (; done < n; ++done) out[done] = 0;
  return from_data;
}

size_t wav_read_picked(wave_src *src, size_t n, const uint32_t *picks, size_t m, int16_t *out) {
  size_t done = 0; // samples fetched
  size_t k = 0;    // picks filled
  while (done < n && src->data_left > 0) {
    size_t whole = (src->len - src->pos) / src->sample_bytes;
    if (whole == 0) {
      int16_t s = fetch_split(src);
      if (k < m && picks[k] == done) out[k++] = s;
      ++done;
      continue;
    }
    if (whole > n - done) whole = n - done;
    // The picks that fall among these samples.
    size_t in = static_cast<size_t>(std::lower_bound(picks + k, picks + m, done + whole) - (picks + k));
    decode_picked(src, src->buf + src->pos, done, picks + k, in, out + k);
    k += in;
    consume(src, whole * src->sample_bytes);
    done += whole;
  }
  for (; k < m; ++k) out[k] = 0;
  return done;
}

int get_next_wav_sample(wave_src *src) {
  int16_t s;
  wav_read_samples(src, &s, 1);
  return s;
}

void close_wave_src(wave_src *src) {
  if (src->stream) std::fclose(src->stream);
  src->stream = nullptr;
}

void wavout_sizes(uint64_t data_bytes, uint32_t *riff_size, uint32_t *data_size) {
  *data_size = saturate_32(data_bytes);
  *riff_size = saturate_32(data_bytes + (kHeaderBytes - 8));
}

void wavout_make_header(uint8_t *header, const wavout_params *params) {
  //   offset size  field
  //   4      4     RIFF size: data size + 36
  //   22     2     channels
  //   24     4     sample rate
  //   28     4     byte rate: block align * sample rate
  //   32     2     block align: bytes per sample * channels
  //   34     2     bits per sample
  //   40     4     data size: frames * block align
  std::memcpy(header, kHeaderTemplate, kHeaderBytes);
  uint8_t block_align = static_cast<uint8_t>(params->bytes_per_sample * params->channels);
  uint32_t riff_size, data_size;
  wavout_sizes(uint64_t{params->frames} * block_align, &riff_size, &data_size);
  fill_32(header + 4, riff_size);
  header[22] = params->channels;
  fill_32(header + 24, params->sample_rate);
  fill_32(header + 28, saturate_32(uint64_t{block_align} * params->sample_rate));
  header[32] = block_align;
  header[34] = static_cast<uint8_t>(params->bytes_per_sample * 8);
  fill_32(header + 40, data_size);
}
