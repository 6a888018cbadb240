// The optimal encoder on several threads: the same levels as dpcm_optimal
// (the same search, the same ties), worked out segment by segment.
//
// The steps are cut into segments of a fixed length, a window of one
// segment per thread at a time. For every segment the search needs the
// costs of the best paths to every level just before its first step; the
// segments' searches then run side by side, each keeping its decisions,
// and the levels are found by tracing back across the segments, from the
// last step to the first. How the costs at each seam are found exactly
// without searching the steps one after the other, and why the tracing
// back stays exact, is told in threaded.cpp.
//
// Memory: two windows' aims (4 bytes a step), each segment's decisions
// (2^bits / 8 bytes a step, at least 2; 1 MiB a segment), a search record
// per thread, a window of decided levels, and the paths still undecided,
// which go to an unnamed temporary file past 1 MiB. About 2 MiB per thread
// and a few MiB besides, flat in the length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/optimal.h"

struct dpcm_par_work; // the threads, segments and undecided paths

struct dpcm_optimal_parallel {
  int32_t bits, levels, lowest; // levels = 2^bits, lowest = -2^(bits-1)
  int32_t start_level;
  int32_t end_level;    // kNoEndLevel for a free end
  int32_t threads;      // searches at a time, the caller's thread among them
  size_t segment_steps; // steps per segment (the last of the stream may be shorter)
  int32_t status;       // kOptOk, or the first failure (sticky)
  // With kOptIoFailed: the errno of the temporary file's failed call, on
  // whichever thread it failed (errno itself is each thread's own).
  int32_t error_number;
  bool finished;
  uint64_t steps;          // aims pushed so far
  uint64_t fixup_steps;    // steps searched one after the other to find seam costs
  uint64_t seam_misses;    // seams whose costs did not match their segment's search: 0
  uint64_t filed_segments; // undecided segments kept on the file, paths and all (for tests)
  dpcm_par_work *work;
};

// threads >= 1; 1 gives one search at a time, in segments all the same.
int dpcm_parallel_init(dpcm_optimal_parallel *enc, int32_t bits, int32_t start_level,
                       int32_t end_level, int32_t threads);
// Bytes of undecided paths kept in memory before the oldest go to the file:
// small, so that how long a stretch stays undecided does not show in memory.
constexpr size_t kParallelPendingBytes = size_t{1} << 20;

// The segment length that dpcm_parallel_init takes at these bits.
size_t dpcm_parallel_segment_steps(int32_t bits);
// The same with a chosen segment length (at least 1) and memory for
// undecided paths: for tests.
int dpcm_parallel_init_with(dpcm_optimal_parallel *enc, int32_t bits, int32_t start_level,
                            int32_t end_level, int32_t threads, size_t segment_steps,
                            size_t pending_bytes = kParallelPendingBytes);
// The contract of dpcm_optimal_push, _finish and _take.
int dpcm_parallel_push(dpcm_optimal_parallel *enc, const int32_t *aims, size_t n);
int dpcm_parallel_finish(dpcm_optimal_parallel *enc);
size_t dpcm_parallel_take(dpcm_optimal_parallel *enc, int8_t *levels, size_t max);
void dpcm_parallel_free(dpcm_optimal_parallel *enc);
// Where its temporary files come from, for its own and its searches'.
void dpcm_parallel_set_spill(dpcm_optimal_parallel *enc, const dpcm_spill_maker *m);

// Fewest cores from which the threaded search takes one thread per core;
// with 2 or 3 cores it takes 2 (faster than one thread there; a third
// does not reliably gain), with one core 1.
constexpr unsigned kParallelMinThreads = 4;

// Default threads for this machine, as dpcm_parallel_threads_for.
int32_t dpcm_parallel_default_threads();
// Threads for the given cores: one per core, at most 16, from
// kParallelMinThreads cores; 2 for 2 or 3 cores; 1 for one.
int32_t dpcm_parallel_threads_for(unsigned cores);
