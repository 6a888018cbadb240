// The command line's own lines: the forms and the sources refused before
// any conversion, and memory that ran out around one (a conversion's own
// lines come from the library).
#pragma once

#include "cli/console.h"

#include <string>
#include <vector>

// Memory (or a thread) that could not be had while converting or decoding
// path: one line, the same on every system. Marks the console's file as
// failed for memory once the line is held.
void report_no_memory(console *con, const char *path);

// The named form given what reads as the positional parameters: numbers
// holds the arguments that are plain numbers and name no file, in order,
// the first of them failed_errno's reason. One line.
std::string numbers_as_sources_line(const std::vector<std::string> &numbers, int failed_errno);

// The positional form reading its source from standard input with a
// parameter missing: the prompts would read the source. One line.
std::string stdin_needs_parameters_line();

// --decode reading standard input without --bits. One line.
std::string decode_stdin_needs_bits_line(const char *path);

