// The C API of krelby/krelby.h: each call's arguments checked, its run
// guarded so that no exception leaves the library, and its failure told as
// a code and a reason line.
#include "krelby/krelby.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "lib/outputs.h"
#include "lib/run.h"
#include "quality/quality.h"

namespace {

void clear_result(krelby_result *r) { std::memset(r, 0, sizeof *r); }

void put_reason(krelby_result *r, const char *text) {
  std::snprintf(r->reason, sizeof r->reason, "%s", text);
}

// Runs the conversion; memory or a thread that cannot be had anywhere in
// it (the standard library's containers and threads throw) ends the call
// with KRELBY_ERR_NO_MEMORY, whatever it had opened closed or removed.
krelby_error guarded(const lib_source *source, const krelby_settings *settings,
                     const krelby_output *preview, const krelby_output *stream,
                     krelby_result *result) {
  krelby_result scratch;
  if (!result)
    result = &scratch;
  clear_result(result);
  const char *name = source->path ? source->path : "samples";
  try {
    krelby_settings defaults;
    if (!settings) {
      krelby_default_settings(&defaults);
      settings = &defaults;
    }
    lib_failure f;
    if (!lib_output_valid(preview) || !lib_output_valid(stream)) {
      f.code = KRELBY_ERR_ARGUMENT;
      f.reason = "an output takes a path or a write callback, one of them";
    } else if (lib_check_settings(settings, &f)) {
      lib_run(source, settings, preview, stream, result, &f);
    }
    if (f.code != KRELBY_OK) {
      clear_result(result);
      put_reason(result, f.reason.c_str());
    }
    return f.code;
  } catch (const std::bad_alloc &) {
  } catch (const std::system_error &) {
  } catch (...) {
  }
  clear_result(result);
  std::snprintf(result->reason, sizeof result->reason, "%s: Cannot allocate memory", name);
  return KRELBY_ERR_NO_MEMORY;
}

krelby_error refuse(krelby_result *result, const char *reason) {
  if (result) {
    clear_result(result);
    put_reason(result, reason);
  }
  return KRELBY_ERR_ARGUMENT;
}

} // namespace

extern "C" {

const char *krelby_error_text(krelby_error code) {
  switch (code) {
  case KRELBY_OK: return "ok";
  case KRELBY_ERR_ARGUMENT: return "a null pointer, or a record of another size";
  case KRELBY_ERR_SETTING: return "a setting out of range, or one this source cannot take";
  case KRELBY_ERR_NOT_SUPPORTED: return "a setting not supported yet";
  case KRELBY_ERR_OPEN: return "couldn't open wave file";
  case KRELBY_ERR_READ: return "couldn't read wave file";
  case KRELBY_ERR_PREVIEW_WRITE: return "couldn't write to output wave file";
  case KRELBY_ERR_STREAM_WRITE: return "couldn't write to output delta file";
  case KRELBY_ERR_NO_MEMORY: return "out of memory";
  case KRELBY_ERR_RESAMPLER: return "the resampler cannot convert between these rates";
  case KRELBY_ERR_END_UNREACHABLE:
    return "--end-level cannot be reached from the start level in the steps of this source";
  case KRELBY_ERR_TEMP: return "couldn't write a temporary file";
  case KRELBY_ERR_CANCELLED: return "cancelled";
  }
  return "unknown error";
}

const char *krelby_version(void) { return "1.0.0"; }

void krelby_default_settings(krelby_settings *s) {
  if (!s)
    return;
  std::memset(s, 0, sizeof *s);
  s->size = sizeof *s;
  s->rate = 50;
  s->amp = 100;
  s->bits = 7;
  s->gain = KRELBY_GAIN_GIVEN;
  s->encoder = KRELBY_ENCODER_GREEDY;
  s->resampler = KRELBY_RESAMPLER_HOLD;
  s->end_mode = KRELBY_END_NONE;
  s->progress = nullptr;
  s->progress_ctx = nullptr;
}

krelby_error krelby_convert_file(const char *path, const krelby_settings *settings,
                                 const krelby_output *preview, const krelby_output *stream,
                                 krelby_result *result) {
  if (!path)
    return refuse(result, "no source: the path is null");
  if (!*path)
    return refuse(result, "no source: the path is empty");
  lib_source source = {path, nullptr, 0, 0, 0};
  return guarded(&source, settings, preview, stream, result);
}

krelby_error krelby_convert_samples(const int16_t *samples, size_t count, uint32_t sample_rate,
                                    uint16_t channels, const krelby_settings *settings,
                                    const krelby_output *preview, const krelby_output *stream,
                                    krelby_result *result) {
  if (!samples && count > 0)
    return refuse(result, "samples: null, with a count of samples");
  if (sample_rate == 0)
    return refuse(result, "samples: a sample rate of 0");
  if (channels == 0)
    return refuse(result, "samples: no channels");
  if (count % channels != 0)
    return refuse(result, "samples: not a whole number of frames");
  lib_source source = {nullptr, samples, count, sample_rate, channels};
  return guarded(&source, settings, preview, stream, result);
}

int32_t krelby_report_line(const krelby_report *report, char *buf, size_t size) {
  if (!report)
    return -1;
  q_report q;
  q.silent = report->silent != 0;
  q.snr_db = report->snr;
  q.seg_silent = report->seg_silent != 0;
  q.segsnr_db = report->segsnr;
  q.overload_pct = report->overload;
  q.clipped_pct = report->clipped;
  q.steps = report->steps;
  return q_report_format(&q, report->amp, buf, size);
}

} // extern "C"
