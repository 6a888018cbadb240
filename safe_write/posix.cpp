// The system calls of the safe outputs on POSIX systems (Linux, the BSDs,
// macOS, and the browser build's emulated file system): what platform.h
// declares.
#include "safe_write/platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace safe_write {

namespace {

void fill_info(const struct stat *st, name_info *info) {
  info->exists = true;
  info->folder = S_ISDIR(st->st_mode);
  info->in_place = S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode);
  info->block = S_ISBLK(st->st_mode);
  info->device = static_cast<uint64_t>(st->st_dev);
  info->inode = static_cast<uint64_t>(st->st_ino);
}

} // namespace

// ---- Names and files ----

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

int may_write(const char *path) {
  return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int create_new(const char *path) { return open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }

int open_in_place(const char *path) { return open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC); }

std::FILE *stream_on(int fd, bool readable) { return fdopen(fd, readable ? "w+b" : "wb"); }

void close_descriptor(int fd) { close(fd); }

bool replace_name(const char *from, const char *to) { return rename(from, to) == 0; }

void remove_name(const char *path) { unlink(path); }

const char *last_separator(const char *path) { return std::strrchr(path, '/'); }

void start_writeback(std::FILE *stream) {
#if defined(__linux__)
  if (std::fflush(stream) == 0) sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)stream;
#endif
}

// ---- The hidden files' own locks, and finding them ----

int lock_temp(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return -1;
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Abandoned when its lock can be taken.
void remove_if_abandoned(int folder_fd, const std::string &, const char *name) {
  int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
    unlinkat(folder_fd, name, 0);
  close(fd);
}

void list_hidden(int folder_fd, const std::string &, const char *marker,
                 std::vector<std::string> *names) {
  int fd = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return;
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  rewinddir(d);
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
