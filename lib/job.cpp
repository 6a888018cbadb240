// One source's conversion, from its settings to its outputs and lines: the
// same steps for the command line and the C API.
#include "lib/job.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "convert/c_array.h"
#include "convert/convert.h"
#include "convert/gain.h"
#include "convert/pipeline.h"
#include "convert/settings.h"
#include "lib/messages.h"
#include "lib/platform.h"
#include "lib/quote.h"
#include "lib/settings.h"
#include "quality/plot.h"
#include "quality/quality.h"
#include "resample/resample.h"
#include "safe_write/safe_file.h"
#include "safe_write/temp_spill.h"
#include "wav/decoded.h"
#include "wav/reader.h"
#include "wav/writer.h"

#ifndef KRELBY_VERSION
#define KRELBY_VERSION "0.0.0"
#endif

namespace {

constexpr uint64_t kGroupSteps = 8;
constexpr uint64_t kSampleBytes = 2; // a preview sample's
constexpr const char *kMsgPlot = "krelby: couldn't write the plot";
constexpr const char *kMsgArray = "krelby: couldn't write the C include";
constexpr const char *kCodeExtension = ".bin";
// A pipe's header may declare a placeholder for a size it could not know
// when it was written: 2 GiB or more is taken as that.
constexpr uint64_t kPlaceholderSize = 0x7FFFF000u;

uint32_t saturate_32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// ---- The run's state ----

struct src_closer {
  void operator()(wave_src *src) const {
    if (src->stream)
      close_wave_src(src);
    delete src;
  }
};
using src_ptr = std::unique_ptr<wave_src, src_closer>;

struct run {
  const lib_job *job;
  const krelby_settings *k;
  lib_talk talk;
  cv_settings s;
  std::atomic<bool> cancel{false};
  const char *name; // the source's name as given
  src_ptr src;      // a sound file, or null for samples in memory
  std::vector<int16_t> own; // samples in memory mixed down or picked
  cv_source in = {};
  file_stamp opened = {};
  lib_targets t; // where the outputs go
};

// The conversion room's progress hook: the caller's callback, whose nonzero
// answer sets the cancel flag that the pipeline checks once per block.
void progress_hook(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
  auto *r = static_cast<run *>(ctx);
  if (r->cancel.load(std::memory_order_relaxed))
    return;
  if (r->k->progress(r->k->progress_ctx, phase, done, total) != 0)
    r->cancel.store(true, std::memory_order_relaxed);
}

void echo(const run *r) {
  if (r->job->events.echo)
    r->job->events.echo(r->job->events.ctx, r->s.params.max_amp);
}

bool gain_from_source(const run *r) { return r->k->gain != KRELBY_GAIN_GIVEN; }

// The band-limited resampler runs for the sinc aims, and for the reference
// of the report, the picture and the automatic gain.
bool needs_band_limited(const run *r) {
  const krelby_settings *k = r->k;
  return k->resampler == KRELBY_RESAMPLER_SINC || k->report || r->job->plot ||
         k->gain == KRELBY_GAIN_AUTO || k->gain == KRELBY_GAIN_SNR;
}

bool can_read_twice(const wave_src *src) {
  struct stat st;
  return fstat(fileno(src->stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool size_known(const wave_src *src) {
  return can_read_twice(src) || src->data_left < kPlaceholderSize;
}

// ---- The source ----

// A sound file, by name or from the caller's stream. A stream the sound
// library reads, or one the gain search reads twice, is copied to a
// temporary file first.
krelby_error open_file(run *r) {
  r->src.reset(new (std::nothrow) wave_src);
  if (!r->src)
    return talk_no_memory(&r->talk, r->name);
  wave_src *src = r->src.get();
  src->stream = nullptr;
  wav_open_options how = kWavDefaultOpen;
  how.channel = r->k->mono ? kWavMixDown : r->k->channel > 0 ? r->k->channel : kWavInterleave;
  how.temp = open_temp_file;
  how.spool_wav = gain_from_source(r);
  const int opened = r->job->from_stream
                         ? open_wave_stream_with(src, r->job->source_stream, &how)
                         : open_wave_src_with(src, r->name, &how);
  if (opened >= 0) {
    r->in = cv_source_of(src);
    return KRELBY_OK;
  }
  src->stream = nullptr;
  if (!gain_from_source(r))
    echo(r);
  return talk_source_failure(&r->talk, r->name, src, r->k->channel);
}

// Samples in memory, mixed down or picked as the reader does for a file:
// a frame's mean rounded half away from zero, or the channel alone.
krelby_error take_samples(run *r) {
  const lib_samples *m = r->job->samples;
  const krelby_settings *k = r->k;
  r->in = {nullptr, m->samples, m->count, m->sample_rate, m->channels};
  if (m->count == 0)
    return talk_fail(&r->talk, KRELBY_ERR_OPEN, "samples: no data");
  if (k->channel > m->channels)
    return talk_fail(&r->talk, KRELBY_ERR_SETTING,
                     "samples: --channel=" + std::to_string(k->channel) + ", but it has " +
                         std::to_string(m->channels) + " channels");
  if (m->channels == 1 || (!k->mono && k->channel == 0))
    return KRELBY_OK;
  const size_t frames = m->count / m->channels;
  r->own.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t *frame = m->samples + i * m->channels;
    r->own[i] = k->mono ? wav_mix_frame(frame, m->channels) : frame[k->channel - 1];
  }
  r->in = {nullptr, r->own.data(), r->own.size(), m->sample_rate, 1};
  return KRELBY_OK;
}

void close_source(run *r) { r->src.reset(); }

// The amp from the source, as the gain rule asks; a file is rewound to its
// first sample after.
krelby_error choose_gain(run *r) {
  wave_src *src = r->src.get();
  const lib_talk *t = &r->talk;
  if (src && !can_read_twice(src))
    return talk_fail(t, KRELBY_ERR_SETTING,
                     "--gain reads the source twice, and " + quoted_name(r->name) +
                         " cannot be read twice (a pipe or a device)");
  int32_t amp = r->s.params.max_amp;
  const int found = src ? cv_find_gain(src, &r->s, &amp) : cv_find_gain_in(&r->in, &r->s, &amp);
  if (found != kGainFound) {
    const int temp_error = errno;
    const bool read_failed = src && src->read_error;
    const int read_errno = src ? src->error_number : 0;
    close_source(r);
    if (read_failed)
      return talk_read_failure(t, r->name, read_errno);
    switch (found) {
    case kGainNoMemory: return talk_no_memory(t, r->name);
    case kGainReadFailed:
      return talk_fail_as(t, KRELBY_ERR_READ, kLibMsgReadSource, kLibMsgReadSource);
    case kGainResampler:
      return talk_fail(t, KRELBY_ERR_RESAMPLER, "the resampler cannot convert between these rates");
    case kGainTempFailed: {
      const std::string why = quoted_name(temp_folder()) + ": " + std::strerror(temp_error);
      return talk_fail_as(t, KRELBY_ERR_TEMP, why,
                          std::string(kLibMsgWriteWav) + "\nkrelby: " + why);
    }
    case kGainCancelled:
      return talk_fail(t, KRELBY_ERR_CANCELLED, "cancelled by the progress callback");
    default: return talk_fail_as(t, KRELBY_ERR_NO_MEMORY, kLibMsgMemory, kLibMsgMemory);
    }
  }
  r->s.params.max_amp = amp;
  // The second pass reads the file the first one read, from its first
  // sample: never whatever the name leads to by now.
  if (src && !rewind_wave_src(src)) {
    const int error = src->error_number;
    close_source(r);
    return talk_read_failure(t, r->name, error);
  }
  echo(r);
  return KRELBY_OK;
}

// Opens and checks the source, and settles what depends on it: the rate in
// Hz, the amp chosen from it, the end level's reach.
krelby_error prepare(run *r) {
  const lib_talk *t = &r->talk;
  if (krelby_error e = r->job->samples ? take_samples(r) : open_file(r))
    return e;
  const uint32_t rate = r->in.sample_rate;
  // A rate in Hz is settled against this source's rate, or fails it alone.
  if (r->k->hz != 0 && !dpcm_settle_hz(&r->s.params, rate)) {
    close_source(r);
    return talk_fail(t, KRELBY_ERR_SETTING,
                     quoted_name(r->name) + ": --hz=" + std::to_string(r->k->hz) +
                         " is outside 1-1000 % of its " + std::to_string(rate) + " Hz (" +
                         std::to_string(dpcm_hz_lowest(rate)) + " to " +
                         std::to_string(dpcm_hz_highest(rate)) + ")");
  }
  // Channels interleaved into one stream are worth a word: the rate doubles.
  const uint16_t channels = r->in.channels;
  if (r->job->notes && channels > 1)
    talk(t, kLibErr,
         "krelby: " + quoted_name(r->name) + ": " + std::to_string(channels) +
             " channels interleaved into one stream at " + std::to_string(channels) +
             "x the rate (--mono mixes them down)");
  if (!gain_from_source(r))
    echo(r);
  // The file as opened: a change while it is read (the gain's pass too)
  // leaves nothing written.
  if (r->src)
    stamp_open_file(r->src->stream, &r->opened);
  if (needs_band_limited(r) && channels > kRsMaxChannels) {
    close_source(r);
    return talk_fail(t, KRELBY_ERR_SETTING,
                     quoted_name(r->name) + ": " + std::to_string(channels) +
                         " channels: --resampler=sinc, --report, --plot and --gain=auto take at "
                         "most " + std::to_string(kRsMaxChannels));
  }
  if (gain_from_source(r))
    if (krelby_error e = choose_gain(r))
      return e;
  if (r->src && r->job->events.source_bytes)
    r->job->events.source_bytes(r->job->events.ctx,
                                size_known(r->src.get()) ? r->src->data_left : 0);
  if (r->k->end_mode != KRELBY_END_NONE &&
      !dpcm_end_reachable(r->s.params.out_bits, r->s.start_level, r->s.end_level,
                          cv_expected_steps(&r->in, &r->s))) {
    close_source(r);
    return talk_fail(t, KRELBY_ERR_END_UNREACHABLE,
                     "--end-level cannot be reached from the start level in the steps of this "
                     "source");
  }
  return KRELBY_OK;
}

// ---- The outputs ----

struct outputs {
  safe_set set;
  int code = -1, wav = -1, plot = -1, include = -1; // indices in set
  std::unique_ptr<q_plot> picture;
  cv_c_array c_array;
  uint64_t pad_groups = 0;
};

int add(safe_set *set, const lib_target *t) {
  if (t->stream)
    return safe_add_stream(set, t->stream_name ? t->stream_name : "-", t->stream);
  return t->path ? safe_add(set, t->path) : -1;
}

std::FILE *stream_of(outputs *o, int index) {
  return index < 0 ? nullptr : safe_stream(&o->set, index);
}

// The fixed line for the output a set's failure concerns.
const char *failed_line(const outputs *o, krelby_error *code) {
  const int failed = o->set.failed;
  *code = failed == o->wav ? KRELBY_ERR_PREVIEW_WRITE : KRELBY_ERR_STREAM_WRITE;
  return failed == o->plot      ? kMsgPlot
         : failed == o->wav     ? kLibMsgWriteWav
         : failed == o->include ? kMsgArray
                                : kLibMsgWriteCode;
}

krelby_error fail_outputs(run *r, outputs *o) {
  krelby_error code;
  const char *line = failed_line(o, &code);
  return talk_set_failure(&r->talk, code, line, &o->set, r->name);
}

// The preview's header before the first step: sizes from the source's,
// made true at the end; for a stream that cannot be rewound, the sizes the
// run will give where the length is known.
void first_header(const run *r, bool exact, wavout_params *hp) {
  const cv_settings *s = &r->s;
  const cv_source *in = &r->in;
  uint64_t steps = cv_expected_steps(in, s);
  if (s->layout.pad_bytes > 1) { // whole multiples of the padding's bytes
    const uint64_t pad = s->layout.pad_bytes, groups = steps / kGroupSteps;
    steps = (groups + pad - 1) / pad * pad * kGroupSteps;
  }
  cv_header_params(in, &s->params, hp);
  if (exact && (!r->src || r->src->length_known))
    hp->frames = hp->rf64 ? steps : saturate_32(steps);
}

// The picture, spanning the steps the source will make (a pipe: the steps
// as they come). False when it cannot have the memory.
bool make_plot(run *r, outputs *o, uint32_t rate) {
  o->picture.reset(new (std::nothrow) q_plot);
  if (!o->picture)
    return false;
  dpcm_state bounds;
  dpcm_init(&bounds, &r->s.params);
  if (r->src && r->src->length_known)
    q_plot_init(o->picture.get(), cv_expected_steps(&r->in, &r->s), rate, bounds.lowest,
                bounds.highest, true);
  else // a pipe: the picture spans the steps as they come
    q_plot_init_open(o->picture.get(), rate, bounds.lowest, bounds.highest, true);
  return true;
}

std::string own_name(const char *path) {
  std::string p(path);
  return p.substr(own_name_start(p));
}

std::string plot_title(const run *r, const q_report *figures) {
  const dpcm_params *params = &r->s.params;
  char snr[32];
  if (figures->silent)
    std::snprintf(snr, sizeof snr, "silent");
  else
    std::snprintf(snr, sizeof snr, "%.2f dB", figures->snr_db);
  char rate[24];
  if (params->rate_hz != 0)
    std::snprintf(rate, sizeof rate, "%d Hz", params->rate_hz);
  else
    std::snprintf(rate, sizeof rate, "%d%%", params->rate_percent);
  char title[160];
  std::snprintf(title, sizeof title,
                " | rate %s | amp %d | %d bits | %s encoder | %s resampler | SNR %s", rate,
                params->max_amp, params->out_bits,
                r->k->encoder == KRELBY_ENCODER_OPTIMAL ? "optimal" : "greedy",
                r->k->resampler == KRELBY_RESAMPLER_SINC ? "sinc" : "hold", snr);
  return own_name(r->name) + title;
}

// What the C include's comment line says: krelby's version, the source as
// given and the settings the stream was made with.
std::string c_include_comment(const run *r) {
  const krelby_settings *k = r->k;
  const dpcm_params *params = &r->s.params;
  std::string text = std::string("krelby ") + KRELBY_VERSION + " | source " + r->name +
                     " | rate " + std::to_string(params->rate_percent) + "% | amp " +
                     std::to_string(params->max_amp) + " | " + std::to_string(params->out_bits) +
                     " bits | " + (k->encoder == KRELBY_ENCODER_OPTIMAL ? "optimal" : "greedy") +
                     " encoder | " + (k->resampler == KRELBY_RESAMPLER_SINC ? "sinc" : "hold") +
                     " resampler | start level " + std::to_string(k->start_level);
  if (k->mono)
    text += " | channels mixed down";
  else if (k->channel > 0)
    text += " | channel " + std::to_string(k->channel);
  if (k->end_mode == KRELBY_END_START)
    text += " | end level " + std::to_string(k->start_level);
  else if (k->end_mode == KRELBY_END_LEVEL)
    text += " | end level " + std::to_string(k->end_level);
  text += k->msb_first ? " | first step in the most significant bit"
                       : " | first step in the least significant bit";
  if (k->pad > 0)
    text += " | padded to a multiple of " + std::to_string(k->pad) + " bytes";
  return text;
}

// A write, a read or a temporary file that failed in the conversion: the
// outputs abandoned and the reason told. error is the errno the conversion
// left, read_error the source's.
krelby_error fail_conversion(run *r, outputs *o, convert_result result, int error,
                             int read_error) {
  const lib_talk *t = &r->talk;
  lib_outcome *out = t->out;
  const lib_target *failed = result == kConvertWavWriteFailed    ? &r->t.preview
                             : result == kConvertArrayWriteFailed ? &r->t.include
                                                                  : &r->t.code;
  switch (result) {
  case kConvertWavWriteFailed:
  case kConvertCodeWriteFailed:
  case kConvertArrayWriteFailed:
    if (failed->stream && failed->exact_header) { // a write callback
      safe_abort(&o->set);
      return talk_fail_as(
          t,
          result == kConvertWavWriteFailed ? KRELBY_ERR_PREVIEW_WRITE : KRELBY_ERR_STREAM_WRITE,
          std::string(failed->stream_name) + ": " +
              (error == EIO ? "the write callback refused its bytes" : std::strerror(error)),
          result == kConvertWavWriteFailed ? kLibMsgWriteWav : kLibMsgWriteCode);
    }
    safe_note_failure(&o->set,
                      result == kConvertWavWriteFailed     ? o->wav
                      : result == kConvertArrayWriteFailed ? o->include
                                                           : o->code,
                      error);
    safe_abort(&o->set);
    return fail_outputs(r, o);
  case kConvertReadFailed:
    safe_abort(&o->set);
    return talk_read_failure(t, r->name, read_error);
  case kConvertNoMemory: safe_abort(&o->set); return talk_no_memory(t, r->name);
  case kConvertTempFailed:
    // What waits for the optimal encoder went past memory, onto a file in
    // the temporary folder, and that file failed.
    safe_abort(&o->set);
    talk_fail_as(t, KRELBY_ERR_TEMP, quoted_name(temp_folder()) + ": " + std::strerror(error),
                 kLibMsgWriteWav);
    talk(t, kLibErr, "krelby: " + out->reason);
    return out->code;
  case kConvertResamplerFailed:
    safe_abort(&o->set);
    return talk_fail(t, KRELBY_ERR_RESAMPLER, "the resampler cannot convert between these rates");
  case kConvertEndUnreachable:
    safe_abort(&o->set);
    return talk_fail(t, KRELBY_ERR_END_UNREACHABLE,
                     "--end-level cannot be reached from the start level in the steps of this "
                     "source");
  case kConvertCancelled:
    safe_abort(&o->set);
    return talk_fail(t, KRELBY_ERR_CANCELLED, "cancelled by the progress callback");
  case kConvertOk: break;
  }
  return KRELBY_OK;
}

void fill_report(const q_report *q, int32_t amp, krelby_report *rep) {
  rep->snr = q->silent ? NAN : q->snr_db;
  rep->segsnr = q->seg_silent ? NAN : q->segsnr_db;
  rep->overload = q->overload_pct;
  rep->clipped = q->clipped_pct;
  rep->silent = q->silent;
  rep->seg_silent = q->seg_silent;
  rep->amp = amp;
  rep->steps = q->steps;
}

// A whole conversion: the outputs renamed into place, then the lines of -v
// and the report.
krelby_error finish(run *r, outputs *o, uint64_t groups, const wavout_params *first,
                    uint64_t plot_bytes, const q_report *figures) {
  const lib_talk *t = &r->talk;
  const lib_job *job = r->job;
  const bool committed = safe_commit(&o->set);
  talk_written(t, &o->set);
  if (!committed)
    return fail_outputs(r, o);
  talk_set_notes(t, &o->set);
  if (job->verbose) {
    if (r->t.preview.made())
      talk(t, kLibErr,
           lib_wrote_line(r->t.preview.path ? r->t.preview.path : r->t.preview.stream_name,
                          groups * kGroupSteps, first->sample_rate,
                          wavout_header_bytes(first) + groups * kGroupSteps * kSampleBytes));
    const std::string code_name = r->t.code.path ? r->t.code.path : r->t.code.stream_name;
    if (r->k->pad > 0)
      talk(t, kLibErr,
           lib_wrote_padded_line(code_name, groups * kGroupSteps, groups,
                                 o->pad_groups * kGroupSteps));
    else
      talk(t, kLibErr, lib_wrote_line(code_name, groups * kGroupSteps, 0, groups));
    if (job->plot)
      talk(t, kLibErr, lib_wrote_picture_line(r->t.picture.path, plot_bytes));
    if (job->c_array)
      talk(t, kLibErr, lib_wrote_picture_line(r->t.include.path, o->c_array.text_bytes));
  }
  lib_outcome *out = t->out;
  out->has_report = r->k->report != 0;
  if (out->has_report) {
    fill_report(figures, r->s.params.max_amp, &out->report);
    char line[256];
    q_report_format(figures, r->s.params.max_amp, line, sizeof line);
    talk(t, kLibOut, line);
  }
  return KRELBY_OK;
}

// The conversion of an open source into its outputs.
krelby_error convert(run *r) {
  const lib_job *job = r->job;
  r->t = job->outputs;
  if (job->events.name_outputs)
    job->events.name_outputs(job->events.ctx, r->s.params.max_amp, &r->t);
  outputs o;
  safe_init(&o.set);
  o.set.no_clobber = job->no_clobber;
  o.set.handle_signals = job->handle_signals;
  // Committed in this order: the packed stream, the preview, the picture,
  // then the C include.
  o.code = add(&o.set, &r->t.code);
  o.wav = add(&o.set, &r->t.preview);
  o.plot = job->plot ? add(&o.set, &r->t.picture) : -1;
  o.include = job->c_array ? add(&o.set, &r->t.include) : -1;
  wavout_params hp; // the preview's header
  first_header(r, r->t.preview.exact_header, &hp);
  if (job->plot && !make_plot(r, &o, hp.sample_rate)) {
    close_source(r);
    return talk_no_memory(&r->talk, r->name);
  }
  // Before anything is created: the source is never written to, the
  // outputs never share a file, folders and files the user may not write
  // are refused.
  if (o.set.count > 0 &&
      (!safe_check(&o.set, r->src ? fileno(r->src->stream) : -1) || !safe_create(&o.set))) {
    close_source(r);
    return fail_outputs(r, &o);
  }
  talk_written(&r->talk, &o.set);
  const wavout_params first = hp; // for -v
  if (job->c_array) {
    if (!cv_c_array_begin(&o.c_array, stream_of(&o, o.include),
                          lib_c_include_ident(r->t.code.path), c_include_comment(r))) {
      safe_note_failure(&o.set, o.include, errno);
      safe_abort(&o.set);
      close_source(r);
      return fail_outputs(r, &o);
    }
    r->s.layout.c_array = &o.c_array;
  }
  uint64_t groups = 0;
  q_report figures = {};
  const bool want_figures = r->k->report || job->plot;
  errno = 0;
  convert_result result = cv_convert(&r->s, &r->in, &hp, !r->t.preview.exact_header,
                                     stream_of(&o, o.wav), stream_of(&o, o.code), &groups,
                                     want_figures ? &figures : nullptr, o.picture.get(),
                                     &o.pad_groups);
  if (result == kConvertOk && job->c_array && !cv_c_array_end(&o.c_array, first.sample_rate))
    result = kConvertArrayWriteFailed;
  // The failed write or flush left its reason in errno.
  const int error = errno;
  const int read_error = r->src ? r->src->error_number : 0;
  file_stamp at_end = {};
  if (r->src)
    stamp_open_file(r->src->stream, &at_end);
  close_source(r); // closed before the outputs are put in place
  // A stop asked for after the last block still stops the run.
  if (result == kConvertOk && r->cancel.load())
    result = kConvertCancelled;
  if (result != kConvertOk)
    return fail_conversion(r, &o, result, error, read_error);
  if (stamp_changed(&r->opened, &at_end)) {
    safe_abort(&o.set);
    return talk_changed_while_read(&r->talk, r->name);
  }
  uint64_t plot_bytes = 0;
  if (job->plot) {
    std::string svg = q_plot_svg(o.picture.get(), plot_title(r, &figures).c_str());
    plot_bytes = svg.size();
    std::FILE *f = stream_of(&o, o.plot);
    if (std::fwrite(svg.data(), 1, svg.size(), f) != svg.size() || std::fflush(f) != 0) {
      safe_note_failure(&o.set, o.plot, errno);
      safe_abort(&o.set);
      return fail_outputs(r, &o);
    }
  }
  const krelby_error code = finish(r, &o, groups, &first, plot_bytes, &figures);
  if (code != KRELBY_OK)
    return code;
  lib_outcome *out = r->talk.out;
  out->amp = r->s.params.max_amp;
  out->steps = groups * kGroupSteps;
  out->preview_rate = hp.sample_rate;
  out->header_bytes = static_cast<uint32_t>(wavout_header_bytes(&hp));
  wavout_make_header(out->header, &hp);
  return KRELBY_OK;
}

} // namespace

std::string lib_c_include_ident(const std::string &code_name) {
  std::string stem = code_name;
  const size_t n = std::strlen(kCodeExtension);
  if (stem.size() >= n && stem.compare(stem.size() - n, n, kCodeExtension) == 0)
    stem.resize(stem.size() - n);
  return cv_c_identifier(stem.substr(own_name_start(stem)));
}

krelby_error lib_convert(const lib_job *job, lib_outcome *out) {
  *out = lib_outcome();
  auto r = std::make_unique<run>();
  r->job = job;
  r->k = &job->settings;
  r->talk = {&job->events, out};
  r->name = job->samples ? "samples" : job->source;
  if (job->check_settings ? !lib_check_settings(r->k, out) : !lib_check_levels(r->k, out)) {
    talk(&r->talk, kLibErr, "krelby: " + out->reason);
    return out->code;
  }
  r->s = lib_cv_settings(r->k, job->trace_thread);
  if (r->k->progress)
    r->s.progress = {progress_hook, r.get()};
  r->s.plot = job->plot;
  r->s.cancel = &r->cancel;
  if (krelby_error e = prepare(r.get()))
    return e;
  return convert(r.get());
}
