// The conversion run of one source: names the outputs, opens them as one
// safe set, runs the conversion room's pipeline into them, and reports.
#pragma once

#include <cstdint>
#include <string>

#include "cli/console.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/platform.h"
#include "convert/convert.h"
#include "dpcm/dpcm.h"
#include "safe_write/safe_file.h"
#include "wav/wav.h"

// The conversion's settings for these parameters and options (null: the
// plain conversion): encoder, resampler, levels, threads, what is wanted,
// progress and the temporary folder.
cv_settings settings_from_options(const dpcm_params *params, const run_options *o);

// The whole run on an open source, messages and the report line included:
// the outputs (the packed stream, the WAV, and the picture when asked for)
// are written to hidden files and renamed into place once whole, or on any
// failure removed, leaving earlier files under those names untouched.
// A regular-file source whose size or modification time differs at the
// end of its reading from opened (null: from the start of this call) ends
// with nothing written. Closes the source. Returns the exit status.
int run_conversion(const dpcm_params *params, wave_src *src, const char *source_path,
                   const run_options *options = nullptr, console *con = nullptr,
                   const file_stamp *opened = nullptr);

// Writes a picture's SVG as output index of the set. False with the failure
// noted in the set, which is then abandoned.
bool write_picture(safe_set *set, int index, const std::string &svg);
