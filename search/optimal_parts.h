// How the optimal encoder's files call each other. Internal to search/.
//
// optimal.cpp holds the public interface (init, push, finish, take);
// forward.cpp the forward search, which runs the steps over all
// levels and keeps each step's decisions (its kernels in forward_avx2.cpp
// and forward_avx512.cpp); survivor_tree.cpp the survivor tree, which
// traces the decisions back block by block, keeps the undecided paths and
// spills them to the temporary file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/optimal.h"

// Steps the forward loops run between two checks of the costs' range.
constexpr size_t kOptRunSteps = 256;

inline int32_t dpcm_opt_lanes_of(const dpcm_optimal *enc) { return enc->levels / enc->words; }

// Position of level index `index` in the kernels' order.
inline int32_t dpcm_opt_position_of(const dpcm_optimal *enc, int32_t index) {
  return (index % enc->words) * dpcm_opt_lanes_of(enc) + index / enc->words;
}

// Decision bit of level index s at one step; words = 2^shift.
inline uint32_t dpcm_opt_decision(const uint16_t *step, int32_t words, int32_t shift, int32_t s) {
  return (step[s & (words - 1)] >> (s >> shift)) & 1u;
}

// The level index before a step, from the one after it and its decision.
// Without branches: the decisions are as good as random. A move past a
// bound (to -1 or top + 1, both above top unsigned) stays where it is.
inline int32_t dpcm_opt_previous(int32_t s, uint32_t from_lower, int32_t top) {
  uint32_t p = static_cast<uint32_t>(s) + 1 - 2 * from_lower;
  return p > static_cast<uint32_t>(top) ? s : static_cast<int32_t>(p);
}

inline void dpcm_opt_set_bit(uint64_t *bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }
inline uint32_t dpcm_opt_get_bit(const uint64_t *bits, size_t i) {
  return static_cast<uint32_t>(bits[i / 64] >> (i % 64)) & 1u;
}

inline size_t dpcm_opt_slot_of(const dpcm_optimal *enc, uint64_t block) {
  return static_cast<size_t>(block % static_cast<uint64_t>(enc->slots));
}

inline uint16_t *dpcm_opt_slot_decisions(dpcm_optimal *enc, size_t slot) {
  return enc->decisions + slot * kOptBlockSteps * static_cast<size_t>(enc->words);
}

inline void dpcm_opt_fail(dpcm_optimal *enc, int status) {
  if (enc->status == kOptOk)
    enc->status = status;
}

// ---- Forward search (forward.cpp) ----------------------------------

// Holds the aims to +-kAimLimit, with the kernel's instructions.
dpcm_opt_hold_fn dpcm_opt_hold_of(int32_t kernel);
// Runs n steps (at most kOptRunSteps) of held aims whose magnitudes sum to
// swing, writing `words` decision words a step to dec (nullptr: costs only).
void dpcm_opt_run(dpcm_optimal *enc, const int32_t *aims, size_t n, int64_t swing, uint16_t *dec);

// ---- Survivor tree and spill (survivor_tree.cpp) ----------------------------

void dpcm_opt_free_chunk(dpcm_optimal *enc, int32_t c);
// A free chunk of the pool, spilling the oldest when there is none; -1 on failure.
int32_t dpcm_opt_new_chunk(dpcm_optimal *enc);
int32_t dpcm_opt_new_node(dpcm_optimal *enc, int32_t parent, uint16_t tip);
void dpcm_opt_append_chunk(dpcm_optimal *enc, int32_t node, int32_t c);
// The lineages through a block, given the levels its survivors end at
// (ends[0 .. count)): one chunk each, attached to the lineage each starts
// from; lineages left without one are dropped.
void dpcm_opt_attach_block(dpcm_optimal *enc, const uint16_t *dec, size_t steps,
                           const dpcm_opt_candidates *cand, const int32_t *ends, int32_t count,
                           uint64_t block);
// Finds the candidates of blocks [from, upto), and attaches the lineages of
// the complete blocks from the one before from up to upto - 1 (which waits
// for the next batch's candidates).
void dpcm_opt_process_blocks(dpcm_optimal *enc, uint64_t from, uint64_t upto);
// The same for the pending blocks, up to the one being filled.
void dpcm_opt_process_pending(dpcm_optimal *enc);
// The levels of a path of steps steps whose bit t - 1 is step t's decision
// (set: it came from the lower level), from its end level index back to its
// start, eight steps at a time where they stay within the levels.
void dpcm_opt_decode_levels(const uint64_t *bits, size_t steps, int32_t end, int32_t top,
                            int32_t lowest, int8_t *out);
// Decodes the root's first chunk into to (kOptBlockSteps levels at most),
// its steps in *steps. False when it has none, or when the file fails.
bool dpcm_opt_decode_root(dpcm_optimal *enc, int8_t *to, size_t *steps);
// Decodes the root's first chunk into enc->out. False when it has none.
bool dpcm_opt_decode_next(dpcm_optimal *enc);

// ---- Tracing on a thread of its own (tracing_thread.cpp) ------------------

// Waits for the batch handed over last, then hands blocks [from, upto) to
// the thread; the status after the wait (errno set to the thread's when it
// failed).
int dpcm_opt_overlap_hand(dpcm_optimal *enc, uint64_t from, uint64_t upto);
// Waits for the batch handed over last; the status then, errno as above.
int dpcm_opt_overlap_wait(dpcm_optimal *enc);
// Copies up to max levels the thread decoded ahead; *idle: whether the
// thread was waiting, so that the caller may decode in place.
size_t dpcm_opt_overlap_take(dpcm_optimal *enc, int8_t *levels, size_t max, bool *idle);
// Ends the thread and frees what it held.
void dpcm_opt_overlap_stop(dpcm_optimal *enc);
// Sends the lines of [p, p + bytes) back to memory, out of every cache:
// for decisions that one thread wrote and another read, before the first
// writes there again. Otherwise each of its stores waits for the reader's
// copy of the line to be dropped, which on a processor of several core
// complexes, the two threads on different ones, makes the forward loop two
// to three times slower; stores to lines in memory cost it nothing
// measurable.
void dpcm_opt_release_lines(const void *p, size_t bytes);
// Closes the temporary file, if any.
void dpcm_opt_close_spill(dpcm_optimal *enc);
// The buffers between the pool and the temporary file (init allocates them
// with the pool, so that the memory held stays the same throughout);
// nullptr when out of memory. *bytes: their size.
dpcm_opt_spill_cache *dpcm_opt_new_spill_cache(size_t *bytes);
void dpcm_opt_free_spill_cache(dpcm_opt_spill_cache *sc);
