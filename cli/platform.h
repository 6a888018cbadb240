// The few file-system calls that POSIX and Windows spell differently.
#pragma once

#include <cstdio>

// True when path names the very file that the open stream reads or writes,
// whatever link (symbolic or hard) leads to it. False when path names no
// file or cannot be examined.
bool same_file(std::FILE *open, const char *path);
