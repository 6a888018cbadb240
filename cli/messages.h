// Failure messages: the fixed line for what failed, then one line
// "krelby: <path>: <reason>" naming the file and the system's reason. The
// first line takes the console's prefix in a run of several files; the
// second names its file already and keeps its form.
#pragma once

#include "cli/console.h"
#include "safe_write/safe_file.h"
#include "wav/wav.h"

// The source could not be opened or was refused: "couldn't open wave file".
void report_source_failure(console *con, const char *path, wav_refusal why, int error_number);

// The source could not be read part-way: "couldn't read wave file".
void report_read_failure(console *con, const char *path, int error_number);

// An output failed: line is the fixed line for the output the set's
// failure concerns. Says so when earlier outputs were already replaced.
void report_output_failure(console *con, const char *line, const safe_set *set);

// Memory (or a thread) that could not be had while converting or decoding
// path: one line, the same on every system.
void report_no_memory(console *con, const char *path);
