// One folder's lock on POSIX: an flock on the folder itself, which this
// process's sets share.
//
// A lock on a folder: shared while hidden files are created (so that no
// scan for stale ones sees a new file before its writer locks it),
// exclusive across the renames and the removal of stale files. It keeps
// other krelby processes out; the sets of this process never write the
// same names (a batch refuses colliding outputs), so they share the hold:
// the first to need it takes the folder's flock for the process, the last
// to leave lets it go. Without that, a batch's jobs took turns on the
// flock for every file, each rename on a disk waiting for all the others.
// So that another process waiting for the folder gets its turn, sets join
// a hold only in its first kShareHold, and after a hold that lasted longer
// the next one waits kTurnPause before taking the flock again.
#include "safe_write/folder_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace safe_write {

namespace {

constexpr std::chrono::milliseconds kShareHold{50};
constexpr long kTurnPauseMicroseconds = 2000;
struct folder_hold {
  uint64_t device, inode;
  std::string path;
  int fd = -1;                // the folder, open while held; -1 without a lock there
  int users = 0;              // sets of this process holding or waiting
  int holders = 0;            // sets of this process holding it now
  bool exclusive = false;     // how it is held while holders > 0
  bool taking = false;        // its flock is being waited for
  int exclusive_waiting = 0;  // sets waiting to hold it exclusively
  std::chrono::steady_clock::time_point since; // when this process took it
  bool long_held = false;     // the last hold passed kShareHold
};
std::mutex g_holds_lock;
std::condition_variable g_holds_changed;
std::list<folder_hold> g_holds;

// The folder's flock for this process, by the deadline; false when
// another process holds it longer.
bool take_flock(int fd, bool exclusive, std::chrono::steady_clock::time_point deadline) {
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  long wait = 20;
  for (;;) {
    if (flock(fd, how) == 0)
      return true;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return true; // no locks here: go on without
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    pause_briefly(wait);
    wait = std::min(wait * 2, 1000L);
  }
}

void leave_hold(folder_hold *h) {
  if (--h->users == 0)
    g_holds.remove_if([h](const folder_hold &x) { return &x == h; });
}

} // namespace

folder_lock make_folder_lock(const char *folder, const name_info *info) {
  return folder_lock{-1, folder, info->device, info->inode, nullptr};
}

// An exclusive hold of this process lets every set in; a shared one lets
// sets in that want it shared, while none waits to hold it exclusively.
bool take_folder_lock(folder_lock *l, bool exclusive) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSafeLockSeconds);
  std::unique_lock<std::mutex> hold(g_holds_lock);
  folder_hold *h = nullptr;
  for (folder_hold &x : g_holds)
    if (x.device == l->device && x.inode == l->inode)
      h = &x;
  if (!h) {
    g_holds.emplace_back();
    h = &g_holds.back();
    h->device = l->device;
    h->inode = l->inode;
    h->path = l->path;
  }
  ++h->users;
  if (exclusive)
    ++h->exclusive_waiting;
  bool ready = g_holds_changed.wait_until(hold, deadline, [&] {
    if (h->taking)
      return false;
    if (h->holders == 0)
      return true;
    bool fits = h->exclusive || (!exclusive && h->exclusive_waiting == 0);
    return fits && std::chrono::steady_clock::now() - h->since < kShareHold;
  });
  if (exclusive)
    --h->exclusive_waiting;
  if (!ready) {
    leave_hold(h);
    g_holds_changed.notify_all();
    return false;
  }
  if (h->holders == 0) {
    h->fd = open(h->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    h->exclusive = exclusive;
    if (h->fd >= 0) {
      h->taking = true;
      const bool pause = h->long_held;
      hold.unlock();
      if (pause)
        pause_briefly(kTurnPauseMicroseconds);
      bool got = take_flock(h->fd, exclusive, deadline);
      hold.lock();
      h->taking = false;
      h->long_held = false;
      h->since = std::chrono::steady_clock::now();
      if (!got) {
        close(h->fd);
        h->fd = -1;
        leave_hold(h);
        g_holds_changed.notify_all();
        return false;
      }
    }
  }
  ++h->holders;
  l->held = h;
  l->fd = h->fd;
  g_holds_changed.notify_all();
  return true;
}

void drop_folder_lock(folder_lock *l) {
  folder_hold *h = static_cast<folder_hold *>(l->held);
  if (!h)
    return;
  std::lock_guard<std::mutex> hold(g_holds_lock);
  if (--h->holders == 0 && h->fd >= 0) {
    h->long_held = std::chrono::steady_clock::now() - h->since >= kShareHold;
    flock(h->fd, LOCK_UN);
    close(h->fd);
    h->fd = -1;
  }
  leave_hold(h);
  l->held = nullptr;
  l->fd = -1;
  g_holds_changed.notify_all();
}

} // namespace safe_write
