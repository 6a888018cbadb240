// Safe output files: hidden temporaries beside each destination, renamed
// into place once whole, removed on failure and on interrupting signals.
//
// The calls that depend on the platform sit in the first block below: the
// POSIX one, and the Windows one, where MoveFileEx replaces a name, a
// temporary is opened shared for deletion so that it can be removed while
// still open, and a console handler (Ctrl-C, Ctrl-Break, the window
// closing) stands in for the signals; there are no FIFOs there, and the
// NUL device is written in place.
//
// Several sets may be open at once (a batch converts files in parallel):
// each registers in a fixed table that the signal handler walks.
#include "safe_write/safe_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// What a name refers to, links followed.
struct name_info {
  bool exists;
  bool folder;
  bool in_place; // a FIFO or a device: written where it is
  uint64_t device;
  uint64_t inode;
};

void remove_open_temps(); // the handler's work, below

// ---- Platform calls (POSIX) ----
#ifndef _WIN32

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

extern "C" void on_ending_signal(int sig) {
  remove_open_temps();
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

// Holds the ending signals back from this thread while a temporary comes
// or goes, so that the handler never sees it half registered.
struct signals_held {
  sigset_t before;
  signals_held() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : kEndingSignals)
      sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &before);
  }
  ~signals_held() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;
};

#endif // POSIX

// ---- Platform calls (Windows) ----
#ifdef _WIN32

int errno_of(DWORD code) {
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND: return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION: return EACCES;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS: return EEXIST;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL: return ENOSPC;
  case ERROR_FILENAME_EXCED_RANGE:
  case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
  case ERROR_INVALID_NAME: return EINVAL;
  case ERROR_WRITE_PROTECT: return EROFS;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY: return ENOMEM;
  case ERROR_DIRECTORY: return ENOTDIR;
  default: return EIO;
  }
}

int fill_from_handle(HANDLE h, name_info *info) {
  info->exists = true;
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    info->in_place = true;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION about;
  if (!GetFileInformationByHandle(h, &about)) return errno_of(GetLastError());
  info->folder = (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->device = about.dwVolumeSerialNumber;
  info->inode = uint64_t{about.nFileIndexHigh} << 32 | about.nFileIndexLow;
  return 0;
}

int look_at(const char *path, name_info *info) {
  *info = name_info{};
  // No access asked for: only what the name is gets read. Folders open too.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    int error = errno_of(GetLastError());
    return error == ENOENT ? 0 : error;
  }
  int error = fill_from_handle(h, info);
  CloseHandle(h);
  return error;
}

int look_at_open(int fd, name_info *info) {
  *info = name_info{};
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return fill_from_handle(h, info);
}

int may_write(const char *path) { return _access(path, 2) == 0 ? 0 : errno; }

// Shared for deletion, so that the console handler can remove it while it
// is still open (it goes when the process's handles close).
int create_new(const char *path) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

int open_in_place(const char *path) { return _open(path, _O_WRONLY | _O_BINARY); }

std::FILE *stream_on(int fd) { return _fdopen(fd, "wb"); }

void close_descriptor(int fd) { _close(fd); }

bool replace_name(const char *from, const char *to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
  errno = errno_of(GetLastError());
  return false;
}

void remove_name(const char *path) { DeleteFileA(path); }

uint64_t clock_salt() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<uint64_t>(t.QuadPart) ^ GetTickCount64() << 20;
}

uint64_t process_salt() { return static_cast<uint64_t>(GetCurrentProcessId()); }

BOOL WINAPI on_console_event(DWORD) {
  remove_open_temps();
  return FALSE; // the default handler then ends the process
}

void install_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void restore_handlers() { SetConsoleCtrlHandler(on_console_event, FALSE); }

// Nothing to hold back: the console handler runs on a thread of its own.
struct signals_held {
  signals_held() {}
  ~signals_held() {}
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;
};

#endif // Windows

// ---- Sets open at once ----

// Plenty for any batch: jobs beyond it wait for a free entry.
constexpr size_t kMaxOpenSets = 1024;
std::atomic<safe_set *> g_open_sets[kMaxOpenSets];
std::mutex g_open_lock; // over the count, and over installing and restoring the handlers
size_t g_open_count = 0;

static_assert(std::atomic<safe_set *>::is_always_lock_free, "the handler reads the table");

// Async-signal-safe: atomic loads and removals only.
void remove_open_temps() {
  for (auto &entry : g_open_sets) {
    safe_set *set = entry.load();
    if (set == nullptr) continue;
    for (size_t i = 0; i < set->count; ++i)
      if (set->outputs[i].live.load()) remove_name(set->outputs[i].temp);
  }
}

bool open_set(safe_set *set) {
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

// ---- The set ----

constexpr const char kTempMarker[] = ".krelby-";
constexpr size_t kTempRandomChars = 6;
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
  const char *slash = std::strrchr(path, '/');
#ifdef _WIN32
  const char *backslash = std::strrchr(path, '\\');
  if (backslash && (!slash || backslash > slash)) slash = backslash;
#endif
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
    o->live.store(0);
    o->temp[0] = '\0';
  }
}

// Ends the set's hold on the signals, with the ending signals held back, so
// that one arriving now takes the disposition from before the run (once
// the last set open is closed).
void close_set(safe_set *set) {
  if (!set->registered) return;
  std::lock_guard<std::mutex> hold(g_open_lock);
  for (auto &entry : g_open_sets) {
    safe_set *mine = set;
    if (entry.compare_exchange_strong(mine, nullptr)) break;
  }
  set->registered = false;
  if (--g_open_count == 0) restore_handlers();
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
        o->live.store(1);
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
  if (!open_set(set)) return fail_system(set, 0, EBUSY);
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

void safe_start_writeback(std::FILE *stream) {
#if defined(__linux__)
  if (std::fflush(stream) == 0) sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)stream;
#endif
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
      o->live.store(0);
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
