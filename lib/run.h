// One conversion of the library: its settings checked and turned into the
// conversion room's, the source opened (a file) or taken as it is
// (samples in memory), the amp chosen when asked, the outputs opened, the
// pipeline run, the outputs committed or abandoned, and the result filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "krelby/krelby.h"

// What one call knows of its failure: the code and the reason line.
struct lib_failure {
  krelby_error code = KRELBY_OK;
  std::string reason;
};

// Checks the settings as the command line checks its options. False with
// *f set.
bool lib_check_settings(const krelby_settings *s, lib_failure *f);

// Where the samples come from: a file by name, or samples in memory.
struct lib_source {
  const char *path;       // a sound file, or nullptr for the samples below
  const int16_t *samples; // interleaved, count of them (all channels)
  size_t count;
  uint32_t sample_rate;
  uint16_t channels;
};

// The whole conversion, with checked settings. result is filled on success
// (and cleared first). Returns the code; *f holds the reason of a failure.
krelby_error lib_run(const lib_source *source, const krelby_settings *s,
                     const krelby_output *preview, const krelby_output *stream,
                     krelby_result *result, lib_failure *f);
