// One folder's lock file on Windows: LockFileEx on a hidden file of a fixed
// name in the folder, named by path (Windows has no calls relative to an
// open folder). It is opened shared, so that a second process can open it
// and wait, and removed through its own handle before it is let go. See
// folder_lock.h.
#include "safe_write/folder_lock.h"

#include <cerrno>

#include <windows.h>

namespace safe_write {

namespace {

std::string lock_path(const std::string &folder) {
  return (folder == "." ? std::string() : folder) + kSafeLockName;
}

bool identity(HANDLE h, BY_HANDLE_FILE_INFORMATION *about) {
  return GetFileInformationByHandle(h, about) &&
         (about->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

int errno_of(DWORD code) {
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND: return ENOENT;
  case ERROR_ACCESS_DENIED: return EACCES;
  case ERROR_WRITE_PROTECT: return EROFS;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL: return ENOSPC;
  default: return EIO;
  }
}

} // namespace

lock_outcome try_lock_file(int, const std::string &folder, intptr_t *handle, int *error,
                           bool *foreign) {
  std::string path = lock_path(folder);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Being removed by its holder (access denied while the removal is
    // pending), or another user's: wait. Else the folder takes no file.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      DWORD attributes = GetFileAttributesA(path.c_str());
      DWORD why = GetLastError();
      if (attributes != INVALID_FILE_ATTRIBUTES ||
          (why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND)) {
        *foreign = attributes != INVALID_FILE_ATTRIBUTES && code == ERROR_ACCESS_DENIED;
        return kLockBusy;
      }
    }
    *error = errno_of(code);
    return kLockFailed;
  }
  BY_HANDLE_FILE_INFORMATION mine;
  if (!identity(h, &mine)) {
    CloseHandle(h);
    return kLockBusy;
  }
  OVERLAPPED at = {};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
      return kLockBusy;
    DeleteFileA(path.c_str()); // no locks on this file system
    *error = code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ? ENOLCK : errno_of(code);
    return kLockUnlocked;
  }
  // The name must still lead to the file locked.
  HANDLE now = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION named;
  bool same = now != INVALID_HANDLE_VALUE && identity(now, &named) &&
              named.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
              named.nFileIndexHigh == mine.nFileIndexHigh && named.nFileIndexLow == mine.nFileIndexLow;
  if (now != INVALID_HANDLE_VALUE)
    CloseHandle(now);
  if (!same) {
    CloseHandle(h);
    return kLockBusy;
  }
  *handle = reinterpret_cast<intptr_t>(h);
  return kLockHeld;
}

bool drop_lock_file(int, const std::string &, intptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  FILE_DISPOSITION_INFO gone = {};
  gone.DeleteFile = TRUE;
  bool removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
  OVERLAPPED at = {};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  return removed;
}

} // namespace safe_write
