// The calls to the system that the safe outputs share, declared once:
// posix.cpp and windows.cpp define them, and the build compiles the one for
// its target, so that the other files of safe_write/ read the same on both.
//
// Windows differs in kind here and there: MoveFileEx replaces a name, a
// hidden file is opened shared for deletion so that it can be removed while
// still open, and there are no FIFOs (the NUL device is written in place).
// The calls that only one module needs sit with it, one file per system:
// the handlers of the ending signals (signals_posix.cpp, signals_windows.cpp)
// and the lock on a folder (folder_lock_posix.cpp, folder_lock_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace safe_write {

// What a name refers to, links followed.
struct name_info {
  bool exists;
  bool folder;
  bool in_place; // a FIFO or a character device: written where it is
  bool block;    // a block device: never written
  uint64_t device;
  uint64_t inode;
};

inline bool same_file(const name_info *a, const name_info *b) {
  return a->exists && b->exists && a->device == b->device && a->inode == b->inode;
}

// ---- Names and files ----

// Returns 0 (an absent name, or a link to nothing, is not an error) or an errno.
int look_at(const char *path, name_info *info);

// The same for an open file; returns 0 or an errno.
int look_at_open(int fd, name_info *info);

// 0 when the user may write the existing file at path, else an errno.
int may_write(const char *path);

// A new file that did not exist, with the mode a plain create gives.
// Open for reading too: a header that grows at the end moves the data.
// Returns the descriptor, or -1 with errno set.
int create_new(const char *path);

// A FIFO or a device, opened for writing where it is; -1 with errno set.
int open_in_place(const char *path);

std::FILE *stream_on(int fd, bool readable);

void close_descriptor(int fd);

// Puts the file at from under the name to, replacing what the name held
// (a link is replaced, not followed). False with errno set.
bool replace_name(const char *from, const char *to);

// Async-signal-safe.
void remove_name(const char *path);

// The last folder separator in path ('/', and on Windows '\\' too), or
// nullptr when it has none.
const char *last_separator(const char *path);

// safe_start_writeback's work: a hint, silent when it fails.
void start_writeback(std::FILE *stream);

// ---- The hidden files' own locks, and finding them ----

// Locks a new hidden file for as long as its writer lives: the lock stays
// on the returned descriptor after the stream on fd is closed. -1 where
// locks are not to be had.
int lock_temp(int fd);

// Removes name in the folder (open as folder_fd where the system lists by
// descriptor, else named by folder) when it is a hidden file whose writer
// is gone.
void remove_if_abandoned(int folder_fd, const std::string &folder, const char *name);

// Names in the folder that look like hidden files of krelby's: a leading
// dot and the marker.
void list_hidden(int folder_fd, const std::string &folder, const char *marker,
                 std::vector<std::string> *names);

// ---- Time ----

// Seeds for the hidden names' random characters.
uint64_t clock_salt();
uint64_t process_salt();

void pause_briefly(long microseconds);

// Waits, async-signal-safely, for the thread that ends the process.
[[noreturn]] void wait_for_the_end();

} // namespace safe_write
