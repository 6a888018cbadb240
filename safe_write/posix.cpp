// The system calls of the safe outputs on POSIX systems (Linux, the BSDs,
// macOS, and the browser build's emulated file system): what platform.h
// declares.
#include "safe_write/platform.h"
#include "safe_write/temp_spill.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

namespace safe_write {

namespace {

// Linux examines a name through a descriptor that opens nothing
// (O_PATH): a FIFO is not waited for, a device sees no open, and the link
// examined is the link read. Elsewhere the same is done by name.
#if defined(__linux__) && defined(O_PATH)
constexpr bool kPathDescriptors = true;
constexpr int kExamine = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr bool kPathDescriptors = false;
constexpr int kExamine = 0;
#endif

// Links followed from an output's name at most, as the system's own limit.
constexpr int kMaxLinks = 40;

void fill_info(const struct stat *st, name_info *info) {
  info->exists = true;
  info->folder = S_ISDIR(st->st_mode);
  info->in_place = S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode);
  info->block = S_ISBLK(st->st_mode);
  info->device = static_cast<uint64_t>(st->st_dev);
  info->inode = static_cast<uint64_t>(st->st_ino);
}

// The own part of a name: what the calls take relative to its folder.
const char *own_part(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool same_inode(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

} // namespace

// ---- Names and files ----

int examine_name(const char *path, examined_name *e) {
  e->info = name_info{};
  e->fd = -1;
  e->path = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    int fd = -1;
    if (kPathDescriptors) {
      fd = open(e->path.c_str(), kExamine);
      if (fd < 0)
        return errno == ENOENT ? 0 : errno;
      if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return error;
      }
    } else if (lstat(e->path.c_str(), &st) != 0) {
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      fill_info(&st, &e->info);
      if (e->info.in_place)
        e->fd = fd;
      else if (fd >= 0)
        close(fd);
      return 0;
    }
    if (st.st_uid != geteuid()) {
      // Another user's link is replaced, not followed: what it leads to
      // counts for the refusals alone.
      if (fd >= 0)
        close(fd);
      struct stat to;
      if (stat(path, &to) != 0)
        return errno == ENOENT ? 0 : errno;
      fill_info(&to, &e->info);
      e->info.in_place = false;
      return 0;
    }
    if (hops == kMaxLinks) {
      if (fd >= 0)
        close(fd);
      return ELOOP;
    }
    // The user's own link: on to what it holds, read from the link examined.
    char target[PATH_MAX];
    ssize_t n = fd >= 0 ? readlinkat(fd, "", target, sizeof target - 1)
                        : readlink(e->path.c_str(), target, sizeof target - 1);
    int error = errno;
    if (fd >= 0)
      close(fd);
    if (n < 0)
      return error;
    target[n] = '\0';
    if (target[0] == '/')
      e->path = target;
    else
      e->path = e->path.substr(0, static_cast<size_t>(own_part(e->path.c_str()) - e->path.c_str())) +
                target;
  }
}

int look_at_open(int fd, name_info *info) {
  *info = name_info{};
  struct stat st;
  if (fstat(fd, &st) != 0)
    return errno;
  fill_info(&st, info);
  return 0;
}

int may_write(const char *path) {
  return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int may_write_found(const examined_name *e) {
  if (e->fd >= 0) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", e->fd);
    if (faccessat(AT_FDCWD, self, W_OK, AT_EACCESS) == 0)
      return 0;
    if (errno != ENOENT)
      return errno;
  }
  return may_write(e->path.c_str());
}

int open_examined(const examined_name *e, bool *replaced) {
  *replaced = false;
  int fd = -1;
  if (e->fd >= 0) {
    // The very file examined, whatever its name leads to by now.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", e->fd);
    fd = open(self, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
      return -1;
  }
  if (fd < 0) // by name, and only if it is still the file examined
    fd = open(e->path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != e->info.device ||
      static_cast<uint64_t>(st.st_ino) != e->info.inode) {
    close(fd);
    *replaced = true;
    return -1;
  }
  return fd;
}

int open_folder(const char *folder) {
  // Only searching is needed, not reading: a folder that may not be
  // listed is still written, and locked.
#if defined(O_PATH)
  int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EINVAL)
    return fd;
#elif defined(O_SEARCH)
  int fd = open(folder, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EINVAL)
    return fd;
#endif
  return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void close_folder(int folder_fd) { close(folder_fd); }

int look_at_folder(int folder_fd, const char *, name_info *info) {
  return look_at_open(folder_fd, info);
}

int create_new(int folder_fd, const char *path) {
  return openat(folder_fd, own_part(path), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

std::FILE *stream_on(int fd, bool readable) { return fdopen(fd, readable ? "w+b" : "wb"); }

void close_descriptor(int fd) { close(fd); }

void keep_mode(int folder_fd, const char *to, int fd) {
  struct stat st;
  if (fd >= 0 && fstatat(folder_fd, own_part(to), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode))
    fchmod(fd, st.st_mode & 0777);
}

bool replace_name(int folder_fd, const char *from, const char *to) {
  return renameat(folder_fd, own_part(from), folder_fd, own_part(to)) == 0;
}

bool place_name(int folder_fd, const char *from, const char *to) {
  const char *own_from = own_part(from), *own_to = own_part(to);
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1; // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, folder_fd, own_from, folder_fd, own_to, kNoReplace) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS)
    return false;
#endif
  // Where the rename cannot refuse a taken name: a link, which can, then
  // the hidden name removed. A file system without links has only the
  // check made under the folder's lock.
  if (linkat(folder_fd, own_from, folder_fd, own_to, 0) == 0) {
    unlinkat(folder_fd, own_from, 0);
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS)
    return false;
  if (name_taken(folder_fd, to)) {
    errno = EEXIST;
    return false;
  }
  return renameat(folder_fd, own_from, folder_fd, own_to) == 0;
}

bool name_taken(int folder_fd, const char *path) {
  struct stat st;
  int saved = errno;
  bool taken = folder_fd < 0 ? fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0
                             : fstatat(folder_fd, own_part(path), &st, AT_SYMLINK_NOFOLLOW) == 0;
  errno = saved;
  return taken;
}

int remove_name(int folder_fd, const char *path) {
  int saved = errno;
  int error = unlinkat(folder_fd, own_part(path), 0) == 0 || errno == ENOENT ? 0 : errno;
  errno = saved;
  return error;
}

const char *last_separator(const char *path) { return std::strrchr(path, '/'); }

void start_writeback(std::FILE *stream) {
#if defined(__linux__)
  if (std::fflush(stream) == 0) sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)stream;
#endif
}

// ---- The hidden files' own locks, and finding them ----

temp_hold lock_temp(int folder_fd, const char *path, int fd, int *held) {
  *held = -1;
  int r;
  while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0 && errno == EWOULDBLOCK)
    return kTempTaken; // a scan holds it, and removes it
  if (r == 0) {
    struct stat mine, named;
    if (fstat(fd, &mine) != 0 || fstatat(folder_fd, own_part(path), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(&mine, &named))
      return kTempTaken; // a scan removed it before the lock
  }
  // Without locks on this file system the file is held open all the same.
  *held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return kTempHeld;
}

// Abandoned when its lock can be taken, and removed while the name still
// leads to the file locked.
void remove_if_abandoned(int folder_fd, const std::string &, const char *name) {
  int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st, named;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(&st, &named))
    unlinkat(folder_fd, name, 0);
  close(fd);
}

void list_hidden(int folder_fd, const std::string &, const char *marker,
                 std::vector<std::string> *names) {
  int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (dirent *e = readdir(d))
    if (e->d_name[0] == '.' && std::strstr(e->d_name, marker))
      names->push_back(e->d_name);
  closedir(d);
}

// ---- Time ----

uint64_t clock_salt() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t process_salt() { return static_cast<uint64_t>(getpid()); }

void pause_briefly(long microseconds) {
  timespec t = {0, microseconds * 1000};
  nanosleep(&t, nullptr);
}

[[noreturn]] void wait_for_the_end() {
  for (;;)
    pause();
}

} // namespace safe_write

// Unnamed temporary files: see temp_spill.h.
std::string temp_folder() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::FILE *open_temp_file(void *) {
  std::string dir = temp_folder();
#ifdef O_TMPFILE
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL)) {
#else
  int fd = -1;
  {
#endif
    // A file system without unnamed files: a named one, unlinked at once.
    std::string pattern = dir + "/.krelby-spill-XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) return nullptr;
  std::FILE *f = fdopen(fd, "w+b");
  if (!f) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}
