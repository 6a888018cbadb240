// A line of progress on standard error, rewritten in place: the share done
// with the time elapsed and the time left, or the bytes read when the size
// is unknown (a pipe); the gain search's own share; in a batch, the share
// of all the source bytes and the files done. Shown only when standard
// error is a terminal, the run is not quiet, and it has gone on for more
// than a second; cleared at the end, and before any other line is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What one line shows.
struct progress_numbers {
  int32_t phase;        // 0 the conversion, 1 the gain search
  uint64_t done, total; // the phase's work (a batch: source bytes); total 0 when unknown
  double elapsed;       // seconds since the run began
  double phase_elapsed; // seconds since the work in done began, for the time left
  size_t files_done;    // a batch: the files finished
  size_t files_total;   // more than 1 in a batch
};

// The line's text, without the "\r" that rewrites it: for example
// "krelby: 42%  0:03 elapsed, 0:04 left".
std::string progress_text(const progress_numbers *n);

// Times as the line shows them: "0:03", "12:34", "1:02:03".
std::string progress_clock(double seconds);

// Starts the progress line's clock for a run of files_total files, jobs of
// them at a time; bytes_total is the size of all the sources (0 when not
// known).
void progress_start(size_t files_total, bool quiet, size_t jobs = 1, uint64_t bytes_total = 0);
// The calls that follow on this thread concern job number job (below jobs).
void progress_bind(size_t job);
// The file being converted has total data bytes (0 when unknown).
void progress_file(uint64_t total);
// Progress of a phase (0 the conversion in source data bytes, 1 the gain
// search in its own units) of the file of the job whose context
// progress_context gave: the shape of a progress hook that the conversion
// calls.
void progress_hook(void *ctx, int32_t phase, uint64_t done, uint64_t total);
void *progress_context();
// The same in the shape of the library's progress callback: it never asks
// the run to stop (ctx as progress_context gave it).
int32_t progress_answer(void *ctx, int32_t phase, uint64_t done, uint64_t total);
// The file of this thread's job is finished; bytes is its share of the
// batch's bytes_total.
void progress_file_done(uint64_t bytes = 0);
// The file of this thread's job goes back to be converted by another job:
// its share leaves the job, and no file is counted done.
void progress_file_given_back();
// Clears the line for good.
void progress_stop();
// Clears the line if it is shown, so that another line can be printed;
// the next tick draws it again.
void progress_clear();

// Where a build with no terminal (the browser's) sends progress as well as
// to the line: every call of progress_hook, as the conversion makes it.
// fn == nullptr: none.
struct progress_listener {
  void (*fn)(void *ctx, int32_t phase, uint64_t done, uint64_t total);
  void *ctx;
};
void progress_listen(progress_listener listener);
