// What the fuzz targets share: a scratch file of their own, a stream's
// bytes, and a failure that stops the run for the fuzzer to keep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

// A file of this process's own in TMPDIR (or /tmp).
inline std::string scratch_path(const char *what) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/krelby_fuzz_" + std::to_string(getpid()) +
         "_" + what;
}

// Everything written to f so far.
inline std::vector<uint8_t> contents(std::FILE *f) {
  std::fflush(f);
  std::vector<uint8_t> out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

[[noreturn]] inline void fuzz_fail(const char *target, const char *why) {
  std::fprintf(stderr, "%s: %s\n", target, why);
  std::abort();
}

// Writes the bytes to path; false when the file cannot be made.
inline bool write_scratch(const std::string &path, const uint8_t *data, size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}
