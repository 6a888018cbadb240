// The calls to the system that the safe outputs share, declared once:
// posix.cpp and windows.cpp define them, and the build compiles the one for
// its target, so that the other files of safe_write/ read the same on both.
//
// Windows differs in kind here and there: MoveFileEx replaces a name, a
// hidden file is opened shared for deletion so that it can be removed while
// still open, and there are no FIFOs (the NUL device is written in place).
// The calls that only one module needs sit with it, one file per system:
// the handlers of the ending signals (signals_posix.cpp, signals_windows.cpp)
// and the lock file of a folder (folder_lock_posix.cpp,
// folder_lock_windows.cpp).
//
// An output's folder is opened once, by safe_create, and the calls on the
// names in it take that descriptor and the name as the set knows it: on
// POSIX only the name's own part is used, relative to the descriptor, so
// that the hidden file, its rename and its removal stay in the folder first
// opened whatever it is called by then; Windows has no such calls and goes
// by the whole name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace safe_write {

// What a name refers to.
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

// An output's name as examined once, before anything is created.
struct examined_name {
  name_info info; // what the name leads to, for the refusals
  // Where info.in_place: the FIFO or device that the examining open itself
  // reached, held until it is opened for writing (POSIX: an O_PATH
  // descriptor where the system has them, else -1) ...
  int fd;
  // ... and a name that leads to it through no link but the user's own,
  // for systems without such descriptors.
  std::string path;
};

// ---- Names and files ----

// Examines the name by opening it without following a final link, and
// follows a link only where the running user owns it (on to the next link,
// by the same rule). What another user's link leads to is looked at for
// the refusals alone: the name is then replaced by the rename, never
// written through. Returns 0 (an absent name, or a link to nothing, is not
// an error) or an errno; on success the caller closes e->fd.
int examine_name(const char *path, examined_name *e);

// The same for an open file; returns 0 or an errno.
int look_at_open(int fd, name_info *info);

// 0 when the user may write the existing file at path, else an errno.
int may_write(const char *path);

// The same for the FIFO or device that examine_name found.
int may_write_found(const examined_name *e);

// The FIFO or device that examine_name found, opened for writing (a FIFO
// waits for its reader). -1 with errno set, or with *replaced set when the
// name opened again leads elsewhere by then.
int open_examined(const examined_name *e, bool *replaced);

// An output's folder ("." or a path ending in a separator), opened for the
// calls below. Returns the descriptor (Windows: 0, the folder then going
// by its name), or -1 with errno set.
int open_folder(const char *folder);

void close_folder(int folder_fd);

// The folder's identity, for telling folders apart; 0 or an errno.
int look_at_folder(int folder_fd, const char *folder, name_info *info);

// A new file that did not exist, path in the folder, with the mode a plain
// create gives. Open for reading too: a header that grows at the end moves
// the data. Returns the descriptor, or -1 with errno set.
int create_new(int folder_fd, const char *path);

std::FILE *stream_on(int fd, bool readable);

void close_descriptor(int fd);

// Where the name to is a regular file, gives the hidden file open as fd
// its permission bits (never set-id or sticky bits), as an editor that
// writes by rename does; elsewhere the hidden file keeps its own. A hint:
// silent when it fails.
void keep_mode(int folder_fd, const char *to, int fd);

// Puts the file from under the name to, both in the folder, replacing
// what the name held (a link is replaced, not followed). False with errno
// set.
bool replace_name(int folder_fd, const char *from, const char *to);

// The same where the name to is free, and only then: a name taken
// meanwhile fails with EEXIST and is left as it is. False with errno set.
bool place_name(int folder_fd, const char *from, const char *to);

// Whether anything is at the name, a link to nothing included: in the
// folder, or by the path itself where folder_fd is -1.
bool name_taken(int folder_fd, const char *path);

// Removes the name in the folder; 0, or the errno of a removal that failed
// (an absent name is not a failure). Async-signal-safe.
int remove_name(int folder_fd, const char *path);

// The last folder separator in path ('/', and on Windows '\\' too), or
// nullptr when it has none.
const char *last_separator(const char *path);

// safe_start_writeback's work: a hint, silent when it fails.
void start_writeback(std::FILE *stream);

// ---- The hidden files' own locks, and finding them ----

// What lock_temp found.
enum temp_hold { kTempHeld, kTempTaken };

// Locks a new hidden file, path in the folder, for as long as its writer
// lives, and checks that the name still leads to it: a scan for abandoned
// files (remove_if_abandoned) that met it before the lock may have taken
// it. kTempHeld with *held a second descriptor on the file that keeps the
// lock (where locks are to be had) after the stream on fd is closed, or
// -1 when none could be had; kTempTaken when the file is no longer this
// writer's to use.
temp_hold lock_temp(int folder_fd, const char *path, int fd, int *held);

// Removes name in the folder (open as folder_fd where the system lists by
// descriptor, else named by folder) when it is a hidden file whose writer
// is gone.
void remove_if_abandoned(int folder_fd, const std::string &folder, const char *name);

// Names in the folder that look like hidden files of krelby's: a leading
// dot and the marker. None where the folder may not be listed.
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
