// The cli room: options, the two command-line forms, batches and jobs,
// output names, messages. The only room that prints, exits or names files.
//
// One source through the whole run (the amp from the source when asked,
// the echo line, the conversion), and many sources in one run.
#pragma once

#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/params.h"

// Converts one source with settled parameters. Returns the exit status.
int convert_file(const char *path, cli_params params, const run_options *o, console *con);

// The named form: every source with the parameters of the options (their
// defaults where not given), up to o->jobs at a time. Prints the banner
// unless quiet. Returns the exit status.
int run_named(const std::vector<std::string> &sources, const run_options *o);

// Threads of the optimal encoder of each of a run's conversions: --threads
// as given, else one per core, at most 16, shared among the files converted
// at a time: max(1, cores / jobs).
int32_t encoder_threads(const run_options *o, size_t sources, size_t cores);

// --decode: each packed stream into a 16-bit WAV, up to o->jobs at a time.
int run_decode(const std::vector<std::string> &sources, const run_options *o);
