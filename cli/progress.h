// A line of progress on standard error, rewritten in place: the share of
// the source read, or the files done in a batch. Shown only when standard
// error is a terminal, the run is not quiet, and it has gone on for more
// than a second; cleared at the end, and before any other line is printed.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the progress line's clock for a run of files_total files.
void progress_start(size_t files_total, bool quiet);
// The file being converted has total data bytes; done of them are read.
void progress_file(uint64_t total);
void progress_read(uint64_t done);
void progress_file_done();
// Clears the line for good.
void progress_stop();
// Clears the line if it is shown, so that another line can be printed;
// the next tick draws it again.
void progress_clear();

// Where a build with no terminal (the browser's) sends progress instead of
// the line: fn(ctx, phase, done, total) on every change, phases as the
// conversion counts them (0: the source's data bytes read, 1: the gain
// search's encodes). fn == nullptr: none.
struct progress_listener {
  void (*fn)(void *ctx, int32_t phase, uint64_t done, uint64_t total);
  void *ctx;
};
void progress_listen(progress_listener listener);
// Progress of a phase other than reading the source: for the listener only.
void progress_phase(int32_t phase, uint64_t done, uint64_t total);
