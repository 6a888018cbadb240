// The conversion run of one source: its outputs named and opened as one
// safe set, the conversion room's pipeline run into them, the outputs
// committed or abandoned, and the lines that tell what happened.
#include "cli/convert.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cli/c_include.h"
#include "cli/messages.h"
#include "cli/platform.h"
#include "cli/progress.h"
#include "convert/c_array.h"
#include "search/threaded.h"
#include "safe_write/safe_file.h"

namespace {

#ifdef _WIN32
constexpr const char *kNullDevice = "NUL";
#else
constexpr const char *kNullDevice = "/dev/null";
#endif

constexpr const char *kMsgOpenWav = "couldn't write to output wave file";
constexpr const char *kMsgOpenCode = "couldn't write to output delta file";
constexpr const char *kMsgRead = "couldn't read wave file";
constexpr const char *kMsgMemory = "out of memory";
constexpr const char *kMsgPlot = "krelby: couldn't write the plot";
constexpr const char *kMsgArray = "krelby: couldn't write the C include";
constexpr const char *kMsgResampler = "krelby: the resampler cannot convert between these rates";
constexpr const char *kMsgEndUnreachable =
    "krelby: --end-level cannot be reached from the start level in the steps of this source";

const char *message_for(convert_result r) {
  switch (r) {
  case kConvertWavWriteFailed: return kMsgOpenWav;
  case kConvertCodeWriteFailed: return kMsgOpenCode;
  case kConvertReadFailed: return kMsgRead;
  case kConvertNoMemory: return kMsgMemory;
  case kConvertResamplerFailed: return kMsgResampler;
  case kConvertEndUnreachable: return kMsgEndUnreachable;
  case kConvertTempFailed: return kMsgOpenWav;
  case kConvertArrayWriteFailed: return kMsgArray;
  case kConvertOk: break;
  }
  return "";
}

std::string plot_title(const char *source_path, const dpcm_params *params, const run_options *o,
                       const q_report *figures) {
  std::string own = std::string(source_path).substr(own_name_start(source_path));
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
  std::snprintf(title, sizeof title, " | rate %s | amp %d | %d bits | %s encoder | %s resampler | SNR %s",
                rate, params->max_amp, params->out_bits,
                o->encoder == kEncoderOptimal ? "optimal" : "greedy",
                o->resampler == kResamplerSinc ? "sinc" : "hold", snr);
  return own + title;
}

// One source's outputs: their names, the safe set that writes them, and
// where the messages go.
struct conversion_outputs {
  const char *source_path;
  console *con;
  bool want_report;  // the report line on standard output
  bool want_plot;    // the picture
  bool want_preview; // the preview WAV; without it, its samples are still made, and go nowhere
  std::string wav_name, code_name, plot_path;
  safe_set set;
  int code_out, wav_out, plot_out; // indices in set, -1 for an output not written
  // The packed stream's C include (--c-array), and the padding (--pad).
  bool want_c_array;
  std::string c_array_name;
  int c_array_out; // index in set, -1 when not written
  cv_c_array c_array;
  bool no_clobber;     // -n: taken names are refused
  bool to_stdout;      // --output-name=-: the packed stream on standard output
  bool padded;         // --pad was given
  uint64_t pad_groups; // groups of padding written
};

void name_outputs(conversion_outputs *out, const dpcm_params *params, const char *source_path,
                  const run_options *options, console *con) {
  out->source_path = source_path;
  out->con = con;
  out->wav_name = output_name_for(source_path, params, params->max_amp, name_tag(options));
  if (options && !options->output_dir.empty())
    out->wav_name = in_folder(options->output_dir, out->wav_name);
  out->code_name = make_code_name(out->wav_name);
  out->to_stdout = false;
  if (options && !options->output_name.empty()) {
    out->code_name = options->output_name;
    out->wav_name = preview_name_for(out->code_name);
    out->to_stdout = out->code_name == "-";
  }
  out->want_report = options && options->report;
  out->want_plot = options && options->plot;
  out->plot_path = out->want_plot ? plot_name(out->wav_name) : std::string();
  out->want_preview = !(options && options->no_preview);
  out->want_c_array = options && options->c_array;
  out->c_array_name = !out->want_c_array ? std::string()
                      : options->output_name.empty() ? c_include_name(out->code_name)
                                                      : c_include_name_for(out->code_name);
  out->no_clobber = options && options->no_clobber;
  out->padded = options && options->pad > 0;
  out->pad_groups = 0;
}

// The outputs into the safe set. Committed in this order: the packed
// stream, the WAV, the picture, then the C include.
void add_outputs(conversion_outputs *out) {
  safe_init(&out->set);
  out->set.no_clobber = out->no_clobber;
  out->code_out = out->to_stdout ? safe_add_stream(&out->set, out->code_name.c_str(), stdout)
                                 : safe_add(&out->set, out->code_name.c_str());
  out->wav_out = out->want_preview ? safe_add(&out->set, out->wav_name.c_str()) : -1;
  out->plot_out = out->want_plot ? safe_add(&out->set, out->plot_path.c_str()) : -1;
  out->c_array_out = out->want_c_array ? safe_add(&out->set, out->c_array_name.c_str()) : -1;
}

int no_memory(const conversion_outputs *out) {
  report_no_memory(out->con, out->source_path);
  return 1;
}

// The set's first failure, told with the line of the output it concerns.
int fail_outputs(const conversion_outputs *out) {
  const safe_set *set = &out->set;
  if (set->failure == kSafeSystem && set->error == ENOMEM)
    return no_memory(out);
  const char *line = set->failed == out->plot_out      ? kMsgPlot
                     : set->failed == out->wav_out     ? kMsgOpenWav
                     : set->failed == out->c_array_out ? kMsgArray
                                                       : kMsgOpenCode;
  report_set_failure(out->con, line, set);
  return 1;
}

// The null device, for the preview's samples when no preview is wanted;
// nullptr, told, when it cannot be opened.
std::FILE *open_discard(const conversion_outputs *out) {
  std::FILE *f = std::fopen(kNullDevice, "wb");
  if (!f)
    con_err(out->con, std::string("krelby: ") + kNullDevice + ": " + std::strerror(errno));
  return f;
}

// The picture, spanning the steps the source will make (a pipe: the steps
// as they come). False when it cannot have the memory.
bool make_plot(wave_src *src, const dpcm_params *params, const cv_settings *settings,
               std::unique_ptr<q_plot> *plot) {
  plot->reset(new (std::nothrow) q_plot);
  if (!*plot)
    return false;
  wavout_params hp;
  output_header_params(src, params, &hp);
  dpcm_state bounds;
  dpcm_init(&bounds, params);
  if (src->length_known)
    q_plot_init(plot->get(), expected_steps(src, settings), hp.sample_rate, bounds.lowest,
                bounds.highest, true);
  else // a pipe: the picture spans the steps as they come
    q_plot_init_open(plot->get(), hp.sample_rate, bounds.lowest, bounds.highest, true);
  return true;
}

// The picture's SVG into its hidden file; *bytes gets its size. False with
// the failure noted in the set, which is then abandoned.
bool write_plot(conversion_outputs *out, const q_plot *plot, const dpcm_params *params,
                const run_options *options, const q_report *figures, uint64_t *bytes) {
  std::string svg =
      q_plot_svg(plot, plot_title(out->source_path, params, options, figures).c_str());
  *bytes = svg.size();
  return write_picture(&out->set, out->plot_out, svg);
}

// The C include's head into its hidden file. False with the failure noted
// in the set, which is then abandoned.
bool begin_c_array(conversion_outputs *out, const dpcm_params *params, const run_options *options) {
  if (cv_c_array_begin(&out->c_array, safe_stream(&out->set, out->c_array_out),
                       c_include_ident(out->code_name),
                       c_include_comment(out->source_path, params, options)))
    return true;
  safe_note_failure(&out->set, out->c_array_out, errno);
  safe_abort(&out->set);
  return false;
}

// A whole conversion: the outputs renamed into place, then the lines of -v
// and the report. Returns the exit status.
int finish_outputs(conversion_outputs *out, const dpcm_params *params, const run_options *options,
                   uint64_t groups, const wavout_params *written, uint64_t plot_bytes,
                   const q_report *figures) {
  console *con = out->con;
  const bool committed = safe_commit(&out->set);
  note_written(con, &out->set);
  if (!committed)
    return fail_outputs(out);
  report_output_notes(con, &out->set);
  if (options && options->verbose) {
    constexpr uint64_t kSteps = 8, kSampleBytes = 2; // a group's steps, a preview sample's bytes
    if (out->want_preview)
      con_err(con, wrote_line(out->wav_name, groups * kSteps, written->sample_rate,
                              wavout_header_bytes(written) + groups * kSteps * kSampleBytes));
    if (out->padded)
      con_err(con, wrote_padded_line(out->code_name, groups * kSteps, groups,
                                     out->pad_groups * kSteps));
    else
      con_err(con, wrote_line(out->code_name, groups * kSteps, 0, groups));
    if (out->want_plot) con_err(con, wrote_picture_line(out->plot_path, plot_bytes));
    if (out->want_c_array)
      con_err(con, wrote_picture_line(out->c_array_name, out->c_array.text_bytes));
  }
  if (out->want_report) {
    char line[256];
    q_report_format(figures, params->max_amp, line, sizeof line);
    con_out(con, line);
  }
  return 0;
}

// A failed conversion: the outputs abandoned and the reason told. error is
// the errno the conversion left, read_error the source's. Returns the exit
// status.
int fail_conversion(conversion_outputs *out, convert_result result, int error, int read_error) {
  console *con = out->con;
  switch (result) {
  case kConvertWavWriteFailed:
    if (!out->want_preview) break; // the discarded preview: nothing of the user's failed
    [[fallthrough]];
  case kConvertCodeWriteFailed:
  case kConvertArrayWriteFailed:
    safe_note_failure(&out->set,
                      result == kConvertWavWriteFailed     ? out->wav_out
                      : result == kConvertArrayWriteFailed ? out->c_array_out
                                                           : out->code_out,
                      error);
    safe_abort(&out->set);
    return fail_outputs(out);
  case kConvertReadFailed:
    safe_abort(&out->set);
    if (read_error == ENOMEM)
      return no_memory(out);
    report_read_failure(con, out->source_path, read_error);
    return 1;
  case kConvertNoMemory: safe_abort(&out->set); return no_memory(out);
  case kConvertTempFailed:
    // What waits for the optimal encoder went past memory, onto a file in
    // the temporary folder, and that file failed.
    safe_abort(&out->set);
    con_err(con, kMsgOpenWav);
    con_err(con, "krelby: " + quoted_name(temp_folder()) + ": " + std::strerror(error));
    return 1;
  default: break;
  }
  safe_abort(&out->set);
  con_err(con, message_for(result));
  return 1;
}

} // namespace

cv_settings settings_from_options(const dpcm_params *params, const run_options *o) {
  cv_settings s = cv_default_settings(params);
  s.progress = {progress_hook, progress_context()};
  s.temp = {open_temp_file, nullptr};
  if (!o) return s;
  s.encoder = o->encoder == kEncoderOptimal ? kCvOptimal : kCvGreedy;
  s.resampler = o->resampler == kResamplerSinc ? kCvSinc : kCvHold;
  s.gain = o->gain == kGainPeak   ? kCvGainPeak
           : o->gain == kGainAuto ? kCvGainSegsnr
           : o->gain == kGainSnr  ? kCvGainSnr
                                  : kCvGainGiven;
  s.start_level = o->start_level;
  s.end_level = o->end_mode == kEndFree      ? kNoEndLevel
                : o->end_mode == kEndAtStart ? o->start_level
                                             : o->end_level;
  s.threads = o->threads > 0 ? o->threads : dpcm_parallel_default_threads();
  // The gain search's threads end before the conversion starts, but the
  // C library keeps their stacks for threads to come: under a limit on the
  // address space, the conversion could then lack what it would have had.
  s.gain_threads = address_space_limited() ? 1 : s.threads;
  s.trace_thread = o->spare_core;
  s.report = o->report;
  s.plot = o->plot;
  s.layout.msb_first = o->msb_first;
  s.layout.pad_bytes = static_cast<uint32_t>(o->pad);
  s.preview = o->preview_full ? kCvPreviewFull : kCvPreviewClassic;
  return s;
}

int run_conversion(const dpcm_params *params, wave_src *src, const char *source_path,
                   const run_options *options, console *con, const file_stamp *opened) {
  console plain;
  if (!con) {
    con_init(&plain, "", false, nullptr);
    con = &plain;
  }
  file_stamp at_start;
  if (!opened) {
    stamp_open_file(src->stream, &at_start);
    opened = &at_start;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> discard(nullptr, std::fclose);
  conversion_outputs out;
  name_outputs(&out, params, source_path, options, con);
  cv_settings settings = settings_from_options(params, options);
  if (!out.want_preview) {
    discard.reset(open_discard(&out));
    if (!discard) {
      close_wave_src(src);
      return 1;
    }
  }
  add_outputs(&out);
  std::unique_ptr<q_plot> plot;
  if (out.want_plot && !make_plot(src, params, &settings, &plot)) {
    close_wave_src(src);
    return no_memory(&out);
  }
  // Before anything is created: the source is never written to, the
  // outputs never share a file, folders and files the user may not write
  // are refused.
  if (!safe_check(&out.set, fileno(src->stream)) || !safe_create(&out.set)) {
    close_wave_src(src);
    return fail_outputs(&out);
  }
  note_written(con, &out.set);

  wavout_params written; // the preview's header, for -v
  output_header_params(src, params, &written);
  if (out.want_c_array) {
    if (!begin_c_array(&out, params, options)) {
      close_wave_src(src);
      return fail_outputs(&out);
    }
    settings.layout.c_array = &out.c_array;
  }
  uint64_t groups;
  q_report figures;
  std::FILE *wav = out.want_preview ? safe_stream(&out.set, out.wav_out) : discard.get();
  convert_result result =
      convert_streams(&settings, src, wav, safe_stream(&out.set, out.code_out), &groups,
                      out.want_report || out.want_plot ? &figures : nullptr, plot.get(),
                      &out.pad_groups);
  if (result == kConvertOk && out.want_c_array &&
      !cv_c_array_end(&out.c_array, written.sample_rate))
    result = kConvertArrayWriteFailed;
  // The failed write or flush left its reason in errno.
  int error = errno;
  int read_error = src->error_number;
  file_stamp at_end;
  stamp_open_file(src->stream, &at_end);
  close_wave_src(src);
  if (result != kConvertOk)
    return fail_conversion(&out, result, error, read_error);
  if (stamp_changed(opened, &at_end)) {
    safe_abort(&out.set);
    con_err_named(con, changed_while_read_line(source_path));
    return 1;
  }
  uint64_t plot_bytes = 0;
  if (out.want_plot && !write_plot(&out, plot.get(), params, options, &figures, &plot_bytes))
    return fail_outputs(&out);
  return finish_outputs(&out, params, options, groups, &written, plot_bytes, &figures);
}

bool write_picture(safe_set *set, int index, const std::string &svg) {
  std::FILE *f = safe_stream(set, index);
  if (std::fwrite(svg.data(), 1, svg.size(), f) != svg.size() || std::fflush(f) != 0) {
    safe_note_failure(set, index, errno);
    safe_abort(set);
    return false;
  }
  return true;
}
