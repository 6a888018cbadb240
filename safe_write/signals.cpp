// The handler's side of the ending signals, the same on every system: the
// table of open sets it walks, the count of steps it waits for, and its
// work. See signals.h.
#include "safe_write/signals.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "safe_write/platform.h"

namespace safe_write {

namespace {

// The first ending signal (on Windows the console event plus one), 0 while
// none arrived.
std::atomic<int> g_stopping{0};
// Threads inside a step the handler must not cut in two: creating a hidden
// file and marking it live, renaming a set, removing a set's files.
std::atomic<int> g_busy{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads them");

// ---- Sets open at once ----

// Plenty for any batch: jobs beyond it wait for a free entry.
constexpr size_t kMaxOpenSets = 1024;
std::atomic<safe_set *> g_open_sets[kMaxOpenSets];
std::mutex g_open_lock; // over the count, and over installing and restoring the handlers
size_t g_open_count = 0;

static_assert(std::atomic<safe_set *>::is_always_lock_free, "the handler reads the table");

// The lock file beside output o, into name (room for kSafePathBytes).
void lock_file_of(const safe_output *o, char *name) {
  const char *slash = last_separator(o->path);
  size_t len = slash ? static_cast<size_t>(slash - o->path) + 1 : 0;
  if (len + sizeof kSafeLockName > kSafePathBytes) len = 0;
  std::memcpy(name, o->path, len);
  std::memcpy(name + len, kSafeLockName, sizeof kSafeLockName);
}

// Async-signal-safe: atomic loads, copies and removals only. The lock
// files go too: the process holds them, and no one else may remove them.
void remove_open_temps() {
  for (auto &entry : g_open_sets) {
    safe_set *set = entry.load();
    if (set == nullptr) continue;
    for (size_t i = 0; i < set->count; ++i) {
      const safe_output *o = &set->outputs[i];
      if (o->live.load()) remove_name(o->folder_fd, o->temp);
      if (o->holds_lock.load()) {
        char lock[kSafePathBytes];
        lock_file_of(o, lock);
        remove_name(o->folder_fd, lock);
      }
    }
  }
}

} // namespace

void on_stop(int how) {
  int none = 0;
  if (!g_stopping.compare_exchange_strong(none, how))
    wait_for_the_end();
  // Steps are a few system calls long; the bound is for a crash inside one.
  for (int waited = 0; g_busy.load() != 0 && waited < 50000; ++waited)
    pause_briefly(100);
  remove_open_temps();
}

busy_step::busy_step() {
  g_busy.fetch_add(1);
  if (g_stopping.load() != 0) {
    g_busy.fetch_sub(1);
    wait_for_the_end();
  }
}

busy_step::~busy_step() { g_busy.fetch_sub(1); }

bool open_set(safe_set *set) {
  if (!set->handle_signals) { // open, with the process's signals left as they are
    set->registered = true;
    return true;
  }
  std::lock_guard<std::mutex> hold(g_open_lock);
  for (auto &entry : g_open_sets) {
    safe_set *none = nullptr;
    if (entry.compare_exchange_strong(none, set)) {
      if (g_open_count++ == 0) install_handlers();
      set->registered = true;
      return true;
    }
  }
  return false;
}

void close_set(safe_set *set) {
  if (!set->registered) return;
  if (!set->handle_signals) {
    set->registered = false;
    return;
  }
  std::lock_guard<std::mutex> hold(g_open_lock);
  for (auto &entry : g_open_sets) {
    safe_set *mine = set;
    if (entry.compare_exchange_strong(mine, nullptr)) break;
  }
  set->registered = false;
  if (--g_open_count == 0) restore_handlers();
}

} // namespace safe_write
