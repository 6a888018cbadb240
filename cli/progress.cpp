// The progress line on standard error: each job's share gathered from the
// conversion's progress calls, drawn in place on a terminal.
#include "cli/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto kQuietPeriod = std::chrono::seconds(1); // nothing is shown before this
constexpr auto kTick = std::chrono::milliseconds(200);

// What one job is doing: its phase and how far it is.
struct job_slot {
  std::atomic<int32_t> phase{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<int64_t> phase_start{0}; // clock ticks when the phase began
  std::atomic<bool> opened{false};     // the file's size is settled (known or not)
};

// One progress line per process.
struct progress_line {
  std::mutex lock; // held while the line is drawn or cleared
  std::condition_variable wake;
  bool running = false;
  bool stopping = false;
  bool shown = false; // the line is on the terminal now
  size_t files_total = 0;
  uint64_t bytes_total = 0;
  clock_type::time_point begin;
  std::atomic<size_t> files_done{0};
  std::atomic<uint64_t> bytes_finished{0}; // of the files finished
  std::unique_ptr<job_slot[]> slots;
  size_t slot_count = 0;
  std::thread thread;
};

progress_line &line() {
  static progress_line p;
  return p;
}

thread_local size_t bound_job = 0;

int64_t now_ticks() { return clock_type::now().time_since_epoch().count(); }

double seconds_since(int64_t ticks) {
  return std::chrono::duration<double>(clock_type::duration(now_ticks() - ticks)).count();
}

job_slot *slot_of(size_t job) {
  progress_line *p = &line();
  if (!p->slots || p->slot_count == 0) return nullptr;
  return &p->slots[job < p->slot_count ? job : 0];
}

std::string amount(uint64_t bytes) {
  char text[32];
  double b = static_cast<double>(bytes);
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  else if (bytes < (uint64_t{1} << 20))
    std::snprintf(text, sizeof text, "%.1f KiB", b / 1024);
  else if (bytes < (uint64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.2f GiB", b / (1024.0 * 1024 * 1024));
  return text;
}

void clear_locked(progress_line *p) {
  if (!p->shown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  p->shown = false;
}

// The numbers of the moment: one job's phase in a run of one file, the
// bytes of every file in a batch.
progress_numbers gather(progress_line *p) {
  progress_numbers n{};
  n.elapsed = std::chrono::duration<double>(clock_type::now() - p->begin).count();
  n.files_total = p->files_total;
  n.files_done = p->files_done.load();
  if (p->files_total > 1) {
    n.total = p->bytes_total;
    uint64_t done = p->bytes_finished.load();
    for (size_t j = 0; j < p->slot_count; ++j)
      if (p->slots[j].phase.load() == 0) done += p->slots[j].done.load();
    n.done = std::min(done, n.total);
    n.phase_elapsed = n.elapsed;
    return n;
  }
  job_slot *s = &p->slots[0];
  n.phase = s->phase.load();
  n.done = s->done.load();
  n.total = s->total.load();
  if (!s->opened.load()) n.done = 0, n.total = 1; // nothing done yet, whatever the size
  n.phase_elapsed = seconds_since(s->phase_start.load());
  return n;
}

void draw_locked(progress_line *p) {
  progress_numbers n = gather(p);
  std::fprintf(stderr, "\r\033[K%s", progress_text(&n).c_str());
  std::fflush(stderr);
  p->shown = true;
}

} // namespace

std::string progress_clock(double seconds) {
  uint64_t s = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
  else
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(s / 60),
                  static_cast<unsigned>(s % 60));
  return text;
}

std::string progress_text(const progress_numbers *n) {
  std::string times = "  " + progress_clock(n->elapsed) + " elapsed";
  std::string share;
  if (n->total > 0) {
    uint64_t done = std::min(n->done, n->total);
    double part = static_cast<double>(done) / static_cast<double>(n->total);
    share = std::to_string(static_cast<unsigned>(part * 100)) + "%";
    if (done > 0 && done < n->total)
      times += ", " + progress_clock(n->phase_elapsed * (1 - part) / part + 0.5) + " left";
  }
  std::string text = "krelby: ";
  if (n->phase == 1) text += "gain search ";
  if (n->files_total > 1) {
    if (!share.empty()) text += share + "  ";
    text += std::to_string(n->files_done) + " of " + std::to_string(n->files_total) + " files";
  } else {
    text += share.empty() ? amount(n->done) + " read" : share;
  }
  return text + times;
}

namespace {
// The browser build's listener (progress.h); none elsewhere.
progress_listener listener = {nullptr, nullptr};
} // namespace

void progress_start(size_t files_total, bool quiet, size_t jobs, uint64_t bytes_total) {
  progress_line *p = &line();
  if (quiet || !isatty(STDERR_FILENO)) return;
#ifdef KRELBY_NO_THREADS
  // No thread to draw the line with (and no terminal to draw it on).
  (void)files_total, (void)jobs, (void)bytes_total, (void)p;
  return;
#endif
  p->files_total = files_total;
  p->bytes_total = bytes_total;
  p->files_done = 0;
  p->bytes_finished = 0;
  p->slot_count = std::max<size_t>(1, jobs);
  p->slots.reset(new job_slot[p->slot_count]);
  for (size_t j = 0; j < p->slot_count; ++j) p->slots[j].phase_start = now_ticks();
  p->begin = clock_type::now();
  p->stopping = false;
  p->running = true;
  bound_job = 0;
  // No thread to be had (out of threads or memory): no progress line.
  try {
    p->thread = std::thread([p]() {
      std::unique_lock<std::mutex> hold(p->lock);
      while (!p->stopping) {
        p->wake.wait_for(hold, kTick);
        if (p->stopping) break;
        if (clock_type::now() - p->begin > kQuietPeriod) draw_locked(p);
      }
      clear_locked(p);
    });
  } catch (const std::system_error &) {
    p->running = false;
  }
}

void progress_bind(size_t job) { bound_job = job; }

void *progress_context() { return slot_of(bound_job); }

void progress_hook(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
  if (listener.fn) listener.fn(listener.ctx, phase, done, total);
  job_slot *s = static_cast<job_slot *>(ctx);
  if (!s) return;
  // The conversion's total is what the header declares; the size the file
  // was opened with (progress_file) knows a pipe's placeholder for none.
  bool sized = s->opened.load() && s->phase.load() == phase && phase == 0;
  if (s->phase.exchange(phase) != phase) s->phase_start = now_ticks();
  if (!sized) s->total = total;
  s->done = done;
  s->opened = true;
}

void progress_file(uint64_t total) {
  job_slot *s = slot_of(bound_job);
  if (!s) return;
  s->phase = 0;
  s->done = 0;
  s->total = total;
  s->phase_start = now_ticks();
  s->opened = true;
}

void progress_file_done(uint64_t bytes) {
  progress_line *p = &line();
  job_slot *s = slot_of(bound_job);
  if (s) {
    // The file's bytes move from its job to the finished ones at once.
    p->bytes_finished += bytes;
    s->done = 0;
    s->total = 0;
    s->phase = 0;
    s->opened = false;
  }
  ++p->files_done;
}

void progress_file_given_back() {
  job_slot *s = slot_of(bound_job);
  if (!s)
    return;
  s->done = 0;
  s->total = 0;
  s->phase = 0;
  s->opened = false;
}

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

void progress_listen(progress_listener l) { listener = l; }

int32_t progress_answer(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
  progress_hook(ctx, phase, done, total);
  return 0;
}
