// The set of one run's outputs: checking the names, creating the hidden
// files, and committing or aborting them together (safe_file.h). The
// files it is built from:
//   temp_file.h    an output's hidden file, its states and their moves
//   signals.h      the ending signals and the steps they wait for
//   platform.h     the system calls, in posix.cpp or windows.cpp
//
// The folder's lock differs by system too, in its blocks below.
#include "safe_write/safe_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <list>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "safe_write/platform.h"
#include "safe_write/signals.h"
#include "safe_write/temp_file.h"

using namespace safe_write;

namespace {

// ---- Folder locks (POSIX) ----
#ifndef _WIN32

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

struct folder_lock {
  int fd; // while held: the folder, for its listing; -1 otherwise
  std::string path;
  uint64_t device, inode;
  folder_hold *hold;
};

folder_lock make_folder_lock(const char *folder, const name_info *info) {
  return folder_lock{-1, folder, info->device, info->inode, nullptr};
}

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

// Takes the lock within kSafeLockSeconds; false when another process holds
// it longer. An exclusive hold of this process lets every set in; a shared
// one lets sets in that want it shared, while none waits to hold it
// exclusively.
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
  l->hold = h;
  l->fd = h->fd;
  g_holds_changed.notify_all();
  return true;
}

void drop_folder_lock(folder_lock *l) {
  folder_hold *h = l->hold;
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
  l->hold = nullptr;
  l->fd = -1;
  g_holds_changed.notify_all();
}

#endif // POSIX

// ---- Folder locks (Windows) ----
#ifdef _WIN32

// The folder's lock is a named mutex that every krelby derives from the
// folder's volume and file index; there is no shared form, nor need for one:
// a hidden file is open from the moment it is created, and its writer's
// open handle is what shows it alive.
struct folder_lock {
  HANDLE mutex;
  int fd; // 0 when the folder is known, -1 otherwise
  uint64_t device, inode;
};

folder_lock make_folder_lock(const char *, const name_info *info) {
  return folder_lock{nullptr, info->exists ? 0 : -1, info->device, info->inode};
}

bool take_folder_lock(folder_lock *l, bool exclusive) {
  if (!exclusive || l->fd < 0)
    return true;
  char name[64];
  std::snprintf(name, sizeof name, "Local\\krelby-%llx-%llx",
                static_cast<unsigned long long>(l->device),
                static_cast<unsigned long long>(l->inode));
  l->mutex = CreateMutexA(nullptr, FALSE, name);
  if (l->mutex == nullptr)
    return true; // no lock to be had: go on without
  DWORD r = WaitForSingleObject(l->mutex, kSafeLockSeconds * 1000);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED)
    return true;
  CloseHandle(l->mutex);
  l->mutex = nullptr;
  return false;
}

void drop_folder_lock(folder_lock *l) {
  if (l->mutex == nullptr)
    return;
  ReleaseMutex(l->mutex);
  CloseHandle(l->mutex);
  l->mutex = nullptr;
}

#endif // Windows

void record(safe_set *set, int index, safe_failure failure, int error, int other) {
  if (set->failure != kSafeNoFailure)
    return;
  set->failure = failure;
  set->failed = index;
  set->error = error;
  set->other = other;
}

bool fail_system(safe_set *set, int index, int error) {
  record(set, index, kSafeSystem, error, -1);
  return false;
}

// The distinct folders of a set's hidden files, each with its lock.
struct set_folders {
  folder_lock locks[kSafeMaxOutputs];
  std::string paths[kSafeMaxOutputs];
  size_t count;
};

void open_folders(const safe_set *set, set_folders *f) {
  f->count = 0;
  name_info seen[kSafeMaxOutputs];
  for (size_t i = 0; i < set->count; ++i) {
    const safe_output *o = &set->outputs[i];
    if (o->direct)
      continue;
    size_t len = own_start(o->path);
    std::string folder = len == 0 ? "." : std::string(o->path, len);
    name_info info;
    if (look_at(folder.c_str(), &info) != 0 || !info.exists)
      continue;
    bool known = false;
    for (size_t k = 0; k < f->count; ++k)
      known = known || same_file(&seen[k], &info);
    if (known)
      continue;
    // Taken in the order of the folders' identities: two sets never wait
    // for each other.
    size_t at = f->count;
    while (at > 0 && (seen[at - 1].device > info.device ||
                      (seen[at - 1].device == info.device && seen[at - 1].inode > info.inode))) {
      seen[at] = seen[at - 1];
      f->locks[at] = f->locks[at - 1];
      f->paths[at] = f->paths[at - 1];
      --at;
    }
    seen[at] = info;
    f->locks[at] = make_folder_lock(folder.c_str(), &info);
    f->paths[at] = folder;
    ++f->count;
  }
}

// Takes every folder's lock, or none: false when one stays held elsewhere.
bool lock_folders(set_folders *f, bool exclusive) {
  for (size_t k = 0; k < f->count; ++k) {
    if (take_folder_lock(&f->locks[k], exclusive))
      continue;
    while (k-- > 0)
      drop_folder_lock(&f->locks[k]);
    return false;
  }
  return true;
}

void unlock_folders(set_folders *f) {
  for (size_t k = f->count; k-- > 0;)
    drop_folder_lock(&f->locks[k]);
}


// Hidden files of krelby's naming in one folder, listed once per process:
// those of a writer alive at the time are passed over by their lock when
// removed, and any made later belong to writers still alive then.
struct folder_listing {
  std::string folder; // as the sets name it
  std::vector<std::string> names;
};
std::mutex g_listing_lock;
std::vector<folder_listing> g_listings;

// Removes the hidden files for the set's names that writers now gone left
// in the folder. Runs under the folder's exclusive lock.
void remove_abandoned(const safe_set *set, const set_folders *f, size_t k) {
  if (f->locks[k].fd < 0)
    return;
  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> hold(g_listing_lock);
    folder_listing *l = nullptr;
    for (folder_listing &seen : g_listings)
      if (seen.folder == f->paths[k])
        l = &seen;
    if (!l) {
      g_listings.push_back(folder_listing{f->paths[k], {}});
      l = &g_listings.back();
      list_hidden(f->locks[k].fd, f->paths[k], kTempMarker, &l->names);
    }
    for (size_t i = 0; i < set->count; ++i) {
      const safe_output *o = &set->outputs[i];
      size_t len = own_start(o->path);
      if (o->direct || (len == 0 ? std::string(".") : std::string(o->path, len)) != f->paths[k])
        continue;
      std::string prefix = temp_prefix(o->path + len);
      auto mine = [&](const std::string &n) { return is_temp_of(n, prefix); };
      for (const std::string &n : l->names)
        if (mine(n))
          candidates.push_back(n);
      l->names.erase(std::remove_if(l->names.begin(), l->names.end(), mine), l->names.end());
    }
  }
  for (const std::string &n : candidates)
    remove_if_abandoned(f->locks[k].fd, f->paths[k], n.c_str());
}

} // namespace

safe_set::~safe_set() {
  if (registered)
    safe_abort(this);
}

void safe_init(safe_set *set) {
  set->count = 0;
  set->committed = 0;
  set->failure = kSafeNoFailure;
  set->failed = -1;
  set->other = -1;
  set->error = 0;
  set->registered = false;
}

int safe_add(safe_set *set, const char *path) {
  if (set->count == kSafeMaxOutputs)
    return -1;
  safe_output *o = &set->outputs[set->count];
  o->path = path;
  o->temp[0] = '\0';
  o->direct = false;
  o->stream = nullptr;
  o->live.store(0);
  o->lock_fd = -1;
  return static_cast<int>(set->count++);
}

bool safe_check(safe_set *set, int source_fd) {
  name_info source = {};
  if (source_fd >= 0 && look_at_open(source_fd, &source) != 0)
    source = name_info{};
  name_info seen[kSafeMaxOutputs];
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    int index = static_cast<int>(i);
    int error = look_at(o->path, &seen[i]);
    if (error != 0)
      return fail_system(set, index, error);
    if (!seen[i].exists)
      continue;
    if (same_file(&seen[i], &source)) {
      record(set, index, kSafeIsSource, 0, -1);
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (same_file(&seen[i], &seen[j])) {
        record(set, index, kSafeSameFile, 0, static_cast<int>(j));
        return false;
      }
    }
    if (seen[i].folder)
      return fail_system(set, index, EISDIR);
    if (seen[i].block) {
      record(set, index, kSafeBlockDevice, 0, -1);
      return false;
    }
    error = may_write(o->path);
    if (error != 0)
      return fail_system(set, index, error);
    o->direct = seen[i].in_place;
  }
  return true;
}

// The set's folders, locked; false, with the set aborted and its failure
// recorded, when another process holds one past kSafeLockSeconds.
static bool lock_set_folders(safe_set *set, set_folders *folders, bool exclusive) {
  open_folders(set, folders);
  if (lock_folders(folders, exclusive))
    return true;
  record(set, 0, kSafeLocked, 0, -1);
  safe_abort(set);
  return false;
}

bool safe_create(safe_set *set) {
  if (!open_set(set)) return fail_system(set, 0, EBUSY);
  // The hidden files are made and locked under the folders' shared lock:
  // a scan for abandoned ones, under the exclusive lock, never sees one
  // whose writer has not locked it yet.
  set_folders folders;
  if (!lock_set_folders(set, &folders, false))
    return false;
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    // A FIFO's open waits for its reader, with the signals free to end it.
    int fd = o->direct ? open_in_place(o->path) : create_temp(o);
    if (fd >= 0) {
      o->stream = stream_on(fd, !o->direct);
      if (o->stream)
        continue;
      int error = errno;
      close_descriptor(fd);
      errno = error;
    }
    fail_system(set, static_cast<int>(i), errno);
    unlock_folders(&folders);
    safe_abort(set);
    return false;
  }
  unlock_folders(&folders);
  return true;
}

std::FILE *safe_stream(const safe_set *set, int index) {
  if (index < 0 || static_cast<size_t>(index) >= set->count)
    return nullptr;
  return set->outputs[index].stream;
}

void safe_start_writeback(std::FILE *stream) { start_writeback(stream); }

void safe_note_failure(safe_set *set, int index, int error) {
  record(set, index, kSafeSystem, error, -1);
}

bool safe_commit(safe_set *set) {
  close_streams(set);
  if (set->failure != kSafeNoFailure) {
    safe_abort(set);
    return false;
  }
  set_folders folders;
  if (!lock_set_folders(set, &folders, true))
    return false;
  rename_temps(set);
  remove_temps(set);
  if (set->failure == kSafeNoFailure)
    for (size_t k = 0; k < folders.count; ++k)
      remove_abandoned(set, &folders, k);
  unlock_folders(&folders);
  close_set(set);
  return set->failure == kSafeNoFailure;
}

void safe_abort(safe_set *set) {
  close_streams(set);
  remove_temps(set);
  close_set(set);
}
