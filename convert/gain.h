// The amp chosen from the source before its conversion: the largest that
// never clips, or the one whose output comes closest to the source, found
// by running the conversion's own pipeline on excerpts of the source.
#pragma once

#include <cstdint>

#include "convert/pipeline.h"
#include "convert/settings.h"
#include "wav/wav.h"

enum : int {
  kGainFound = 0,
  kGainReadFailed = -1,
  kGainNoMemory = -2,
  kGainResampler = -3,
  kGainTempFailed = -4,
  kGainCancelled = -5, // the caller asked the search to stop (cv_settings::cancel)
};

// The amp for an open source that stands on its first data byte, as
// s->gain asks (kCvGainPeak or kCvGainSnr), for the rate, bits, encoder,
// resampler and start level of s. Reads the whole source (the caller
// rewinds it to convert). *amp gets the amp, 100 for a silent source.
int cv_find_gain(wave_src *src, const cv_settings *s, int32_t *amp);
// The same for either kind of source: an open WAV source as above, or
// samples in memory (read from the first, left as they are).
int cv_find_gain_in(cv_source *in, const cv_settings *s, int32_t *amp);

// The grid search over k from k_min to k_max (the amp peak * 2^(k/4)):
// octaves down from k_max and k_min itself, then the quarter octaves two
// and one away from the best so far. Returns the k of the highest score;
// of equal scores, the larger k (the larger amp). Before each round, ahead
// (when given) is told the k it will ask scores of, so that they can be
// worked out together.
int cv_grid_best(int k_min, int k_max, double (*score)(void *ctx, int k), void *ctx,
                 void (*ahead)(void *ctx, const int *ks, int n) = nullptr);

// The largest whole amp (2 at least) for which every value from lo to hi
// aims within the level range; 0 when lo and hi are both 0 (silence).
int32_t cv_peak_amp(int32_t lo, int32_t hi, int32_t bits);
