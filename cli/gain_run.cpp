// The source read before its conversion: the amp chosen from it, and
// whether the end level asked for can be reached in its steps.
#include "cli/gain_run.h"

#include <cerrno>
#include <cstring>

#include "cli/convert.h"
#include "cli/names.h"
#include "cli/platform.h"
#include "convert/gain.h"
#include "search/optimal.h"

bool choose_gain(dpcm_params *params, const run_options *o, wave_src *src, std::string *error) {
  cv_settings s = settings_from_options(params, o);
  int32_t amp = params->max_amp;
  switch (cv_find_gain(src, &s, &amp)) {
  case kGainFound: params->max_amp = amp; return true;
  case kGainReadFailed: *error = "couldn't read wave file"; return false;
  case kGainResampler:
    *error = "krelby: the resampler cannot convert between these rates";
    return false;
  case kGainNoMemory: error->clear(); return false; // the caller names the source
  case kGainTempFailed:
    *error = "couldn't write to output wave file\nkrelby: " + quoted_name(temp_folder()) + ": " +
             std::strerror(errno);
    return false;
  default: *error = "out of memory"; return false;
  }
}

bool end_level_reachable(const dpcm_params *params, const run_options *o, const wave_src *src) {
  cv_settings s = settings_from_options(params, o);
  return dpcm_end_reachable(params->out_bits, s.start_level, s.end_level, expected_steps(src, &s));
}
