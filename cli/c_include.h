// The C include that --c-array writes beside the packed stream: its name,
// the name of its array, and the comment line that says what made it.
#pragma once

#include <string>

#include "cli/options.h"
#include "dpcm/dpcm.h"

// The include's name: the packed stream's name with ".h" in place of ".bin".
std::string c_include_name(const std::string &code_name);

// The array's name: the include's own name (no folder) without ".h", made
// a C identifier.
std::string c_include_ident(const std::string &code_name);

// What the comment line says: krelby's version, the source as given and
// the settings the stream was made with (o may be null: the defaults).
std::string c_include_comment(const char *source_path, const dpcm_params *params,
                              const run_options *o);
