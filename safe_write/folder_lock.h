// The lock on a destination folder, which keeps two krelby processes that
// write the same names from mixing their sets: held across a set's renames
// and the removal of the abandoned files of its names, so that the last
// set renamed wins whole.
//
// The lock is an exclusive lock on a hidden file of a fixed name in the
// folder (kSafeLockName), created with mode 0600 and no link followed: only
// a user who may create files there can take it, and a reader of the folder
// blocks nothing. Its holder checks that the name still leads to the file
// it locked (else it tries again), and removes the file before letting it
// go, so that no two processes ever both hold it: one that opened the file
// before and locks it after finds the name gone or leading elsewhere. A
// lock file left by a process killed outright is taken over by the next
// run of the same user (or root): the file is unlocked. An ending signal
// removes it with the hidden files (signals.cpp): while the process holds
// a folder's lock file, one output of one set holding it has holds_lock 1
// (set and cleared inside busy steps, together with the taking and the
// removal of the file, or handed to another holder), so that the handler
// removes it once and never a later holder's. Where
// the file system has no locks the renames go on without, and the set notes
// so.
//
// One folder's lock file is the system's: folder_lock_posix.cpp (flock)
// and folder_lock_windows.cpp (LockFileEx). folder_lock.cpp shares the
// lock among this process's sets and takes the locks of a set's folders.
//
// The hidden files need no lock of the folder's: a new one is locked by its
// writer and then checked to be still there under its name, so that a scan
// for abandoned files that meets it before its lock (and so takes it for
// abandoned) only makes its writer choose another name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "safe_write/platform.h"
#include "safe_write/safe_file.h"

namespace safe_write {

// One folder's lock, as one set takes it.
struct folder_lock {
  int fd;                 // the folder as the set opened it (the set's, not the lock's)
  std::string path;       // the folder as the set names it: "." or a path ending in a separator
  uint64_t device, inode; // the folder's identity
  int first;              // the set's first output in the folder
  std::atomic<int> *holds; // that output's holds_lock
  void *held;             // this process's hold on the folder while taken, nullptr otherwise
};

// ---- Defined by the system's file: one try at the lock file ----

enum lock_outcome {
  kLockHeld,     // taken: *handle holds it
  kLockUnlocked, // no locks on this file system: *error says why, and no lock file stays
  kLockBusy,     // another process holds it: *foreign when its lock file is another
                 // user's, that this user may not open
  kLockFailed,   // no lock file can be made there: *error
};

lock_outcome try_lock_file(int folder_fd, const std::string &folder, intptr_t *handle, int *error,
                           bool *foreign);

// Removes the lock file while still holding it, then lets it go; false when
// it could not be removed (the next holder takes it over).
bool drop_lock_file(int folder_fd, const std::string &folder, intptr_t handle);

// ---- Defined in safe_file.cpp ----

// Records the set's failure, unless an earlier one is recorded.
void record_failure(safe_set *set, int index, safe_failure failure, int error);

// ---- Defined in folder_lock.cpp ----

// The distinct folders of a set's hidden files, each with its lock.
struct set_folders {
  folder_lock locks[kSafeMaxOutputs];
  size_t count;
};

// Finds the folders of the set's hidden files, in the order their locks
// are to be taken.
void find_folders(safe_set *set, set_folders *f);

// Takes every folder's lock, or none. False when one stays held elsewhere
// past kSafeLockSeconds (kSafeLocked) or cannot be made (kSafeSystem), with
// the failure recorded in the set; notes in the set the folders written
// unlocked, once a process.
bool lock_folders(safe_set *set, set_folders *f);

// Lets every lock go, noting in the set a lock file that could not be
// removed.
void unlock_folders(safe_set *set, set_folders *f);

} // namespace safe_write
