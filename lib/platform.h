// The few file-system calls that POSIX and Windows spell differently.
#pragma once

#include "safe_write/temp_spill.h"

#include <cstdint>
#include <cstdio>
#include <string>

// True when path names the very file that the open stream reads or writes,
// whatever link (symbolic or hard) leads to it. False when path names no
// file or cannot be examined.
bool same_file(std::FILE *open, const char *path);

// What tells that an open file changed: its size and modification time,
// for a regular file (regular false for a pipe, a device, or one that
// cannot be examined).
struct file_stamp {
  bool regular;
  uint64_t size;
  int64_t mtime_sec, mtime_nsec;
};
void stamp_open_file(std::FILE *f, file_stamp *stamp);
// True when a regular file's size or modification time differs between
// the two stamps.
bool stamp_changed(const file_stamp *before, const file_stamp *after);

// The device and the file number that name the file or folder at path (on
// Windows the volume serial number and the file index, as stat's st_ino is
// always 0 there). False when path names nothing that can be examined.
bool file_identity(const char *path, uint64_t *device, uint64_t *number);

// Where a path's own name starts: after its last folder separator ('/', and
// on Windows '\\' too), 0 when it has none.
size_t own_name_start(const std::string &path);

// The path up to the last dot of the file's own name (a leading dot belongs
// to the name), or the whole path when its own name has no other dot.
std::string path_stem(const std::string &path);

// A stream of its own on standard input, for binary reading: closing it
// leaves standard input open. nullptr with errno set when it cannot be had.
std::FILE *stdin_stream();

// Whether standard output is a terminal.
bool stdout_is_terminal();

// Standard output written byte for byte (on Windows, out of text mode).
void stdout_binary();
// True when the process runs under a limit on its address space (ulimit
// -v), where each thread's stack takes a share of it; false on Windows.
bool address_space_limited();

// Bytes of address space the process may still take under that limit (the
// limit less what it holds now), UINT64_MAX when there is none.
uint64_t address_space_room();

// Bytes of address space each new thread's stack takes.
uint64_t thread_stack_bytes();

