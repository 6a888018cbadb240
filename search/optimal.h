// The search room: the optimal encoder, on top of the modulator in dpcm/.
// Its files: optimal.cpp (this interface), forward.cpp and forward_avx2,
// forward_avx512, forward_simd128 (the forward loop per instruction set),
// survivor_tree.cpp (tracing back, undecided paths, the spill file),
// tracing_thread.cpp (tracing back on a thread of its own), threaded.h and
// threaded.cpp, threaded_spill.cpp (the search on several threads).
//
// The optimal encoder: the direction bits whose decoded levels come closest
// to the aims of all steps, in the sum of squared errors.
//
// Each step k has an aim A_k, in 1/256 of a level. The decoder starts at the
// start level; a 1 moves the level up one, a 0 down one, and a move past a
// bound keeps the level at the bound. The encoder chooses the levels
// l_1 .. l_N that the decoder can produce and that minimise
// sum_k (256 * l_k - A_k)^2, optionally with l_N fixed to an end level. It is
// a Viterbi search over the 2^bits levels, exact over the whole stream: the
// caller pushes aims block by block and takes the levels as soon as no later
// aim can change them. Memory stays fixed whatever the length; a region that
// stays undecided for long is kept on an unnamed temporary file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "dpcm/dpcm.h"

constexpr int32_t kNoEndLevel = INT32_MIN; // no end level asked for

enum : int {
  kOptOk = 0,
  kOptNoMemory = -1,
  kOptUnreachable = -2, // the end level cannot be reached in the steps given
  kOptIoFailed = -3,    // the temporary file could not be made, written or read
  kOptBadArgument = -4, // bits or a level out of range, or a call out of order
};

// Steps per block: decisions are kept and traced back a block at a time,
// kOptBatchBlocks blocks side by side (their traces are independent, so
// the processor overlaps them).
constexpr size_t kOptBlockSteps = 2048;
constexpr int32_t kOptBatchBlocks = 4;
// Slots of decisions: a batch being traced back, the block before it, and
// the next batch being filled meanwhile when the tracing runs on a thread
// of its own (without it, only the first kOptBatchBlocks + 1 are used).
constexpr int32_t kOptSlots = 2 * kOptBatchBlocks + 1;
constexpr size_t kOptBlockWords = kOptBlockSteps / 64;
constexpr int32_t kOptMaxLevels = 256;
// Decision words per step at 8 bits (16 levels to a 16-bit word).
constexpr int32_t kOptMaxWords = kOptMaxLevels / 16;
// Survivor paths of one block traced one by one once their number is this low.
constexpr int32_t kOptMaxCandidates = 8;
// Blocks of path bits kept in memory before the oldest go to the temporary file.
constexpr int32_t kOptDefaultPoolChunks = 4096;

// Where an encoder's temporary file comes from: the caller's maker (it
// knows the temporary folder), or std::tmpfile when open is nullptr. The
// maker returns nullptr with errno set when no file can be made.
struct dpcm_spill_maker {
  std::FILE *(*open)(void *ctx);
  void *ctx;
};
std::FILE *dpcm_open_spill(const dpcm_spill_maker *m);

// Which forward loop runs. The automatic choice takes the widest that the
// processor has; every kernel gives the same bits.
enum dpcm_opt_kernel : int32_t {
  kOptKernelAuto = 0,
  kOptKernelPortable = 1, // 64-bit costs, plain C++
  kOptKernelAvx2 = 2,     // 32-bit costs, 8 levels to a register
  kOptKernelAvx512 = 3,   // 32-bit costs, 16 levels to a register
  kOptKernelSimd128 = 4,  // 32-bit costs, 4 levels to a register (WebAssembly)
};

// The path of one lineage through one block: the decision bit of every step
// (which of the two possible previous levels the path came from), and the
// level index where it ends. Kept in a pool, or on the temporary file.
struct dpcm_opt_chunk {
  uint64_t bits[kOptBlockWords]; // bit t: decision of step t + 1 of the block
  uint64_t block;                // index of the block in the stream
  int32_t next;                  // next chunk of the same lineage in memory, or -1
  int32_t owner;                 // lineage node holding it, or -1 when free
  uint16_t end;                  // level index (level - lowest) after the last step
  uint16_t steps;                // steps of the block covered (kOptBlockSteps but the last)
};

// A lineage: one stretch of path shared by all survivors below it. The
// lineages form a tree whose root is decided; its leaves end at the last
// block traced back, one per level that some survivor still passes through.
struct dpcm_opt_node {
  int32_t parent, first_child, next_sibling, prev_sibling; // -1 for none
  int32_t children;
  int32_t ram_head, ram_tail;     // chunks in the pool, oldest first (-1: none)
  int64_t spill_head, spill_tail; // records on the file, before the pool's (-1: none)
  uint16_t tip;                   // level index where its last chunk ends
  bool alive;
  bool doomed; // a leaf that no survivor continues, about to be dropped
};

// One block's survivors, worked out as soon as the block is complete: going
// back from every level at its end, the set of levels the survivors pass
// through shrinks; where it has at most kOptMaxCandidates members (after
// step `from`), each is traced back to the block's start.
struct dpcm_opt_candidates {
  int32_t count;                 // more than kOptMaxCandidates only when from is 0
  int32_t from;                  // steps of the block before the point where the set was small
  uint16_t at[kOptMaxLevels];    // level index after step `from`
  uint16_t start[kOptMaxLevels]; // level index before the block's first step
  uint64_t bits[kOptMaxCandidates][kOptBlockWords]; // decisions of steps 1 .. from
};

struct dpcm_opt_spill_cache; // internal (survivor_tree.cpp)
struct dpcm_opt_overlap;     // internal (tracing_thread.cpp)

// The encoder's whole state; the caller owns it (about 670 KiB, of which
// the tracing in place uses 400 KiB at most, and a pool of 1 MiB that init
// allocates: allocate the record with new) and calls dpcm_optimal_free
// when done.
struct dpcm_optimal {
  // Settings.
  int32_t bits, levels, lowest, highest; // levels = 2^bits
  int32_t start_index, end_index;        // level indices; end_index -1: free end
  int32_t words;                         // decision words per step: max(1, levels / 16)
  int32_t kernel;                        // the dpcm_opt_kernel in use
  // kOptOk, or the first failure (sticky); set by the tracing thread too.
  std::atomic<int32_t> status;
  bool finished;

  uint64_t steps; // aims pushed so far

  // Costs of the best path to every level after the last step, relative to
  // an arbitrary offset, in the kernels' order: position v * lanes + w holds
  // level index w * words + v, where lanes = levels / words.
  int64_t cost64[kOptMaxLevels];
  int32_t cost32[kOptMaxLevels];
  bool cost_in_32;         // cost32 holds the costs (else cost64)
  int32_t least32, most32; // least and greatest of cost32
  int64_t shifted;         // total taken off the costs by the forward loops since init

  // Tables in the same order: the level of each position, 128 * level^2.
  int32_t level_at[kOptMaxLevels];
  int32_t square_at[kOptMaxLevels];

  // Decisions of recent blocks, block b in slot b % slots, the slots one
  // after the other (kOptBlockSteps * words words each). Word t * words +
  // v, bit w: at step t + 1, the path to level index w * words + v came
  // from the lower of its two possible previous levels. Besides the block
  // being filled, the slots hold the complete blocks whose candidates are
  // not found yet (pending), and the last block whose candidates are found
  // but whose lineages are not (it waits for the next block's candidates);
  // with the tracing on its own thread, the blocks filled meanwhile too.
  uint16_t decisions[kOptSlots * kOptBlockSteps * kOptMaxWords];
  dpcm_opt_candidates candidates[kOptSlots]; // by slot
  int32_t slots;         // slots in use: kOptBatchBlocks + 1, or kOptSlots when overlapped
  size_t filled;         // steps in the block being filled
  uint64_t block_index;  // index of the block being filled
  uint64_t pending_from; // first pending block; the one before it waits, if any
  // The tracing thread and the levels it decoded ahead; nullptr: the
  // tracing runs on the caller's thread, within push.
  dpcm_opt_overlap *overlap;

  // Lineage tree.
  dpcm_opt_node nodes[4 * kOptMaxLevels + 4];
  int32_t node_count; // entries of nodes[] in use (alive or free)
  int32_t free_node;  // a dead entry to reuse, -1 for none (found by scanning)
  int32_t root;
  int32_t leaf_of[kOptMaxLevels]; // leaf ending at each level index, -1 for none

  // Chunk pool and the temporary file behind it.
  dpcm_opt_chunk *pool;
  int32_t pool_chunks;
  int32_t free_chunk;                // head of the free list (linked through next)
  int32_t fresh_chunk;               // chunks from here on not used yet (after the free list)
  std::FILE *spill;                  // nullptr until first needed
  dpcm_spill_maker spill_maker;      // how it is made (init leaves std::tmpfile)
  int64_t spill_records;             // records written so far
  dpcm_opt_spill_cache *spill_cache; // records on their way to and from the file
  uint64_t spilled_chunks;           // chunks written to the file (for tests and reports)
  uint64_t candidate_misses;         // survivors found outside their block's candidates: 0

  // Levels decided, decoded from the root's first chunk, not yet taken.
  int8_t out[kOptBlockSteps];
  size_t out_pos, out_len;

  size_t bytes_held; // memory this encoder holds: the record and its pool
};

int dpcm_optimal_init(dpcm_optimal *enc, int32_t bits, int32_t start_level, int32_t end_level);
// The same with a chosen kernel and pool size (at least 2^bits chunks): for
// tests and benchmarks. A kernel that the processor lacks gives kOptBadArgument.
int dpcm_optimal_init_with(dpcm_optimal *enc, int32_t bits, int32_t start_level, int32_t end_level,
                           int32_t kernel, int32_t pool_chunks);
// Adds n aims (any n). Levels decided meanwhile wait for dpcm_optimal_take,
// which the caller should call after every push.
int dpcm_optimal_push(dpcm_optimal *enc, const int32_t *aims, size_t n);
// No more aims: decides every level. kOptUnreachable if the end level cannot
// be reached in the steps given.
int dpcm_optimal_finish(dpcm_optimal *enc);
// Copies up to max decided levels (lowest .. highest), in step order, each once.
size_t dpcm_optimal_take(dpcm_optimal *enc, int8_t *levels, size_t max);
// Traces the decisions back on a thread of its own, while the caller's
// thread runs the next blocks' forward search: the same levels, a batch of
// blocks later. Call after init, before the first push. False (and the
// tracing stays in place) when no thread or memory can be had, or in a
// build without threads.
bool dpcm_optimal_overlap(dpcm_optimal *enc);
void dpcm_optimal_free(dpcm_optimal *enc);

// Whether the processor can run the kernel.
bool dpcm_optimal_kernel_available(int32_t kernel);

// Whether end level E can be reached from start level S in exactly n steps.
bool dpcm_end_reachable(int32_t bits, int32_t start_level, int32_t end_level, uint64_t n);

// sum_k (256 * l_k - A_k)^2, exact: each term is below 2^50, so 128 bits
// hold the sum of any stream.
__extension__ typedef unsigned __int128 dpcm_cost_t;
dpcm_cost_t dpcm_cost(const int8_t *levels, const int32_t *aims, size_t n);

// Direction bits of levels that follow prev_level: 1 where the level rose or
// stayed at the highest level. One byte (0 or 1) per step.
void dpcm_bits_from_levels(const int8_t *levels, size_t n, int32_t prev_level, int32_t bits,
                           uint8_t *ups);
