// What the threaded optimal encoder's files share: its segments, the
// paths waiting to be decided, and the record of its threads. Internal to
// dpcm/: threaded.cpp searches and decides, threaded_spill.cpp
// keeps the undecided paths on the temporary file.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "search/forward_kernel.h"
#include "search/threaded.h"

namespace dpcm_par {

constexpr size_t kMaxSegmentSteps = size_t{1} << 16;
// Decision bytes per segment, at most: 1 MiB.
constexpr size_t kSegmentDecisionBytes = size_t{1} << 20;
// The first checkpoint of the guesses; each further one is twice as far.
constexpr size_t kFirstCheckpoint = 64;
constexpr int32_t kMaxCheckpoints = 16;
// Survivors followed back one by one once they are this few, and the
// steps between two looks for members that met.
constexpr int32_t kFewMembers = 6;
// Members followed at most: the few, or every level when there are fewer
// than 16.
constexpr int32_t kMaxMembers = 8;
// Steps before a segment searched to make its guesses.
constexpr size_t kGuessLead = 2048;
// The guesses' penalty on the other parity: beyond what the two parities'
// costs drift apart (a detour to a bound and back, at 8 bits, is below
// 2^28), and small enough for the 32-bit forward loops.
constexpr int64_t kParityPenalty = int64_t{1} << 29;
// Undecided paths kept in memory before they go to the temporary file.

// One path through a segment: the decision bit of every step (1: from the
// lower level), and its end and start level indices.
struct path {
  int32_t end, start;
  int64_t record; // its bits' place on the temporary file, or -1 when in bits
  std::vector<uint64_t> bits;
};

struct segment {
  size_t first, steps;          // the steps of the window's aims it covers
  int64_t start[kOptMaxLevels]; // exact costs before its first step, by level index
  int64_t end[kOptMaxLevels];   // exact costs after its last step
  int32_t checkpoints;
  size_t at[kMaxCheckpoints];
  int64_t guess_at[2][kMaxCheckpoints][kOptMaxLevels];
  int64_t guess_end[2][kOptMaxLevels];
  std::vector<uint16_t> dec;       // steps * words decision words
  bool starts_from[kOptMaxLevels]; // levels its survivors start from
  // The survivors once few, from step `few_at` back to the start: each
  // member's level there, its bits below few_at (the words from the one
  // holding step few_at - 1 down to the word where it met another member,
  // whose bits it shares below, last word first), whom it met (-1: none)
  // and the level it starts from. The bits live from the search to the
  // trace back of the segment's wanted paths.
  size_t few_at;
  int32_t members;
  int32_t member_level[kMaxMembers];
  int32_t met[kMaxMembers];
  size_t met_word[kMaxMembers];
  int32_t member_start[kMaxMembers];
  std::vector<uint64_t> member_bits[kMaxMembers];
  int32_t wanted[kOptMaxLevels]; // end levels to trace from
  int32_t wanted_count;
  std::vector<path> paths;
};

// The paths of one segment, waiting to be decided.
struct waiting {
  size_t steps;
  std::vector<path> paths;
};

// Undecided segments kept whole in memory; older ones, whose paths' bits
// are all on the file by then, keep there too the end, start and place of
// each path, so that memory stays flat while a quiet stretch keeps every
// segment undecided for a whole file.
constexpr size_t kWaitingInMemory = 64;

// An undecided segment whose paths are on the file: one record there of
// `count` entries {int32 end, int32 start, int64 place of its bits}.
struct filed_waiting {
  int64_t offset; // of the record
  size_t steps;
  int32_t count;
  int32_t one_start; // the level index all its paths start from, -1 when they differ
};

struct filed_path {
  int32_t end, start;
  int64_t record;
};

} // namespace dpcm_par

using dpcm_par::filed_waiting;
using dpcm_par::path;
using dpcm_par::segment;
using dpcm_par::waiting;

struct dpcm_par_work {
  std::atomic<bool> task_failed{false}; // a task ran out of memory: the window fails
  int32_t words, shift, top;
  std::vector<int32_t> aims; // the last window's last aims (lead of them), then this window's
  size_t lead;
  size_t window_steps;                        // threads * segment_steps
  std::vector<std::unique_ptr<segment>> segs; // the window's, then the carried one
  std::unique_ptr<segment> carried;           // the last window's last segment
  bool have_carried;
  bool first_window;
  std::vector<dpcm_optimal *> search; // one per thread
  std::deque<filed_waiting> filed;    // the oldest undecided segments, on the file
  std::deque<waiting> undecided;      // the newer ones, after those
  size_t undecided_bytes;
  size_t pending_bytes; // undecided paths' bytes kept in memory, at most
  std::FILE *spill;
  dpcm_spill_maker spill_maker;
  int32_t last_level;          // level index after the last step taken into out
  std::vector<int8_t> staging; // levels decoded, before they join out
  std::mutex out_lock;         // guards decided, out and out_pos
  std::deque<waiting> decided; // decided segments, their one path not yet decoded
  bool decoding;               // segments taken from decided, not yet in out
  std::vector<int8_t> out;     // levels decoded, not yet taken from out_pos on
  size_t out_pos;
  std::mutex file_lock; // guards the temporary file and io_error
  int io_error;         // errno of the file's first failed call, 0 while none failed

  // The window being filled by push while another is worked out by the
  // coordinating thread, which runs one window at a time.
  std::vector<int32_t> filling;
  size_t filling_lead; // aims of the window before, at filling's front
  std::thread coordinator;
  std::condition_variable window_ready, window_done;
  bool window_pending; // a window handed over and not yet worked out

  // The threads: tasks 0 .. task_count - 1 of job, taken in turn.
  std::vector<std::thread> threads;
  std::mutex lock;
  std::condition_variable wake, done;
  uint64_t generation;
  size_t task_count;
  std::atomic<size_t> next_task;
  int32_t busy;
  bool quit;
  std::function<void(size_t, int32_t)> job;
};

namespace dpcm_par {

// Moves the bits of path p, an undecided one, to the file.
bool par_spill_path(dpcm_par_work *w, path *p);
// The same, for a path not counted in the undecided paths' bytes.
bool par_spill_bits(dpcm_par_work *w, path *p);
// Reads back the bits of path p (steps steps) if they are on the file.
bool par_load_path(dpcm_par_work *w, path *p, size_t steps);
// The level index all of a segment's paths start from, or -1.
int32_t par_one_start_of(const std::vector<path> &ps);
// Moves the oldest undecided segments past kWaitingInMemory to the file,
// while their paths' bits are all there already.
bool par_file_oldest(dpcm_optimal_parallel *enc);
// The paths of undecided segment k (the filed ones first): in memory, or
// read back from the file into *scratch; nullptr when the file fails.
const std::vector<path> *par_waiting_paths(dpcm_par_work *w, size_t k, std::vector<path> *scratch);

} // namespace dpcm_par
