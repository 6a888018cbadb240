// Decoded sources: see decoded.h.
#include "wav/decoded.h"

#include <cstdlib>

#include "wav/reader.h"
#include "wav/sndfile_source.h"

namespace {

// Goes through the unsigned type, so -2 is stored as FE FF whatever the machine's byte order.
void put_le16(uint8_t *to, int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  to[0] = static_cast<uint8_t>(u & 0xFF);
  to[1] = static_cast<uint8_t>(u >> 8);
}

// Up to n of the maker's samples into out; how many came.
size_t from_maker(wav_producer *p, int16_t *out, size_t n, bool *failed, int *error) {
  if (p->library) return snd_read(p->library, out, n, failed, error);
  size_t got = wav_read_samples(p->inner, out, n);
  *failed = got < n && p->inner->read_error;
  *error = *failed ? p->inner->error_number : 0;
  return got;
}

} // namespace

// Mixing down or picking one channel leaves a single channel; only interleaved output keeps them
// all.
uint16_t wav_producer_channels(const wav_producer *p) {
  return p->channel == kWavInterleave ? p->channels : 1;
}

// n must not be 0. Adding half the divisor with the sum's sign before dividing does the rounding:
// for {1, 2} it is (6 + 2) / 4 = 2, for {-1, -2} it is (-6 - 2) / 4 = -2. A mean never leaves the
// 16-bit range.
int16_t wav_mix_frame(const int16_t *frame, size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += frame[i];
  int64_t den = static_cast<int64_t>(n);
  // Halves away from zero: C++ division truncates towards zero.
  int64_t q = (2 * sum + (sum >= 0 ? den : -den)) / (2 * den);
  return static_cast<int16_t>(q);
}

// Takes and returns bytes, not samples; an odd want is rounded down. Fewer bytes than wanted mean
// the end of the source, or an error when failed is set, and what came before the error still
// counts.
size_t wav_produce(wav_producer *p, uint64_t want, uint8_t *to, bool *failed, int *error) {
  *failed = false;
  *error = 0;
  size_t wanted = static_cast<size_t>(want / 2);
  size_t made = 0;
  const size_t ch = p->channels;
  while (made < wanted && !*failed) {
    size_t got;
    if (p->channel == kWavInterleave) {
      size_t n = wanted - made < p->frame_room ? wanted - made : p->frame_room;
      got = from_maker(p, p->frames, n, failed, error);
      for (size_t i = 0; i < got; ++i) put_le16(to + 2 * (made + i), p->frames[i]);
      made += got;
      if (got < n) break;
      continue;
    }
    // frame_room counts samples, so it must hold at least one whole frame for the loop to advance.
    size_t frames = p->frame_room / ch;
    if (frames > wanted - made) frames = wanted - made;
    got = from_maker(p, p->frames, frames * ch, failed, error);
    size_t whole = got / ch; // a frame cut short at the end is dropped
    uint8_t *out = to + 2 * made;
    const int16_t *in = p->frames;
    if (p->channel != kWavMixDown) {
      // channel counts from 1.
      for (size_t f = 0; f < whole; ++f) put_le16(out + 2 * f, in[f * ch + p->channel - 1]);
    } else if (ch == 2) { // the common case, with the division by a constant
      for (size_t f = 0; f < whole; ++f) {
        // Summed in 32 bits; a sum of 3 gives (3 + 1) / 2 = 2, and -1 gives -1.
        int32_t sum = int32_t{in[2 * f]} + in[2 * f + 1];
        put_le16(out + 2 * f, static_cast<int16_t>((sum + (sum >= 0 ? 1 : -1)) / 2));
      }
    } else {
      for (size_t f = 0; f < whole; ++f) put_le16(out + 2 * f, wav_mix_frame(in + f * ch, ch));
    }
    made += whole;
    if (got < frames * ch) break;
  }
  return made * 2;
}

// A library failure reports error 0; a wave source reports its own error number.
bool wav_producer_rewind(wav_producer *p, int *error) {
  if (p->library) {
    if (snd_rewind(p->library)) return true;
    *error = 0;
    return false;
  }
  if (rewind_wave_src(p->inner)) return true;
  *error = p->inner->error_number;
  return false;
}

// The producer owns its inner source, spool file and frame buffer, so all go with it.
void wav_producer_free(wav_producer *p) {
  if (p == nullptr) return;
  snd_close(p->library);
  if (p->inner) {
    close_wave_src(p->inner);
    delete p->inner;
  }
  if (p->spool) std::fclose(p->spool);
  delete[] p->frames;
  delete p;
}
