// --decode of one packed stream through the library: the decoded WAV and
// its picture named, the bit depth and rate as given or as the name tells,
// and the run's lines printed on the file's console.
#include "cli/decode_run.h"

#include <string>

#include "cli/progress.h"
#include "lib/job.h"
#include "lib/platform.h"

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
  job.progress = progress_answer;
  job.progress_ctx = progress_context();
  con_run run = {con, nullptr};
  job.events = con_events(&run);
  lib_outcome out;
  return lib_decode(&job, &out) == KRELBY_OK ? 0 : 1;
}
