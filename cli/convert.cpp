#include "cli/convert.h"

#include "cli/decode_run.h"
#include "cli/progress.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cli/platform.h"

namespace {

constexpr const char *kWavExtension = ".wav";
constexpr const char *kCodeExtension = ".bin";
constexpr size_t kSampleBytes = 2;        // the output is 16-bit mono
constexpr size_t kGroupSteps = 8;
constexpr uint32_t kRiffSizeOffset = 4;
constexpr uint32_t kDataSizeOffset = 40;

constexpr const char *kMsgOpenWav = "couldn't write to output wave file";
constexpr const char *kMsgOpenCode = "couldn't write to output delta file";
constexpr const char *kMsgRead = "couldn't read wave file";
constexpr const char *kMsgMemory = "out of memory";
constexpr const char *kMsgResampler = "krelby: the resampler cannot convert between these rates";
constexpr const char *kMsgEndUnreachable =
    "krelby: --end-level cannot be reached from the start level in the steps of this source";

uint32_t saturate_32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Blocks gathered before each write: few, large writes.
constexpr size_t kBlocksPerWrite = 16;

// Scratch space for one run, kept off the stack.
struct convert_work {
  dpcm_block block;
  uint8_t wav_bytes[kBlocksPerWrite * kBlockGroups * kGroupSteps * kSampleBytes];
  uint8_t code_bytes[kBlocksPerWrite * kBlockGroups];
};

bool write_all(std::FILE *f, const uint8_t *bytes, size_t n) {
  return std::fwrite(bytes, 1, n, f) == n;
}

// Rewrites the RIFF and data sizes once the real length is known. A WAV
// that cannot be sought (a pipe or a device) keeps the header as written.
bool rewrite_sizes(std::FILE *wav, uint64_t data_bytes) {
  if (std::fflush(wav) != 0) return false;
  if (fseeko(wav, kRiffSizeOffset, SEEK_SET) != 0) return true;
  uint32_t riff_size, data_size;
  wavout_sizes(data_bytes, &riff_size, &data_size);
  uint8_t field[4];
  fill_32(field, riff_size);
  if (!write_all(wav, field, 4)) return false;
  if (fseeko(wav, kDataSizeOffset, SEEK_SET) != 0) return false;
  fill_32(field, data_size);
  return write_all(wav, field, 4);
}

// True when path names the very file the source was opened from.
bool is_source_file(const wave_src *src, const std::string &path) {
  return same_file(src->stream, path.c_str());
}

const char *message_for(convert_result r) {
  switch (r) {
  case kConvertWavWriteFailed: return kMsgOpenWav;
  case kConvertCodeWriteFailed: return kMsgOpenCode;
  case kConvertReadFailed: return kMsgRead;
  case kConvertNoMemory: return kMsgMemory;
  case kConvertResamplerFailed: return kMsgResampler;
  case kConvertEndUnreachable: return kMsgEndUnreachable;
  case kConvertOk: break;
  }
  return "";
}

int fail_before_open(wave_src *src, const char *message, console *con) {
  con_err(con, message);
  close_wave_src(src);
  return 1;
}

// Sizes rewritten with what was written, then both streams flushed.
convert_result finish_streams(std::FILE *wav, std::FILE *code, uint64_t groups) {
  if (!rewrite_sizes(wav, groups * kGroupSteps * kSampleBytes)) return kConvertWavWriteFailed;
  bool wav_ok = std::fflush(wav) == 0;
  bool code_ok = std::fflush(code) == 0;
  if (!wav_ok) return kConvertWavWriteFailed;
  if (!code_ok) return kConvertCodeWriteFailed;
  return kConvertOk;
}

convert_result convert_result_of(pipeline_result r) {
  switch (r) {
  case kPipelineOk: return kConvertOk;
  case kPipelineWavWriteFailed: return kConvertWavWriteFailed;
  case kPipelineCodeWriteFailed: return kConvertCodeWriteFailed;
  case kPipelineReadFailed: return kConvertReadFailed;
  case kPipelineNoMemory: return kConvertNoMemory;
  case kPipelineResamplerFailed: return kConvertResamplerFailed;
  case kPipelineEndUnreachable: return kConvertEndUnreachable;
  }
  return kConvertNoMemory;
}

std::string plot_title(const char *source_path, const dpcm_params *params, const run_options *o,
                       const q_report *figures) {
  std::string own = source_path;
  size_t slash = own.rfind('/');
  if (slash != std::string::npos) own = own.substr(slash + 1);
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

// Writes the picture beside the outputs; false (with the output's message)
// when it cannot be written, and nothing of it is left.
bool write_plot(const q_plot *plot, const std::string &title, const std::string &wav_name,
                console *con) {
  std::string name = plot_name(wav_name);
  std::string svg = q_plot_svg(plot, title.c_str());
  std::FILE *f = std::fopen(name.c_str(), "wb");
  bool written = f && std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
  int err = errno;
  if (f && std::fclose(f) != 0) {
    written = false;
    err = errno;
  }
  if (written) return true;
  con_err(con, "krelby: couldn't write the plot " + name);
  con_err(con, "krelby: " + name + ": " + std::strerror(err));
  std::remove(name.c_str());
  return false;
}

} // namespace

std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits) {
  std::string name(source_path);
#ifdef _WIN32
  size_t slash = name.find_last_of("/\\");
#else
  size_t slash = name.rfind('/');
#endif
  size_t own_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > own_start) name.erase(dot);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%d_a%d_%db%s", rate_percent, max_amp, out_bits,
                kWavExtension);
  return name + kNameMarker + suffix;
}

std::string in_folder(const std::string &dir, const std::string &name) {
#ifdef _WIN32
  size_t slash = name.find_last_of("/\\");
  bool ends_in_slash = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
#else
  size_t slash = name.rfind('/');
  bool ends_in_slash = !dir.empty() && dir.back() == '/';
#endif
  std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
  return ends_in_slash ? dir + own : dir + "/" + own;
}

std::string make_code_name(const std::string &wav_name) {
  return wav_name.substr(0, wav_name.size() - std::strlen(kWavExtension)) + kCodeExtension;
}

void output_header_params(const wave_src *src, const dpcm_params *params, wavout_params *out) {
  uint64_t rate = static_cast<uint64_t>(params->rate_percent);
  uint64_t frames = uint64_t{src->data_left} / src->block_align * rate / 100 * src->channels;
  uint64_t sample_rate = uint64_t{src->sample_rate} * rate / 100 * src->channels;
  out->frames = saturate_32(frames);
  out->sample_rate = saturate_32(sample_rate);
  out->bytes_per_sample = kSampleBytes;
  out->channels = 1;
}

convert_result convert_streams(const dpcm_params *params, wave_src *src, std::FILE *wav,
                               std::FILE *code, uint64_t *groups, const run_options *options,
                               q_report *report, q_plot *plot) {
  *groups = 0;
  std::unique_ptr<convert_work> work(new (std::nothrow) convert_work);
  if (!work) return kConvertNoMemory;

  wavout_params header_params;
  output_header_params(src, params, &header_params);
  uint8_t header[kHeaderBytes];
  wavout_make_header(header, &header_params);
  if (!write_all(wav, header, kHeaderBytes)) return kConvertWavWriteFailed;

  if (options && !is_plain_conversion(options)) {
    uint64_t steps;
    pipeline_result r = pipeline_encode(params, options, src, wav, code, &steps, report, plot);
    if (r != kPipelineOk) return convert_result_of(r);
    *groups = steps / kGroupSteps;
    return finish_streams(wav, code, *groups);
  }

  const uint64_t data_bytes = src->data_left;
  dpcm_state state;
  dpcm_init(&state, params);
  dpcm_block_init(&work->block, params);
  // Data left is tested only before each group: a group once begun makes
  // all eight steps, fetching zeros past the end of the data.
  while (src->data_left != 0) {
    size_t n = 0; // groups gathered for this write
    while (src->data_left != 0 && n + kBlockGroups <= kBlocksPerWrite * kBlockGroups) {
      n += dpcm_encode(&state, &work->block, src, kBlockGroups,
                       work->wav_bytes + n * kGroupSteps * kSampleBytes, work->code_bytes + n);
      if (src->read_error) return kConvertReadFailed;
    }
    progress_read(data_bytes - src->data_left);
    if (!write_all(wav, work->wav_bytes, n * kGroupSteps * kSampleBytes))
      return kConvertWavWriteFailed;
    if (!write_all(code, work->code_bytes, n)) return kConvertCodeWriteFailed;
    *groups += n;
  }

  return finish_streams(wav, code, *groups);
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

  // The source is never written to, whatever link leads to it.
  if (is_source_file(src, code_name)) return fail_before_open(src, kMsgOpenCode, con);
  if (is_source_file(src, wav_name)) return fail_before_open(src, kMsgOpenWav, con);

  std::FILE *code = std::fopen(code_name.c_str(), "wb");
  if (!code) return fail_before_open(src, kMsgOpenCode, con);
  std::FILE *wav = std::fopen(wav_name.c_str(), "wb");
  if (!wav) {
    std::fclose(code);
    std::remove(code_name.c_str());
    return fail_before_open(src, kMsgOpenWav, con);
  }

  uint64_t groups;
  q_report figures;
  bool want_report = options && options->report;
  bool want_plot = options && options->plot;
  std::unique_ptr<q_plot> plot;
  if (want_plot) {
    plot.reset(new (std::nothrow) q_plot);
    if (!plot) {
      std::fclose(wav);
      std::fclose(code);
      std::remove(wav_name.c_str());
      std::remove(code_name.c_str());
      return fail_before_open(src, kMsgMemory, con);
    }
    wavout_params hp;
    output_header_params(src, params, &hp);
    dpcm_state bounds;
    dpcm_init(&bounds, params);
    q_plot_init(plot.get(), expected_steps(src, params, options), hp.sample_rate, bounds.lowest,
                bounds.highest, true);
  }
  convert_result result =
      convert_streams(params, src, wav, code, &groups, options,
                      want_report || want_plot ? &figures : nullptr, plot.get());
  bool wav_closed = std::fclose(wav) == 0;
  bool code_closed = std::fclose(code) == 0;
  close_wave_src(src);
  if (result == kConvertOk && !wav_closed) result = kConvertWavWriteFailed;
  if (result == kConvertOk && !code_closed) result = kConvertCodeWriteFailed;
  if (result == kConvertOk && want_plot &&
      !write_plot(plot.get(), plot_title(source_path, params, options, &figures), wav_name, con)) {
    std::remove(wav_name.c_str());
    std::remove(code_name.c_str());
    return 1;
  }
  if (result == kConvertOk) {
    if (want_report) {
      char line[256];
      q_report_format(&figures, params->max_amp, line, sizeof line);
      con_out(con, line);
    }
    return 0;
  }

  con_err(con, message_for(result));
  std::remove(wav_name.c_str());
  std::remove(code_name.c_str());
  return 1;
}
