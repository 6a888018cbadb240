// The stages of a conversion other than the plain one: samples become one
// aim per step (the phase accumulator's held sample, or the band-limited
// resampler's value), the chosen encoder turns aims into levels, and the
// sink renders the levels into the preview's samples, packs their
// directions, and pairs each with the reference for the report and the
// picture. Whatever waits to be paired stays within a fixed memory budget.
#pragma once

#include <cstdint>
#include <cstdio>

#include "convert/settings.h"
#include "quality/plot.h"
#include "quality/quality.h"
#include "wav/wav.h"

struct rs_sinc;

// Where the samples come from: an open WAV source standing on its data, or
// interleaved samples in memory (an excerpt of a source).
struct cv_source {
  wave_src *src;          // nullptr: the samples below
  const int16_t *samples; // in memory, count of them
  size_t count;
  uint32_t sample_rate; // frames per second
  uint16_t channels;
};

cv_source cv_source_of(wave_src *src);

// Source samples (all channels) a source holds, as far as its size tells.
uint64_t cv_source_samples(const cv_source *in);

// Samples (all channels) in what is left of a source's data, a partial last
// one counted.
uint64_t cv_data_samples(const wave_src *src);

// Steps the conversion will make from a source just opened, as far as its
// data size tells (the data may end sooner in a pipe).
uint64_t cv_expected_steps(const cv_source *in, const cv_settings *s);

// Steps whose figures the report covers: ceil(N * rate / 100) (at a rate in
// Hz, ceil(N * Hz / source's Hz)), N being the source's samples (all
// channels).
uint64_t cv_report_steps(uint64_t source_samples, const dpcm_params *params);

// Steps in 20 ms of output time, at least 1.
uint64_t cv_piece_steps(const cv_source *in, const dpcm_params *params);

// Source samples read at a time (whole frames): 2^16 up to rate 100, fewer
// above, so that a chunk's resampled values stay within 2^16 at any rate.
size_t cv_chunk_samples(const dpcm_params *params, uint16_t channels);

// The band-limited resampler from sample_rate to the parameters' rate, a
// percent or Hz (rs_sinc_init's results).
int cv_sinc_init(rs_sinc *rs, uint32_t sample_rate, uint16_t channels, const dpcm_params *params);

// Runs every step: the samples to wav and the packed directions to code
// (either may be nullptr: not written). *steps gets the steps made (a
// multiple of eight). Figures: into acc when the caller passes its own
// accumulator (it is not reset: several runs add up), else into report
// when that is non-null; plot, when non-null and set up by the caller,
// gets every step. code's bytes go out through the settings' layout;
// *last_level (when not nullptr) gets the level after the last step. errno
// holds the reason of a failed write or temporary.
convert_result cv_pipeline(const cv_settings *s, cv_source *in, std::FILE *wav, std::FILE *code,
                           uint64_t *steps, q_report *report, q_plot *plot,
                           q_report_acc *acc = nullptr, int32_t *last_level = nullptr);
