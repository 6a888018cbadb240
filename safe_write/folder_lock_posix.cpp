// One folder's lock file on POSIX: an flock on a hidden file of a fixed
// name, opened relative to the folder as the set opened it. See
// folder_lock.h.
#include "safe_write/folder_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace safe_write {

lock_outcome try_lock_file(int folder_fd, const std::string &, intptr_t *handle, int *error,
                           bool *foreign) {
  // Never through a link, never waiting on a FIFO put there; 0600, so
  // that no other user may open it to hold it.
  int fd = openat(folder_fd, kSafeLockName,
                  O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == EINTR)
      return kLockBusy;
    struct stat st;
    if (fstatat(folder_fd, kSafeLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = e; // none there, and none to be made: the folder takes no new file
      return kLockFailed;
    }
    // There, and not for this user to open: another user's, held or left.
    *foreign = e == EACCES || e == EPERM;
    return kLockBusy;
  }
  struct stat mine;
  if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
    close(fd);
    return kLockBusy;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      // No locks on this file system (ENOLCK, EOPNOTSUPP, ENOSYS): the
      // renames go on without, and leave no lock file.
      unlinkat(folder_fd, kSafeLockName, 0);
      close(fd);
      *error = e;
      return kLockUnlocked;
    }
    close(fd);
    return kLockBusy;
  }
  struct stat named;
  if (fstatat(folder_fd, kSafeLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    // Its holder removed it before letting go: the lock is on a file gone.
    close(fd);
    return kLockBusy;
  }
  *handle = fd;
  return kLockHeld;
}

bool drop_lock_file(int folder_fd, const std::string &, intptr_t handle) {
  bool removed = unlinkat(folder_fd, kSafeLockName, 0) == 0 || errno == ENOENT;
  close(static_cast<int>(handle));
  return removed;
}

} // namespace safe_write
