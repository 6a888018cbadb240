// --decode: a packed stream back into the 16-bit WAV that the conversion
// wrote with the same bits and start level.
#pragma once

#include <string>

#include "cli/console.h"
#include "cli/names.h"
#include "cli/options.h"

// Decodes one packed stream. Returns the exit status.
int decode_file(const char *path, const run_options *o, console *con);
