// One folder's lock on Windows: a named mutex that every krelby derives
// from the folder's volume and file index. There is no shared form, nor
// need for one: a hidden file is open from the moment it is created, and
// its writer's open handle is what shows it alive.
#include "safe_write/folder_lock.h"

#include <cstdio>

#include <windows.h>

namespace safe_write {

folder_lock make_folder_lock(const char *folder, const name_info *info) {
  return folder_lock{info->exists ? 0 : -1, folder, info->device, info->inode, nullptr};
}

bool take_folder_lock(folder_lock *l, bool exclusive) {
  if (!exclusive || l->fd < 0)
    return true;
  char name[64];
  std::snprintf(name, sizeof name, "Local\\krelby-%llx-%llx",
                static_cast<unsigned long long>(l->device),
                static_cast<unsigned long long>(l->inode));
  l->held = CreateMutexA(nullptr, FALSE, name);
  if (l->held == nullptr)
    return true; // no lock to be had: go on without
  DWORD r = WaitForSingleObject(l->held, kSafeLockSeconds * 1000);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED)
    return true;
  CloseHandle(l->held);
  l->held = nullptr;
  return false;
}

void drop_folder_lock(folder_lock *l) {
  if (l->held == nullptr)
    return;
  ReleaseMutex(l->held);
  CloseHandle(l->held);
  l->held = nullptr;
}

} // namespace safe_write
