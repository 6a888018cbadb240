// The options that need the source before the conversion starts: the amp
// chosen from the source, and whether an end level can be reached.
#pragma once

#include <string>

#include "cli/options.h"
#include "dpcm/dpcm.h"
#include "wav/wav.h"

// Sets params->max_amp from the source as --gain asks. Reads the source
// to its end. Returns false with *error set.
bool choose_gain(dpcm_params *params, const run_options *o, wave_src *src, std::string *error);

// Whether the optimal encoder can end at the level asked for in the steps
// this source will give (as far as its data size tells).
bool end_level_reachable(const dpcm_params *params, const run_options *o, const wave_src *src);
