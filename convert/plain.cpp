#include "convert/plain.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "safe_write/safe_file.h"

namespace {

constexpr size_t kSampleBytes = 2; // the output is 16-bit mono
constexpr size_t kGroupSteps = 8;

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
  if (w->failed != kConvertOk)
    return;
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
    if (w->job == nullptr)
      return;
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
  if (w->failed != kConvertOk)
    errno = w->error;
  return w->failed;
}

} // namespace

convert_result cv_plain(const dpcm_params *params, wave_src *src, std::FILE *wav, std::FILE *code,
                        uint64_t *groups, const cv_progress *progress) {
  *groups = 0;
  std::unique_ptr<convert_work> work(new (std::nothrow) convert_work);
  if (!work)
    return kConvertNoMemory;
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
    if (read_failed)
      break;
    if (progress->fn)
      progress->fn(progress->ctx, kCvPhaseConvert, data_bytes - src->data_left, data_bytes);
    writer_submit(&writer, buf, n, src->data_left != 0);
    *groups += n;
    cur ^= 1;
  }
  convert_result written = writer_finish(&writer);
  if (read_failed)
    return kConvertReadFailed;
  return written;
}
