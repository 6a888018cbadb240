// The optimal encoder's tracing back on a thread of its own.
//
// The caller's thread runs the forward search, block by block; each full
// batch of kOptBatchBlocks blocks goes to the tracing thread, which finds
// the batch's candidates, attaches the lineages through the blocks before
// and decodes the levels the tree's root then holds, a bounded number
// ahead. Meanwhile the forward search fills the next batch's slots, which
// are not the ones the thread reads (there are kOptSlots of them); it
// hands over the next batch only once the thread is done with this one.
// The tree, the pool and the temporary file belong to the thread while a
// batch is handed over, and to the caller's thread otherwise: take()
// decodes in place only when the thread waits, and finish() waits for it
// first, so that everything after is as in place. The steps are those of
// the tracing in place, in the same order, so the levels are the same.
// The blocks the thread is done with go back to memory before the forward
// search writes their slots again (see dpcm_opt_release_lines).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "search/optimal.h"
#include "search/forward_kernel.h"
#include "search/optimal_parts.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif
#ifndef KRELBY_NO_THREADS
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif

void dpcm_opt_release_lines(const void *p, size_t bytes) {
#if defined(__x86_64__) || defined(_M_X64)
  const char *at = static_cast<const char *>(p);
  for (size_t k = 0; k < bytes; k += 64)
    _mm_clflush(at + k);
#else
  (void)p;
  (void)bytes;
#endif
}

#ifndef KRELBY_NO_THREADS

// Levels decoded ahead, at most: two batches.
constexpr size_t kReadyLevels = 2 * kOptBatchBlocks * kOptBlockSteps;

struct dpcm_opt_overlap {
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake, done;
  bool busy = false; // a batch handed over and not yet done
  bool quit = false;
  uint64_t from = 0, upto = 0;
  int error = 0;             // errno where the thread failed
  std::vector<int8_t> ready; // levels decoded ahead, from ready_pos on
  size_t ready_pos = 0;
  int8_t chunk[kOptBlockSteps]; // one chunk's levels, decoded outside the lock
};

namespace {

void run_batch(dpcm_optimal *enc, dpcm_opt_overlap *o) {
  dpcm_opt_process_blocks(enc, o->from, o->upto);
  // The blocks done with (all but the last, which the next batch reads
  // again) go back to memory before the forward search fills their slots.
  const size_t block_bytes = kOptBlockSteps * static_cast<size_t>(enc->words) * sizeof(uint16_t);
  for (uint64_t b = o->from > 0 ? o->from - 1 : 0; b + 1 < o->upto; ++b)
    dpcm_opt_release_lines(dpcm_opt_slot_decisions(enc, dpcm_opt_slot_of(enc, b)), block_bytes);
  while (enc->status == kOptOk) {
    {
      std::lock_guard<std::mutex> hold(o->lock);
      if (o->ready.size() - o->ready_pos + kOptBlockSteps > kReadyLevels)
        break; // the rest waits in the tree for take() or the next batch
    }
    size_t steps;
    if (!dpcm_opt_decode_root(enc, o->chunk, &steps))
      break;
    std::lock_guard<std::mutex> hold(o->lock);
    o->ready.erase(o->ready.begin(), o->ready.begin() + static_cast<std::ptrdiff_t>(o->ready_pos));
    o->ready_pos = 0;
    o->ready.insert(o->ready.end(), o->chunk, o->chunk + steps);
  }
}

void tracing_main(dpcm_optimal *enc) {
  dpcm_opt_overlap *o = enc->overlap;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(o->lock);
      o->wake.wait(hold, [&] { return o->quit || o->busy; });
      if (o->quit)
        return;
    }
    errno = 0;
    run_batch(enc, o); // the ready levels stay within what was reserved
    std::lock_guard<std::mutex> hold(o->lock);
    if (enc->status != kOptOk)
      o->error = errno;
    o->busy = false;
    o->done.notify_all();
  }
}

} // namespace

bool dpcm_optimal_overlap(dpcm_optimal *enc) {
  if (enc->overlap != nullptr || enc->pool == nullptr || enc->status != kOptOk || enc->steps != 0)
    return false;
  dpcm_opt_overlap *o = new (std::nothrow) dpcm_opt_overlap;
  if (o == nullptr)
    return false;
  try {
    o->ready.reserve(kReadyLevels);
    enc->overlap = o;
    o->thread = std::thread(tracing_main, enc);
  } catch (const std::exception &) { // out of threads or memory: in place
    enc->overlap = nullptr;
    delete o;
    return false;
  }
  enc->slots = kOptSlots;
  return true;
}

int dpcm_opt_overlap_wait(dpcm_optimal *enc) {
  dpcm_opt_overlap *o = enc->overlap;
  std::unique_lock<std::mutex> hold(o->lock);
  o->done.wait(hold, [&] { return !o->busy; });
  if (enc->status != kOptOk)
    errno = o->error;
  return enc->status;
}

int dpcm_opt_overlap_hand(dpcm_optimal *enc, uint64_t from, uint64_t upto) {
  dpcm_opt_overlap *o = enc->overlap;
  if (int r = dpcm_opt_overlap_wait(enc); r != kOptOk)
    return r;
  {
    std::lock_guard<std::mutex> hold(o->lock);
    o->from = from;
    o->upto = upto;
    o->busy = true;
  }
  o->wake.notify_one();
  return kOptOk;
}

size_t dpcm_opt_overlap_take(dpcm_optimal *enc, int8_t *levels, size_t max, bool *idle) {
  dpcm_opt_overlap *o = enc->overlap;
  std::lock_guard<std::mutex> hold(o->lock);
  size_t n = std::min(max, o->ready.size() - o->ready_pos);
  std::memcpy(levels, o->ready.data() + o->ready_pos, n);
  o->ready_pos += n;
  *idle = !o->busy;
  return n;
}

void dpcm_opt_overlap_stop(dpcm_optimal *enc) {
  dpcm_opt_overlap *o = enc->overlap;
  {
    std::lock_guard<std::mutex> hold(o->lock);
    o->quit = true;
  }
  o->wake.notify_one();
  o->thread.join(); // a batch under way ends first
  delete o;
  enc->overlap = nullptr;
}

#else // a build without threads traces in place

struct dpcm_opt_overlap {};

bool dpcm_optimal_overlap(dpcm_optimal *) { return false; }
int dpcm_opt_overlap_wait(dpcm_optimal *enc) { return enc->status; }
int dpcm_opt_overlap_hand(dpcm_optimal *enc, uint64_t, uint64_t) { return enc->status; }
size_t dpcm_opt_overlap_take(dpcm_optimal *, int8_t *, size_t, bool *idle) {
  *idle = true;
  return 0;
}
void dpcm_opt_overlap_stop(dpcm_optimal *enc) { enc->overlap = nullptr; }

#endif
