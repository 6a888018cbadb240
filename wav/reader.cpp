// RIFF/WAVE source reader.
//
// A source file is a 12-byte block followed by chunks:
//
//   offset size  content
//   0      4     "RIFF", or "RF64" for a file whose sizes need 64 bits
//   4      4     RIFF size (not used; 0xFFFFFFFF in RF64)
//   8      4     "WAVE"
//   12     ...   chunks: 4-byte identifier, u32 size, body, pad byte if size is odd
//
// The walk reads "fmt " chunks (and in RF64 the "ds64" chunk), skips every
// other chunk and stops on the first byte of the "data" chunk. Samples are
// then fetched through a read-ahead block so that the end of the data is
// always known exactly.
#include "wav/reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#ifndef KRELBY_NO_THREADS
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif

#include <sys/stat.h>

#include "wav/bytes.h"
#include "wav/decoded.h"
#include "wav/sndfile_source.h"

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr uint32_t kFmtMinBytes = 16;
constexpr uint32_t kFmtExtensibleBytes = 40;
// "ds64" body: RIFF size u64, data size u64, sample count u64, table length
// u32, then table entries the walk skips.
constexpr uint32_t kDs64MinBytes = 28;
// A 32-bit size of 0xFFFFFFFF in RF64: the real size is in "ds64".
constexpr uint32_t kSizeInDs64 = 0xFFFFFFFFu;

// Bytes 2..15 of the sub-format GUID shared by every WAVE_FORMAT_* sub-format.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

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

// One block read: up to kWavReadBlock of the `left` data bytes. A short
// read is the end of the file, or an error (then *error is its errno).
size_t read_block(std::FILE *f, uint64_t left, uint8_t *to, bool *failed, int *error) {
  size_t want = left < kWavReadBlock ? static_cast<size_t>(left) : kWavReadBlock;
  size_t got = std::fread(to, 1, want, f);
  *error = errno;
  *failed = got < want && std::ferror(f);
  return got;
}

// The same for a decoded source: its producer makes the block.
size_t fetch_block(std::FILE *f, wav_producer *p, uint64_t left, uint8_t *to, bool *failed,
                   int *error) {
  if (p == nullptr) return read_block(f, left, to, failed, error);
  return wav_produce(p, left < kWavReadBlock ? left : kWavReadBlock, to, failed, error);
}

bool take_block(wave_src *src, size_t *got, bool *failed, int *error);

// Refills the read-ahead block once it is used up. On the end of the file
// data_left becomes exactly the bytes that are there.
void refill(wave_src *src) {
  size_t want =
      src->data_left < kWavReadBlock ? static_cast<size_t>(src->data_left) : kWavReadBlock;
  size_t got;
  bool failed;
  int error;
  if (src->reader == nullptr || !take_block(src, &got, &failed, &error))
    got = fetch_block(src->stream, src->producer, src->data_left, src->buf = src->own, &failed,
                      &error);
  src->pos = 0;
  src->len = got;
  if (got < want) {
    if (failed) {
      src->read_error = true;
      src->error_number = error;
    }
    src->data_left = got;
  }
}

#ifndef KRELBY_NO_THREADS

// The reading thread and the blocks it has read. It asks for the same
// blocks, in the same order, as refill would in place: every block but the
// last of the data is whole, and a block is taken only once the one before
// is used up.
constexpr int kReaderSlots = 4;

struct reader_slot {
  size_t got;
  bool failed;
  int error;
  uint8_t bytes[kWavReadBlock];
};

} // namespace

struct wav_reader {
  std::FILE *stream;
  wav_producer *producer; // a decoded source's, else nullptr
  uint64_t left; // data bytes the thread has still to read, from the first it has not
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  uint64_t filled;   // blocks read
  uint64_t released; // blocks the source is done with
  bool stop;
  reader_slot slots[kReaderSlots];
};

namespace {

void reader_loop(wav_reader *r) {
  std::unique_lock<std::mutex> hold(r->lock);
  while (r->left > 0) {
    r->changed.wait(hold, [r] { return r->stop || r->filled - r->released < kReaderSlots; });
    if (r->stop)
      return;
    reader_slot *slot = &r->slots[r->filled % kReaderSlots];
    hold.unlock();
    slot->got =
        fetch_block(r->stream, r->producer, r->left, slot->bytes, &slot->failed, &slot->error);
    hold.lock();
    // A short read ends the data, as it does in place.
    r->left = slot->got < kWavReadBlock ? 0 : r->left - slot->got;
    ++r->filled;
    r->changed.notify_all();
  }
}

// The next block from the reading thread, once the source is done with the
// one it holds. False when the thread has read all the data it had.
bool take_block(wave_src *src, size_t *got, bool *failed, int *error) {
  wav_reader *r = src->reader;
  std::unique_lock<std::mutex> hold(r->lock);
  if (src->buf != src->own) {
    ++r->released;
    r->changed.notify_all();
  }
  r->changed.wait(hold, [r] { return r->filled > r->released || r->left == 0; });
  if (r->filled == r->released) {
    src->buf = src->own;
    return false;
  }
  reader_slot *slot = &r->slots[r->released % kReaderSlots];
  src->buf = slot->bytes;
  *got = slot->got;
  *failed = slot->failed;
  *error = slot->error;
  return true;
}

// Ends the thread; the blocks it read and the source did not take are
// dropped, so only a rewind or a close may call it.
void stop_reader(wave_src *src) {
  wav_reader *r = src->reader;
  if (r == nullptr)
    return;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    r->stop = true;
  }
  r->changed.notify_all();
  r->thread.join();
  delete r;
  src->reader = nullptr;
  src->buf = src->own;
}

#else

bool take_block(wave_src *, size_t *, bool *, int *) { return false; }
void stop_reader(wave_src *) {}

#endif

void consume(wave_src *src, size_t n) {
  src->pos += n;
  src->data_left -= n;
  src->data_taken += n;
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
// Returns kWavAccepted, or why the format cannot be converted.
wav_refusal settle_format(wave_src *src) {
  if (src->channels == 0 || src->sample_rate == 0 || src->block_align == 0 ||
      src->bits_per_sample == 0)
    return kWavDamaged;
  uint16_t tag = src->format_tag;
  if (tag == kTagExtensible) {
    if (!src->has_sub_format)
      return kWavUnsupportedFormat;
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
    return kWavUnsupportedFormat;
  }
  src->sample_bytes = (src->bits_per_sample + 7u) / 8u;
  src->offset_binary = src->bits_per_sample <= 8;
  return kWavAccepted;
}

int fail(wave_src *src, int code, wav_refusal why) {
  src->refusal = why;
  // A source the WAV reader does not take stays open for libsndfile.
  if (src->keep_for_library && (why == kWavNotAWaveFile || why == kWavUnsupportedFormat))
    return code;
  src->keep_for_library = false;
  close_wave_src(src);
  return code;
}

// A block read of the walk came up short: a read error (with the errno it
// left) or, at the end of the file, the given result and reason.
int fail_short_read(wave_src *src, int error, int code, wav_refusal why) {
  if (std::ferror(src->stream)) {
    src->error_number = error;
    return fail(src, code, kWavSystemError);
  }
  return fail(src, code, why);
}

} // namespace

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
    for (int i = 0; i < 8; ++i) fgetu8(f); // cbSize, valid bits, channel mask
    src->sub_format = fgetu16(f);
    uint8_t tail[sizeof kGuidTail];
    for (uint8_t &b : tail) b = fgetu8(f);
    src->has_sub_format = std::memcmp(tail, kGuidTail, sizeof tail) == 0;
    consumed = kFmtExtensibleBytes;
  }
  skip_forward(f, uint64_t{size} - consumed + (size & 1u));
  return kWavOk;
}

namespace {

// Walks a WAV file's chunks up to its first sample byte (see the top of
// this file). keep: a stream the walk refuses as another format or as a
// compressed WAV stays open for libsndfile.
// A source record as before its open: nothing read, nothing decided.
void reset_source(wave_src *src, std::FILE *f) {
  src->stream = f;
  src->format_tag = src->channels = src->block_align = src->bits_per_sample = 0;
  src->sample_rate = src->byte_rate = 0;
  src->sub_format = 0;
  src->has_sub_format = false;
  src->kind = kWavUnsupported;
  src->sample_bytes = 0;
  src->offset_binary = false;
  src->data_left = 0;
  src->length_known = false;
  src->data_taken = 0;
  src->data_start = -1;
  src->data_size = 0;
  src->read_error = false;
  src->refusal = kWavAccepted;
  src->error_number = 0;
  src->pos = src->len = 0;
  src->buf = src->own;
  src->reader = nullptr;
  src->head_bytes = 0;
  src->producer = nullptr;
  src->source_channels = 0;
  src->library_words[0] = '\0';
  src->keep_for_library = false;
}

int walk_wave(wave_src *src, std::FILE *f, bool keep) {
  const int opened = errno;
  reset_source(src, f);
  if (!f) {
    src->refusal = kWavSystemError;
    src->error_number = opened;
    return kWavCannotOpen;
  }
  src->keep_for_library = keep;

  uint8_t *head = src->head;
  size_t got = std::fread(head, 1, kWavHeadBytes, f);
  src->head_bytes = static_cast<uint8_t>(got);
  if (got != kWavHeadBytes) return fail_short_read(src, errno, kWavNotRiffWave, kWavNotAWaveFile);
  bool rf64 = std::memcmp(head, "RF64", 4) == 0;
  if (!wav_head_is_wave(head, got)) return fail(src, kWavNotRiffWave, kWavNotAWaveFile);

  bool seen_fmt = false, seen_ds64 = false;
  uint64_t ds64_data_size = 0;
  for (;;) {
    uint8_t id[4];
    if (std::fread(id, sizeof id, 1, f) != 1)
      return fail_short_read(src, errno, kWavNoData, kWavNoSamples);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (get_fmt(src, f) < 0)
        return fail(src, kWavBadFormat, kWavDamaged);
      seen_fmt = true;
    } else if (rf64 && std::memcmp(id, "ds64", 4) == 0) {
      uint32_t size = fgetu32(f);
      if (size < kDs64MinBytes)
        return fail(src, kWavBadFormat, kWavDamaged);
      fgetu64(f); // RIFF size: not used
      ds64_data_size = fgetu64(f);
      skip_forward(f, uint64_t{size} - 16 + (size & 1u));
      seen_ds64 = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!seen_fmt || (rf64 && !seen_ds64))
        return fail(src, kWavBadFormat, kWavDamaged);
      wav_refusal why = settle_format(src);
      if (why != kWavAccepted)
        return fail(src, kWavBadFormat, why);
      uint64_t declared = fgetu32(f);
      // A streaming writer's RF64 (ffmpeg to a pipe) leaves the ds64 data
      // size at 0: the data runs to the end of the stream.
      if (rf64 && declared == kSizeInDs64)
        declared = ds64_data_size != 0 ? ds64_data_size : UINT64_MAX;
      // The data ends where the file ends, whatever the chunk declares.
      uint64_t file_size;
      off_t at = ftello(f);
      if (is_regular(f, &file_size) && at >= 0) {
        uint64_t there = file_size > static_cast<uint64_t>(at) ? file_size - at : 0;
        if (there < declared)
          declared = there;
        src->length_known = true;
        src->data_start = at;
      }
      src->data_left = declared;
      src->data_size = declared;
      if (declared > 0) refill(src);
      // A read error behind some data stays recorded for the run to report.
      if (src->data_left == 0)
        return fail(src, kWavNoData, src->read_error ? kWavSystemError : kWavNoSamples);
      return kWavOk;
    } else {
      uint32_t size = fgetu32(f);
      skip_forward(f, uint64_t{size} + (size & 1u));
    }
  }
}

bool regular_stream(std::FILE *f) {
  uint64_t size;
  return is_regular(f, &size);
}

// The bytes a decoded source will give: its samples as 16-bit PCM, from a
// count of frames (saturated: an unknown length is an upper bound).
uint64_t decoded_bytes(uint64_t frames, uint16_t channels) {
  uint64_t per_frame = 2ull * channels;
  return frames > UINT64_MAX / per_frame ? UINT64_MAX / per_frame * per_frame : frames * per_frame;
}

// Makes src a decoded source over p, standing on its first sample.
int open_decoded(wave_src *src, wav_producer *p, uint32_t sample_rate, uint64_t frames,
                 bool length_known, bool rewindable) {
  src->producer = p;
  uint16_t channels = wav_producer_channels(p);
  src->format_tag = kTagPcm;
  src->channels = channels;
  src->sample_rate = sample_rate;
  src->block_align = static_cast<uint16_t>(2u * channels);
  src->byte_rate = sample_rate * 2u * channels;
  src->bits_per_sample = 16;
  src->sub_format = 0;
  src->has_sub_format = false;
  src->kind = kWavInteger;
  src->sample_bytes = 2;
  src->offset_binary = false;
  src->length_known = length_known;
  src->data_left = src->data_size = decoded_bytes(frames, channels);
  src->data_taken = 0;
  src->data_start = rewindable ? 0 : -1;
  src->read_error = false;
  src->refusal = kWavAccepted;
  src->error_number = 0;
  src->pos = src->len = 0;
  src->buf = src->own;
  if (src->data_left > 0) refill(src);
  if (src->data_left == 0)
    return fail(src, kWavNoData, src->read_error ? kWavSystemError : kWavNoSamples);
  return kWavOk;
}

wav_producer *new_producer(uint16_t channels, int32_t channel) {
  wav_producer *p = new (std::nothrow) wav_producer{};
  if (p == nullptr) return nullptr;
  p->channels = channels;
  p->channel = channel;
  p->frame_room = kProducerSamples > channels ? kProducerSamples / channels * channels : channels;
  p->frames = new (std::nothrow) int16_t[p->frame_room];
  if (p->frames == nullptr) {
    delete p;
    return nullptr;
  }
  return p;
}

int no_memory(wave_src *src) {
  src->error_number = ENOMEM;
  return fail(src, kWavCannotOpen, kWavSystemError);
}

// A channel beyond the source's: refused, the count kept in source_channels.
bool channel_missing(const wav_open_options *o, uint16_t channels) {
  return o->channel > 0 && static_cast<uint32_t>(o->channel) > channels;
}

// The WAV just walked in inner, its channels mixed down or picked, as src.
int open_mixed(wave_src *src, wave_src *inner, const wav_open_options *o) {
  src->source_channels = inner->channels;
  src->stream = inner->stream;
  if (channel_missing(o, inner->channels)) {
    close_wave_src(inner);
    delete inner;
    src->stream = nullptr;
    src->refusal = kWavNoSuchChannel;
    return kWavBadFormat;
  }
  wav_producer *p = new_producer(inner->channels, o->channel);
  if (p == nullptr) {
    close_wave_src(inner);
    delete inner;
    src->stream = nullptr;
    return no_memory(src);
  }
  p->inner = inner;
  uint64_t frame_bytes = uint64_t{inner->sample_bytes} * inner->channels;
  return open_decoded(src, p, inner->sample_rate, inner->data_left / frame_bytes,
                      inner->length_known,
                      inner->data_start >= 0);
}

// A source the WAV reader refused, offered to libsndfile. f is the stream
// the walk left open; a pipe is copied to a temporary file first (only
// its first bytes were read, and they are in head).
int open_library(wave_src *src, std::FILE *f, const wav_open_options *o, bool walked_past_head) {
  wav_refusal refused = src->refusal;
  int refused_code = refused == kWavNotAWaveFile ? kWavNotRiffWave : kWavBadFormat;
  src->keep_for_library = false;
  std::FILE *file = f;
  if (!regular_stream(f)) {
    std::FILE *temp = o->temp && !walked_past_head ? o->temp(o->temp_ctx) : nullptr;
    if (temp == nullptr || !snd_spool(f, src->head, src->head_bytes, temp)) {
      if (temp) std::fclose(temp);
      return fail(src, refused_code, refused);
    }
    std::fclose(f);
    src->stream = file = temp;
  }
  snd_source *library = nullptr;
  snd_info info = {};
  int r = snd_open(&library, file, &info, src->library_words, sizeof src->library_words);
  // A WAV the library cannot read either keeps the WAV reader's reason,
  // which names what is wrong with it.
  if (r == kSndUnknown || (r != kSndOk && walked_past_head)) {
    src->library_words[0] = '\0';
    return fail(src, refused_code, refused);
  }
  if (r != kSndOk) return fail(src, kWavBadFormat, kWavLibraryFailed);
  src->source_channels = info.channels;
  if (channel_missing(o, info.channels)) {
    snd_close(library);
    return fail(src, kWavBadFormat, kWavNoSuchChannel);
  }
  wav_producer *p = new_producer(info.channels, o->channel);
  if (p == nullptr) {
    snd_close(library);
    return no_memory(src);
  }
  p->library = library;
  p->spool = file; // the producer owns the stream from here
  return open_decoded(src, p, info.sample_rate, info.length_known ? info.frames : UINT64_MAX,
                      info.length_known, true);
}

} // namespace

int open_wave_src(wave_src *src, const char *path) {
  return open_wave_stream_with(src, std::fopen(path, "rb"), &kWavDefaultOpen);
}

int open_wave_src_with(wave_src *src, const char *path, const wav_open_options *o) {
  return open_wave_stream_with(src, std::fopen(path, "rb"), o);
}

int open_wave_stream(wave_src *src, std::FILE *f) {
  return open_wave_stream_with(src, f, &kWavDefaultOpen);
}

int open_wave_stream_with(wave_src *src, std::FILE *f, const wav_open_options *o) {
  // A WAV from a pipe that must be read twice is read from a copy.
  if (f && o->spool_wav && o->temp && !regular_stream(f)) {
    std::FILE *temp = o->temp(o->temp_ctx);
    if (temp && snd_spool(f, nullptr, 0, temp)) {
      std::fclose(f);
      f = temp;
    } else if (temp) {
      std::fclose(temp);
    }
  }
  if (o->channel == kWavInterleave) {
    int r = walk_wave(src, f, !o->wav_only);
    if (r == kWavOk) src->keep_for_library = false;
    if (r == kWavOk || !src->keep_for_library) return r;
    return open_library(src, src->stream, o, src->refusal != kWavNotAWaveFile);
  }
  wave_src *inner = new (std::nothrow) wave_src;
  if (inner == nullptr) {
    reset_source(src, nullptr);
    if (f) std::fclose(f);
    src->refusal = kWavSystemError;
    src->error_number = ENOMEM;
    return kWavCannotOpen;
  }
  int r = walk_wave(inner, f, !o->wav_only);
  // The outer record takes what the walk found of the file.
  reset_source(src, nullptr);
  std::memcpy(src->head, inner->head, sizeof src->head);
  src->head_bytes = inner->head_bytes;
  src->refusal = inner->refusal;
  src->error_number = inner->error_number;
  if (r == kWavOk) {
    inner->keep_for_library = false;
    return open_mixed(src, inner, o);
  }
  bool kept = inner->keep_for_library;
  std::FILE *left_open = inner->stream;
  inner->stream = nullptr;
  delete inner;
  if (!kept) return r;
  src->stream = left_open;
  return open_library(src, left_open, o, src->refusal != kWavNotAWaveFile);
}

namespace {

// The data from its first byte again, once the file stands there.
bool restart_data(wave_src *src) {
  src->data_left = src->data_size;
  src->data_taken = 0;
  src->read_error = false;
  src->error_number = 0;
  src->pos = src->len = 0;
  if (src->data_left > 0)
    refill(src);
  return !src->read_error;
}

} // namespace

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

bool rewind_wave_src(wave_src *src) {
  stop_reader(src);
  if (src->producer) {
    if (src->data_start < 0 || !wav_producer_rewind(src->producer, &src->error_number)) {
      if (src->data_start < 0) src->error_number = ESPIPE;
      return false;
    }
    return restart_data(src);
  }
  if (!src->stream || src->data_start < 0 ||
      fseeko(src->stream, static_cast<off_t>(src->data_start), SEEK_SET) != 0) {
    src->error_number = src->stream && src->data_start >= 0 ? errno : ESPIPE;
    return false;
  }
  std::clearerr(src->stream);
  return restart_data(src);
}

void close_wave_src(wave_src *src) {
  stop_reader(src);
  if (src->producer) {
    wav_producer_free(src->producer); // it owns the stream
    src->producer = nullptr;
  } else if (src->stream) {
    std::fclose(src->stream);
  }
  src->stream = nullptr;
}

bool wav_read_ahead_start(wave_src *src) {
#ifdef KRELBY_NO_THREADS
  (void)src;
  return false;
#else
  // Worth a thread only where blocks are left beyond the one held.
  if (src->reader != nullptr || src->stream == nullptr || src->data_left <= src->len - src->pos)
    return src->reader != nullptr;
  wav_reader *r = new (std::nothrow) wav_reader;
  if (r == nullptr)
    return false;
  r->stream = src->stream;
  r->producer = src->producer;
  r->left = src->data_left - (src->len - src->pos);
  r->filled = r->released = 0;
  r->stop = false;
  try {
    r->thread = std::thread(reader_loop, r);
  } catch (const std::system_error &) { // out of threads or memory: read in place
    delete r;
    return false;
  }
  src->reader = r;
  return true;
#endif
}

bool wav_head_is_wave(const uint8_t *head, size_t n) {
  return n >= 12 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
         std::memcmp(head + 8, "WAVE", 4) == 0;
}

const char *wav_other_format(const uint8_t *head, size_t n) {
  auto at = [&](size_t offset, const char *id) {
    size_t len = std::strlen(id);
    return n >= offset + len && std::memcmp(head + offset, id, len) == 0;
  };
  if (at(0, "ID3")) return "an MP3 file"; // an ID3v2 tag before the first frame
  // An MPEG audio frame header: eleven set sync bits, then a version and a
  // layer that are not the reserved values, and a bit rate index below 15.
  if (n >= 3 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && ((head[1] >> 3) & 3) != 1 &&
      ((head[1] >> 1) & 3) != 0 && (head[2] >> 4) != 15)
    return ((head[1] >> 1) & 3) == 1 ? "an MP3 file" : "an MPEG audio file";
  if (at(0, "fLaC")) return "a FLAC file";
  if (at(0, "OggS")) return "an Ogg file";
  if (at(0, "FORM") && at(8, "AIFF")) return "an AIFF file";
  if (at(0, "FORM") && at(8, "AIFC")) return "an AIFF-C file";
  // Wave64: the first twelve bytes of the "riff" GUID.
  static const uint8_t kW64Riff[] = {'r',  'i',  'f',  'f',  0x2E, 0x91,
                                     0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB};
  if (n >= sizeof kW64Riff && std::memcmp(head, kW64Riff, sizeof kW64Riff) == 0)
    return "a Wave64 (W64) file";
  if (at(0, "caff")) return "a CAF file";
  if (at(4, "ftyp")) return at(8, "M4A ") ? "an M4A (MP4 audio) file" : "an MP4 file";
  return nullptr;
}

const char *wav_refusal_words(wav_refusal why, int error_number) {
  switch (why) {
  case kWavSystemError: return std::strerror(error_number);
  case kWavNotAWaveFile: return "not a RIFF/WAVE file";
  case kWavUnsupportedFormat: return "compressed or unsupported format";
  case kWavDamaged: return "damaged chunk";
  case kWavNoSamples: return "no data";
  case kWavLibraryFailed: return "the sound library could not read it";
  case kWavNoSuchChannel: return "no such channel";
  case kWavAccepted: break;
  }
  return "refused";
}
