// Writing the two outputs while the next bytes are made: the preview's
// samples and the packed stream's bytes of one buffer go out on a thread
// of their own while the caller fills the other. The plain conversion and
// the sink at the end of the pipeline both write through it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "convert/settings.h"

struct cv_writer {
  std::FILE *wav, *code; // either may be nullptr: nothing to write there
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  bool busy; // a job waits to be written, or is being written
  const uint8_t *wav_job, *code_job;
  size_t wav_n, code_n;
  bool stop;
  convert_result failed; // the first failed write, kConvertOk while none
  int error;             // its errno
  uint64_t written;                  // bytes written to either output
  uint64_t wav_written, wav_at_writeback;
  bool in_place; // no thread could be started: every buffer is written in place
  const cv_layout *layout; // how code's bytes are laid out; nullptr: as they come
  ~cv_writer();   // waits for the writes (cv_writer_finish) on every way out
};

void cv_writer_init(cv_writer *w, std::FILE *wav, std::FILE *code);

// The packed stream's bytes go out through layout (nullptr: as they
// come), which the caller keeps for the run. Before the first buffer.
void cv_writer_set_layout(cv_writer *w, const cv_layout *layout);

// Hands over the bytes of one buffer once those handed over before are
// written; the caller leaves them untouched until the next call (or
// cv_writer_finish) returns, and so fills two buffers in turn. A run's only
// buffer (nothing written yet, no more to follow) is written in place, so
// that a short run never starts the thread. Returns the first failure of
// the writes done so far, *error its errno.
convert_result cv_writer_submit(cv_writer *w, const uint8_t *wav, size_t wav_n,
                                const uint8_t *code, size_t code_n, bool more_follows, int *error);

// Waits for every write and ends the thread; returns the first failure,
// with its errno in errno. Safe to call more than once.
convert_result cv_writer_finish(cv_writer *w);
