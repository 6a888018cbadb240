// Lists of source paths (--files-from), read as a stream: a line at a time,
// never more than the system's path limit held for one line.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

// Longest entry, in bytes: the system's path limit less its terminating NUL.
size_t list_entry_limit();

enum list_result {
  kListOk = 0,     // read to its end
  kListRepeat,     // stopped at an entry seen before (the last one appended): two
                   // sources with one output, which the run then refuses
  kListNulByte,    // a NUL byte without null_ends
  kListTooLong,    // an entry longer than list_entry_limit()
  kListNoNul,      // null_ends, and bytes without a NUL byte among them
  kListReadFailed, // errno tells why
};

struct list_reader {
  bool null_ends;                       // entries end with NUL bytes (find -print0), else newlines
  uint64_t line;                        // the entry being read, counted from 1
  std::unordered_set<std::string> seen; // every entry so far, the command line's among them
};

// Appends the entries of f to paths: blank entries are skipped, and without
// null_ends a trailing CR is dropped.
list_result read_list(list_reader *r, std::FILE *f, std::vector<std::string> *paths);
