#include "cli/convert.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "cli/decode_run.h"
#include "cli/messages.h"
#include "cli/platform.h"
#include "cli/progress.h"
#include "safe_write/safe_file.h"

namespace {

constexpr const char *kWavExtension = ".wav";
constexpr const char *kCodeExtension = ".bin";
constexpr size_t kSampleBytes = 2;        // the output is 16-bit mono
constexpr size_t kGroupSteps = 8;
// Most groups whose samples a 44-byte header can size.
constexpr uint64_t kMaxRiffGroups = kMaxRiffDataBytes / (kGroupSteps * kSampleBytes);

constexpr const char *kMsgOpenWav = "couldn't write to output wave file";
constexpr const char *kMsgOpenCode = "couldn't write to output delta file";
constexpr const char *kMsgRead = "couldn't read wave file";
constexpr const char *kMsgMemory = "out of memory";
constexpr const char *kMsgPlot = "krelby: couldn't write the plot";
constexpr const char *kMsgResampler = "krelby: the resampler cannot convert between these rates";
constexpr const char *kMsgEndUnreachable =
    "krelby: --end-level cannot be reached from the start level in the steps of this source";

uint32_t saturate_32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Groups between two hints to start writing the preview to the disk: 32 MiB.
constexpr uint64_t kWritebackGroups = (uint64_t{32} << 20) / (kGroupSteps * kSampleBytes);

// Blocks gathered before each write: few, large writes.
constexpr size_t kBlocksPerWrite = 16;

// Scratch space for one run, kept off the stack.
struct out_buffer {
  uint8_t wav_bytes[kBlocksPerWrite * kBlockGroups * kGroupSteps * kSampleBytes];
  uint8_t code_bytes[kBlocksPerWrite * kBlockGroups];
};

// Two buffers: one is written while the next is made.
struct convert_work {
  dpcm_block block;
  out_buffer out[2];
};

bool write_all(std::FILE *f, const uint8_t *bytes, size_t n) {
  return std::fwrite(bytes, 1, n, f) == n;
}

// Writes the groups of one buffer while the next is being made, on a
// thread of its own once a run needs a second buffer. Only it touches the
// streams while it runs.
struct group_writer {
  std::FILE *wav, *code;
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  const out_buffer *job; // waiting to be written, or being written; nullptr when idle
  size_t job_groups;
  bool stop;
  std::atomic<convert_result> failed; // the first failed write, kConvertOk while none
  int error;                          // its errno, read once the thread is done
  uint64_t groups_written, groups_at_writeback;
  bool in_place; // no thread could be started: every buffer is written in place
};

void write_groups(group_writer *w, const out_buffer *buf, size_t n) {
  if (w->failed != kConvertOk) return;
  if (!write_all(w->wav, buf->wav_bytes, n * kGroupSteps * kSampleBytes)) {
    w->failed = kConvertWavWriteFailed;
  } else if (!write_all(w->code, buf->code_bytes, n)) {
    w->failed = kConvertCodeWriteFailed;
  } else {
    w->groups_written += n;
    if (w->groups_written - w->groups_at_writeback >= kWritebackGroups) {
      safe_start_writeback(w->wav);
      w->groups_at_writeback = w->groups_written;
    }
    return;
  }
  w->error = errno;
}

void writer_loop(group_writer *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->changed.wait(hold, [w] { return w->job != nullptr || w->stop; });
    if (w->job == nullptr) return;
    const out_buffer *buf = w->job;
    size_t n = w->job_groups;
    hold.unlock();
    write_groups(w, buf, n);
    hold.lock();
    w->job = nullptr;
    w->changed.notify_all();
  }
}

void writer_wait_idle(group_writer *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  w->changed.wait(hold, [w] { return w->job == nullptr; });
}

// Hands over a buffer once the one before it is written. The first is
// written in place: a short run never starts the thread.
void writer_submit(group_writer *w, const out_buffer *buf, size_t n, bool more_follows) {
  if (!w->thread.joinable()) {
    if (w->in_place || (!more_follows && w->groups_written == 0)) {
      write_groups(w, buf, n);
      return;
    }
    try {
      w->thread = std::thread(writer_loop, w);
    } catch (const std::system_error &) { // out of threads or memory: on this thread alone
      w->in_place = true;
      write_groups(w, buf, n);
      return;
    }
  }
  std::unique_lock<std::mutex> hold(w->lock);
  w->changed.wait(hold, [w] { return w->job == nullptr; });
  w->job = buf;
  w->job_groups = n;
  w->changed.notify_all();
}

// Waits for every write; returns the first failure, with its errno.
convert_result writer_finish(group_writer *w) {
  if (w->thread.joinable()) {
    writer_wait_idle(w);
    {
      std::lock_guard<std::mutex> hold(w->lock);
      w->stop = true;
    }
    w->changed.notify_all();
    w->thread.join();
  }
  if (w->failed != kConvertOk) errno = w->error;
  return w->failed;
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

// Sizes rewritten with what was written, then both streams flushed.
convert_result finish_streams(std::FILE *wav, std::FILE *code, wavout_params *header_params,
                              uint64_t groups) {
  if (!rewrite_wav_header(wav, header_params, groups * kGroupSteps * kSampleBytes))
    return kConvertWavWriteFailed;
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

bool rewrite_wav_header(std::FILE *wav, wavout_params *header_params, uint64_t data_bytes) {
  if (std::fflush(wav) != 0) return false;
  if (fseeko(wav, 0, SEEK_SET) != 0) return errno == ESPIPE;
  header_params->frames = data_bytes / kSampleBytes;
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, header_params);
  return write_all(wav, header, wavout_header_bytes(header_params));
}

std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits) {
  std::string name = path_stem(source_path);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%d_a%d_%db%s", rate_percent, max_amp, out_bits,
                kWavExtension);
  return name + kNameMarker + suffix;
}

std::string in_folder(const std::string &dir, const std::string &name) {
  bool ends_in_slash = !dir.empty() && own_name_start(dir) == dir.size();
  std::string own = name.substr(own_name_start(name));
  return ends_in_slash ? dir + own : dir + "/" + own;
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
                               std::FILE *code, uint64_t *groups, const run_options *options,
                               q_report *report, q_plot *plot) {
  *groups = 0;
  wavout_params header_params;
  output_header_params(src, params, &header_params);
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, &header_params);
  if (!write_all(wav, header, wavout_header_bytes(&header_params)))
    return kConvertWavWriteFailed;

  if (options && !is_plain_conversion(options)) {
    uint64_t steps;
    pipeline_result r = pipeline_encode(params, options, src, wav, code, &steps, report, plot);
    if (r != kPipelineOk) return convert_result_of(r);
    *groups = steps / kGroupSteps;
    return finish_streams(wav, code, &header_params, *groups);
  }

  std::unique_ptr<convert_work> work(new (std::nothrow) convert_work);
  if (!work) return kConvertNoMemory;
  const uint64_t data_bytes = src->data_left;
  group_writer writer;
  writer.wav = wav;
  writer.code = code;
  writer.job = nullptr;
  writer.job_groups = 0;
  writer.stop = false;
  writer.failed = kConvertOk;
  writer.error = 0;
  writer.groups_written = writer.groups_at_writeback = 0;
  writer.in_place = false;
  dpcm_state state;
  dpcm_init(&state, params);
  dpcm_block_init(&work->block, params);
  int cur = 0;
  bool read_failed = false;
  // Data left is tested only before each group: a group once begun makes
  // all eight steps, fetching zeros past the end of the data.
  while (src->data_left != 0 && !read_failed && writer.failed == kConvertOk) {
    out_buffer *buf = &work->out[cur];
    size_t n = 0; // groups gathered for this write
    while (src->data_left != 0 && n + kBlockGroups <= kBlocksPerWrite * kBlockGroups) {
      n += dpcm_encode(&state, &work->block, src, kBlockGroups,
                       buf->wav_bytes + n * kGroupSteps * kSampleBytes, buf->code_bytes + n);
      if (src->read_error) {
        read_failed = true;
        break;
      }
    }
    if (read_failed) break;
    progress_read(data_bytes - src->data_left);
    writer_submit(&writer, buf, n, src->data_left != 0);
    *groups += n;
    cur ^= 1;
  }
  convert_result written = writer_finish(&writer);
  if (read_failed) return kConvertReadFailed;
  if (written != kConvertOk) return written;

  return finish_streams(wav, code, &header_params, *groups);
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

  // Committed in this order: the packed stream, the WAV, then the picture.
  const bool want_report = options && options->report;
  const bool want_plot = options && options->plot;
  std::string plot_path = want_plot ? plot_name(wav_name) : std::string();
  safe_set outputs;
  safe_init(&outputs);
  int code_out = safe_add(&outputs, code_name.c_str());
  int wav_out = safe_add(&outputs, wav_name.c_str());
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
    if (outputs.failure == kSafeSystem && outputs.error == ENOMEM) return no_memory();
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
    q_plot_init(plot.get(), expected_steps(src, params, options), hp.sample_rate, bounds.lowest,
                bounds.highest, true);
  }

  // Before anything is created: the source is never written to, the
  // outputs never share a file, folders and files the user may not write
  // are refused.
  if (!safe_check(&outputs, fileno(src->stream)) || !safe_create(&outputs)) {
    close_wave_src(src);
    return fail_outputs();
  }

  uint64_t groups;
  q_report figures;
  convert_result result =
      convert_streams(params, src, safe_stream(&outputs, wav_out), safe_stream(&outputs, code_out),
                      &groups, options, want_report || want_plot ? &figures : nullptr, plot.get());
  // The failed write or flush left its reason in errno.
  int error = errno;
  int read_error = src->error_number;
  close_wave_src(src);
  if (result == kConvertOk && want_plot) {
    std::string svg = q_plot_svg(plot.get(), plot_title(source_path, params, options, &figures).c_str());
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
    if (want_report) {
      char line[256];
      q_report_format(&figures, params->max_amp, line, sizeof line);
      con_out(con, line);
    }
    return 0;
  case kConvertWavWriteFailed:
  case kConvertCodeWriteFailed:
    safe_note_failure(&outputs, result == kConvertWavWriteFailed ? wav_out : code_out, error);
    safe_abort(&outputs);
    return fail_outputs();
  case kConvertReadFailed:
    safe_abort(&outputs);
    if (read_error == ENOMEM) return no_memory();
    report_read_failure(con, source_path, read_error);
    return 1;
  case kConvertNoMemory:
    safe_abort(&outputs);
    return no_memory();
  default: break;
  }
  safe_abort(&outputs);
  con_err(con, message_for(result));
  return 1;
}
