// The C API of krelby/krelby.h: each call's arguments checked, its run
// guarded so that no exception leaves the library, and its failure told as
// a code and a reason line.
#include "krelby/krelby.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "lib/job.h"
#include "lib/outputs.h"
#include "quality/quality.h"

namespace {

// All-zero bytes leave an empty reason, so a cleared result carries no message until put_reason
// adds one.
void clear_result(krelby_result *r) { std::memset(r, 0, sizeof *r); }

// A reason longer than the field is cut to fit and still ends in a null; the "%s" keeps a percent
// sign in a file name from being read as a format.
void put_reason(krelby_result *r, const char *text) {
  std::snprintf(r->reason, sizeof r->reason, "%s", text);
}

// Owns the streams that stand in for write callbacks. The destructor closes whichever were opened,
// also when the second one fails to open or an exception passes through convert.
struct callback_streams {
  lib_callback preview = {}, stream = {};
  std::FILE *preview_file = nullptr, *stream_file = nullptr;
  ~callback_streams() {
    if (preview_file)
      std::fclose(preview_file);
    if (stream_file)
      std::fclose(stream_file);
  }
};

// An output of the C API as the run's target: a file, or a callback's
// stream, whose header cannot be rewritten.
bool target_of(const krelby_output *o, const char *name, lib_callback *c, std::FILE **file,
               lib_target *t, lib_outcome *out) {
  // A null output is one the caller doesn't want: its target stays as it was, and that is no
  // failure.
  if (!o)
    return true;
  if (o->path) {
    t->path = o->path;
    return true;
  }
  *file = lib_callback_stream(c, o);
  if (!*file) {
    out->code = KRELBY_ERR_NO_MEMORY;
    out->reason = std::string(name) + ": Cannot allocate memory";
    return false;
  }
  t->stream = *file;
  t->stream_name = name;
  // Makes lib_convert work out the header's sizes before the first step and tells cv_convert not
  // to rewrite them; fail_conversion also knows a write callback by this flag.
  t->exact_header = true;
  return true;
}

// Called for a successful run only, on a result that guarded has already cleared.
void fill_result(const lib_outcome *out, krelby_result *r) {
  r->amp = out->amp;
  r->steps = out->steps;
  // lib_convert counts steps in groups of 8, one group to a byte, so the division is exact: 1000
  // groups are 8000 steps and 1000 bytes.
  r->stream_bytes = out->steps / 8;
  r->preview_rate = out->preview_rate;
  r->has_report = out->has_report;
  if (out->has_report)
    r->report = out->report;
  r->preview_header_bytes = out->header_bytes;
  std::memcpy(r->preview_header, out->header, sizeof r->preview_header);
}

krelby_error convert(lib_job *job, const krelby_output *preview, const krelby_output *stream,
                     krelby_result *result) {
  lib_outcome out;
  if (!lib_output_valid(preview) || !lib_output_valid(stream)) {
    out.code = KRELBY_ERR_ARGUMENT;
    out.reason = "an output takes a path or a write callback, one of them";
  } else if (preview && stream && preview->path && stream->path &&
             std::strcmp(preview->path, stream->path) == 0) {
    // Only paths spelled alike are caught here; two spellings of one file are left to the check
    // lib_convert makes before it creates anything.
    out.code = KRELBY_ERR_ARGUMENT;
    out.reason = std::string(preview->path) + ": named for both the preview and the stream";
  } else {
    // Declared outside the call because the job's targets point at these streams: they must stay
    // open until lib_convert returns.
    callback_streams callbacks;
    // The first target that fails ends the chain with its code and reason in out, and the
    // conversion never starts.
    if (target_of(stream, "stream", &callbacks.stream, &callbacks.stream_file, &job->outputs.code, &out) &&
        target_of(preview, "preview", &callbacks.preview, &callbacks.preview_file, &job->outputs.preview,
                  &out))
      lib_convert(job, &out);
  }
  if (out.code != KRELBY_OK) {
    clear_result(result);
    put_reason(result, out.reason.c_str());
  } else {
    fill_result(&out, result);
  }
  return out.code;
}

// Runs the conversion; memory or a thread that cannot be had anywhere in
// it (the standard library's containers and threads throw) ends the call
// with KRELBY_ERR_NO_MEMORY, whatever it had opened closed or removed.
krelby_error guarded(const char *path, const lib_samples *samples,
                     const krelby_settings *settings, const krelby_output *preview,
                     const krelby_output *stream, krelby_result *result) {
  // Stands in for a result the caller left null, so the code below can write to it without asking.
  krelby_result scratch;
  if (!result)
    result = &scratch;
  // Cleared before anything can fail, so no figures from an earlier call survive in a reused
  // record.
  clear_result(result);
  // Chosen outside the try block because the message after the handlers needs it too.
  const char *name = path ? path : "samples";
  try {
    lib_job job;
    if (settings && settings->size != sizeof(krelby_settings)) {
      // A record of another version: refused before it is read whole.
      lib_outcome out;
      lib_check_settings(settings, &out);
      put_reason(result, out.reason.c_str());
      return out.code;
    }
    // The assignment reads a whole krelby_settings, so it has to come after the size check; null
    // settings mean the defaults.
    if (settings)
      job.settings = *settings;
    else
      krelby_default_settings(&job.settings);
    // One of path and samples is null here, and lib_convert takes the samples whenever they are
    // set.
    job.source = path;
    job.samples = samples;
    return convert(&job, preview, stream, result);
  } catch (const std::bad_alloc &) {
  } catch (const std::system_error &) {
  } catch (...) {
  }
  // Every handler falls through to here. The message is formatted straight into the record,
  // without a std::string whose allocation could throw again outside the try block.
  clear_result(result);
  std::snprintf(result->reason, sizeof result->reason, "%s: Cannot allocate memory", name);
  return KRELBY_ERR_NO_MEMORY;
}

// For arguments turned down before guarded runs, so the result may still be null and is checked
// here.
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
  // Reached by a value that matches none of the cases, such as a number cast to the code type.
  return "unknown error";
}

const char *krelby_version(void) { return "1.0.0"; }

krelby_error krelby_convert_file(const char *path, const krelby_settings *settings,
                                 const krelby_output *preview, const krelby_output *stream,
                                 krelby_result *result) {
  // guarded reads a null path as samples in memory, so one let through would leave the job with no
  // source at all.
  if (!path)
    return refuse(result, "no source: the path is null");
  if (!*path)
    return refuse(result, "no source: the path is empty");
  return guarded(path, nullptr, settings, preview, stream, result);
}

krelby_error krelby_convert_samples(const int16_t *samples, size_t count, uint32_t sample_rate,
                                    uint16_t channels, const krelby_settings *settings,
                                    const krelby_output *preview, const krelby_output *stream,
                                    krelby_result *result) {
  // A null pointer with a count of 0 passes: take_samples then reports that there is no data.
  if (!samples && count > 0)
    return refuse(result, "samples: null, with a count of samples");
  if (sample_rate == 0)
    return refuse(result, "samples: a sample rate of 0");
  // Has to precede the remainder below, which would divide by zero.
  if (channels == 0)
    return refuse(result, "samples: no channels");
  // count covers the samples of all channels together: with 2 channels, 6 samples make 3 frames
  // and 7 are refused.
  if (count % channels != 0)
    return refuse(result, "samples: not a whole number of frames");
  // Holds the caller's pointer, not a copy, so the buffer must stay valid and unchanged until the
  // call returns.
  lib_samples source = {samples, count, sample_rate, channels};
  return guarded(nullptr, &source, settings, preview, stream, result);
}

int32_t krelby_report_line(const krelby_report *report, char *buf, size_t size) {
  if (!report)
    return -1;
  q_report q;
  // The flags travel with the figures because fill_report stores NAN as the ratio of a silent
  // source.
  q.silent = report->silent != 0;
  q.snr_db = report->snr;
  q.seg_silent = report->seg_silent != 0;
  q.segsnr_db = report->segsnr;
  q.overload_pct = report->overload;
  q.clipped_pct = report->clipped;
  q.steps = report->steps;
  // The same formatter finish uses for the run's own report line, with the amp passed beside the
  // figures.
  return q_report_format(&q, report->amp, buf, size);
}

} // extern "C"
