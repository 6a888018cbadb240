#include "cli/decode_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/stat.h>

#include "cli/names.h"
#include "convert/convert.h"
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
  int32_t bits = o->bits_given ? o->bits : bits_from_name(path);
  if (bits == 0) {
    con_err(con, std::string("krelby: ") + path +
                     ": give --bits=B: the name does not end in _<B>b as krelby names its "
                     "outputs, and a wrong bit depth decodes to noise");
    return 1;
  }
  std::string error;
  if (!check_levels(o, bits, &error)) {
    con_err(con, error);
    return 1;
  }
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
    report_output_failure(con, outputs.failed == plot_out ? kMsgWritePlot : kMsgWriteWav,
                          &outputs);
    return 1;
  };

  std::unique_ptr<q_plot> plot;
  if (o->plot) {
    plot.reset(new (std::nothrow) q_plot);
    if (!plot) {
      std::fclose(in);
      con_err(con, "out of memory");
      return 1;
    }
    uint64_t steps = regular ? size * 8 : 0;
    dpcm_decoder d;
    dpcm_decoder_init(&d, bits, o->start_level);
    q_plot_init(plot.get(), steps, o->sample_rate, d.lowest, d.highest, false);
  }

  if (!safe_check(&outputs, fileno(in)) || !safe_create(&outputs)) {
    std::fclose(in);
    return fail_outputs();
  }
  std::FILE *wav = safe_stream(&outputs, wav_out);

  // Past what a 32-bit size holds, the WAV is RF64 and declares every step.
  wavout_params hp;
  hp.rf64 = size * 16 > kMaxRiffDataBytes;
  hp.frames = size * 8; // below 2^31 unless RF64
  hp.sample_rate = static_cast<uint32_t>(o->sample_rate);
  hp.bytes_per_sample = 2;
  hp.channels = 1;
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, &hp);
  size_t header_bytes = wavout_header_bytes(&hp);
  bool ok = std::fwrite(header, 1, header_bytes, wav) == header_bytes;

  progress_file(size);
  dpcm_decoder dec;
  dpcm_decoder_init(&dec, bits, o->start_level);
  std::vector<int8_t> levels(8 * kCodeChunk);
  std::vector<uint8_t> samples(16 * kCodeChunk);
  uint64_t total = 0;
  bool read_failed = false;
  while (ok && got > 0) {
    dpcm_decode_bytes(&dec, code.data(), got, levels.data(), samples.data());
    if (plot) q_plot_add(plot.get(), nullptr, levels.data(), 8 * got);
    ok = std::fwrite(samples.data(), 1, 16 * got, wav) == 16 * got;
    total += got;
    progress_read(total);
    got = std::fread(code.data(), 1, code.size(), in);
    if (got == 0 && std::ferror(in)) read_failed = true;
  }
  int read_errno = errno;
  std::fclose(in);
  if (read_failed) {
    safe_abort(&outputs);
    return fail_with_reason(con, path, "read packed stream", read_errno);
  }
  ok = ok && rewrite_wav_header(wav, &hp, total * 16) && std::fflush(wav) == 0;
  if (!ok) {
    safe_note_failure(&outputs, wav_out, errno);
    safe_abort(&outputs);
    return fail_outputs();
  }

  if (plot) {
    std::string own = std::string(path).substr(own_name_start(path));
    char title[512];
    std::snprintf(title, sizeof title, "%s | decoded | %d bits | start level %d | %d Hz",
                  own.c_str(), bits, o->start_level, o->sample_rate);
    std::string svg = q_plot_svg(plot.get(), title);
    std::FILE *f = safe_stream(&outputs, plot_out);
    if (std::fwrite(svg.data(), 1, svg.size(), f) != svg.size() || std::fflush(f) != 0) {
      safe_note_failure(&outputs, plot_out, errno);
      safe_abort(&outputs);
      return fail_outputs();
    }
  }
  if (!safe_commit(&outputs)) return fail_outputs();
  return 0;
}
