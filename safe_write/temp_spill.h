// Unnamed temporary files, for whatever waits past its memory budget (the
// optimal encoder's undecided paths, the report's held pairs) and for a
// pipe that must be read more than once. Gone when closed, and with the
// process: they never appear among the outputs.
#pragma once

#include <cstdio>
#include <string>

// The folder for temporary files: $TMPDIR when set and not empty, else
// the system's (on Windows, GetTempPath's).
std::string temp_folder();

// A new unnamed temporary file in temp_folder(), open for reading and
// writing, gone when closed; nullptr with errno set when none can be made.
// The signature is the conversion's maker of temporary files (ctx unused).
std::FILE *open_temp_file(void *ctx);
