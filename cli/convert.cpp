#include "cli/convert.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cli/messages.h"
#include "cli/platform.h"
#include "cli/progress.h"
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
  char title[160];
  std::snprintf(title, sizeof title, " | rate %d%% | amp %d | %d bits | %s encoder | %s resampler | SNR %s",
                params->rate_percent, params->max_amp, params->out_bits,
                o->encoder == kEncoderOptimal ? "optimal" : "greedy",
                o->resampler == kResamplerSinc ? "sinc" : "hold", snr);
  return own + title;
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
  return s;
}

int run_conversion(const dpcm_params *params, wave_src *src, const char *source_path,
                   const run_options *options, console *con) {
  console plain;
  if (!con) {
    con_init(&plain, "", false, nullptr);
    con = &plain;
  }
  std::string wav_name = make_output_name(source_path, params->rate_percent, params->max_amp,
                                          params->out_bits);
  if (options && !options->output_dir.empty()) wav_name = in_folder(options->output_dir, wav_name);
  std::string code_name = make_code_name(wav_name);
  const cv_settings settings = settings_from_options(params, options);

  // Committed in this order: the packed stream, the WAV, then the picture.
  const bool want_report = options && options->report;
  const bool want_plot = options && options->plot;
  std::string plot_path = want_plot ? plot_name(wav_name) : std::string();
  // Without the preview its samples are still made, and go nowhere.
  const bool want_preview = !(options && options->no_preview);
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> discard(nullptr, std::fclose);
  if (!want_preview) {
    discard.reset(std::fopen(kNullDevice, "wb"));
    if (!discard) {
      close_wave_src(src);
      con_err(con, std::string("krelby: ") + kNullDevice + ": " + std::strerror(errno));
      return 1;
    }
  }
  safe_set outputs;
  safe_init(&outputs);
  int code_out = safe_add(&outputs, code_name.c_str());
  int wav_out = want_preview ? safe_add(&outputs, wav_name.c_str()) : -1;
  int plot_out = want_plot ? safe_add(&outputs, plot_path.c_str()) : -1;
  auto line_for = [&](int out) {
    if (out == plot_out) return kMsgPlot;
    return out == wav_out ? kMsgOpenWav : kMsgOpenCode;
  };
  auto no_memory = [&]() {
    report_no_memory(con, source_path);
    return 1;
  };
  auto fail_outputs = [&]() {
    if (outputs.failure == kSafeSystem && outputs.error == ENOMEM)
      return no_memory();
    report_output_failure(con, line_for(outputs.failed), &outputs);
    return 1;
  };

  std::unique_ptr<q_plot> plot;
  if (want_plot) {
    plot.reset(new (std::nothrow) q_plot);
    if (!plot) {
      close_wave_src(src);
      return no_memory();
    }
    wavout_params hp;
    output_header_params(src, params, &hp);
    dpcm_state bounds;
    dpcm_init(&bounds, params);
    if (src->length_known)
      q_plot_init(plot.get(), expected_steps(src, &settings), hp.sample_rate, bounds.lowest,
                  bounds.highest, true);
    else // a pipe: the picture spans the steps as they come
      q_plot_init_open(plot.get(), hp.sample_rate, bounds.lowest, bounds.highest, true);
  }

  // Before anything is created: the source is never written to, the
  // outputs never share a file, folders and files the user may not write
  // are refused.
  if (!safe_check(&outputs, fileno(src->stream)) || !safe_create(&outputs)) {
    close_wave_src(src);
    return fail_outputs();
  }

  wavout_params written; // the preview's header, for -v
  output_header_params(src, params, &written);
  uint64_t groups;
  q_report figures;
  convert_result result =
      convert_streams(&settings, src, want_preview ? safe_stream(&outputs, wav_out) : discard.get(),
                      safe_stream(&outputs, code_out), &groups,
                      want_report || want_plot ? &figures : nullptr, plot.get());
  // The failed write or flush left its reason in errno.
  int error = errno;
  int read_error = src->error_number;
  close_wave_src(src);
  uint64_t plot_bytes = 0;
  if (result == kConvertOk && want_plot) {
    std::string svg = q_plot_svg(plot.get(), plot_title(source_path, params, options, &figures).c_str());
    plot_bytes = svg.size();
    std::FILE *f = safe_stream(&outputs, plot_out);
    if (std::fwrite(svg.data(), 1, svg.size(), f) != svg.size() || std::fflush(f) != 0) {
      safe_note_failure(&outputs, plot_out, errno);
      safe_abort(&outputs);
      return fail_outputs();
    }
  }
  switch (result) {
  case kConvertOk:
    if (!safe_commit(&outputs)) return fail_outputs();
    report_output_notes(con, &outputs);
    if (options && options->verbose) {
      constexpr uint64_t kSteps = 8, kSampleBytes = 2; // a group's steps, a preview sample's bytes
      if (want_preview)
        con_err(con, wrote_line(wav_name, groups * kSteps, written.sample_rate,
                                wavout_header_bytes(&written) + groups * kSteps * kSampleBytes));
      con_err(con, wrote_line(code_name, groups * kSteps, 0, groups));
      if (want_plot) con_err(con, wrote_picture_line(plot_path, plot_bytes));
    }
    if (want_report) {
      char line[256];
      q_report_format(&figures, params->max_amp, line, sizeof line);
      con_out(con, line);
    }
    return 0;
  case kConvertWavWriteFailed:
    if (!want_preview) break; // the discarded preview: nothing of the user's failed
    [[fallthrough]];
  case kConvertCodeWriteFailed:
    safe_note_failure(&outputs, result == kConvertWavWriteFailed ? wav_out : code_out, error);
    safe_abort(&outputs);
    return fail_outputs();
  case kConvertReadFailed:
    safe_abort(&outputs);
    if (read_error == ENOMEM)
      return no_memory();
    report_read_failure(con, source_path, read_error);
    return 1;
  case kConvertNoMemory: safe_abort(&outputs); return no_memory();
  case kConvertTempFailed:
    // What waits for the optimal encoder went past memory, onto a file in
    // the temporary folder, and that file failed.
    safe_abort(&outputs);
    con_err(con, kMsgOpenWav);
    con_err(con, "krelby: " + temp_folder() + ": " + std::strerror(error));
    return 1;
  default: break;
  }
  safe_abort(&outputs);
  con_err(con, message_for(result));
  return 1;
}
