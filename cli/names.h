// The names of the outputs: built from the source's own name and the
// parameters, so that a batch, the decoder and a Makefile rule can all
// tell what a file holds from its name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "cli/params.h"
#include "lib/quote.h"

// The marker between the source's stem and the parameters.
constexpr const char *kNameMarker = "_dpcm_r";

// A source of "-" is standard input; its outputs (as those of /dev/stdin)
// are named after "stdin" and go into the current folder (or the output
// folder).
inline bool is_stdin_source(const char *path) { return path[0] == '-' && path[1] == '\0'; }

// Standard input by "-" or by its device's name.
bool names_stdin(const char *path);

// Output WAV name: the source path up to the last "." of the file's own
// name (a leading dot belongs to the stem), then "_dpcm_r", rate percent,
// "_a", amplitude, "_", bits and "b.wav".
std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits);

// The same at a rate in Hz: the stem, "_dpcm_", the rate, "hz_a",
// amplitude, tag, "_", bits and "b.wav".
std::string make_output_name_hz(const char *source_path, int32_t rate_hz, int32_t max_amp,
                                int32_t out_bits, const std::string &tag = "");

// The name for the parameters' rate (in Hz when rate_hz is given) and bits,
// with max_amp for the amplitude and the tag before the bits.
std::string output_name_for(const char *source_path, const cli_params *params, int32_t max_amp,
                            const std::string &tag = "");

// With --tag, what sets the options' outputs apart from the plain
// conversion's, in this order: "_best" (optimal encoder and sinc resampler),
// "_optimal" or "_sinc" (one of them), "_msb" (--msb-first), "_padN",
// "_mono" or "_chN", "_sL" (a start level other than 0), "_eL" (an end
// level, as it resolves: --end-level=start gives the start level). Empty
// without --tag, and for the plain conversion.
std::string name_tag(const run_options *o);

// With --output-name=FILE: the preview's name, FILE up to the last dot of
// its own name (the whole of FILE when it has none) and ".wav"; the
// picture's is plot_name of it.
std::string preview_name_for(const std::string &file);

// The C include's name beside FILE: the same stem and ".h".
std::string c_include_name_for(const std::string &file);

// The file's own name (after the last folder separator) inside dir.
std::string in_folder(const std::string &dir, const std::string &name);

// Name of the packed delta stream: the output WAV's name ending in ".bin".
std::string make_code_name(const std::string &wav_name);

// The picture's name for an output WAV: "_plot.svg" in place of ".wav".
std::string plot_name(const std::string &wav_name);

// The decoded WAV's name: the path up to the last dot of the file's own
// name, then "_decoded.wav"; standard input's is "stdin_decoded.wav".
std::string decoded_name(const char *path);


// The same straight onto f, without taking any memory: for the line that
// says memory ran out.
void print_quoted_name(std::FILE *f, const char *name);

// The bit depth that ends the stem as krelby names its outputs ("_7b"),
// or 0 when the name does not tell.
int32_t bits_from_name(const char *path);

// The rate in Hz that a "_<HZ>hz_" in the file's own name tells (the last
// one, as krelby names its outputs at a rate in Hz), or 0 when none does.
int32_t hz_from_name(const char *path);
