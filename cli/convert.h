// The conversion run: names and opens the two outputs, writes the header,
// drives the modulator in groups of eight steps and closes everything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/pipeline.h"
#include "dpcm/dpcm.h"
#include "wav/wav.h"

// The marker between the source's stem and the parameters.
constexpr const char *kNameMarker = "_dpcm_r";

// A source of "-" is standard input; its outputs are named after "stdin"
// and go into the current folder (or the output folder).
inline bool is_stdin_source(const char *path) { return path[0] == '-' && path[1] == '\0'; }

// Output WAV name: the source path up to the last "." of the file's own
// name (a leading dot belongs to the stem), then "_dpcm_r", rate percent,
// "_a", amplitude, "_", bits and "b.wav".
std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits);

// The file's own name (after the last folder separator) inside dir.
std::string in_folder(const std::string &dir, const std::string &name);

// Name of the packed delta stream: the output WAV's name ending in ".bin".
std::string make_code_name(const std::string &wav_name);

enum convert_result {
  kConvertOk = 0,
  kConvertWavWriteFailed,  // the output WAV could not be written
  kConvertCodeWriteFailed, // the packed delta stream could not be written
  kConvertReadFailed,      // the source could not be read
  kConvertNoMemory,
  kConvertResamplerFailed, // the band-limited resampler refused the rates
  kConvertEndUnreachable,  // the end level asked for cannot be reached
};

// Output header values for a freshly opened source: frame count and rate
// scaled by the rate percent and the channel count, 64-bit and saturated.
void output_header_params(const wave_src *src, const dpcm_params *params, wavout_params *out);

// Converts an open source into two open streams: the header, every group,
// then the header's sizes rewritten with what was written (where the WAV
// can be sought). Flushes both streams, closes neither. *groups gets the
// groups written. Options other than the plain conversion's (null: none)
// run the stages of the pipeline; report, when not null, gets the figures.
convert_result convert_streams(const dpcm_params *params, wave_src *src, std::FILE *wav,
                               std::FILE *code, uint64_t *groups,
                               const run_options *options = nullptr, q_report *report = nullptr,
                               q_plot *plot = nullptr);

// Rewrites the WAV's header with the sizes of data_bytes written, once
// known. A WAV that cannot be sought (a pipe, a terminal) keeps the header
// as written; any other failed seek is a failed write.
bool rewrite_wav_header(std::FILE *wav, wavout_params *header_params, uint64_t data_bytes);

// The whole run on an open source, messages and the report line included:
// the outputs (the packed stream, the WAV, and the picture when asked for)
// are written to hidden files and renamed into place once whole, or on any
// failure removed, leaving earlier files under those names untouched.
// Closes the source. Returns the exit status.
int run_conversion(const dpcm_params *params, wave_src *src, const char *source_path,
                   const run_options *options = nullptr, console *con = nullptr);
