// The locks on a set's folders: each folder once, in an order every set
// follows, all of them or none; and this process's hold on a folder, which
// its sets share. See folder_lock.h.
//
// The sets of this process never write the same names (a batch refuses
// colliding outputs), so they share a hold on a folder: the first to need
// it takes the folder's lock file for the process, the last to leave lets
// it go. Without that, a batch's jobs took turns on the lock for every
// file, each rename on a disk waiting for all the others. So that another
// process waiting for the folder gets its turn, sets join a hold only in
// its first kShareHold, and after a hold that lasted longer the next one
// waits kTurnPause before taking the lock again.
#include "safe_write/folder_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "safe_write/signals.h"
#include "safe_write/temp_file.h"

namespace safe_write {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kShareHold{50};
constexpr long kTurnPauseMicroseconds = 2000;

struct folder_hold {
  uint64_t device, inode;
  intptr_t handle = 0;     // the lock file, while held and locked
  bool locked = false;     // handle holds the lock file
  int unlocked = 0;        // while held without a lock: why
  int users = 0;           // sets of this process holding or waiting
  int holders = 0;         // sets of this process holding it now
  bool taking = false;     // its lock file is being waited for
  clock::time_point since; // when this process took it
  bool long_held = false;  // the last hold passed kShareHold
  // The holders' marks (folder_lock::holds), and the one set to 1 while
  // locked: one output in the process stands for the lock file, so that
  // the handler removes it once.
  std::vector<std::atomic<int> *> marks;
  std::atomic<int> *marked = nullptr;
};
std::mutex g_holds_lock;
std::condition_variable g_holds_changed;
std::list<folder_hold> g_holds;
// Folders whose writing unlocked was noted, once a process (under g_holds_lock).
std::vector<std::pair<uint64_t, uint64_t>> g_noted;

void leave_hold(folder_hold *h) {
  if (--h->users == 0)
    g_holds.remove_if([h](const folder_hold &x) { return &x == h; });
}

// The folder's lock file by the deadline, tried again while another
// process holds it; l->holds set to 1 in the same step as it is taken.
lock_outcome take_lock_file(const folder_lock *l, clock::time_point deadline, intptr_t *handle,
                            int *error, bool *foreign) {
  long wait = 20;
  for (;;) {
    bool other_user = false;
    lock_outcome r;
    {
      busy_step step;
      r = try_lock_file(l->fd, l->path, handle, error, &other_user);
      if (r == kLockHeld)
        l->holds->store(1);
    }
    if (r != kLockBusy)
      return r;
    *foreign = other_user;
    if (clock::now() >= deadline)
      return kLockBusy;
    pause_briefly(wait);
    wait = std::min(wait * 2, 1000L);
  }
}

// This process's hold on the folder, taken by the deadline: kLockHeld or
// kLockUnlocked with l->held set, else why not.
lock_outcome take_folder_lock(folder_lock *l, clock::time_point deadline, int *error,
                              bool *foreign) {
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
  }
  ++h->users;
  bool ready = g_holds_changed.wait_until(hold, deadline, [&] {
    return !h->taking && (h->holders == 0 || clock::now() - h->since < kShareHold);
  });
  if (!ready) {
    leave_hold(h);
    g_holds_changed.notify_all();
    return kLockBusy;
  }
  if (h->holders == 0) {
    h->taking = true;
    const bool pause = h->long_held;
    hold.unlock();
    if (pause)
      pause_briefly(kTurnPauseMicroseconds);
    intptr_t handle = 0;
    lock_outcome r = take_lock_file(l, deadline, &handle, error, foreign);
    hold.lock();
    h->taking = false;
    h->long_held = false;
    h->since = clock::now();
    if (r == kLockBusy || r == kLockFailed) {
      leave_hold(h);
      g_holds_changed.notify_all();
      return r;
    }
    h->locked = r == kLockHeld;
    h->handle = handle;
    h->unlocked = h->locked ? 0 : *error;
    h->marked = h->locked ? l->holds : nullptr;
  }
  h->marks.push_back(l->holds);
  ++h->holders;
  l->held = h;
  *error = h->unlocked;
  g_holds_changed.notify_all();
  return h->locked ? kLockHeld : kLockUnlocked;
}

// Lets this process's hold go; false when its lock file could not be
// removed.
bool drop_folder_lock(folder_lock *l) {
  folder_hold *h = static_cast<folder_hold *>(l->held);
  if (!h)
    return true;
  bool removed = true;
  std::lock_guard<std::mutex> hold(g_holds_lock);
  h->marks.erase(std::find(h->marks.begin(), h->marks.end(), l->holds));
  if (--h->holders == 0 && h->locked) {
    busy_step step;
    l->holds->store(0);
    removed = drop_lock_file(l->fd, l->path, h->handle);
  } else if (h->marked == l->holds) {
    // Another set of this process stands for the lock file from now on.
    busy_step step;
    l->holds->store(0);
    h->marked = h->marks.front();
    h->marked->store(1);
  }
  if (h->holders == 0) {
    h->long_held = clock::now() - h->since >= kShareHold;
    h->locked = false;
  }
  leave_hold(h);
  l->held = nullptr;
  g_holds_changed.notify_all();
  return removed;
}

} // namespace

void find_folders(safe_set *set, set_folders *f) {
  f->count = 0;
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (o->direct || o->folder_fd < 0)
      continue;
    size_t len = own_start(o->path);
    std::string folder = len == 0 ? "." : std::string(o->path, len);
    name_info info;
    if (look_at_folder(o->folder_fd, folder.c_str(), &info) != 0)
      continue;
    bool known = false;
    for (size_t k = 0; k < f->count; ++k)
      known = known || (f->locks[k].device == info.device && f->locks[k].inode == info.inode);
    if (known)
      continue;
    // Taken in the order of the folders' identities: two sets never wait
    // for each other.
    size_t at = f->count;
    while (at > 0 && (f->locks[at - 1].device > info.device ||
                      (f->locks[at - 1].device == info.device && f->locks[at - 1].inode > info.inode))) {
      f->locks[at] = f->locks[at - 1];
      --at;
    }
    f->locks[at] = folder_lock{o->folder_fd,  folder, info.device, info.inode, static_cast<int>(i),
                               &set->outputs[i].holds_lock, nullptr};
    ++f->count;
  }
}

bool lock_folders(safe_set *set, set_folders *f) {
  const auto deadline = clock::now() + std::chrono::seconds(kSafeLockSeconds);
  for (size_t k = 0; k < f->count; ++k) {
    folder_lock *l = &f->locks[k];
    int error = 0;
    bool foreign = false;
    lock_outcome r = take_folder_lock(l, deadline, &error, &foreign);
    if (r == kLockUnlocked) {
      std::lock_guard<std::mutex> hold(g_holds_lock);
      std::pair<uint64_t, uint64_t> id(l->device, l->inode);
      if (std::find(g_noted.begin(), g_noted.end(), id) == g_noted.end()) {
        g_noted.push_back(id);
        set->outputs[l->first].unlocked = error != 0 ? error : ENOLCK;
      }
    }
    if (r == kLockHeld || r == kLockUnlocked)
      continue;
    if (r == kLockBusy)
      record_failure(set, l->first, kSafeLocked, foreign ? EACCES : 0);
    else
      record_failure(set, l->first, kSafeSystem, error);
    while (k-- > 0)
      drop_folder_lock(&f->locks[k]);
    return false;
  }
  return true;
}

void unlock_folders(safe_set *set, set_folders *f) {
  for (size_t k = f->count; k-- > 0;)
    if (!drop_folder_lock(&f->locks[k]))
      set->outputs[f->locks[k].first].lock_left = true;
}

} // namespace safe_write
