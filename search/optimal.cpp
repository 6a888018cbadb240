// The optimal encoder's public interface: settings, pushing aims block by
// block, finishing the stream and taking the decided levels, and the plain
// helpers that go with it (the cost of a level sequence, its bits, whether
// an end level can be reached).
//
// The encoder is a Viterbi search over the levels, exact over the whole
// stream, in fixed memory. Its forward search, which works out each step's
// costs and decisions, is in forward.cpp (costs, ties and the
// kernels' exactness are told there); the survivor tree, which turns the
// decisions into levels and keeps the undecided paths, on the temporary
// file past a fixed pool, is in survivor_tree.cpp.
#include "search/optimal.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "search/forward_kernel.h"
#include "search/optimal_parts.h"

namespace {

bool in_range(int32_t level, int32_t bits) {
  return level >= -(1 << (bits - 1)) && level <= (1 << (bits - 1)) - 1;
}

} // namespace

bool dpcm_optimal_kernel_available(int32_t kernel) {
  switch (kernel) {
  case kOptKernelAuto:
  case kOptKernelPortable: return true;
#if defined(__x86_64__) || defined(_M_X64)
  case kOptKernelAvx2: return dpcm_opt_avx2_supported();
  case kOptKernelAvx512: return dpcm_opt_avx512_supported();
#endif
#if defined(__wasm_simd128__)
  case kOptKernelSimd128: return true;
#endif
  default: return false;
  }
}

int dpcm_optimal_init_with(dpcm_optimal *enc, int32_t bits, int32_t start_level, int32_t end_level,
                           int32_t kernel, int32_t pool_chunks) {
  enc->pool = nullptr;
  enc->spill = nullptr;
  enc->spill_cache = nullptr;
  enc->spill_maker = {nullptr, nullptr};
  enc->overlap = nullptr;
  enc->slots = kOptBatchBlocks + 1;
  enc->status = kOptBadArgument;
  if (bits < 2 || bits > 8 || !in_range(start_level, bits) ||
      (end_level != kNoEndLevel && !in_range(end_level, bits)) ||
      !dpcm_optimal_kernel_available(kernel) || pool_chunks < (1 << bits))
    return kOptBadArgument;
  if (kernel == kOptKernelAuto) {
    kernel = kOptKernelPortable;
    if (dpcm_optimal_kernel_available(kOptKernelAvx2))
      kernel = kOptKernelAvx2;
    if (dpcm_optimal_kernel_available(kOptKernelAvx512))
      kernel = kOptKernelAvx512;
    if (dpcm_optimal_kernel_available(kOptKernelSimd128))
      kernel = kOptKernelSimd128;
  }
  enc->bits = bits;
  enc->levels = 1 << bits;
  enc->lowest = -(1 << (bits - 1));
  enc->highest = (1 << (bits - 1)) - 1;
  enc->start_index = start_level - enc->lowest;
  enc->end_index = end_level == kNoEndLevel ? -1 : end_level - enc->lowest;
  enc->words = std::max(1, enc->levels / 16);
  enc->kernel = kernel;
  enc->finished = false;
  enc->steps = 0;
  for (int32_t s = 0; s < enc->levels; ++s) {
    int32_t p = dpcm_opt_position_of(enc, s);
    int32_t level = s + enc->lowest;
    enc->cost64[p] = s == enc->start_index ? 0 : kOptUnreached;
    enc->level_at[p] = level;
    enc->square_at[p] = 128 * level * level;
  }
  enc->cost_in_32 = false;
  enc->shifted = 0;
  enc->filled = 0;
  enc->block_index = 0;
  enc->pending_from = 0;
  enc->node_count = 0;
  enc->free_node = -1;
  for (int32_t s = 0; s < kOptMaxLevels; ++s)
    enc->leaf_of[s] = -1;
  enc->root = dpcm_opt_new_node(enc, -1, static_cast<uint16_t>(enc->start_index));
  enc->leaf_of[enc->start_index] = enc->root;

  enc->pool = static_cast<dpcm_opt_chunk *>(
      std::malloc(sizeof(dpcm_opt_chunk) * static_cast<size_t>(pool_chunks)));
  size_t cache_bytes = 0;
  enc->spill_cache = enc->pool != nullptr ? dpcm_opt_new_spill_cache(&cache_bytes) : nullptr;
  if (enc->spill_cache == nullptr) {
    std::free(enc->pool);
    enc->pool = nullptr;
    enc->status = kOptNoMemory;
    return kOptNoMemory;
  }
  enc->pool_chunks = pool_chunks;
  // The pool's chunks are handed out in order as first needed, so that a
  // short stream touches only the memory it uses.
  enc->free_chunk = -1;
  enc->fresh_chunk = 0;
  enc->spill_records = 0;
  enc->spilled_chunks = 0;
  enc->candidate_misses = 0;
  enc->out_pos = enc->out_len = 0;
  enc->bytes_held = sizeof(dpcm_optimal) +
                    sizeof(dpcm_opt_chunk) * static_cast<size_t>(pool_chunks) + cache_bytes;
  enc->status = kOptOk;
  return kOptOk;
}

int dpcm_optimal_init(dpcm_optimal *enc, int32_t bits, int32_t start_level, int32_t end_level) {
  return dpcm_optimal_init_with(enc, bits, start_level, end_level, kOptKernelAuto,
                                kOptDefaultPoolChunks);
}

namespace {

// The failure that stopped the encoder; with a tracing thread, once it has
// stopped too (errno then is the thread's).
int failure(dpcm_optimal *enc) {
  if (enc->overlap != nullptr)
    dpcm_opt_overlap_wait(enc);
  return enc->status;
}

} // namespace

int dpcm_optimal_push(dpcm_optimal *enc, const int32_t *aims, size_t n) {
  if (enc->status != kOptOk)
    return failure(enc);
  if (enc->finished)
    return kOptBadArgument;
  int32_t held[kOptRunSteps];
  const dpcm_opt_hold_fn hold = dpcm_opt_hold_of(enc->kernel);
  while (n > 0) {
    size_t take = std::min({n, kOptRunSteps, kOptBlockSteps - enc->filled});
    int64_t swing = hold(aims, take, kAimLimit, held);
    dpcm_opt_run(enc, held, take, swing,
                 dpcm_opt_slot_decisions(enc, dpcm_opt_slot_of(enc, enc->block_index)) +
                     enc->filled * enc->words);
    enc->filled += take;
    enc->steps += take;
    aims += take;
    n -= take;
    if (enc->filled == kOptBlockSteps) {
      enc->filled = 0;
      if (++enc->block_index - enc->pending_from == kOptBatchBlocks) {
        if (enc->overlap != nullptr) {
          dpcm_opt_overlap_hand(enc, enc->pending_from, enc->block_index);
          enc->pending_from = enc->block_index;
        } else {
          dpcm_opt_process_pending(enc);
        }
      }
    }
    if (enc->status != kOptOk)
      return failure(enc);
  }
  return kOptOk;
}

int dpcm_optimal_finish(dpcm_optimal *enc) {
  if (enc->overlap != nullptr)
    dpcm_opt_overlap_wait(enc); // the rest is traced in place
  if (enc->status != kOptOk)
    return enc->status;
  if (enc->finished)
    return kOptBadArgument;
  enc->finished = true;
  if (enc->end_index >= 0 && !dpcm_end_reachable(enc->bits, enc->start_index + enc->lowest,
                                                 enc->end_index + enc->lowest, enc->steps)) {
    enc->status = kOptUnreachable;
    return kOptUnreachable;
  }
  if (enc->steps == 0)
    return kOptOk;
  int32_t last = enc->end_index;
  if (last < 0) {
    int64_t best = 0;
    for (int32_t s = 0; s < enc->levels; ++s) {
      int32_t p = dpcm_opt_position_of(enc, s);
      int64_t c = enc->cost_in_32 ? enc->cost32[p] : enc->cost64[p];
      if (last < 0 || c <= best) {
        best = c;
        last = s;
      }
    }
  }
  dpcm_opt_process_pending(enc);
  // The last, partial block: its survivor is the one of the last level.
  int32_t end = last;
  int32_t tail_chunk = -1;
  if (enc->filled > 0) {
    tail_chunk = dpcm_opt_new_chunk(enc);
    if (tail_chunk < 0)
      return enc->status;
    const int32_t words = enc->words, top = enc->levels - 1;
    const int32_t shift = std::countr_zero(static_cast<uint32_t>(words));
    const uint16_t *dec = dpcm_opt_slot_decisions(enc, dpcm_opt_slot_of(enc, enc->block_index));
    dpcm_opt_chunk &ch = enc->pool[tail_chunk];
    std::memset(ch.bits, 0, sizeof ch.bits);
    int32_t s = last;
    for (size_t u = enc->filled; u > 0; --u) {
      uint32_t b = dpcm_opt_decision(dec + (u - 1) * words, words, shift, s);
      if (b)
        dpcm_opt_set_bit(ch.bits, u - 1);
      s = dpcm_opt_previous(s, b, top);
    }
    ch.end = static_cast<uint16_t>(last);
    ch.steps = static_cast<uint16_t>(enc->filled);
    ch.block = enc->block_index;
    end = s;
  }
  // The block that waits is the last complete one; its survivor ends where
  // the partial block's starts.
  if (enc->block_index > 0) {
    size_t slot = dpcm_opt_slot_of(enc, enc->block_index - 1);
    dpcm_opt_attach_block(enc, dpcm_opt_slot_decisions(enc, slot), kOptBlockSteps,
                          &enc->candidates[slot], &end, 1, enc->block_index - 1);
  }
  if (enc->status != kOptOk)
    return enc->status;
  if (tail_chunk >= 0)
    dpcm_opt_append_chunk(enc, enc->leaf_of[end], tail_chunk);
  return enc->status;
}

size_t dpcm_optimal_take(dpcm_optimal *enc, int8_t *levels, size_t max) {
  size_t done = 0;
  if (enc->pool == nullptr)
    return 0;
  while (done < max) {
    if (enc->out_pos == enc->out_len && enc->overlap != nullptr) {
      // The levels the tracing thread decoded come after those in out and
      // before any still in the tree, which only an idle thread leaves.
      bool idle;
      size_t n = dpcm_opt_overlap_take(enc, levels + done, max - done, &idle);
      done += n;
      if (n > 0)
        continue;
      if (!idle)
        break;
    }
    if (enc->out_pos == enc->out_len && !dpcm_opt_decode_next(enc))
      break;
    size_t n = std::min(max - done, enc->out_len - enc->out_pos);
    std::memcpy(levels + done, enc->out + enc->out_pos, n);
    enc->out_pos += n;
    done += n;
  }
  return done;
}

void dpcm_optimal_free(dpcm_optimal *enc) {
  if (enc->overlap != nullptr)
    dpcm_opt_overlap_stop(enc);
  std::free(enc->pool);
  enc->pool = nullptr;
  dpcm_opt_free_spill_cache(enc->spill_cache);
  enc->spill_cache = nullptr;
  dpcm_opt_close_spill(enc);
}

bool dpcm_end_reachable(int32_t bits, int32_t start_level, int32_t end_level, uint64_t n) {
  if (bits < 2 || bits > 8 || !in_range(start_level, bits) || !in_range(end_level, bits))
    return false;
  int64_t lowest = -(int64_t{1} << (bits - 1)), highest = -lowest - 1;
  int64_t s = start_level, e = end_level;
  uint64_t d = static_cast<uint64_t>(s > e ? s - e : e - s);
  if (n < d)
    return false;
  if ((n - d) % 2 == 0)
    return true;
  // An odd surplus needs one step that stays at a bound: go there, stay,
  // come back.
  uint64_t via_top = static_cast<uint64_t>(2 * highest - s - e + 1);
  uint64_t via_bottom = static_cast<uint64_t>(s + e - 2 * lowest + 1);
  return n >= std::min(via_top, via_bottom);
}

dpcm_cost_t dpcm_cost(const int8_t *levels, const int32_t *aims, size_t n) {
  dpcm_cost_t sum = 0;
  for (size_t k = 0; k < n; ++k) {
    int64_t e = int64_t{256} * levels[k] - aims[k];
    sum += static_cast<uint64_t>(e * e);
  }
  return sum;
}

void dpcm_bits_from_levels(const int8_t *levels, size_t n, int32_t prev_level, int32_t bits,
                           uint8_t *ups) {
  const int32_t highest = (1 << (bits - 1)) - 1;
  for (size_t k = 0; k < n; ++k) {
    ups[k] = static_cast<uint8_t>(levels[k] > prev_level || levels[k] == highest);
    prev_level = levels[k];
  }
}

std::FILE *dpcm_open_spill(const dpcm_spill_maker *m) {
  return m->open ? m->open(m->ctx) : std::tmpfile();
}
