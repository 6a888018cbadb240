#include "cli/gain_run.h"

#include "cli/pipeline.h"
#include "dpcm/optimal.h"
#include "quality/gain.h"

bool choose_gain(dpcm_params *params, const run_options *o, wave_src *src, std::string *error) {
  q_gain_setup setup;
  setup.kind = o->gain == kGainPeak ? kQGainPeak : kQGainAuto;
  setup.encoder = o->encoder == kEncoderOptimal ? kQOptimal : kQGreedy;
  setup.resampler = o->resampler == kResamplerSinc ? kQSinc : kQHold;
  setup.start_level = o->start_level;
  int32_t amp = params->max_amp;
  switch (q_find_gain(src, params, &setup, &amp)) {
  case kGainFound: params->max_amp = amp; return true;
  case kGainReadFailed: *error = "couldn't read wave file"; return false;
  case kGainResampler:
    *error = "krelby: the resampler cannot convert between these rates";
    return false;
  default: error->clear(); return false; // out of memory: the caller names the source
  }
}

bool end_level_reachable(const dpcm_params *params, const run_options *o, const wave_src *src) {
  int32_t end = o->end_mode == kEndAtStart ? o->start_level : o->end_level;
  return dpcm_end_reachable(params->out_bits, o->start_level, end,
                            expected_steps(src, params, o));
}
