#include "cli/convert.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cli/messages.h"
#include "out/safe_file.h"

namespace {

constexpr const char *kWavExtension = ".wav";
constexpr const char *kCodeExtension = ".bin";
constexpr size_t kSampleBytes = 2;        // the output is 16-bit mono
constexpr size_t kGroupSteps = 8;
// Most groups whose samples a 44-byte header can size.
constexpr uint64_t kMaxRiffGroups = kMaxRiffDataBytes / (kGroupSteps * kSampleBytes);

constexpr const char *kMsgOpenWav = "couldn't write to output wave file";
constexpr const char *kMsgOpenCode = "couldn't write to output delta file";
constexpr const char *kMsgMemory = "out of memory";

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

// Rewrites the header with the sizes of the data written, once known. A
// WAV that cannot be sought (a pipe, a terminal) keeps the header as
// written; any other failed seek is a failed write.
bool rewrite_sizes(std::FILE *wav, wavout_params *header_params, uint64_t data_bytes) {
  if (std::fflush(wav) != 0) return false;
  if (fseeko(wav, 0, SEEK_SET) != 0)
    return errno == ESPIPE;
  header_params->frames = data_bytes / kSampleBytes;
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, header_params);
  return write_all(wav, header, wavout_header_bytes(header_params));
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

std::string make_code_name(const std::string &wav_name) {
  return wav_name.substr(0, wav_name.size() - std::strlen(kWavExtension)) + kCodeExtension;
}

void output_header_params(const wave_src *src, const dpcm_params *params, wavout_params *out) {
  uint64_t rate = static_cast<uint64_t>(params->rate_percent);
  uint64_t sample_rate = uint64_t{src->sample_rate} * rate / 100 * src->channels;
  out->sample_rate = saturate_32(sample_rate);
  out->bytes_per_sample = kSampleBytes;
  out->channels = 1;
  // The groups the run will make, known before the first step: past what a
  // 32-bit size holds the preview is RF64, declaring them all.
  uint64_t samples = src->data_left / src->sample_bytes + (src->data_left % src->sample_bytes != 0);
  uint64_t groups = dpcm_groups_for(samples, params->rate_percent);
  out->rf64 = groups > kMaxRiffGroups;
  if (out->rf64) {
    out->frames = groups * kGroupSteps;
  } else {
    uint64_t frames = src->data_left / src->block_align * rate / 100 * src->channels;
    out->frames = saturate_32(frames);
  }
}

convert_result convert_streams(const dpcm_params *params, wave_src *src, std::FILE *wav,
                               std::FILE *code, uint64_t *groups) {
  *groups = 0;
  std::unique_ptr<convert_work> work(new (std::nothrow) convert_work);
  if (!work) return kConvertNoMemory;

  wavout_params header_params;
  output_header_params(src, params, &header_params);
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, &header_params);
  if (!write_all(wav, header, wavout_header_bytes(&header_params)))
    return kConvertWavWriteFailed;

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
    if (!write_all(wav, work->wav_bytes, n * kGroupSteps * kSampleBytes))
      return kConvertWavWriteFailed;
    if (!write_all(code, work->code_bytes, n)) return kConvertCodeWriteFailed;
    *groups += n;
  }

  if (!rewrite_sizes(wav, &header_params, *groups * kGroupSteps * kSampleBytes))
    return kConvertWavWriteFailed;
  bool wav_ok = std::fflush(wav) == 0;
  bool code_ok = std::fflush(code) == 0;
  if (!wav_ok) return kConvertWavWriteFailed;
  if (!code_ok) return kConvertCodeWriteFailed;
  return kConvertOk;
}

int run_conversion(const dpcm_params *params, wave_src *src, const char *source_path) {
  std::string wav_name = make_output_name(source_path, params->rate_percent, params->max_amp,
                                          params->out_bits);
  std::string code_name = make_code_name(wav_name);

  // Committed in this order: the packed stream, then the WAV.
  safe_set outputs;
  safe_init(&outputs);
  int code_out = safe_add(&outputs, code_name.c_str());
  int wav_out = safe_add(&outputs, wav_name.c_str());
  auto line_for = [&](int out) { return out == wav_out ? kMsgOpenWav : kMsgOpenCode; };

  // Before anything is created: the source is never written to, the two
  // outputs never share a file, folders and files the user may not write
  // are refused.
  if (!safe_check(&outputs, fileno(src->stream)) || !safe_create(&outputs)) {
    close_wave_src(src);
    report_output_failure(stderr, line_for(outputs.failed), &outputs);
    return 1;
  }

  uint64_t groups;
  convert_result result = convert_streams(params, src, safe_stream(&outputs, wav_out),
                                          safe_stream(&outputs, code_out), &groups);
  // The failed write or flush left its reason in errno.
  int error = errno;
  int read_error = src->error_number;
  close_wave_src(src);
  switch (result) {
  case kConvertOk:
    if (safe_commit(&outputs))
      return 0;
    report_output_failure(stderr, line_for(outputs.failed), &outputs);
    return 1;
  case kConvertWavWriteFailed:
  case kConvertCodeWriteFailed:
    safe_note_failure(&outputs, result == kConvertWavWriteFailed ? wav_out : code_out, error);
    safe_abort(&outputs);
    report_output_failure(stderr, line_for(outputs.failed), &outputs);
    return 1;
  case kConvertReadFailed:
    safe_abort(&outputs);
    report_read_failure(stderr, source_path, read_error);
    return 1;
  case kConvertNoMemory: break;
  }
  safe_abort(&outputs);
  std::fprintf(stderr, "%s\n", kMsgMemory);
  return 1;
}
