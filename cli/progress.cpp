#include "cli/progress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace {

constexpr auto kQuietPeriod = std::chrono::seconds(1); // nothing is shown before this
constexpr auto kTick = std::chrono::milliseconds(200);

// One progress line per process.
struct progress_line {
  std::mutex lock; // held while the line is drawn or cleared
  std::condition_variable wake;
  bool running = false;
  bool stopping = false;
  bool shown = false; // the line is on the terminal now
  size_t files_total = 0;
  std::atomic<size_t> files_done{0};
  std::atomic<uint64_t> file_total{0};
  std::atomic<uint64_t> file_read{0};
  std::thread thread;
};

progress_line &line() {
  static progress_line p;
  return p;
}

void clear_locked(progress_line *p) {
  if (!p->shown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  p->shown = false;
}

void draw_locked(progress_line *p) {
  char text[96];
  if (p->files_total > 1) {
    std::snprintf(text, sizeof text, "krelby: %zu of %zu files", p->files_done.load(),
                  p->files_total);
  } else {
    uint64_t total = p->file_total.load(), done = p->file_read.load();
    unsigned pct = total == 0 ? 0 : static_cast<unsigned>(done >= total ? 100 : done * 100 / total);
    std::snprintf(text, sizeof text, "krelby: %u%%", pct);
  }
  std::fprintf(stderr, "\r\033[K%s", text);
  std::fflush(stderr);
  p->shown = true;
}

} // namespace

void progress_start(size_t files_total, bool quiet) {
  progress_line *p = &line();
  if (quiet || !isatty(STDERR_FILENO)) return;
  p->files_total = files_total;
  // No thread to be had (out of threads or memory): no progress line.
  try {
    p->thread = std::thread([p]() {
      auto begin = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> hold(p->lock);
      while (!p->stopping) {
        p->wake.wait_for(hold, kTick);
        if (p->stopping) break;
        if (std::chrono::steady_clock::now() - begin > kQuietPeriod) draw_locked(p);
      }
      clear_locked(p);
    });
  } catch (const std::system_error &) {
    return;
  }
  p->running = true;
}

void progress_file(uint64_t total) {
  line().file_total = total;
  line().file_read = 0;
}

void progress_read(uint64_t done) { line().file_read = done; }

void progress_file_done() { ++line().files_done; }

void progress_stop() {
  progress_line *p = &line();
  if (!p->running) return;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    p->stopping = true;
  }
  p->wake.notify_all();
  p->thread.join();
  p->running = false;
}

void progress_clear() {
  progress_line *p = &line();
  if (!p->running) return;
  std::lock_guard<std::mutex> hold(p->lock);
  clear_locked(p);
}
