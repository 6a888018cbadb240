// --decode of one packed stream through the library: the decoded WAV and
// its picture named, the bit depth and rate as given or as the name tells,
// and the run's lines printed on the file's console.
#include "cli/decode_run.h"

#include <string>

#include "cli/progress.h"
#include "lib/job.h"
#include "lib/platform.h"

namespace {

void on_line(void *ctx, lib_where where, const std::string &text) {
  console *con = static_cast<console *>(ctx);
  switch (where) {
  case kLibOut: con_out(con, text); break;
  case kLibErr: con_err(con, text); break;
  case kLibErrNamed: con_err_named(con, text); break;
  }
}

void on_source_bytes(void *, uint64_t bytes) { progress_file(bytes); }
void on_wrote(void *ctx) { static_cast<console *>(ctx)->wrote = true; }
void on_no_memory(void *ctx) { static_cast<console *>(ctx)->no_memory = true; }

int32_t on_progress(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
  progress_hook(ctx, phase, done, total);
  return 0;
}

} // namespace

int decode_file(const char *path, const run_options *o, console *con) {
  std::string wav_name = decoded_name(path);
  if (!o->output_dir.empty())
    wav_name = in_folder(o->output_dir, wav_name);
  const std::string picture_name = plot_name(wav_name);
  lib_decode_job job;
  job.source = path;
  if (is_stdin_source(path)) {
    job.from_stream = true;
    job.source_stream = stdin_stream();
  }
  job.bits = o->bits_given ? o->bits : bits_from_name(path);
  job.start_level = o->start_level;
  job.end_mode = o->end_mode == kEndAtLevel ? KRELBY_END_LEVEL : KRELBY_END_NONE;
  job.end_level = o->end_level;
  // The rate given, else the one the name tells (the run has made sure
  // of one or the other).
  job.rate = static_cast<uint32_t>(o->sample_rate != 0 ? o->sample_rate : hz_from_name(path));
  job.msb_first = o->msb_first;
  job.preview_full = o->preview_full;
  job.plot = o->plot;
  job.verbose = o->verbose;
  job.no_clobber = o->no_clobber;
  job.handle_signals = true;
  job.preview.path = wav_name.c_str();
  if (o->plot)
    job.picture.path = picture_name.c_str();
  job.progress = on_progress;
  job.progress_ctx = progress_context();
  job.events = {con, on_line, nullptr, nullptr, on_source_bytes, on_wrote, on_no_memory};
  lib_outcome out;
  return lib_decode(&job, &out) == KRELBY_OK ? 0 : 1;
}
