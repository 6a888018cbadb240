// --decode: a packed stream back into the 16-bit WAV that the conversion
// wrote with the same bits and start level.
#pragma once

#include <string>

#include "cli/console.h"
#include "cli/options.h"

// The decoded WAV's name: the path up to the last dot of the file's own
// name, then "_decoded.wav".
std::string decoded_name(const char *path);

// The bit depth that ends the stem as krelby names its outputs ("_7b"),
// or 0 when the name does not tell.
int32_t bits_from_name(const char *path);

// The picture's name for an output WAV: "_plot.svg" in place of ".wav".
std::string plot_name(const std::string &wav_name);

// Decodes one packed stream. Returns the exit status.
int decode_file(const char *path, const run_options *o, console *con);
