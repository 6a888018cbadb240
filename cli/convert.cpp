// One source converted through the library, its lines on the console.
#include "cli/convert.h"

#include <string>

#include "cli/c_include.h"
#include "cli/names.h"
#include "cli/progress.h"
#include "lib/job.h"
#include "lib/platform.h"

namespace {

// What the run's hooks need: the console, the parameters for the echo
// line, and the outputs' names once they are made.
struct cli_run {
  con_run base; // the console's hooks, own pointing back here
  cli_params params;
  const run_options *o;
  const char *source;
  std::string code_name, wav_name, plot_path, include_name;
};

void on_echo(void *ctx, int32_t amp) {
  auto *run = static_cast<cli_run *>(static_cast<con_run *>(ctx)->own);
  if (run->o->quiet)
    return;
  run->params.max_amp = amp;
  con_out(run->base.con, echo_line(&run->params));
}

// The outputs' names: after the source and the parameters (the amp as the
// run settled it), or after --output-name.
void name_outputs(void *ctx, int32_t amp, lib_targets *t) {
  auto *run = static_cast<cli_run *>(static_cast<con_run *>(ctx)->own);
  const run_options *o = run->o;
  run->params.max_amp = amp;
  run->wav_name = output_name_for(run->source, &run->params, amp, name_tag(o));
  if (!o->output_dir.empty())
    run->wav_name = in_folder(o->output_dir, run->wav_name);
  run->code_name = make_code_name(run->wav_name);
  if (!o->output_name.empty()) {
    run->code_name = o->output_name;
    run->wav_name = preview_name_for(run->code_name);
  }
  if (run->code_name == "-" && !o->output_name.empty()) {
    t->code.stream = stdout;
    t->code.stream_name = "-";
  } else {
    t->code.path = run->code_name.c_str();
  }
  if (!o->no_preview)
    t->preview.path = run->wav_name.c_str();
  if (o->plot) {
    run->plot_path = plot_name(run->wav_name);
    t->picture.path = run->plot_path.c_str();
  }
  if (o->c_array) {
    run->include_name = o->output_name.empty() ? c_include_name(run->code_name)
                                               : c_include_name_for(run->code_name);
    t->include.path = run->include_name.c_str();
  }
}

} // namespace

krelby_settings settings_from_options(const cli_params *params, const run_options *o) {
  krelby_settings k;
  krelby_default_settings(&k);
  k.rate = params->rate_percent > 0 ? params->rate_percent : k.rate;
  k.amp = params->max_amp;
  k.bits = params->out_bits;
  k.hz = params->rate_hz;
  k.progress = progress_answer;
  k.progress_ctx = progress_context();
  if (!o)
    return k;
  k.encoder = o->encoder == kEncoderOptimal ? KRELBY_ENCODER_OPTIMAL : KRELBY_ENCODER_GREEDY;
  k.resampler = o->resampler == kResamplerSinc ? KRELBY_RESAMPLER_SINC : KRELBY_RESAMPLER_HOLD;
  k.gain = o->gain == kGainPeak   ? KRELBY_GAIN_PEAK
           : o->gain == kGainAuto ? KRELBY_GAIN_AUTO
           : o->gain == kGainSnr  ? KRELBY_GAIN_SNR
                                  : KRELBY_GAIN_GIVEN;
  k.start_level = o->start_level;
  k.end_mode = o->end_mode == kEndFree      ? KRELBY_END_NONE
               : o->end_mode == kEndAtStart ? KRELBY_END_START
                                            : KRELBY_END_LEVEL;
  k.end_level = o->end_level;
  k.mono = o->mono;
  k.channel = o->channel;
  k.threads = o->threads;
  k.report = o->report;
  k.msb_first = o->msb_first;
  k.pad = o->pad;
  k.preview = o->preview_full ? KRELBY_PREVIEW_FULL : KRELBY_PREVIEW_CLASSIC;
  return k;
}

int convert_source(const char *path, const cli_params *params, const run_options *o,
                   console *con, std::FILE *stream) {
  cli_run run = {{con, nullptr}, *params, o, path, {}, {}, {}, {}};
  run.base.own = &run;
  lib_job job;
  job.settings = settings_from_options(params, o);
  job.source = path;
  if (stream || is_stdin_source(path)) {
    job.from_stream = true;
    job.source_stream = stream ? stream : stdin_stream();
  }
  job.plot = o->plot;
  job.c_array = o->c_array;
  job.verbose = o->verbose;
  job.notes = !o->quiet;
  job.no_clobber = o->no_clobber;
  job.handle_signals = true;
  // The options were checked as they were read, and the parameters
  // clamped: only the levels wait for the bit depth.
  job.check_settings = false;
  job.trace_thread = o->spare_core ? 1 : 0;
  job.events = con_events(&run.base);
  job.events.echo = on_echo;
  job.events.name_outputs = name_outputs;
  lib_outcome out;
  return lib_convert(&job, &out) == KRELBY_OK ? 0 : 1;
}
