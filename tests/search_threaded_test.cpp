// The threaded optimal encoder: the same levels as the search on one thread,
// for every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/optimal.h"
#include "search/threaded.h"
#include "tests/test_util.h"

namespace {

using levels_t = std::vector<int8_t>;
using aims_t = std::vector<int32_t>;

struct result {
  int status = kOptOk;
  levels_t levels;
  uint64_t fixup_steps = 0;
  uint64_t filed_segments = 0;
};

// The single search, all aims at once.
result single(int bits, int start, int end, const aims_t &aims) {
  auto enc = std::make_unique<dpcm_optimal>();
  result r;
  EXPECT_EQ(dpcm_optimal_init(enc.get(), bits, start, end), kOptOk);
  levels_t buf(4096);
  r.status = dpcm_optimal_push(enc.get(), aims.data(), aims.size());
  if (r.status == kOptOk)
    r.status = dpcm_optimal_finish(enc.get());
  while (size_t got = dpcm_optimal_take(enc.get(), buf.data(), buf.size()))
    r.levels.insert(r.levels.end(), buf.begin(), buf.begin() + got);
  dpcm_optimal_free(enc.get());
  return r;
}

// The parallel search, pushed in pieces of `piece` aims, levels taken after each.
result parallel(int bits, int start, int end, const aims_t &aims, int threads, size_t segment,
                size_t piece, size_t pending = kParallelPendingBytes) {
  auto enc = std::make_unique<dpcm_optimal_parallel>();
  result r;
  EXPECT_EQ(segment == 0
                ? dpcm_parallel_init(enc.get(), bits, start, end, threads)
                : dpcm_parallel_init_with(enc.get(), bits, start, end, threads, segment, pending),
            kOptOk);
  levels_t buf(4096);
  for (size_t at = 0; at < aims.size() && r.status == kOptOk; at += piece) {
    r.status = dpcm_parallel_push(enc.get(), aims.data() + at, std::min(piece, aims.size() - at));
    while (size_t got = dpcm_parallel_take(enc.get(), buf.data(), buf.size()))
      r.levels.insert(r.levels.end(), buf.begin(), buf.begin() + got);
  }
  if (r.status == kOptOk)
    r.status = dpcm_parallel_finish(enc.get());
  while (size_t got = dpcm_parallel_take(enc.get(), buf.data(), buf.size()))
    r.levels.insert(r.levels.end(), buf.begin(), buf.begin() + got);
  EXPECT_EQ(enc->seam_misses, 0u);
  r.fixup_steps = enc->fixup_steps;
  r.filed_segments = enc->filed_segments;
  dpcm_parallel_free(enc.get());
  return r;
}

// The same levels as the single search, whatever the threads, the segments
// and the pieces: the seams' costs are exact, so are the decisions, and the
// trace back is the single search's, ties included.
TEST(DpcmParallel, EqualsSingleSearch) {
  struct row {
    const char *kind;
    int bits, start, end; // end: kNoEndLevel or a level
    size_t steps;
    int threads;
    size_t segment, piece; // segment 0: the default length
    size_t pending = kParallelPendingBytes;
  };
  const row rows[] = {
      {"sine", 2, 0, kNoEndLevel, 5000, 3, 100, 777},
      {"beyond", 3, -4, 3, 5000, 4, 333, 1000},
      {"random", 4, 7, kNoEndLevel, 20000, 2, 1000, 4096},
      {"quiet", 5, 0, 0, 20000, 5, 700, 999},
      {"steady", 6, -32, kNoEndLevel, 30000, 3, 2000, 30000},
      {"quiet", 7, 0, kNoEndLevel, 200000, 4, 5000, 8192},
      {"sine", 7, 10, -20, 60000, 7, 3000, 1 << 16},
      {"beyond", 8, 127, kNoEndLevel, 50000, 3, 4000, 5000},
      {"quiet", 8, 0, kNoEndLevel, 300000, 3, 0, 1 << 16},
      // Segments shorter than the checkpoints, than a level's climb, and of one step.
      {"sine", 7, 0, kNoEndLevel, 3000, 4, 50, 10},
      {"random", 6, 0, kNoEndLevel, 400, 3, 1, 7},
      // A stream shorter than one segment, and one of whole windows.
      {"quiet", 7, 0, kNoEndLevel, 1234, 4, 0, 100},
      {"quiet", 7, 0, 5, 8000, 4, 1000, 1000},
      // Undecided paths on the temporary file almost all the time.
      {"quiet", 7, 0, kNoEndLevel, 200000, 3, 1000, 3000, 100},
      {"quiet", 4, 0, 3, 100000, 5, 777, 100000, 1},
      // Hundreds of undecided segments: the oldest go to the file whole, ends and starts too.
      {"quiet", 7, 0, kNoEndLevel, 120000, 4, 100, 5000, 1},
      {"quiet", 8, 3, -7, 90000, 3, 64, 90000, 1},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(std::string(c.kind) + " bits " + std::to_string(c.bits) + " steps " +
                 std::to_string(c.steps) + " threads " + std::to_string(c.threads) + " segment " +
                 std::to_string(c.segment));
    aims_t aims = make_aims(c.kind, c.bits, c.steps, static_cast<uint32_t>(c.steps + c.bits));
    result want = single(c.bits, c.start, c.end, aims);
    ASSERT_EQ(want.status, kOptOk);
    result got = parallel(c.bits, c.start, c.end, aims, c.threads, c.segment, c.piece, c.pending);
    ASSERT_EQ(got.status, kOptOk);
    ASSERT_EQ(got.levels.size(), c.steps);
    EXPECT_EQ(got.levels, want.levels);
    EXPECT_EQ(dpcm_cost(got.levels.data(), aims.data(), c.steps),
              dpcm_cost(want.levels.data(), aims.data(), c.steps));
    if (c.pending == 1) {
      EXPECT_GT(got.filed_segments, 0u) << "no segment went to the file";
    }
  }
}

// Threads 1, 2, 4 and 15 write the same levels, the single search's, on
// loud sound that reaches the bounds (paths of both parities mix) and on
// runs about as loud as 32-bit costs allow, over many windows.
TEST(DpcmParallel, SameLevelsForEveryThreadCount) {
  for (int bits : {7, 8}) {
    for (const char *kind : {"sine", "guard"}) {
      SCOPED_TRACE(std::string(kind) + " bits " + std::to_string(bits));
      aims_t aims = make_aims(kind, bits, 120000, 21);
      result want = single(bits, 0, kNoEndLevel, aims);
      ASSERT_EQ(want.status, kOptOk);
      for (int threads : {1, 2, 4, 15}) {
        result got = parallel(bits, 0, kNoEndLevel, aims, threads, 3000, 4096);
        ASSERT_EQ(got.status, kOptOk);
        EXPECT_EQ(got.levels, want.levels) << threads << " threads";
      }
    }
  }
}

// Empty streams, an end level out of reach, and settings refused.
TEST(DpcmParallel, EdgesAndRefusals) {
  EXPECT_TRUE(parallel(7, 0, kNoEndLevel, {}, 4, 100, 1).levels.empty());
  EXPECT_EQ(parallel(7, 0, 63, aims_t(10, 0), 4, 3, 5).status, kOptUnreachable);
  EXPECT_EQ(parallel(7, 0, 10, aims_t(10, 0), 4, 3, 5).status, kOptOk);
  dpcm_optimal_parallel enc;
  EXPECT_EQ(dpcm_parallel_init(&enc, 7, 0, kNoEndLevel, 0), kOptBadArgument);
  EXPECT_EQ(dpcm_parallel_init(&enc, 9, 0, kNoEndLevel, 2), kOptBadArgument);
  EXPECT_EQ(dpcm_parallel_init(&enc, 7, 64, kNoEndLevel, 2), kOptBadArgument);
  EXPECT_EQ(dpcm_parallel_init(&enc, 7, 0, -65, 2), kOptBadArgument);
  dpcm_parallel_free(&enc);
}

// One thread per core from four cores, at most 16; two on two or three.
TEST(DpcmParallel, ThreadsForCores) {
  const unsigned cores[] = {0, 1, 2, 3, 4, 15, 16, 64};
  const int32_t want[] = {1, 1, 2, 2, 4, 15, 16, 16};
  for (size_t k = 0; k < std::size(cores); ++k)
    EXPECT_EQ(dpcm_parallel_threads_for(cores[k]), want[k]) << cores[k] << " cores";
}

// On sound that never nears a bound the seam costs are still found at the
// first checkpoints, not by searching each segment one after the other.
TEST(DpcmParallel, SeamsFoundEarly) {
  aims_t aims = make_aims("quiet", 7, 1 << 20, 5);
  result got = parallel(7, 0, kNoEndLevel, aims, 8, 1 << 16, 1 << 16);
  EXPECT_LT(got.fixup_steps, aims.size() / 20);
}

} // namespace
