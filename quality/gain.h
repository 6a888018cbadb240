// The amp chosen from the source: the largest that never clips, or the one
// that gives the highest signal-to-noise ratio.
#pragma once

#include <cstdint>

#include "dpcm/dpcm.h"
#include "wav/wav.h"

enum q_encoder : uint8_t { kQGreedy, kQOptimal };
enum q_resampler : uint8_t { kQHold, kQSinc };
enum q_gain_kind : uint8_t { kQGainPeak, kQGainAuto };

// How the conversion will run, apart from the amp.
struct q_gain_setup {
  q_gain_kind kind;
  q_encoder encoder;
  q_resampler resampler;
  int32_t start_level;
};

enum : int { kGainFound = 0, kGainReadFailed = -1, kGainNoMemory = -2, kGainResampler = -3 };

// The amp for an open source that stands on its first data byte. Reads
// the whole source (the caller opens it again to convert). params gives
// the rate and the bits; *amp gets the amp, 100 for a silent source.
int q_find_gain(wave_src *src, const dpcm_params *params, const q_gain_setup *setup,
                int32_t *amp);

// The largest whole amp (2 at least) for which every value from lo to hi
// aims within the level range; 0 when lo and hi are both 0 (silence).
int32_t q_peak_amp(int32_t lo, int32_t hi, int32_t bits);
