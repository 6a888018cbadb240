// --decode of one packed stream: its first bytes checked, the decoded WAV
// and its picture opened as one safe set, the decoder run into them, and
// the outputs committed or abandoned with the lines that tell why.
#include "cli/decode_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "cli/convert.h"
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
  const std::string shown = quoted_name(path);
  con_err(con, std::string("krelby: couldn't ") + what + " " + shown);
  con_err(con, "krelby: " + shown + ": " + std::strerror(err));
  return 1;
}

// The packed stream opened for reading, with its size in bytes where it is
// a regular file (*regular), else 0. nullptr, told, when it cannot be read.
std::FILE *open_packed(const char *path, console *con, bool *regular, uint64_t *size) {
  std::FILE *in = is_stdin_source(path) ? stdin_stream() : std::fopen(path, "rb");
  if (!in) {
    fail_with_reason(con, path, "read packed stream", errno);
    return nullptr;
  }
  struct stat st;
  *size = 0;
  *regular = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode);
  if (*regular) *size = static_cast<uint64_t>(st.st_size);
  if (!*regular && fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(in);
    fail_with_reason(con, path, "read packed stream", EISDIR);
    return nullptr;
  }
  return in;
}

// The stream's first bytes, *got of them into code, and the bit depth
// they decode at. False, told, when the stream cannot be decoded.
bool first_bytes(std::FILE *in, const char *path, const run_options *o, console *con,
                 std::vector<uint8_t> *code, size_t *got, int32_t *bits) {
  *got = std::fread(code->data(), 1, code->size(), in);
  if (*got == 0) {
    int err = std::ferror(in) ? errno : 0;
    if (err != 0) {
      fail_with_reason(con, path, "read packed stream", err);
      return false;
    }
    con_err(con, "krelby: " + quoted_name(path) + ": empty packed stream, nothing to decode");
    return false;
  }
  // A WAV's bytes decode to noise: most likely the preview was given for
  // the packed stream beside it.
  if (wav_head_is_wave(code->data(), *got)) {
    con_err(con, decode_wav_line(path));
    return false;
  }
  *bits = o->bits_given ? o->bits : bits_from_name(path);
  if (*bits == 0) {
    con_err(con, "krelby: " + quoted_name(path) +
                     ": give --bits=B: the name does not end in _<B>b as krelby names its "
                     "outputs, and a wrong bit depth decodes to noise");
    return false;
  }
  std::string error;
  if (!check_levels(o, *bits, &error)) {
    con_err(con, error);
    return false;
  }
  return true;
}

// The decoded WAV and its picture: their names, the safe set that writes
// them, and where the messages go.
struct decode_outputs {
  const char *path; // the packed stream
  console *con;
  std::string wav_name, picture_name;
  safe_set set;
  int wav_out, plot_out; // indices in set, -1 for an output not written
};

// Renamed into place in this order once both are whole: the WAV, then
// the picture.
void add_outputs(decode_outputs *out, const char *path, const run_options *o, console *con) {
  out->path = path;
  out->con = con;
  out->wav_name = decoded_name(path);
  if (!o->output_dir.empty()) out->wav_name = in_folder(o->output_dir, out->wav_name);
  out->picture_name = plot_name(out->wav_name);
  safe_init(&out->set);
  out->set.no_clobber = o->no_clobber;
  out->wav_out = safe_add(&out->set, out->wav_name.c_str());
  out->plot_out = o->plot ? safe_add(&out->set, out->picture_name.c_str()) : -1;
}

int fail_outputs(const decode_outputs *out) {
  if (out->set.failure == kSafeSystem && out->set.error == ENOMEM) {
    report_no_memory(out->con, out->path);
    return 1;
  }
  report_set_failure(out->con, out->set.failed == out->plot_out ? kMsgWritePlot : kMsgWriteWav,
                     &out->set);
  return 1;
}

// The picture of the decoded levels, spanning the stream's steps (a pipe:
// the steps as they come). False when it cannot have the memory.
bool make_plot(const run_options *o, int32_t bits, uint32_t rate, bool regular, uint64_t size,
               std::unique_ptr<q_plot> *plot) {
  plot->reset(new (std::nothrow) q_plot);
  if (!*plot)
    return false;
  dpcm_decoder d;
  dpcm_decoder_init(&d, bits, o->start_level);
  if (regular)
    q_plot_init(plot->get(), size * 8, rate, d.lowest, d.highest, false);
  else // a pipe: the picture spans the steps as they come
    q_plot_init_open(plot->get(), rate, d.lowest, d.highest, false);
  return true;
}

// The picture's SVG into its hidden file; *bytes gets its size. False with
// the failure noted in the set, which is then abandoned.
bool write_plot(decode_outputs *out, const q_plot *plot, int32_t bits, uint32_t rate,
                const run_options *o, uint64_t *bytes) {
  std::string own = std::string(out->path).substr(own_name_start(out->path));
  char title[512];
  std::snprintf(title, sizeof title, "%s | decoded | %d bits | start level %d | %u Hz",
                own.c_str(), bits, o->start_level, rate);
  std::string svg = q_plot_svg(plot, title);
  *bytes = svg.size();
  return write_picture(&out->set, out->plot_out, svg);
}

// A whole decode: the outputs renamed into place, then the lines of -v.
// Returns the exit status.
int finish_outputs(decode_outputs *out, std::FILE *wav, uint32_t rate, const run_options *o,
                   bool plot, uint64_t svg_bytes) {
  // For -v: the WAV's bytes, and its steps behind the 44-byte header, or
  // the 80-byte one of RF64.
  struct stat written;
  uint64_t wav_bytes = fstat(fileno(wav), &written) == 0 && S_ISREG(written.st_mode)
                           ? static_cast<uint64_t>(written.st_size)
                           : 0;
  size_t header = wav_bytes > kMaxRiffDataBytes + kHeaderBytes ? kRf64HeaderBytes : kHeaderBytes;
  uint64_t steps = wav_bytes > header ? (wav_bytes - header) / 2 : 0;
  const bool committed = safe_commit(&out->set);
  note_written(out->con, &out->set);
  if (!committed)
    return fail_outputs(out);
  report_output_notes(out->con, &out->set);
  if (o->verbose) {
    con_err(out->con,
            wrote_line(out->wav_name, steps, rate, wav_bytes));
    if (plot) con_err(out->con, wrote_picture_line(out->picture_name, svg_bytes));
  }
  return 0;
}

} // namespace

int decode_file(const char *path, const run_options *o, console *con) {
  bool regular;
  uint64_t size;
  std::FILE *in = open_packed(path, con, &regular, &size);
  if (!in) return 1;
  file_stamp opened;
  stamp_open_file(in, &opened);
  std::vector<uint8_t> code(kCodeChunk);
  size_t got;
  int32_t bits = 0;
  if (!first_bytes(in, path, o, con, &code, &got, &bits)) {
    std::fclose(in);
    return 1;
  }
  // The rate given, else the one the name tells (the run has made sure
  // of one or the other).
  const uint32_t rate = static_cast<uint32_t>(o->sample_rate != 0 ? o->sample_rate
                                                                   : hz_from_name(path));
  decode_outputs out;
  add_outputs(&out, path, o, con);
  std::unique_ptr<q_plot> plot;
  if (o->plot && !make_plot(o, bits, rate, regular, size, &plot)) {
    std::fclose(in);
    report_no_memory(con, path);
    return 1;
  }
  if (!safe_check(&out.set, fileno(in)) || !safe_create(&out.set)) {
    std::fclose(in);
    return fail_outputs(&out);
  }
  note_written(con, &out.set);
  std::FILE *wav = safe_stream(&out.set, out.wav_out);

  progress_file(size);
  cv_decode_setup setup = {bits, o->start_level, rate,
                           {progress_hook, progress_context()}, o->msb_first,
                           o->preview_full ? kCvPreviewFull : kCvPreviewClassic};
  convert_result r = cv_decode(&setup, code.data(), got, in, size, wav, plot.get());
  int reason = errno;
  file_stamp at_end;
  stamp_open_file(in, &at_end);
  std::fclose(in);
  if (r == kConvertReadFailed) {
    safe_abort(&out.set);
    return fail_with_reason(con, path, "read packed stream", reason);
  }
  if (r != kConvertOk) {
    safe_note_failure(&out.set, out.wav_out, reason);
    safe_abort(&out.set);
    return fail_outputs(&out);
  }
  if (stamp_changed(&opened, &at_end)) {
    safe_abort(&out.set);
    con_err_named(con, changed_while_read_line(path));
    return 1;
  }
  uint64_t svg_bytes = 0;
  if (plot && !write_plot(&out, plot.get(), bits, rate, o, &svg_bytes)) return fail_outputs(&out);
  return finish_outputs(&out, wav, rate, o, plot != nullptr, svg_bytes);
}
