// One conversion of the library, from its settings to its result: the same
// steps the command line takes for one source, with failures kept as codes
// and reason lines instead of printed.
#include "lib/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "convert/convert.h"
#include "convert/gain.h"
#include "convert/pipeline.h"
#include "convert/plain.h"
#include "convert/settings.h"
#include "lib/outputs.h"
#include "quality/quality.h"
#include "resample/resample.h"
#include "search/optimal.h"
#include "search/threaded.h"
#include "wav/decoded.h"
#include "wav/reader.h"
#include "wav/writer.h"

namespace {

constexpr int32_t kMaxThreads = 256; // each holds about 4 MiB
constexpr int32_t kMaxChannel = 65535;
constexpr uint64_t kGroupSteps = 8;
constexpr uint64_t kSampleBytes = 2; // a preview sample's
// Most groups whose preview samples a 44-byte header can size.
constexpr uint64_t kMaxRiffGroups = kMaxRiffDataBytes / (kGroupSteps * kSampleBytes);

bool fail(lib_failure *f, krelby_error code, std::string reason) {
  f->code = code;
  f->reason = std::move(reason);
  return false;
}

std::string quoted(int32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "'%d'", v);
  return text;
}

uint32_t saturate_32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// ---- The run's state ----

struct lib_call {
  const krelby_settings *ks;
  cv_settings s;
  std::atomic<bool> cancel{false};
};

// The conversion room's progress hook: the caller's callback, whose nonzero
// answer sets the cancel flag that the pipeline checks once per block.
void progress_hook(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
  auto *call = static_cast<lib_call *>(ctx);
  if (call->cancel.load(std::memory_order_relaxed))
    return;
  if (call->ks->progress(call->ks->progress_ctx, phase, done, total) != 0)
    call->cancel.store(true, std::memory_order_relaxed);
}

bool address_space_limited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

unsigned cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The conversion room's settings for these, as the command line fills them
// for one source converted alone.
void fill_settings(lib_call *call) {
  const krelby_settings *k = call->ks;
  dpcm_params params = {k->rate, k->amp, k->bits};
  params.rate_hz = k->hz; // settled against the source's rate once it is open
  cv_settings s = cv_default_settings(&params);
  if (k->progress)
    s.progress = {progress_hook, call};
  s.temp = {open_temp_file, nullptr};
  s.encoder = k->encoder == KRELBY_ENCODER_OPTIMAL ? kCvOptimal : kCvGreedy;
  s.resampler = k->resampler == KRELBY_RESAMPLER_SINC ? kCvSinc : kCvHold;
  s.gain = k->gain == KRELBY_GAIN_PEAK   ? kCvGainPeak
           : k->gain == KRELBY_GAIN_AUTO ? kCvGainSegsnr
           : k->gain == KRELBY_GAIN_SNR  ? kCvGainSnr
                                         : kCvGainGiven;
  s.layout.msb_first = k->msb_first != 0;
  s.preview = k->preview == KRELBY_PREVIEW_FULL ? kCvPreviewFull : kCvPreviewClassic;
  s.layout.pad_bytes = static_cast<uint32_t>(k->pad);
  s.start_level = k->start_level;
  s.end_level = k->end_mode == KRELBY_END_NONE    ? kNoEndLevel
                : k->end_mode == KRELBY_END_START ? k->start_level
                                                  : k->end_level;
  const unsigned n = cores();
  s.threads = k->threads > 0 ? k->threads
                             : dpcm_parallel_threads_for(std::min<unsigned>(n, 16));
  // The gain search's threads end before the conversion starts, but the C
  // library keeps their stacks: under a limit on the address space, the
  // conversion could then lack what it would have had.
  s.gain_threads = address_space_limited() ? 1 : s.threads;
  s.trace_thread = n >= 2;
  s.report = k->report != 0;
  s.plot = false;
  s.cancel = &call->cancel;
  call->s = s;
}

// The band-limited resampler runs for the sinc aims, and for the reference
// of the report and the automatic gain.
bool needs_band_limited(const krelby_settings *k) {
  return k->resampler == KRELBY_RESAMPLER_SINC || k->report || k->gain == KRELBY_GAIN_AUTO ||
         k->gain == KRELBY_GAIN_SNR;
}

// ---- The source ----

struct src_closer {
  void operator()(wave_src *src) const {
    if (src->stream)
      close_wave_src(src);
    delete src;
  }
};
using src_ptr = std::unique_ptr<wave_src, src_closer>;

bool no_memory(lib_failure *f, const char *name) {
  return fail(f, KRELBY_ERR_NO_MEMORY, std::string(name) + ": Cannot allocate memory");
}

// Why a source was refused, in the command line's words.
bool source_refused(lib_failure *f, const char *path, const wave_src *src, int32_t channel) {
  const std::string name(path);
  if (src->refusal == kWavNoSuchChannel)
    return fail(f, KRELBY_ERR_SETTING,
                name + ": --channel=" + std::to_string(channel) + ", but it has " +
                    std::to_string(src->source_channels) + " channels");
  if (src->refusal == kWavLibraryFailed && src->library_words[0])
    return fail(f, KRELBY_ERR_OPEN, name + ": " + src->library_words);
  if (src->refusal == kWavSystemError && src->error_number == ENOMEM)
    return no_memory(f, path);
  const char *other = src->refusal == kWavNotAWaveFile
                          ? wav_other_format(src->head, src->head_bytes)
                          : nullptr;
  if (other)
    return fail(f, KRELBY_ERR_OPEN,
                name + ": " + other +
                    ", not a WAV file: convert it to WAV first (for example with sox or ffmpeg)");
  return fail(f, KRELBY_ERR_OPEN, name + ": " + wav_refusal_words(src->refusal, src->error_number));
}

bool read_failed(lib_failure *f, const char *name, int error_number) {
  if (error_number == ENOMEM)
    return no_memory(f, name);
  return fail(f, KRELBY_ERR_READ,
              std::string(name) + ": " +
                  (error_number != 0 ? std::strerror(error_number) : "read error"));
}

bool can_read_twice(const wave_src *src) {
  struct stat st;
  return fstat(fileno(src->stream), &st) == 0 && S_ISREG(st.st_mode);
}

// The file opened as the command line opens it: channels mixed down or
// picked, a stream the sound library or the gain search must seek copied
// to a temporary file.
bool open_file(const char *path, const krelby_settings *k, src_ptr *out, lib_failure *f) {
  out->reset(new (std::nothrow) wave_src);
  if (!*out)
    return no_memory(f, path);
  wave_src *src = out->get();
  src->stream = nullptr;
  wav_open_options how = kWavDefaultOpen;
  how.channel = k->mono ? kWavMixDown : k->channel > 0 ? k->channel : kWavInterleave;
  how.temp = open_temp_file;
  how.spool_wav = k->gain != KRELBY_GAIN_GIVEN;
  if (open_wave_src_with(src, path, &how) < 0) {
    src->stream = nullptr;
    return source_refused(f, path, src, k->channel);
  }
  return true;
}

// Samples in memory, mixed down or picked as the reader does for a file:
// a frame's mean rounded half away from zero, or the channel alone.
bool take_samples(const lib_source *in, const krelby_settings *k, std::vector<int16_t> *own,
                  cv_source *out, lib_failure *f) {
  *out = {nullptr, in->samples, in->count, in->sample_rate, in->channels};
  if (in->count == 0)
    return fail(f, KRELBY_ERR_OPEN, "samples: no data");
  if (k->channel > in->channels)
    return fail(f, KRELBY_ERR_SETTING,
                "samples: --channel=" + std::to_string(k->channel) + ", but it has " +
                    std::to_string(in->channels) + " channels");
  if (in->channels == 1 || (!k->mono && k->channel == 0))
    return true;
  const size_t frames = in->count / in->channels;
  own->resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t *frame = in->samples + i * in->channels;
    (*own)[i] = k->mono ? wav_mix_frame(frame, in->channels) : frame[k->channel - 1];
  }
  *out = {nullptr, own->data(), own->size(), in->sample_rate, 1};
  return true;
}

// ---- The preview's header ----

// The header before the first step: for a file, the command line's (its
// sizes made true at the end); for a callback, whose bytes cannot be
// rewritten, the sizes the run will give where the length is known.
void first_header(const wave_src *src, const cv_source *in, const cv_settings *s, bool exact,
                  wavout_params *hp) {
  const dpcm_params *p = &s->params;
  uint64_t steps = cv_expected_steps(in, s);
  if (s->layout.pad_bytes > 1) { // whole multiples of the padding's bytes
    const uint64_t pad = s->layout.pad_bytes, groups = steps / kGroupSteps;
    steps = (groups + pad - 1) / pad * pad * kGroupSteps;
  }
  if (src) {
    output_header_params(src, p, hp);
    if (exact && src->length_known)
      hp->frames = hp->rf64 ? steps : saturate_32(steps);
    return;
  }
  const dpcm_ratio r = dpcm_ratio_of(p);
  hp->sample_rate = saturate_32(uint64_t{in->sample_rate} * r.per_read / r.per_step * in->channels);
  hp->bytes_per_sample = kSampleBytes;
  hp->channels = 1;
  const uint64_t groups = dpcm_groups_at(in->count, p);
  hp->rf64 = groups > kMaxRiffGroups;
  if (exact)
    hp->frames = hp->rf64 ? steps : saturate_32(steps);
  else
    hp->frames = hp->rf64 ? groups * kGroupSteps
                          : saturate_32(in->count / in->channels * r.per_read / r.per_step *
                                        in->channels);
}

// ---- The conversion ----

// The header, every step (the plain stage where the settings ask for
// nothing else), then the preview's header made true where it can be
// rewritten, and both outputs flushed. *steps gets the steps made, hp the
// header's final sizes.
convert_result convert(const cv_settings *s, wave_src *src, cv_source *mem, lib_outputs *out,
                       wavout_params *hp, uint64_t *steps, q_report *report) {
  *steps = 0;
  if (out->wav) {
    uint8_t header[kMaxHeaderBytes];
    wavout_make_header(header, hp);
    const size_t n = wavout_header_bytes(hp);
    if (std::fwrite(header, 1, n, out->wav) != n)
      return kConvertWavWriteFailed;
  }
  convert_result r;
  const cv_layout *layout = cv_layout_is_plain(&s->layout) ? nullptr : &s->layout;
  int32_t last_level = s->start_level;
  if (src) {
    wav_read_ahead_start(src); // the file read on a thread of its own where one can be had
    if (cv_is_plain(s)) {
      uint64_t groups = 0;
      r = cv_plain(&s->params, src, out->wav, out->code, &groups, &s->progress, s->cancel,
                   layout, &last_level, s->preview);
      *steps = groups * kGroupSteps;
    } else {
      cv_source in = cv_source_of(src);
      r = cv_pipeline(s, &in, out->wav, out->code, steps, report, nullptr, nullptr, &last_level);
    }
  } else {
    r = cv_pipeline(s, mem, out->wav, out->code, steps, report, nullptr, nullptr, &last_level);
  }
  if (r == kConvertOk && layout) { // the padding, after the figures
    uint64_t padding = 0;
    r = cv_pad_streams(layout, s->params.out_bits, last_level, *steps / kGroupSteps, out->wav,
                       out->code, &padding);
    *steps += padding * kGroupSteps;
  }
  if (r != kConvertOk)
    return r;
  const uint64_t data_bytes = *steps * kSampleBytes;
  if (out->wav && out->wav_seekable) {
    if (!wavout_finish(out->wav, hp, data_bytes))
      return kConvertWavWriteFailed;
  } else if (out->wav && std::fflush(out->wav) != 0) {
    return kConvertWavWriteFailed;
  }
  // The header as it stands at the end (a FIFO's, which cannot be
  // rewritten, as it would be).
  hp->frames = *steps;
  if (!hp->rf64 && data_bytes > kMaxRiffDataBytes)
    hp->rf64 = true;
  if (out->code && std::fflush(out->code) != 0)
    return kConvertCodeWriteFailed;
  return kConvertOk;
}

// A failed conversion's code and reason line.
void conversion_failed(convert_result r, int error, const wave_src *src, const char *name,
                       lib_outputs *out, lib_failure *f) {
  switch (r) {
  case kConvertWavWriteFailed:
  case kConvertCodeWriteFailed:
    lib_write_failure(out, r == kConvertWavWriteFailed, error, &f->code, &f->reason);
    if (f->code == KRELBY_ERR_NO_MEMORY)
      f->reason = std::string(name) + ": Cannot allocate memory";
    return;
  case kConvertReadFailed: read_failed(f, name, src ? src->error_number : 0); break;
  case kConvertNoMemory: no_memory(f, name); break;
  case kConvertResamplerFailed:
    fail(f, KRELBY_ERR_RESAMPLER, "the resampler cannot convert between these rates");
    break;
  case kConvertEndUnreachable:
    fail(f, KRELBY_ERR_END_UNREACHABLE,
         "--end-level cannot be reached from the start level in the steps of this source");
    break;
  case kConvertTempFailed:
    fail(f, KRELBY_ERR_TEMP, temp_folder() + ": " + std::strerror(error));
    break;
  default:
    if (r == kConvertCancelled)
      fail(f, KRELBY_ERR_CANCELLED, "cancelled by the progress callback");
    else
      no_memory(f, name);
    break;
  }
  lib_abandon_outputs(out);
}

// The amp from the source, as the gain rule asks; a file is rewound to its
// first sample after.
bool choose_gain(lib_call *call, wave_src *src, cv_source *mem, const char *name,
                 lib_failure *f) {
  if (src && !can_read_twice(src))
    return fail(f, KRELBY_ERR_SETTING,
                std::string("--gain reads the source twice, and ") + name +
                    " cannot be read twice (a pipe or a device)");
  int32_t amp = call->s.params.max_amp;
  int r = src ? cv_find_gain(src, &call->s, &amp) : cv_find_gain_in(mem, &call->s, &amp);
  switch (r) {
  case kGainFound: break;
  case kGainReadFailed: return read_failed(f, name, src ? src->error_number : 0);
  case kGainResampler:
    return fail(f, KRELBY_ERR_RESAMPLER, "the resampler cannot convert between these rates");
  case kGainTempFailed:
    return fail(f, KRELBY_ERR_TEMP, temp_folder() + ": " + std::strerror(errno));
  case kGainCancelled: return fail(f, KRELBY_ERR_CANCELLED, "cancelled by the progress callback");
  default: return no_memory(f, name);
  }
  call->s.params.max_amp = amp;
  // The second pass reads the file the first one read, from its first
  // sample: never whatever the name leads to by now.
  if (src && !rewind_wave_src(src))
    return read_failed(f, name, src->error_number);
  return true;
}

void fill_report(const q_report *q, int32_t amp, krelby_report *r) {
  r->snr = q->silent ? NAN : q->snr_db;
  r->segsnr = q->seg_silent ? NAN : q->segsnr_db;
  r->overload = q->overload_pct;
  r->clipped = q->clipped_pct;
  r->silent = q->silent;
  r->seg_silent = q->seg_silent;
  r->amp = amp;
  r->steps = q->steps;
}

} // namespace

bool lib_check_settings(const krelby_settings *k, lib_failure *f) {
  if (k->size != sizeof(krelby_settings))
    return fail(f, KRELBY_ERR_ARGUMENT,
                "settings: a record of " + std::to_string(k->size) + " bytes, not the " +
                    std::to_string(sizeof(krelby_settings)) +
                    " of this version (krelby_default_settings fills it)");
  if (k->rate < 1 || k->rate > 1000)
    return fail(f, KRELBY_ERR_SETTING, "--rate accepts 1 to 1000, not " + quoted(k->rate));
  if (k->amp < 2)
    return fail(f, KRELBY_ERR_SETTING, "--amp accepts 2 or more, not " + quoted(k->amp));
  if (k->bits < 2 || k->bits > 8)
    return fail(f, KRELBY_ERR_SETTING, "--bits accepts 2 to 8, not " + quoted(k->bits));
  if (k->gain < KRELBY_GAIN_GIVEN || k->gain > KRELBY_GAIN_SNR)
    return fail(f, KRELBY_ERR_SETTING,
                "--gain accepts given, peak, auto or snr, not " + quoted(k->gain));
  if (k->encoder != KRELBY_ENCODER_GREEDY && k->encoder != KRELBY_ENCODER_OPTIMAL)
    return fail(f, KRELBY_ERR_SETTING,
                "--encoder accepts greedy or optimal, not " + quoted(k->encoder));
  if (k->resampler != KRELBY_RESAMPLER_HOLD && k->resampler != KRELBY_RESAMPLER_SINC)
    return fail(f, KRELBY_ERR_SETTING,
                "--resampler accepts hold or sinc, not " + quoted(k->resampler));
  if (k->end_mode < KRELBY_END_NONE || k->end_mode > KRELBY_END_START)
    return fail(f, KRELBY_ERR_SETTING,
                "--end-level accepts none, a level or start, not " + quoted(k->end_mode));
  if (k->channel < 0 || k->channel > kMaxChannel)
    return fail(f, KRELBY_ERR_SETTING,
                "--channel accepts a channel from 1 (the first), not " + quoted(k->channel));
  if (k->threads < 0 || k->threads > kMaxThreads)
    return fail(f, KRELBY_ERR_SETTING,
                "--threads accepts a count of threads from 1 to 256, not " + quoted(k->threads));
  if (k->hz < 0)
    return fail(f, KRELBY_ERR_SETTING,
                "--hz accepts an output rate in Hz, such as 16574, not " + quoted(k->hz));
  if (k->pad < 0 || static_cast<uint32_t>(k->pad) > kMaxPadBytes)
    return fail(f, KRELBY_ERR_SETTING,
                "--pad accepts a count of bytes from 1 to 65536, not " + quoted(k->pad));
  if (k->preview != KRELBY_PREVIEW_CLASSIC && k->preview != KRELBY_PREVIEW_FULL)
    return fail(f, KRELBY_ERR_SETTING,
                "--preview accepts classic or full, not " + quoted(k->preview));
  if (k->mono && k->channel != 0)
    return fail(f, KRELBY_ERR_SETTING, "--mono and --channel together: give one of them");
  if (k->end_mode != KRELBY_END_NONE && k->encoder != KRELBY_ENCODER_OPTIMAL)
    return fail(f, KRELBY_ERR_SETTING,
                "--end-level needs --encoder=optimal (or --best): the greedy rule cannot "
                "promise where it ends");
  const int32_t lowest = -(1 << k->bits) / 2, highest = (1 << k->bits) / 2 - 1;
  auto outside = [&](const char *name, int32_t level) {
    return fail(f, KRELBY_ERR_SETTING,
                std::string("--") + name + " accepts a level from " + std::to_string(lowest) +
                    " to " + std::to_string(highest) + " at " + std::to_string(k->bits) +
                    " bits, not " + std::to_string(level));
  };
  if (k->start_level < lowest || k->start_level > highest)
    return outside("start-level", k->start_level);
  if (k->end_mode == KRELBY_END_LEVEL && (k->end_level < lowest || k->end_level > highest))
    return outside("end-level", k->end_level);
  return true;
}

krelby_error lib_run(const lib_source *source, const krelby_settings *k,
                     const krelby_output *preview, const krelby_output *stream,
                     krelby_result *result, lib_failure *f) {
  auto call = std::make_unique<lib_call>();
  call->ks = k;
  fill_settings(call.get());
  const char *name = source->path ? source->path : "samples";

  src_ptr src;
  std::vector<int16_t> own; // samples mixed down or picked
  cv_source mem = {};
  if (source->path) {
    if (!open_file(source->path, k, &src, f))
      return f->code;
    mem = cv_source_of(src.get());
  } else if (!take_samples(source, k, &own, &mem, f)) {
    return f->code;
  }
  // A rate in Hz is settled against the source's rate, as the command line does.
  if (k->hz != 0 && !dpcm_settle_hz(&call->s.params, mem.sample_rate)) {
    fail(f, KRELBY_ERR_SETTING,
         std::string(name) + ": --hz=" + std::to_string(k->hz) + " is outside 1-1000 % of its " +
             std::to_string(mem.sample_rate) + " Hz (" +
             std::to_string(dpcm_hz_lowest(mem.sample_rate)) + " to " +
             std::to_string(dpcm_hz_highest(mem.sample_rate)) + ")");
    return f->code;
  }
  if (needs_band_limited(k) && mem.channels > kRsMaxChannels) {
    fail(f, KRELBY_ERR_SETTING,
         std::string(name) + ": " + std::to_string(mem.channels) +
             " channels: --resampler=sinc, --report, --plot and --gain=auto take at most " +
             std::to_string(kRsMaxChannels));
    return f->code;
  }
  if (k->gain != KRELBY_GAIN_GIVEN && !choose_gain(call.get(), src.get(), &mem, name, f))
    return f->code;
  const cv_settings *s = &call->s;
  if (k->end_mode != KRELBY_END_NONE &&
      !dpcm_end_reachable(s->params.out_bits, s->start_level, s->end_level,
                          cv_expected_steps(&mem, s))) {
    fail(f, KRELBY_ERR_END_UNREACHABLE,
         "--end-level cannot be reached from the start level in the steps of this source");
    return f->code;
  }

  lib_outputs out;
  if (!lib_open_outputs(&out, preview, stream, src ? fileno(src->stream) : -1, &f->code,
                        &f->reason))
    return f->code;
  wavout_params hp;
  first_header(src.get(), &mem, s, !out.wav_seekable, &hp);
  uint64_t steps = 0;
  q_report figures = {};
  errno = 0;
  convert_result r = convert(s, src.get(), src ? nullptr : &mem, &out, &hp, &steps,
                             s->report ? &figures : nullptr);
  const int error = errno; // a failed write's or temporary's reason
  // A stop asked for after the last block still stops the run: a nonzero
  // answer of the progress callback always ends in KRELBY_ERR_CANCELLED.
  if (r == kConvertOk && call->cancel.load())
    r = kConvertCancelled;
  if (r != kConvertOk) {
    conversion_failed(r, error, src.get(), name, &out, f);
    return f->code;
  }
  src.reset(); // the source closed before the outputs are put in place
  if (!lib_commit_outputs(&out, &f->code, &f->reason))
    return f->code;

  result->amp = s->params.max_amp;
  result->steps = steps;
  result->stream_bytes = steps / kGroupSteps;
  result->preview_rate = hp.sample_rate;
  result->has_report = s->report;
  if (s->report)
    fill_report(&figures, s->params.max_amp, &result->report);
  result->preview_header_bytes = static_cast<uint32_t>(wavout_header_bytes(&hp));
  wavout_make_header(result->preview_header, &hp);
  return KRELBY_OK;
}
