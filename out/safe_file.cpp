// Safe output files: hidden temporaries beside each destination, renamed
// into place once whole, removed on failure and on interrupting signals.
//
// The calls that depend on the platform sit in the first block below
// (POSIX). A Windows build replaces that block: MoveFileEx with
// MOVEFILE_REPLACE_EXISTING to rename onto a name, DeleteFile to remove, a
// console Ctrl handler (Ctrl-C, Ctrl-Break) in place of the signals; there
// are no FIFOs there.
#include "out/safe_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Platform calls (POSIX) ----

// What a name refers to, links followed.
struct name_info {
  bool exists;
  bool folder;
  bool in_place; // a FIFO or a device: written where it is
  uint64_t device;
  uint64_t inode;
};

void fill_info(const struct stat *st, name_info *info) {
  info->exists = true;
  info->folder = S_ISDIR(st->st_mode);
  info->in_place = S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode);
  info->device = static_cast<uint64_t>(st->st_dev);
  info->inode = static_cast<uint64_t>(st->st_ino);
}

// Returns 0 (an absent name, or a link to nothing, is not an error) or an errno.
int look_at(const char *path, name_info *info) {
  *info = name_info{};
  struct stat st;
  if (stat(path, &st) != 0)
    return errno == ENOENT ? 0 : errno;
  fill_info(&st, info);
  return 0;
}

int look_at_open(int fd, name_info *info) {
  *info = name_info{};
  struct stat st;
  if (fstat(fd, &st) != 0)
    return errno;
  fill_info(&st, info);
  return 0;
}

// 0 when the user may write the existing file at path, else an errno.
int may_write(const char *path) {
  return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// A new file that did not exist, with the mode a plain create gives.
int create_new(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int open_in_place(const char *path) { return open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC); }

std::FILE *stream_on(int fd) { return fdopen(fd, "wb"); }

void close_descriptor(int fd) { close(fd); }

// Puts the file at from under the name to, replacing what the name held
// (a link is replaced, not followed).
bool replace_name(const char *from, const char *to) { return rename(from, to) == 0; }

// Async-signal-safe.
void remove_name(const char *path) { unlink(path); }

uint64_t clock_salt() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t process_salt() { return static_cast<uint64_t>(getpid()); }

// Signals that end a run early: their handler removes the temporaries.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr size_t kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

struct saved_signals {
  struct sigaction ending[kEndingCount];
  bool handled[kEndingCount]; // false where the signal was ignored and stays so
  struct sigaction size_limit;
};

saved_signals g_saved;
safe_set *volatile g_open_set = nullptr;

extern "C" void on_ending_signal(int sig) {
  safe_set *set = g_open_set;
  if (set != nullptr) {
    for (size_t i = 0; i < set->count; ++i)
      if (set->outputs[i].live)
        remove_name(set->outputs[i].temp);
  }
  // The default action is back (SA_RESETHAND) and the signal is not
  // blocked (SA_NODEFER): this ends the process by the same signal.
  raise(sig);
  _exit(128 + sig);
}

void install_handlers() {
  for (size_t k = 0; k < kEndingCount; ++k) {
    sigaction(kEndingSignals[k], nullptr, &g_saved.ending[k]);
    const struct sigaction &old = g_saved.ending[k];
    // A signal ignored by whoever started the run (nohup) stays ignored.
    g_saved.handled[k] = (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_IGN;
    if (!g_saved.handled[k])
      continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = on_ending_signal;
    act.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&act.sa_mask);
    for (int other : kEndingSignals)
      if (other != kEndingSignals[k])
        sigaddset(&act.sa_mask, other);
    sigaction(kEndingSignals[k], &act, nullptr);
  }
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &g_saved.size_limit);
}

void restore_handlers() {
  for (size_t k = 0; k < kEndingCount; ++k)
    if (g_saved.handled[k])
      sigaction(kEndingSignals[k], &g_saved.ending[k], nullptr);
  sigaction(SIGXFSZ, &g_saved.size_limit, nullptr);
}

// Holds the ending signals back while a temporary comes or goes, so that
// the handler never sees it half registered.
struct signals_held {
  sigset_t before;
  signals_held() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : kEndingSignals)
      sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &before);
  }
  ~signals_held() { sigprocmask(SIG_SETMASK, &before, nullptr); }
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;
};

// ---- The set ----

constexpr const char kTempMarker[] = ".krelby-";
constexpr size_t kTempRandomChars = 6;
constexpr size_t kNameMax = 255; // longest own name of a file
// Hidden name: "." + stem + marker + random characters.
constexpr size_t kTempExtraChars = 1 + sizeof kTempMarker - 1 + kTempRandomChars;
constexpr int kTempTries = 100;

uint64_t next_random() {
  static uint64_t state = 0;
  if (state == 0)
    state = (process_salt() << 32 ^ clock_salt()) | 1;
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

// Writes a fresh hidden name in path's folder into temp. Returns 0 or an errno.
int make_temp_name(const char *path, char *temp) {
  const char *slash = std::strrchr(path, '/');
  size_t folder_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  const char *own = path + folder_len;
  size_t own_len = std::strlen(own);
  if (own_len > kNameMax - kTempExtraChars)
    own_len = kNameMax - kTempExtraChars;
  if (folder_len + own_len + kTempExtraChars + 1 > kSafePathBytes)
    return ENAMETOOLONG;
  char *p = temp;
  std::memcpy(p, path, folder_len);
  p += folder_len;
  *p++ = '.';
  std::memcpy(p, own, own_len);
  p += own_len;
  std::memcpy(p, kTempMarker, sizeof kTempMarker - 1);
  p += sizeof kTempMarker - 1;
  uint64_t r = next_random();
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = 0; i < kTempRandomChars; ++i, r /= 36)
    *p++ = kChars[r % 36];
  *p = '\0';
  return 0;
}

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

bool same_file(const name_info *a, const name_info *b) {
  return a->exists && b->exists && a->device == b->device && a->inode == b->inode;
}

void close_streams(safe_set *set) {
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (o->stream && std::fclose(o->stream) != 0)
      safe_note_failure(set, static_cast<int>(i), errno);
    o->stream = nullptr;
  }
}

void remove_temps(safe_set *set) {
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (o->live)
      remove_name(o->temp);
    o->live = 0;
    o->temp[0] = '\0';
  }
}

// Ends the set's hold on the signals, with the ending signals held back, so
// that one arriving now takes the disposition from before the run.
void close_set(safe_set *set) {
  if (g_open_set != set)
    return;
  restore_handlers();
  g_open_set = nullptr;
}

// Creates output o's hidden file and marks it live. Returns the descriptor,
// or -1 with errno set.
int create_temp(safe_output *o) {
  for (int attempt = 0; attempt < kTempTries; ++attempt) {
    int error = make_temp_name(o->path, o->temp);
    if (error != 0) {
      errno = error;
      return -1;
    }
    int fd;
    {
      signals_held held;
      fd = create_new(o->temp);
      if (fd >= 0)
        o->live = 1;
    }
    if (fd >= 0)
      return fd;
    if (errno != EEXIST)
      return -1;
  }
  errno = EEXIST;
  return -1;
}

} // namespace

void safe_init(safe_set *set) {
  set->count = 0;
  set->committed = 0;
  set->failure = kSafeNoFailure;
  set->failed = -1;
  set->other = -1;
  set->error = 0;
}

int safe_add(safe_set *set, const char *path) {
  if (set->count == kSafeMaxOutputs)
    return -1;
  safe_output *o = &set->outputs[set->count];
  o->path = path;
  o->temp[0] = '\0';
  o->direct = false;
  o->stream = nullptr;
  o->live = 0;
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
    error = may_write(o->path);
    if (error != 0)
      return fail_system(set, index, error);
    o->direct = seen[i].in_place;
  }
  return true;
}

bool safe_create(safe_set *set) {
  if (g_open_set != nullptr)
    return fail_system(set, 0, EBUSY);
  g_open_set = set;
  install_handlers();
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    // A FIFO's open waits for its reader, with the signals free to end it.
    int fd = o->direct ? open_in_place(o->path) : create_temp(o);
    if (fd >= 0) {
      o->stream = stream_on(fd);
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

void safe_note_failure(safe_set *set, int index, int error) {
  record(set, index, kSafeSystem, error, -1);
}

bool safe_commit(safe_set *set) {
  close_streams(set);
  if (set->failure != kSafeNoFailure) {
    safe_abort(set);
    return false;
  }
  signals_held held;
  for (size_t i = 0; i < set->count; ++i) {
    safe_output *o = &set->outputs[i];
    if (!o->direct) {
      if (!replace_name(o->temp, o->path)) {
        fail_system(set, static_cast<int>(i), errno);
        break;
      }
      o->live = 0;
      o->temp[0] = '\0';
    }
    ++set->committed;
  }
  remove_temps(set);
  close_set(set);
  return set->failure == kSafeNoFailure;
}

void safe_abort(safe_set *set) {
  close_streams(set);
  signals_held held;
  remove_temps(set);
  close_set(set);
}
