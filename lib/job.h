// One source's conversion, or one packed stream's decoding, as the command
// line and the C API both run it: the source opened and checked, the amp
// chosen when asked, the outputs opened as one safe set, the conversion
// room's chain run into them, the outputs committed or abandoned, and the
// lines that tell what happened handed to the caller, who prints them (or,
// the C API, keeps the reason line). Nothing here prints, exits or makes
// up a file's name: the caller names every output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "krelby/krelby.h"

// Where a line goes: standard output, or standard error (prefixed with the
// source's name in a batch, or never: a line that names its file itself).
enum lib_where : uint8_t { kLibOut, kLibErr, kLibErrNamed };

// What a run tells its caller as it goes; every hook may be null.
struct lib_events {
  void *ctx = nullptr;
  void (*line)(void *ctx, lib_where where, const std::string &text) = nullptr;
  // The moment the parameters' line goes out, with the amp the run uses.
  void (*echo)(void *ctx, int32_t amp) = nullptr;
  // Names the outputs once the amp is settled (the names may tell it), in
  // place of the job's own targets.
  void (*name_outputs)(void *ctx, int32_t amp, struct lib_targets *targets) = nullptr;
  // The source's data bytes, before the conversion starts (0: not known).
  void (*source_bytes)(void *ctx, uint64_t bytes) = nullptr;
  // An output is in place, or was written in place (a FIFO, a device).
  void (*wrote)(void *ctx) = nullptr;
  // The failure told was memory (or a thread) that could not be had.
  void (*no_memory)(void *ctx) = nullptr;
};

// Where one output goes: a file by name (written to a hidden file beside
// it, renamed into place once every output is whole), or the caller's own
// stream, written in place (standard output, a write callback). Neither:
// the output is not made.
struct lib_target {
  const char *path = nullptr;
  std::FILE *stream = nullptr;
  const char *stream_name = nullptr; // what messages call the stream
  // A stream that cannot be rewound (a callback): the preview's header is
  // written with the sizes the run will give, where the length is known.
  bool exact_header = false;
  bool made() const { return path || stream; }
};

// A conversion's outputs, committed in this order: the stream, the preview,
// the picture, the C include.
struct lib_targets {
  lib_target code, preview, picture, include;
};

// Samples in memory: count interleaved samples of channels channels.
struct lib_samples {
  const int16_t *samples;
  size_t count;
  uint32_t sample_rate;
  uint16_t channels;
};

struct lib_job {
  krelby_settings settings; // what the conversion is, as the C API's record holds it
  // The source: a sound file by name, the caller's open stream of one
  // (standard input) under that name, or samples in memory.
  const char *source = nullptr;
  bool from_stream = false;
  std::FILE *source_stream = nullptr;
  const lib_samples *samples = nullptr;
  // What the command line asks for beyond the C API's settings.
  bool plot = false;            // the picture of the conversion
  bool c_array = false;         // the packed stream as a C include too
  bool verbose = false;         // a line for each output written
  bool notes = false;           // the note that channels are interleaved
  bool no_clobber = false;      // an output whose name is taken is refused
  bool handle_signals = false;  // the ending signals remove the hidden files
  bool check_settings = true;   // refuse settings out of range (the C API's callers)
  int32_t trace_thread = -1;    // the search traces on a thread of its own: -1 where two cores are
  lib_targets outputs;
  lib_events events;
};

// What a run came to.
struct lib_outcome {
  krelby_error code = KRELBY_OK;
  std::string reason; // the failure's reason line, without its "krelby: "
  int32_t amp = 0;    // the amp used
  uint64_t steps = 0; // steps made, the padding's included
  uint32_t preview_rate = 0;
  uint32_t header_bytes = 0; // the preview's header as it stands at the end
  uint8_t header[KRELBY_MAX_HEADER_BYTES] = {};
  bool has_report = false;
  krelby_report report = {};
};

// Refuses settings out of range, with the command line's words: false with
// the reason in *out.
bool lib_check_settings(const krelby_settings *s, lib_outcome *out);

// The whole conversion of one source. Returns out->code.
krelby_error lib_convert(const lib_job *job, lib_outcome *out);

// One packed stream's decoding.
struct lib_decode_job {
  const char *source = nullptr; // the packed stream's name; with from_stream, standard input's
  bool from_stream = false;
  std::FILE *source_stream = nullptr;
  int32_t bits = 0;        // the bit depth; 0: not told, and the run says how to give it
  int32_t start_level = 0;
  int32_t end_mode = KRELBY_END_NONE, end_level = 0; // checked against the bit depth only
  uint32_t rate = 0;       // the decoded WAV's rate, Hz
  bool msb_first = false, preview_full = false;
  bool plot = false, verbose = false, no_clobber = false, handle_signals = false;
  lib_target preview, picture;
  krelby_progress_fn progress = nullptr;
  void *progress_ctx = nullptr;
  lib_events events;
};

krelby_error lib_decode(const lib_decode_job *job, lib_outcome *out);

// Threads for the optimal encoder: the count given (above 0), else one per
// core of cores, at most 16, as the search divides them.
int32_t lib_encoder_threads(int32_t given, unsigned cores);

// The C include's array name for a packed stream's name: its own name
// without ".bin", made a C identifier.
std::string lib_c_include_ident(const std::string &code_name);
