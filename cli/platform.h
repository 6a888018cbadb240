// The few file-system calls that POSIX and Windows spell differently.
#pragma once

#include <cstdint>
#include <cstdio>

// True when path names the very file that the open stream reads or writes,
// whatever link (symbolic or hard) leads to it. False when path names no
// file or cannot be examined.
bool same_file(std::FILE *open, const char *path);

// The device and the file number that name the file or folder at path (on
// Windows the volume serial number and the file index, as stat's st_ino is
// always 0 there). False when path names nothing that can be examined.
bool file_identity(const char *path, uint64_t *device, uint64_t *number);
