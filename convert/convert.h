// One conversion of an open source into two open streams: the preview's
// header, every step through the pipeline's stages (the plain stage when
// the settings ask for nothing else), then the header's sizes rewritten
// with what was written.
#pragma once

#include <cstdint>
#include <cstdio>

#include "convert/pipeline.h"
#include "convert/settings.h"
#include "dpcm/dpcm.h"
#include "quality/plot.h"
#include "quality/quality.h"
#include "wav/wav.h"

// Output header values for a freshly opened source: frame count and rate
// scaled by the rate percent and the channel count, 64-bit and saturated.
void output_header_params(const wave_src *src, const dpcm_params *params, wavout_params *out);

// The same for either kind of source: samples in memory size theirs as a
// file of known length does.
void cv_header_params(const cv_source *in, const dpcm_params *params, wavout_params *out);

// Steps the conversion will run on a source just opened, as far as its
// data size tells (the data may end sooner in a pipe).
uint64_t expected_steps(const wave_src *src, const cv_settings *s);

// Converts an open source into two open streams: the header, every group,
// then the header's sizes rewritten with what was written (where the WAV
// can be sought). Flushes both streams, closes neither. *groups gets the
// groups written, padding included; report, when not null, gets the
// figures, plot (set up by the caller) every step, neither of them the
// padding. The packed stream is laid out as the settings' layout says;
// *pad_groups (when not null) gets the groups of padding. errno holds the
// reason of a failed write.
convert_result convert_streams(const cv_settings *s, wave_src *src, std::FILE *wav, std::FILE *code,
                               uint64_t *groups, q_report *report = nullptr,
                               q_plot *plot = nullptr, uint64_t *pad_groups = nullptr);
// The same from either kind of source, into streams either of which may be
// nullptr (not made): header (the caller's, with its first sizes) goes
// first; with rewind its sizes are made true at the end where the preview
// can be sought, else the preview is flushed as it is. header ends with the
// sizes of what was written.
convert_result cv_convert(const cv_settings *s, cv_source *in, wavout_params *header, bool rewind,
                          std::FILE *wav, std::FILE *code, uint64_t *groups,
                          q_report *report = nullptr, q_plot *plot = nullptr,
                          uint64_t *pad_groups = nullptr);
// The plain conversion at these parameters.
convert_result convert_streams(const dpcm_params *params, wave_src *src, std::FILE *wav,
                               std::FILE *code, uint64_t *groups);
