// The lock on a destination folder, which keeps two krelby processes that
// write the same names from mixing their sets. It guards the hidden files'
// moves (temp_file.h) that another process could otherwise cut into: held
// shared while a set creates and locks its hidden files, so that no scan
// for abandoned ones sees a new file before its writer locks it; held
// exclusively across a set's renames and the removal of the abandoned
// files of its names, so that the last set renamed wins whole.
//
// One folder's lock is the system's: folder_lock_posix.cpp (an flock on
// the folder, shared by this process's sets) and folder_lock_windows.cpp
// (a named mutex). folder_lock.cpp takes the locks of a set's folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "safe_write/platform.h"
#include "safe_write/safe_file.h"

namespace safe_write {

// One folder's lock, as one set takes it.
struct folder_lock {
  int fd;                 // while held: the folder, open for its listing (POSIX; on Windows,
                          // which lists by path, 0 once the folder is known); -1 without one
  std::string path;       // the folder as the sets name it: "." or a path ending in a separator
  uint64_t device, inode; // the folder's identity
  void *held;             // the system's hold while taken (POSIX: this process's hold on the
                          // folder; Windows: the mutex), nullptr otherwise
};

// ---- Defined by the system's file ----

folder_lock make_folder_lock(const char *folder, const name_info *info);

// Takes the lock within kSafeLockSeconds; false when another process holds
// it longer. Where locks are not to be had, goes on without and returns
// true.
bool take_folder_lock(folder_lock *l, bool exclusive);

void drop_folder_lock(folder_lock *l);

// ---- Defined in folder_lock.cpp ----

// The distinct folders of a set's hidden files, each with its lock.
struct set_folders {
  folder_lock locks[kSafeMaxOutputs];
  std::string paths[kSafeMaxOutputs];
  size_t count;
};

// Finds the set's folders, in the order their locks are to be taken.
void open_folders(const safe_set *set, set_folders *f);

// Takes every folder's lock, or none: false when one stays held elsewhere.
bool lock_folders(set_folders *f, bool exclusive);

void unlock_folders(set_folders *f);

} // namespace safe_write
