// One source converted through the library: the options put in its
// settings record, the outputs named once the amp is settled, and the
// run's lines printed on the file's console.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/params.h"
#include "krelby/krelby.h"

// The library's settings for these parameters and options (null: the plain
// conversion), progress on the progress line.
krelby_settings settings_from_options(const cli_params *params, const run_options *o);

// Converts one source with settled parameters (the amp chosen from the
// source when the options ask): the outputs (the packed stream, the WAV,
// the picture and the C include as asked for) are written to hidden files
// and renamed into place once whole, or on any failure removed, leaving
// earlier files under those names untouched. stream, when given, is read
// in place of opening path (standard input's is, for "-"). Returns the exit
// status.
int convert_source(const char *path, const cli_params *params, const run_options *o,
                   console *con, std::FILE *stream = nullptr);
