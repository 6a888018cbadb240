// The library's outputs: the preview and the stream, each a file of one
// safe set (whole or absent, the process's signals left alone) or a write
// callback behind a stream of its own; and the temporary files of a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "krelby/krelby.h"
#include "safe_write/safe_file.h"
#include "safe_write/temp_spill.h"

// A write callback as a stdio stream: what is written to it goes to the
// callback, unbuffered, in order.
struct lib_callback {
  krelby_write_fn write;
  void *ctx;
  bool refused; // the callback returned nonzero
};

struct lib_outputs {
  safe_set set;        // the outputs that are files
  int wav_file = -1;   // the preview's index in set, -1 when not a file
  int code_file = -1;  // the stream's index in set
  lib_callback wav_callback, code_callback;
  std::FILE *wav = nullptr;  // the preview's stream, nullptr when not made
  std::FILE *code = nullptr; // the stream's
  std::FILE *wav_own = nullptr, *code_own = nullptr; // the callbacks' streams, closed here
  bool wav_seekable = false; // the preview is a file: its header is rewritten at the end
  bool created = false;      // the files' set is open
  lib_outputs();
  ~lib_outputs(); // closes the callbacks' streams; an open set is abandoned as it goes
  lib_outputs(const lib_outputs &) = delete;
  lib_outputs &operator=(const lib_outputs &) = delete;
};

// Checks an output's record: a path or a callback, not both, not neither.
bool lib_output_valid(const krelby_output *o);

// Opens the outputs (either may be nullptr: not made). The files are
// checked first: never the source (source_fd, or -1), never one file for
// both. False with *code (a krelby_error) and *reason set.
bool lib_open_outputs(lib_outputs *out, const krelby_output *preview, const krelby_output *stream,
                      int source_fd, krelby_error *code, std::string *reason);

// Puts the files in place once the run is whole. False with *code and
// *reason set.
bool lib_commit_outputs(lib_outputs *out, krelby_error *code, std::string *reason);

// A failed run: the files removed, earlier files of their names untouched.
void lib_abandon_outputs(lib_outputs *out);

// The reason a write to the preview (wav true) or the stream failed, errno
// error: *code and *reason set.
void lib_write_failure(lib_outputs *out, bool wav, int error, krelby_error *code,
                       std::string *reason);

