// --decode of one packed stream: its first bytes checked, the decoded WAV
// and its picture opened as one safe set, the decoder run into them, and
// the outputs committed or abandoned with the lines that tell why.
#include "lib/job.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "convert/decode.h"
#include "dpcm/decode.h"
#include "lib/messages.h"
#include "lib/platform.h"
#include "lib/quote.h"
#include "lib/settings.h"
#include "quality/plot.h"
#include "safe_write/safe_file.h"
#include "wav/wav.h"

namespace {

constexpr size_t kCodeChunk = size_t{1} << 16; // code bytes decoded at a time
constexpr const char *kMsgWritePlot = "krelby: couldn't write the plot";

struct decoding {
  const lib_decode_job *job;
  lib_talk talk;
  safe_set set;
  int wav_out = -1, plot_out = -1; // indices in set
};

krelby_error fail_with_reason(const decoding *d, int err) {
  const std::string shown = quoted_name(d->job->source);
  lib_outcome *out = d->talk.out;
  out->code = KRELBY_ERR_READ;
  out->reason = shown + ": " + std::strerror(err);
  talk(&d->talk, kLibErr, "krelby: couldn't read packed stream " + shown);
  talk(&d->talk, kLibErr, "krelby: " + out->reason);
  return out->code;
}

krelby_error fail_outputs(const decoding *d) {
  return talk_set_failure(&d->talk, KRELBY_ERR_PREVIEW_WRITE,
                          d->set.failed == d->plot_out ? kMsgWritePlot : kLibMsgWriteWav, &d->set,
                          d->job->source);
}

// The packed stream opened for reading, with its size in bytes where it is
// a regular file (*regular), else 0. nullptr, told, when it cannot be read.
std::FILE *open_packed(decoding *d, bool *regular, uint64_t *size) {
  const lib_decode_job *job = d->job;
  std::FILE *in = job->from_stream ? job->source_stream : std::fopen(job->source, "rb");
  if (!in) {
    fail_with_reason(d, errno);
    return nullptr;
  }
  struct stat st;
  *size = 0;
  *regular = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode);
  if (*regular)
    *size = static_cast<uint64_t>(st.st_size);
  if (!*regular && fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(in);
    fail_with_reason(d, EISDIR);
    return nullptr;
  }
  return in;
}

// The stream's first bytes, *got of them into code. False, told, when the
// stream cannot be decoded.
bool first_bytes(decoding *d, std::FILE *in, std::vector<uint8_t> *code, size_t *got) {
  const lib_decode_job *job = d->job;
  const lib_talk *t = &d->talk;
  const std::string shown = quoted_name(job->source);
  *got = std::fread(code->data(), 1, code->size(), in);
  if (*got == 0) {
    int err = std::ferror(in) ? errno : 0;
    if (err != 0) {
      fail_with_reason(d, err);
      return false;
    }
    talk_fail(t, KRELBY_ERR_OPEN, shown + ": empty packed stream, nothing to decode");
    return false;
  }
  // A WAV's bytes decode to noise: most likely the preview was given for
  // the packed stream beside it.
  if (wav_head_is_wave(code->data(), *got)) {
    talk_fail(t, KRELBY_ERR_OPEN, shown + ": a WAV file, not a packed stream (decode the .bin)");
    return false;
  }
  if (job->bits == 0) {
    talk_fail(t, KRELBY_ERR_SETTING,
              shown + ": give --bits=B: the name does not end in _<B>b as krelby names its "
                      "outputs, and a wrong bit depth decodes to noise");
    return false;
  }
  krelby_settings levels;
  krelby_default_settings(&levels);
  levels.bits = job->bits;
  levels.start_level = job->start_level;
  levels.end_mode = job->end_mode;
  levels.end_level = job->end_level;
  if (!lib_check_levels(&levels, t->out)) {
    talk(t, kLibErr, "krelby: " + t->out->reason);
    return false;
  }
  return true;
}

// The picture of the decoded levels, spanning the stream's steps (a pipe:
// the steps as they come). False when it cannot have the memory.
bool make_plot(const lib_decode_job *job, bool regular, uint64_t size,
               std::unique_ptr<q_plot> *plot) {
  plot->reset(new (std::nothrow) q_plot);
  if (!*plot)
    return false;
  dpcm_decoder dec;
  dpcm_decoder_init(&dec, job->bits, job->start_level);
  if (regular)
    q_plot_init(plot->get(), size * 8, job->rate, dec.lowest, dec.highest, false);
  else // a pipe: the picture spans the steps as they come
    q_plot_init_open(plot->get(), job->rate, dec.lowest, dec.highest, false);
  return true;
}

// A whole decode: the outputs renamed into place, then the lines of -v.
krelby_error finish(decoding *d, std::FILE *wav, uint64_t svg_bytes) {
  const lib_decode_job *job = d->job;
  // For -v: the WAV's bytes, and its steps behind the 44-byte header, or
  // the 80-byte one of RF64.
  struct stat written;
  uint64_t wav_bytes = fstat(fileno(wav), &written) == 0 && S_ISREG(written.st_mode)
                           ? static_cast<uint64_t>(written.st_size)
                           : 0;
  size_t header = wav_bytes > kMaxRiffDataBytes + kHeaderBytes ? kRf64HeaderBytes : kHeaderBytes;
  uint64_t steps = wav_bytes > header ? (wav_bytes - header) / 2 : 0;
  const bool committed = safe_commit(&d->set);
  talk_written(&d->talk, &d->set);
  if (!committed)
    return fail_outputs(d);
  talk_set_notes(&d->talk, &d->set);
  if (job->verbose) {
    talk(&d->talk, kLibErr, lib_wrote_line(job->preview.path, steps, job->rate, wav_bytes));
    if (job->plot)
      talk(&d->talk, kLibErr, lib_wrote_picture_line(job->picture.path, svg_bytes));
  }
  d->talk.out->steps = steps;
  d->talk.out->preview_rate = job->rate;
  return KRELBY_OK;
}

// The progress hook's shape the decoder calls.
struct progress_call {
  const lib_decode_job *job;
};

void progress_hook(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
  const lib_decode_job *job = static_cast<progress_call *>(ctx)->job;
  job->progress(job->progress_ctx, phase, done, total);
}

} // namespace

krelby_error lib_decode(const lib_decode_job *job, lib_outcome *out) {
  *out = lib_outcome();
  decoding d;
  d.job = job;
  d.talk = {&job->events, out};
  bool regular;
  uint64_t size;
  std::FILE *in = open_packed(&d, &regular, &size);
  if (!in)
    return out->code;
  file_stamp opened;
  stamp_open_file(in, &opened);
  std::vector<uint8_t> code(kCodeChunk);
  size_t got;
  if (!first_bytes(&d, in, &code, &got)) {
    std::fclose(in);
    return out->code;
  }
  // Renamed into place in this order once both are whole: the WAV, then
  // the picture.
  safe_init(&d.set);
  d.set.no_clobber = job->no_clobber;
  d.set.handle_signals = job->handle_signals;
  d.wav_out = safe_add(&d.set, job->preview.path);
  d.plot_out = job->plot ? safe_add(&d.set, job->picture.path) : -1;
  std::unique_ptr<q_plot> plot;
  if (job->plot && !make_plot(job, regular, size, &plot)) {
    std::fclose(in);
    return talk_no_memory(&d.talk, job->source);
  }
  if (!safe_check(&d.set, fileno(in)) || !safe_create(&d.set)) {
    std::fclose(in);
    return fail_outputs(&d);
  }
  talk_written(&d.talk, &d.set);
  std::FILE *wav = safe_stream(&d.set, d.wav_out);

  if (job->events.source_bytes)
    job->events.source_bytes(job->events.ctx, size);
  progress_call call = {job};
  cv_decode_setup setup = {job->bits,
                           job->start_level,
                           job->rate,
                           {job->progress ? progress_hook : nullptr, &call},
                           job->msb_first,
                           job->preview_full ? kCvPreviewFull : kCvPreviewClassic};
  convert_result r = cv_decode(&setup, code.data(), got, in, size, wav, plot.get());
  int reason = errno;
  file_stamp at_end;
  stamp_open_file(in, &at_end);
  std::fclose(in);
  if (r == kConvertReadFailed) {
    safe_abort(&d.set);
    return fail_with_reason(&d, reason);
  }
  if (r != kConvertOk) {
    safe_note_failure(&d.set, d.wav_out, reason);
    safe_abort(&d.set);
    return fail_outputs(&d);
  }
  if (stamp_changed(&opened, &at_end)) {
    safe_abort(&d.set);
    return talk_changed_while_read(&d.talk, job->source);
  }
  uint64_t svg_bytes = 0;
  if (plot) {
    std::string own = std::string(job->source).substr(own_name_start(job->source));
    char title[512];
    std::snprintf(title, sizeof title, "%s | decoded | %d bits | start level %d | %u Hz",
                  own.c_str(), job->bits, job->start_level, job->rate);
    std::string svg = q_plot_svg(plot.get(), title);
    svg_bytes = svg.size();
    std::FILE *f = safe_stream(&d.set, d.plot_out);
    if (std::fwrite(svg.data(), 1, svg.size(), f) != svg.size() || std::fflush(f) != 0) {
      safe_note_failure(&d.set, d.plot_out, errno);
      safe_abort(&d.set);
      return fail_outputs(&d);
    }
  }
  return finish(&d, wav, svg_bytes);
}
