// The system calls of the safe outputs on Windows: what platform.h
// declares. Errors come back as errno values, as on POSIX, so that the
// caller's messages read the same.
#include "safe_write/platform.h"
#include "safe_write/temp_spill.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

namespace safe_write {

namespace {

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

// A folder as the sets name it ("." or a path ending in a separator),
// ready to have a name appended.
std::string folder_prefix(const std::string &folder) { return folder == "." ? "" : folder; }

} // namespace

// ---- Names and files ----

namespace {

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

} // namespace

// There are no FIFOs at names here, and a link takes a privilege to make:
// a name is examined by path, and the NUL device written by path.
int examine_name(const char *path, examined_name *e) {
  e->fd = -1;
  e->path = path;
  return look_at(path, &e->info);
}

int look_at_open(int fd, name_info *info) {
  *info = name_info{};
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return fill_from_handle(h, info);
}

int may_write(const char *path) { return _access(path, 2) == 0 ? 0 : errno; }

int may_write_found(const examined_name *e) { return may_write(e->path.c_str()); }

int open_examined(const examined_name *e, bool *replaced) {
  *replaced = false;
  return _open(e->path.c_str(), _O_WRONLY | _O_BINARY);
}

// Windows goes by names: the folder is only checked to be there.
int open_folder(const char *folder) {
  name_info info;
  int error = look_at(folder, &info);
  if (error == 0 && !info.exists) error = ENOENT;
  if (error == 0 && !info.folder) error = ENOTDIR;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

void close_folder(int) {}

int look_at_folder(int, const char *folder, name_info *info) { return look_at(folder, info); }

// Shared for deletion, so that the console handler can remove it while it
// is still open (it goes when the process's handles close).
int create_new(int, const char *path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_of(GetLastError());
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

std::FILE *stream_on(int fd, bool readable) { return _fdopen(fd, readable ? "w+b" : "wb"); }

void close_descriptor(int fd) { _close(fd); }

// Permission bits are POSIX's: the new file takes the folder's own.
void keep_mode(int, const char *, int) {}

bool replace_name(int, const char *from, const char *to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
  errno = errno_of(GetLastError());
  return false;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
bool place_name(int, const char *from, const char *to) {
  if (MoveFileExA(from, to, 0)) return true;
  errno = errno_of(GetLastError());
  return false;
}

bool name_taken(int, const char *path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int remove_name(int, const char *path) {
  if (DeleteFileA(path)) return 0;
  int error = errno_of(GetLastError());
  return error == ENOENT ? 0 : error;
}

const char *last_separator(const char *path) {
  const char *slash = std::strrchr(path, '/');
  const char *backslash = std::strrchr(path, '\\');
  if (backslash && (!slash || backslash > slash)) slash = backslash;
  return slash;
}

// No call to start the writing without waiting for it.
void start_writeback(std::FILE *stream) { (void)stream; }

// ---- The hidden files' own locks, and finding them ----

// A second handle keeps the hidden file open from its creation to its end:
// while its writer lives, no one can open it without sharing, and so no
// scan takes it between its creation and this.
temp_hold lock_temp(int, const char *, int fd, int *held) {
  *held = _dup(fd);
  return kTempHeld;
}

// Abandoned when it can be opened with no sharing at all: no writer has it
// open any more.
void remove_if_abandoned(int, const std::string &folder, const char *name) {
  std::string path = folder_prefix(folder) + name;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return;
  BY_HANDLE_FILE_INFORMATION about;
  bool plain = GetFileInformationByHandle(h, &about) &&
               (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  CloseHandle(h);
  if (plain)
    DeleteFileA(path.c_str());
}

void list_hidden(int, const std::string &folder, const char *marker,
                 std::vector<std::string> *names) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((folder_prefix(folder) + ".*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE)
    return;
  do {
    if (found.cFileName[0] == '.' && std::strstr(found.cFileName, marker))
      names->push_back(found.cFileName);
  } while (FindNextFileA(h, &found));
  FindClose(h);
}

// ---- Time ----

uint64_t clock_salt() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<uint64_t>(t.QuadPart) ^ GetTickCount64() << 20;
}

uint64_t process_salt() { return static_cast<uint64_t>(GetCurrentProcessId()); }

void pause_briefly(long microseconds) { Sleep(static_cast<DWORD>((microseconds + 999) / 1000)); }

[[noreturn]] void wait_for_the_end() {
  for (;;)
    Sleep(INFINITE);
}

} // namespace safe_write

// Unnamed temporary files: see temp_spill.h.
std::string temp_folder() {
  const char *dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  char buf[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buf, buf);
  if (n > 0 && n < sizeof buf) return std::string(buf, n);
  return ".";
}

std::FILE *open_temp_file(void *) {
  std::string dir = temp_folder();
  char name[MAX_PATH + 1];
  if (GetTempFileNameA(dir.c_str(), "krb", 0, name) == 0) {
    errno = ENOENT;
    return nullptr;
  }
  // Deleted when closed, and by the system if the process dies.
  int fd = _open(name, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE *f = _fdopen(fd, "w+b");
  if (!f) _close(fd);
  return f;
}
