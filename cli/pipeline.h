// The conversion with the options' stages: the source's samples become one
// aim per step (the phase accumulator's held sample, or the band-limited
// resampler's value), the chosen encoder turns aims into levels, and the
// levels become the preview's samples and the packed directions. The plain
// conversion (hold, greedy, level 0) keeps its own block path in convert.cpp.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/options.h"
#include "dpcm/dpcm.h"
#include "quality/plot.h"
#include "quality/quality.h"
#include "wav/wav.h"

enum pipeline_result : int {
  kPipelineOk = 0,
  kPipelineWavWriteFailed,
  kPipelineCodeWriteFailed,
  kPipelineReadFailed,
  kPipelineNoMemory,
  kPipelineResamplerFailed,
  kPipelineEndUnreachable,
};

// Steps the conversion will run on a source just opened, as far as its
// data size tells (the data may end sooner in a pipe).
uint64_t expected_steps(const wave_src *src, const dpcm_params *params, const run_options *o);

// Source samples whose figures the report covers: ceil(N * rate / 100),
// N being the source's samples (all channels).
uint64_t report_steps(uint64_t source_samples, int32_t rate_percent);

// Steps in 20 ms of output time, at least 1.
uint64_t piece_steps(const wave_src *src, const dpcm_params *params);

// Runs every step after the header: writes the samples to wav and the
// packed directions to code. *steps gets the steps written (a multiple of
// eight). With report non-null, fills it with the figures; with plot
// non-null (set up by the caller), adds every step to the picture.
pipeline_result pipeline_encode(const dpcm_params *params, const run_options *o, wave_src *src,
                                std::FILE *wav, std::FILE *code, uint64_t *steps,
                                q_report *report, q_plot *plot = nullptr);
