// Decoded sources: samples made by a producer, not read from a WAV's data
// as they are. Two makers: libsndfile (every format the WAV reader does not
// take) and a WAV read as it is whose channels are mixed down or picked.
// Their samples reach the reader's block as 16-bit little-endian PCM, so
// that everything that fetches samples reads them as it reads a 16-bit WAV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct snd_source;
struct wave_src;

// Samples a producer reads from its maker at a time.
constexpr size_t kProducerSamples = 4096;

struct wav_producer {
  snd_source *library; // libsndfile's reader, or nullptr
  wave_src *inner;     // a WAV read as it is, or nullptr
  std::FILE *spool;    // a temporary copy of a pipe the library reads, owned; or nullptr
  uint16_t channels;   // channels of the maker's samples
  int32_t channel;     // kWavInterleave, kWavMixDown, or the channel kept (from 1)
  int16_t *frames;     // room for the maker's samples: kProducerSamples, or a frame
  size_t frame_room;
};

// Output channels of a producer: the maker's, or one when mixed or picked.
uint16_t wav_producer_channels(const wav_producer *p);

// Output bytes of want (a whole number of 16-bit samples) made into to.
// Fewer is the end of the samples or, with *failed, a failure (*error the
// errno, or 0).
size_t wav_produce(wav_producer *p, uint64_t want, uint8_t *to, bool *failed, int *error);

// Back to the first sample. False (*error set) where the maker cannot.
bool wav_producer_rewind(wav_producer *p, int *error);

// Frees the producer and what it owns (the inner source, the library's
// reader and the temporary copy).
void wav_producer_free(wav_producer *p);

// One 16-bit sample of each frame: the mean of its n samples, rounded to
// the nearest whole value, halves away from zero.
int16_t wav_mix_frame(const int16_t *frame, size_t n);
