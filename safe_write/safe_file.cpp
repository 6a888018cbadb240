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

// Closes what the set holds open beyond the hidden files: the FIFOs and
// devices found and not yet opened, and the folders (a folder shared by
// several outputs once).
void close_held(safe_set *set) {
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (o->found_fd >= 0)
      close_descriptor(o->found_fd);
    o->found_fd = -1;
    bool shared = false;
    for (size_t j = 0; j < i; ++j)
      shared = shared || (o->folder_fd >= 0 && set->outputs[j].folder_fd == o->folder_fd);
    if (o->folder_fd >= 0 && !shared)
      close_folder(o->folder_fd);
  }
  for (size_t i = 0; i < set->count; ++i)
    set->outputs[i].folder_fd = -1;
}

// Opens output i's folder, once for the outputs that name it alike.
bool open_output_folder(safe_set *set, size_t i) {
  safe_output *o = &set->outputs[i];
  size_t len = own_start(o->path);
  std::string folder = len == 0 ? "." : std::string(o->path, len);
  for (size_t j = 0; j < i; ++j) {
    const safe_output *earlier = &set->outputs[j];
    if (earlier->folder_fd >= 0 && own_start(earlier->path) == len &&
        folder.compare(0, len, earlier->path, len) == 0) {
      o->folder_fd = earlier->folder_fd;
      return true;
    }
  }
  o->folder_fd = open_folder(folder.c_str());
  return o->folder_fd >= 0;
}

} // namespace

void safe_write::record_failure(safe_set *set, int index, safe_failure failure, int error) {
  record(set, index, failure, error, -1);
}

safe_set::~safe_set() {
  if (registered)
    safe_abort(this);
  close_held(this);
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
  set->no_clobber = false;
}

int safe_add(safe_set *set, const char *path) {
  if (set->count == kSafeMaxOutputs)
    return -1;
  safe_output *o = &set->outputs[set->count];
  o->path = path;
  o->temp[0] = '\0';
  o->direct = false;
  o->borrowed = false;
  o->stream = nullptr;
  o->live.store(0);
  o->folder_fd = -1;
  o->lock_fd = -1;
  o->holds_lock.store(0);
  o->found_fd = -1;
  o->found_path.clear();
  o->found_device = o->found_inode = 0;
  o->left = false;
  o->unlocked = 0;
  o->lock_left = false;
  return static_cast<int>(set->count++);
}

int safe_add_stream(safe_set *set, const char *path, std::FILE *stream) {
  int index = safe_add(set, path);
  if (index < 0)
    return -1;
  safe_output *o = &set->outputs[index];
  o->direct = o->borrowed = true;
  o->stream = stream;
  return index;
}

bool safe_check(safe_set *set, int source_fd) {
  name_info source = {};
  if (source_fd >= 0 && look_at_open(source_fd, &source) != 0)
    source = name_info{};
  name_info seen[kSafeMaxOutputs];
  auto refuse = [set](int index, safe_failure failure, int error, int other) {
    record(set, index, failure, error, other);
    close_held(set);
    return false;
  };
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    int index = static_cast<int>(i);
    if (o->borrowed)
      continue;
    examined_name found;
    int error = examine_name(o->path, &found);
    if (error != 0)
      return refuse(index, kSafeSystem, error, -1);
    seen[i] = found.info;
    o->found_fd = found.fd; // closed with the set from here on
    if (set->no_clobber && !seen[i].in_place && (seen[i].exists || name_taken(-1, o->path)))
      return refuse(index, kSafeExists, EEXIST, -1);
    if (!seen[i].exists)
      continue;
    if (same_file(&seen[i], &source))
      return refuse(index, kSafeIsSource, 0, -1);
    for (size_t j = 0; j < i; ++j)
      if (same_file(&seen[i], &seen[j]))
        return refuse(index, kSafeSameFile, 0, static_cast<int>(j));
    if (seen[i].folder)
      return refuse(index, kSafeSystem, EISDIR, -1);
    if (seen[i].block)
      return refuse(index, kSafeBlockDevice, 0, -1);
    // A FIFO or device as found, whatever the name leads to by now.
    error = seen[i].in_place ? may_write_found(&found) : may_write(o->path);
    if (error != 0)
      return refuse(index, kSafeSystem, error, -1);
    o->direct = seen[i].in_place;
    if (o->direct) {
      o->found_path = found.path;
      o->found_device = seen[i].device;
      o->found_inode = seen[i].inode;
    }
  }
  return true;
}

bool safe_create(safe_set *set) {
  if (!open_set(set)) return fail_system(set, 0, EBUSY);
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    int fd = -1;
    if (o->borrowed) {
      continue;
    } else if (o->direct) {
      // A FIFO's open waits for its reader, with the signals free to end it.
      examined_name found = {{true, false, true, false, o->found_device, o->found_inode},
                             o->found_fd, o->found_path};
      bool replaced;
      fd = open_examined(&found, &replaced);
      if (replaced) {
        record(set, static_cast<int>(i), kSafeReplaced, 0, -1);
        safe_abort(set);
        return false;
      }
      if (o->found_fd >= 0)
        close_descriptor(o->found_fd);
      o->found_fd = -1;
    } else if (open_output_folder(set, i)) {
      fd = create_temp(o);
    }
    if (fd >= 0) {
      o->stream = stream_on(fd, !o->direct);
      if (o->stream)
        continue;
      int error = errno;
      close_descriptor(fd);
      errno = error;
    }
    fail_system(set, static_cast<int>(i), errno);
    safe_abort(set);
    return false;
  }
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
  find_folders(set, &folders);
  if (!lock_folders(set, &folders)) {
    safe_abort(set);
    return false;
  }
  rename_temps(set);
  remove_temps(set);
  if (set->failure == kSafeNoFailure)
    for (size_t k = 0; k < folders.count; ++k)
      remove_abandoned(set, &folders, k);
  unlock_folders(set, &folders);
  close_held(set);
  close_set(set);
  return set->failure == kSafeNoFailure;
}

void safe_abort(safe_set *set) {
  close_streams(set);
  remove_temps(set);
  close_held(set);
  close_set(set);
}
