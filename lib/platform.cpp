// File identities, a binary stream on standard input, the address-space
// limit, file names and the temporary folder, on POSIX and on Windows.
#include "lib/platform.h"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// The volume serial number and the file index name one file on Windows,
// where stat's st_ino is always 0.
bool file_identity(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) {
  // A failed CreateFileA gives INVALID_HANDLE_VALUE, so callers pass its result here unchecked and
  // close the handle themselves only when it is valid.
  return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, info) != 0;
}

} // namespace

bool same_file(std::FILE *open, const char *path) {
  BY_HANDLE_FILE_INFORMATION a, b;
  // This handle still belongs to the stream's descriptor, so it is not closed here; only the one
  // opened from path is.
  HANDLE source = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(open)));
  if (!file_identity(source, &a)) return false;
  // No access asked for: only the identity is read. Folders open too.
  HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  bool known = file_identity(other, &b);
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool file_identity(const char *path, uint64_t *device, uint64_t *number) {
  BY_HANDLE_FILE_INFORMATION info;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder, and the full sharing flags
  // keep this look from blocking other users of the file.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  bool known = file_identity(h, &info);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The outputs are written only past this point, so a failure leaves them as they were. The two
  // 32-bit halves of the index join into one number: high 1 and low 5 give 4294967301.
  if (!known) return false;
  *device = info.dwVolumeSerialNumber;
  *number = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return true;
}

bool address_space_limited() { return false; }

void stamp_open_file(std::FILE *f, file_stamp *stamp) {
  struct _stat64 st;
  *stamp = {};
  // On an early return the stamp stays zeroed, with regular false. The nanoseconds are 0 here, so
  // stamp_changed compares times by whole seconds.
  if (_fstat64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG)
    return;
  *stamp = {true, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime), 0};
}

uint64_t address_space_room() { return UINT64_MAX; }

uint64_t thread_stack_bytes() { return uint64_t{1} << 20; } // the linker's default reserve

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

// In text mode the C runtime would write each '\n' as CR LF.
void stdout_binary() { _setmode(_fileno(stdout), _O_BINARY); }

std::FILE *stdin_stream() {
  // The stream owns a duplicate descriptor, so fclose on it leaves descriptor 0 open.
  int fd = _dup(0);
  if (fd < 0) return nullptr;
  _setmode(fd, _O_BINARY);
  std::FILE *f = _fdopen(fd, "rb");
  // A failed _fdopen does not take the descriptor over, so it is closed here.
  if (!f) _close(fd);
  return f;
}

#else

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

// POSIX streams have no text mode to leave.
void stdout_binary() {}

void stamp_open_file(std::FILE *f, file_stamp *stamp) {
  struct stat st;
  *stamp = {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
    return;
#ifdef __APPLE__
  const struct timespec &mtime = st.st_mtimespec;
#else
  const struct timespec &mtime = st.st_mtim;
#endif
  *stamp = {true, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(mtime.tv_sec),
            static_cast<int64_t>(mtime.tv_nsec)};
}

bool address_space_limited() {
  struct rlimit limit;
  // rlim_cur is the soft limit, the one the kernel enforces.
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

uint64_t address_space_room() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return UINT64_MAX;
  // What the process holds now: the first field of /proc/self/statm, in
  // pages (nothing where there is no such file).
  uint64_t held = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) == 1)
      held = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  const uint64_t most = static_cast<uint64_t>(limit.rlim_cur);
  // The test keeps the unsigned subtraction from wrapping when the process already holds more than
  // the limit. With a limit of 1 GiB and 65536 pages of 4096 bytes held, 768 MiB are left.
  return held < most ? most - held : 0;
}

uint64_t thread_stack_bytes() {
  size_t bytes = 0;
#if defined(__GLIBC__)
  // The size a thread started without attributes gets.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
#endif
  // Zero means that no default size was obtained above, whether the C library is another one or
  // the call failed.
  if (bytes == 0) {
    // Elsewhere most systems take the stack limit, or 8 MiB without one.
    struct rlimit limit;
    bytes = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<size_t>(limit.rlim_cur)
                : size_t{8} << 20;
  }
  return bytes;
}

std::FILE *stdin_stream() {
  int fd = dup(STDIN_FILENO);
  if (fd < 0) return nullptr;
  std::FILE *f = fdopen(fd, "rb");
  if (!f) close(fd);
  return f;
}

bool same_file(std::FILE *open, const char *path) {
  struct stat a, b;
  if (fstat(fileno(open), &a) != 0 || stat(path, &b) != 0) return false;
  // Inode numbers repeat from one file system to another, so the device must match too. Since stat
  // follows symbolic links, a link compares as its target.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool file_identity(const char *path, uint64_t *device, uint64_t *number) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *number = static_cast<uint64_t>(st.st_ino);
  return true;
}

#endif

bool stamp_changed(const file_stamp *before, const file_stamp *after) {
  // Without a regular file at the start there is nothing to compare, so the answer is no change,
  // whatever the second stamp holds.
  if (!before->regular)
    return false;
  return !after->regular || before->size != after->size || before->mtime_sec != after->mtime_sec ||
         before->mtime_nsec != after->mtime_nsec;
}

size_t own_name_start(const std::string &path) {
#ifdef _WIN32
  size_t slash = path.find_last_of("/\\");
#else
  size_t slash = path.rfind('/');
#endif
  // For "dir/a.wav" the slash is at 3 and the name starts at 4; a path ending in a separator gives
  // its own length.
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string path_stem(const std::string &path) {
  size_t own = own_name_start(path);
  size_t dot = path.rfind('.');
  // The dot must lie past the name's first character: "a.d/file" has its dot at 1 and its name at
  // 4, so it comes back whole, as ".wav" does, while "a.tar.gz" gives "a.tar".
  return dot != std::string::npos && dot > own ? path.substr(0, dot) : path;
}

