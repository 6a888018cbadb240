// The set of one run's outputs: checking the names, creating the hidden
// files, and committing or aborting them together (safe_file.h). The
// files it is built from:
//   temp_file.h    an output's hidden file, its states and their moves
//   folder_lock.h  the destination folders' locks between processes
//   abandoned.h    hidden files that writers now gone left behind
//   signals.h      the ending signals and the steps they wait for
//   platform.h     the system calls, in posix.cpp or windows.cpp
#include "safe_write/safe_file.h"

#include <cerrno>

#include "safe_write/abandoned.h"
#include "safe_write/folder_lock.h"
#include "safe_write/platform.h"
#include "safe_write/signals.h"
#include "safe_write/temp_file.h"

using namespace safe_write;

namespace {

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
  set->handle_signals = true;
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
