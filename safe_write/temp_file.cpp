// The hidden files' names and the calls that move a hidden file from one
// state to the next; the states are drawn in temp_file.h.
#include "safe_write/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "safe_write/folder_lock.h"
#include "safe_write/platform.h"
#include "safe_write/signals.h"

namespace safe_write {

namespace {

constexpr size_t kNameMax = 255; // longest own name of a file
// Hidden name: "." + stem + marker + random characters.
constexpr size_t kTempExtraChars = 1 + sizeof kTempMarker - 1 + kTempRandomChars;
constexpr int kTempTries = 100;

// xorshift64*, one state for the process: threads take turns.
uint64_t next_random() {
  static std::mutex lock;
  static uint64_t state = 0;
  std::lock_guard<std::mutex> hold(lock);
  if (state == 0) state = (process_salt() << 32 ^ clock_salt()) | 1;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

// Writes a fresh hidden name in path's folder into temp. Returns 0 or an errno.
int make_temp_name(const char *path, char *temp) {
  size_t folder_len = own_start(path);
  std::string prefix = temp_prefix(path + folder_len);
  if (folder_len + prefix.size() + kTempRandomChars + 1 > kSafePathBytes)
    return ENAMETOOLONG;
  char *p = temp;
  std::memcpy(p, path, folder_len);
  p += folder_len;
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  uint64_t r = next_random();
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = 0; i < kTempRandomChars; ++i, r /= 36)
    *p++ = kChars[r % 36];
  *p = '\0';
  return 0;
}

void close_locks(safe_set *set) {
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (o->lock_fd >= 0)
      close_descriptor(o->lock_fd);
    o->lock_fd = -1;
  }
}

} // namespace

size_t own_start(const char *path) {
  const char *slash = last_separator(path);
  return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

std::string temp_prefix(const char *own) {
  size_t own_len = std::min(std::strlen(own), kNameMax - kTempExtraChars);
  std::string prefix(1, '.');
  prefix.append(own, own_len);
  prefix.append(kTempMarker, sizeof kTempMarker - 1);
  return prefix;
}

bool is_temp_of(const std::string &name, const std::string &prefix) {
  if (name.size() != prefix.size() + kTempRandomChars || name.compare(0, prefix.size(), prefix))
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9')))
      return false;
  return true;
}

int create_temp(safe_output *o) {
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    int error = make_temp_name(o->path, o->temp);
    if (error != 0) {
      errno = error;
      return -1;
    }
    int fd;
    {
      busy_step step;
      fd = create_new(o->folder_fd, o->temp);
      if (fd >= 0)
        o->live.store(1);
    }
    if (fd < 0) {
      if (errno != EEXIST)
        return -1;
      continue;
    }
    if (lock_temp(o->folder_fd, o->temp, fd, &o->lock_fd) == kTempHeld)
      return fd;
    // A scan for abandoned files took it: the file, if still there, is the
    // scan's to remove.
    {
      busy_step step;
      o->live.store(0);
    }
    close_descriptor(fd);
  }
  errno = EEXIST;
  return -1;
}

void close_streams(safe_set *set) {
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (o->stream && (o->borrowed ? std::fflush(o->stream) : std::fclose(o->stream)) != 0)
      safe_note_failure(set, static_cast<int>(i), errno);
    o->stream = nullptr;
  }
}

void rename_temps(safe_set *set) {
  busy_step step;
  // Under the locks, every name is still free before the first rename.
  for (size_t i = 0; set->no_clobber && i < set->count; ++i) {
    const safe_output *o = &set->outputs[i];
    if (!o->direct && name_taken(o->folder_fd, o->path)) {
      record_failure(set, static_cast<int>(i), kSafeExists, EEXIST);
      return;
    }
  }
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (!o->direct) {
      keep_mode(o->folder_fd, o->path, o->lock_fd);
      bool placed = set->no_clobber ? place_name(o->folder_fd, o->temp, o->path)
                                    : replace_name(o->folder_fd, o->temp, o->path);
      if (!placed) {
        if (set->no_clobber && errno == EEXIST)
          record_failure(set, static_cast<int>(i), kSafeExists, EEXIST);
        else
          safe_note_failure(set, static_cast<int>(i), errno);
        break;
      }
      o->live.store(0);
      o->temp[0] = '\0';
    }
    ++set->committed;
  }
}

void remove_temps(safe_set *set) {
  {
    busy_step step;
    for (size_t i = 0; i < set->count; ++i) {
      safe_output *o = &set->outputs[i];
      if (o->live && remove_name(o->folder_fd, o->temp) != 0)
        o->left = true;
      o->live.store(0);
      if (!o->left)
        o->temp[0] = '\0';
    }
  }
  close_locks(set);
}

} // namespace safe_write
