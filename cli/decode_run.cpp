#include "cli/decode_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "cli/names.h"
#include "convert/decode.h"
#include "cli/messages.h"
#include "cli/platform.h"
#include "cli/progress.h"
#include "dpcm/decode.h"
#include "safe_write/safe_file.h"
#include "quality/plot.h"
#include "wav/wav.h"

namespace {

constexpr size_t kCodeChunk = size_t{1} << 16; // code bytes decoded at a time
constexpr const char *kMsgWriteWav = "couldn't write to output wave file";
constexpr const char *kMsgWritePlot = "krelby: couldn't write the plot";

int fail_with_reason(console *con, const char *path, const char *what, int err) {
  con_err(con, std::string("krelby: couldn't ") + what + " " + path);
  con_err(con, std::string("krelby: ") + path + ": " + std::strerror(err));
  return 1;
}

} // namespace

int decode_file(const char *path, const run_options *o, console *con) {
  std::FILE *in = std::fopen(path, "rb");
  if (!in) return fail_with_reason(con, path, "read packed stream", errno);
  struct stat st;
  uint64_t size = 0;
  bool regular = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode);
  if (regular) size = static_cast<uint64_t>(st.st_size);
  if (!regular && fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(in);
    return fail_with_reason(con, path, "read packed stream", EISDIR);
  }
  std::vector<uint8_t> code(kCodeChunk);
  size_t got = std::fread(code.data(), 1, code.size(), in);
  if (got == 0) {
    int err = std::ferror(in) ? errno : 0;
    std::fclose(in);
    if (err != 0) return fail_with_reason(con, path, "read packed stream", err);
    con_err(con, std::string("krelby: ") + path + ": empty packed stream, nothing to decode");
    return 1;
  }
  // A WAV's bytes decode to noise: most likely the preview was given for
  // the packed stream beside it.
  if (wav_head_is_wave(code.data(), got)) {
    std::fclose(in);
    con_err(con, decode_wav_line(path));
    return 1;
  }
  int32_t bits = o->bits_given ? o->bits : bits_from_name(path);
  if (bits == 0) {
    std::fclose(in);
    con_err(con, std::string("krelby: ") + path +
                     ": give --bits=B: the name does not end in _<B>b as krelby names its "
                     "outputs, and a wrong bit depth decodes to noise");
    return 1;
  }
  std::string error;
  if (!check_levels(o, bits, &error)) {
    std::fclose(in);
    con_err(con, error);
    return 1;
  }

  std::string wav_name = decoded_name(path);
  if (!o->output_dir.empty()) wav_name = in_folder(o->output_dir, wav_name);
  std::string picture_name = plot_name(wav_name);

  // Renamed into place in this order once both are whole: the WAV, then
  // the picture.
  safe_set outputs;
  safe_init(&outputs);
  int wav_out = safe_add(&outputs, wav_name.c_str());
  int plot_out = o->plot ? safe_add(&outputs, picture_name.c_str()) : -1;
  auto fail_outputs = [&]() {
    if (outputs.failure == kSafeSystem && outputs.error == ENOMEM) {
      report_no_memory(con, path);
      return 1;
    }
    report_output_failure(con, outputs.failed == plot_out ? kMsgWritePlot : kMsgWriteWav,
                          &outputs);
    return 1;
  };

  std::unique_ptr<q_plot> plot;
  if (o->plot) {
    plot.reset(new (std::nothrow) q_plot);
    if (!plot) {
      std::fclose(in);
      report_no_memory(con, path);
      return 1;
    }
    dpcm_decoder d;
    dpcm_decoder_init(&d, bits, o->start_level);
    if (regular)
      q_plot_init(plot.get(), size * 8, o->sample_rate, d.lowest, d.highest, false);
    else // a pipe: the picture spans the steps as they come
      q_plot_init_open(plot.get(), o->sample_rate, d.lowest, d.highest, false);
  }

  if (!safe_check(&outputs, fileno(in)) || !safe_create(&outputs)) {
    std::fclose(in);
    return fail_outputs();
  }
  std::FILE *wav = safe_stream(&outputs, wav_out);

  progress_file(size);
  cv_decode_setup setup = {bits, o->start_level, static_cast<uint32_t>(o->sample_rate),
                           {progress_hook, progress_context()}};
  convert_result r = cv_decode(&setup, code.data(), got, in, size, wav, plot.get());
  int reason = errno;
  std::fclose(in);
  if (r == kConvertReadFailed) {
    safe_abort(&outputs);
    return fail_with_reason(con, path, "read packed stream", reason);
  }
  if (r != kConvertOk) {
    safe_note_failure(&outputs, wav_out, reason);
    safe_abort(&outputs);
    return fail_outputs();
  }

  uint64_t svg_bytes = 0;
  if (plot) {
    std::string own = std::string(path).substr(own_name_start(path));
    char title[512];
    std::snprintf(title, sizeof title, "%s | decoded | %d bits | start level %d | %d Hz",
                  own.c_str(), bits, o->start_level, o->sample_rate);
    std::string svg = q_plot_svg(plot.get(), title);
    svg_bytes = svg.size();
    std::FILE *f = safe_stream(&outputs, plot_out);
    if (std::fwrite(svg.data(), 1, svg.size(), f) != svg.size() || std::fflush(f) != 0) {
      safe_note_failure(&outputs, plot_out, errno);
      safe_abort(&outputs);
      return fail_outputs();
    }
  }
  // For -v: the WAV's bytes, and its steps behind the 44-byte header, or
  // the 80-byte one of RF64.
  struct stat written;
  uint64_t wav_bytes = fstat(fileno(wav), &written) == 0 && S_ISREG(written.st_mode)
                           ? static_cast<uint64_t>(written.st_size)
                           : 0;
  size_t header = wav_bytes > kMaxRiffDataBytes + kHeaderBytes ? kRf64HeaderBytes : kHeaderBytes;
  uint64_t steps = wav_bytes > header ? (wav_bytes - header) / 2 : 0;
  if (!safe_commit(&outputs)) return fail_outputs();
  report_output_notes(con, &outputs);
  if (o->verbose) {
    con_err(con, wrote_line(wav_name, steps, static_cast<uint32_t>(o->sample_rate), wav_bytes));
    if (plot) con_err(con, wrote_picture_line(picture_name, svg_bytes));
  }
  return 0;
}
