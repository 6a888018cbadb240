// A packed stream back into the preview that the conversion wrote with the
// same bits and start level: each code byte's eight steps decoded into
// levels, and the levels through the same sink as a conversion's (the
// preview's samples, the picture).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert/pipeline.h"
#include "convert/settings.h"
#include "quality/plot.h"

struct cv_decode_setup {
  int32_t bits;         // 2..8
  int32_t start_level;  // the level before the first step
  uint32_t sample_rate; // the decoded WAV's rate
  cv_progress progress; // phase kCvPhaseConvert, in code bytes
  bool msb_first;       // the first step of each byte in its most significant bit
  cv_preview preview;   // the samples' rendering, as the conversion's
};

// Decodes the code bytes first[0 .. first_len) and then the rest of code to
// its end into wav: the header, every step, the header's sizes rewritten
// once known. size: the stream's bytes when known (a regular file), for the
// header and the progress; 0 when not. plot (set up by the caller) gets
// every level. Flushes wav, closes nothing. errno holds the reason of a
// failed read (kConvertReadFailed) or write.
convert_result cv_decode(const cv_decode_setup *d, const uint8_t *first, size_t first_len,
                         std::FILE *code, uint64_t size, std::FILE *wav, q_plot *plot);
