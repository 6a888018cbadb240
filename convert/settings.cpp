// The settings of the plain conversion, and the test that settings leave a
// conversion as the plain one.
#include "convert/settings.h"

cv_settings cv_default_settings(const dpcm_params *params) {
  cv_settings s;
  s.params = *params;
  s.resampler = kCvHold;
  s.encoder = kCvGreedy;
  s.gain = kCvGainGiven;
  s.start_level = 0;
  s.end_level = kNoEndLevel;
  s.threads = 1;
  s.gain_threads = 1;
  s.trace_thread = false;
  s.report = false;
  s.plot = false;
  s.preview = kCvPreviewClassic;
  s.wait_budget_bytes = 0;
  s.pool_chunks = 0;
  s.parallel_pending_bytes = 0;
  s.progress = {nullptr, nullptr};
  s.temp = {nullptr, nullptr};
  s.aim_table = nullptr;
  s.cancel = nullptr;
  s.layout = cv_default_layout();
  return s;
}

bool cv_is_plain(const cv_settings *s) {
  return s->encoder == kCvGreedy && s->resampler == kCvHold && s->start_level == 0 && !s->report &&
         !s->plot;
}
