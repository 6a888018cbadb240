// The outputs' buffers written on a thread of their own while the caller
// fills the next.
#include "convert/writer.h"

#include <cerrno>
#include <system_error>

#include "safe_write/safe_file.h"

namespace {

// Preview bytes between two hints to start writing it to the disk.
constexpr uint64_t kWritebackBytes = uint64_t{32} << 20;

bool write_all(std::FILE *f, const uint8_t *bytes, size_t n) {
  return n == 0 || std::fwrite(bytes, 1, n, f) == n;
}

// The packed stream's bytes, through the layout when there is one.
convert_result write_code(const cv_writer *w, const uint8_t *code, size_t n) {
  if (w->layout)
    return cv_layout_write(w->layout, w->code, code, n);
  return write_all(w->code, code, n) ? kConvertOk : kConvertCodeWriteFailed;
}

// Only the thread touches the streams while it runs; failed and error are
// read under the lock once the job is done.
void write_job(cv_writer *w, const uint8_t *wav, size_t wav_n, const uint8_t *code, size_t code_n) {
  if (w->failed != kConvertOk)
    return;
  convert_result code_failed = kConvertOk;
  if (w->wav && !write_all(w->wav, wav, wav_n)) {
    w->failed = kConvertWavWriteFailed;
  } else if (w->code && (code_failed = write_code(w, code, code_n)) != kConvertOk) {
    w->failed = code_failed;
  } else {
    w->written += wav_n + code_n;
    w->wav_written += wav_n;
    if (w->wav && w->wav_written - w->wav_at_writeback >= kWritebackBytes) {
      safe_start_writeback(w->wav);
      w->wav_at_writeback = w->wav_written;
    }
    return;
  }
  w->error = errno;
}

void writer_loop(cv_writer *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->changed.wait(hold, [w] { return w->busy || w->stop; });
    if (!w->busy)
      return;
    hold.unlock();
    write_job(w, w->wav_job, w->wav_n, w->code_job, w->code_n);
    hold.lock();
    w->busy = false;
    w->changed.notify_all();
  }
}

} // namespace

void cv_writer_init(cv_writer *w, std::FILE *wav, std::FILE *code) {
  w->wav = wav;
  w->code = code;
  w->busy = false;
  w->wav_job = w->code_job = nullptr;
  w->wav_n = w->code_n = 0;
  w->stop = false;
  w->failed = kConvertOk;
  w->error = 0;
  w->written = w->wav_written = w->wav_at_writeback = 0;
  w->in_place = false;
  w->layout = nullptr;
}

void cv_writer_set_layout(cv_writer *w, const cv_layout *layout) { w->layout = layout; }

convert_result cv_writer_submit(cv_writer *w, const uint8_t *wav, size_t wav_n,
                                const uint8_t *code, size_t code_n, bool more_follows, int *error) {
  if (!w->thread.joinable()) {
#ifdef KRELBY_NO_THREADS
    w->in_place = true; // no thread to write on
#endif
    if (w->in_place || (!more_follows && w->written == 0)) {
      write_job(w, wav, wav_n, code, code_n);
      *error = w->error;
      return w->failed;
    }
    try {
      w->thread = std::thread(writer_loop, w);
    } catch (const std::system_error &) { // out of threads or memory: on this thread alone
      w->in_place = true;
      write_job(w, wav, wav_n, code, code_n);
      *error = w->error;
      return w->failed;
    }
  }
  std::unique_lock<std::mutex> hold(w->lock);
  w->changed.wait(hold, [w] { return !w->busy; });
  convert_result so_far = w->failed;
  *error = w->error;
  w->wav_job = wav;
  w->wav_n = wav_n;
  w->code_job = code;
  w->code_n = code_n;
  w->busy = true;
  w->changed.notify_all();
  return so_far;
}

cv_writer::~cv_writer() { cv_writer_finish(this); }

convert_result cv_writer_finish(cv_writer *w) {
  if (w->thread.joinable()) {
    {
      std::unique_lock<std::mutex> hold(w->lock);
      w->changed.wait(hold, [w] { return !w->busy; });
      w->stop = true;
    }
    w->changed.notify_all();
    w->thread.join();
  }
  if (w->failed != kConvertOk)
    errno = w->error;
  return w->failed;
}
