// Sources in every format other than the WAV files the WAV reader takes:
// FLAC, Ogg Vorbis, Opus, MP3, AIFF and AIFF-C, CAF, Wave64, AU, and the WAV
// encodings the WAV reader refuses (mu-law, A-law, ADPCM, big-endian RIFX),
// read through libsndfile. This file and its .cpp are the only code that
// includes sndfile.h.
//
// Samples come out as the signed 16-bit values the pipeline takes, by the
// WAV reader's own rules: integer encodings by their 16 most significant
// bits (read as 32-bit integers and shifted, so a lossless copy of a WAV
// gives that WAV's samples), floating-point and lossy encodings as reals
// through the float WAV rule (x * 32768, rounded half away from zero, held
// to -32768..32767, NaN as 0).
//
// The library reads from an open stream that can be sought; a pipe is first
// spooled to an unnamed temporary file by the caller (snd_spool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct snd_source;

// Results of snd_open.
enum : int {
  kSndOk = 0,
  kSndUnknown = -1, // the library knows no format in these bytes
  kSndFailed = -2,  // it knows the format but could not open it: why says so
};

struct snd_info {
  uint16_t channels;    // interleaved channels per frame
  uint32_t sample_rate; // frames per second
  uint64_t frames;      // frames in the stream, when length_known
  bool length_known;    // the library could tell the length
};

// Opens the stream f, positioned anywhere (it is read from its start) and
// able to be sought; f stays the caller's. On kSndFailed, why (why_bytes
// long) gets the library's words.
int snd_open(snd_source **out, std::FILE *f, snd_info *info, char *why, size_t why_bytes);

// Reads up to n samples (interleaved, any count: a frame may be split
// between two calls) into out; returns how many were read. Fewer than n is the
// end of the stream, or a failure (*failed set, *error the errno or 0).
size_t snd_read(snd_source *s, int16_t *out, size_t n, bool *failed, int *error);

// Back to the first frame. False where the library cannot seek.
bool snd_rewind(snd_source *s);

void snd_close(snd_source *s);

// Copies the head bytes already read and then the rest of in to temp, and
// puts temp back at its start. False (errno set) on a failed read or write.
bool snd_spool(std::FILE *in, const uint8_t *head, size_t head_bytes, std::FILE *temp);

// The library's name and version, as it gives them ("libsndfile-1.2.0").
const char *snd_library_version();
