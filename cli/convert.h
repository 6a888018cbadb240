// The conversion run: names and opens the two outputs, writes the header,
// drives the modulator in groups of eight steps and closes everything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "dpcm/dpcm.h"
#include "wav/wav.h"

// The marker between the source's stem and the parameters.
constexpr const char *kNameMarker = "_dpcm_r";

// Output WAV name: the source path up to the last "." of the file's own
// name (a leading dot belongs to the stem), then "_dpcm_r", rate percent,
// "_a", amplitude, "_", bits and "b.wav".
std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits);

// Name of the packed delta stream: the output WAV's name ending in ".bin".
std::string make_code_name(const std::string &wav_name);

enum convert_result {
  kConvertOk = 0,
  kConvertWavWriteFailed,  // the output WAV could not be written
  kConvertCodeWriteFailed, // the packed delta stream could not be written
  kConvertReadFailed,      // the source could not be read
  kConvertNoMemory,
};

// Output header values for a freshly opened source: frame count and rate
// scaled by the rate percent and the channel count, 64-bit and saturated.
void output_header_params(const wave_src *src, const dpcm_params *params, wavout_params *out);

// Converts an open source into two open streams: the header, every group,
// then the header's sizes rewritten with what was written (where the WAV
// can be sought). Flushes both streams, closes neither. *groups gets the
// groups written.
convert_result convert_streams(const dpcm_params *params, wave_src *src, std::FILE *wav,
                               std::FILE *code, uint64_t *groups);

// The whole run on an open source, messages included: both outputs are
// written to hidden files and renamed into place once whole, or on any
// failure removed, leaving earlier files under those names untouched.
// Closes the source. Returns the exit status.
int run_conversion(const dpcm_params *params, wave_src *src, const char *source_path);
