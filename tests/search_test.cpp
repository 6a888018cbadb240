// The optimal encoder on one thread: its levels against a plain search and
// the greedy rule, end levels, spilling to a file, and the aims it takes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/optimal.h"
#include "search/forward_kernel.h"
#include "resample/aims.h"
#include "tests/test_util.h"

namespace {

using levels_t = std::vector<int8_t>;
using aims_t = std::vector<int32_t>;

// A plain Viterbi search written from the rule itself: the whole stream in
// memory, one decision byte per level per step, the full squared error as
// the cost, unreachable levels marked as such, and the same tie rules as
// the encoder's: from below on a tie, at a bound the higher previous level,
// a free end at the highest of the cheapest levels.
bool plain_search(int bits, int start, int end, const aims_t &aims, levels_t *out) {
  const int m = 1 << bits, lowest = -(m / 2), top = m - 1;
  const int64_t kNone = INT64_MAX;
  std::vector<int64_t> cost(m, kNone), next(m);
  cost[start - lowest] = 0;
  std::vector<std::vector<uint8_t>> from_lower(aims.size(), std::vector<uint8_t>(m));
  for (size_t k = 0; k < aims.size(); ++k) {
    int64_t a = std::clamp(aims[k], -kAimLimit, kAimLimit);
    for (int i = 0; i < m; ++i) {
      int lo = std::max(i - 1, 0), hi = std::min(i + 1, top);
      bool bound = i == 0 || i == top;
      bool take_lo = bound ? cost[lo] < cost[hi] : cost[lo] <= cost[hi];
      int64_t prev = take_lo ? cost[lo] : cost[hi];
      int64_t e = 256 * int64_t{i + lowest} - a;
      next[i] = prev == kNone ? kNone : prev + e * e;
      from_lower[k][i] = take_lo;
    }
    cost = next;
  }
  int last = -1;
  if (end != kNoEndLevel) {
    last = end - lowest;
  } else {
    for (int i = 0; i < m; ++i)
      if (cost[i] != kNone && (last < 0 || cost[i] <= cost[last]))
        last = i;
  }
  if (aims.empty())
    return end == kNoEndLevel || end == start;
  if (cost[last] == kNone)
    return false;
  out->assign(aims.size(), 0);
  for (size_t k = aims.size(); k > 0; --k) {
    (*out)[k - 1] = static_cast<int8_t>(last + lowest);
    last = from_lower[k - 1][last] ? std::max(last - 1, 0) : std::min(last + 1, top);
  }
  return true;
}

struct run_out {
  int push_status = kOptOk, finish_status = kOptOk;
  levels_t levels;
  size_t taken_before_finish = 0;
  size_t bytes_held = 0;
  uint64_t spilled = 0;
};

// Runs the encoder, pushing the aims in pieces of the given sizes (cycled)
// and taking levels after every push; with overlap, tracing back on a
// thread of its own.
run_out encode(int bits, int start, int end, const aims_t &aims, std::vector<size_t> pieces,
               int32_t kernel = kOptKernelAuto, int32_t pool = kOptDefaultPoolChunks,
               bool overlap = false) {
  auto enc = std::make_unique<dpcm_optimal>();
  run_out r;
  EXPECT_EQ(dpcm_optimal_init_with(enc.get(), bits, start, end, kernel, pool), kOptOk);
  if (overlap) {
#ifdef KRELBY_NO_THREADS
    EXPECT_FALSE(dpcm_optimal_overlap(enc.get()));
#else
    EXPECT_TRUE(dpcm_optimal_overlap(enc.get()));
#endif
  }
  r.bytes_held = enc->bytes_held;
  levels_t buf(5000);
  size_t at = 0, piece = 0;
  while (at < aims.size()) {
    size_t n = std::min(pieces[piece++ % pieces.size()], aims.size() - at);
    r.push_status = dpcm_optimal_push(enc.get(), aims.data() + at, n);
    if (r.push_status != kOptOk)
      break;
    at += n;
    while (size_t got = dpcm_optimal_take(enc.get(), buf.data(), buf.size()))
      r.levels.insert(r.levels.end(), buf.begin(), buf.begin() + got);
  }
  r.taken_before_finish = r.levels.size();
  if (r.push_status == kOptOk)
    r.finish_status = dpcm_optimal_finish(enc.get());
  while (size_t got = dpcm_optimal_take(enc.get(), buf.data(), buf.size()))
    r.levels.insert(r.levels.end(), buf.begin(), buf.begin() + got);
  EXPECT_EQ(enc->bytes_held, r.bytes_held);
  EXPECT_EQ(enc->candidate_misses, 0u); // the survivor sets followed back are whole
  r.spilled = enc->spilled_chunks;
  dpcm_optimal_free(enc.get());
  return r;
}

int32_t lowest_of(int bits) { return -(1 << (bits - 1)); }
int32_t highest_of(int bits) { return (1 << (bits - 1)) - 1; }

std::vector<int32_t> kernels() {
  std::vector<int32_t> k = {kOptKernelPortable};
  for (int32_t c : {kOptKernelAvx2, kOptKernelAvx512, kOptKernelSimd128})
    if (dpcm_optimal_kernel_available(c))
      k.push_back(c);
  return k;
}

TEST(DpcmOptimal, EqualsPlainSearch) {
  struct row {
    const char *kind;
    size_t n;
    int start; // 0: level 0, 1: lowest, 2: highest
    int end;   // 0: free, 1: lowest, 2: highest, 3: the start level
  };
  const row rows[] = {
      {"random", 1, 0, 0},    {"random", 2, 1, 0},   {"beyond", 3, 2, 3},    {"random", 57, 0, 1},
      {"beyond", 300, 1, 2},  {"sine", 1000, 0, 0},  {"sine", 4095, 2, 1},   {"beyond", 4096, 0, 3},
      {"random", 4097, 1, 0}, {"huge", 600, 0, 2},   {"steady", 9000, 0, 0}, {"sine", 8193, 0, 3},
      {"guard", 5000, 0, 0},  {"guard", 2600, 1, 3},
  };
  const std::vector<size_t> pieces = {1, 7, 333, 4096, 1000, 2};
  uint32_t seed = 1;
  for (int bits = 2; bits <= 8; ++bits) {
    for (const row &r : rows) {
      int starts[] = {0, lowest_of(bits), highest_of(bits)};
      int start = starts[r.start];
      int ends[] = {kNoEndLevel, lowest_of(bits), highest_of(bits), start};
      int end = ends[r.end];
      if (end != kNoEndLevel && !dpcm_end_reachable(bits, start, end, r.n))
        end = kNoEndLevel;
      aims_t aims = make_aims(r.kind, bits, r.n, seed++);
      levels_t want;
      ASSERT_TRUE(plain_search(bits, start, end, aims, &want));
      for (int32_t kernel : kernels()) {
        SCOPED_TRACE(std::string(r.kind) + " n=" + std::to_string(r.n) +
                     " bits=" + std::to_string(bits) + " start=" + std::to_string(start) +
                     " end=" + std::to_string(end) + " kernel=" + std::to_string(kernel));
        for (bool overlap : {false, true}) {
          run_out got =
              encode(bits, start, end, aims, pieces, kernel, kOptDefaultPoolChunks, overlap);
          EXPECT_EQ(got.finish_status, kOptOk) << "overlap " << overlap;
          EXPECT_EQ(got.levels, want) << "overlap " << overlap;
        }
      }
    }
  }
}

// The forward loops without decisions (the threaded search's guesses) end
// at the same costs as with them, in every kernel, loud runs included.
TEST(DpcmOptimal, CostsAloneEqualCostsWithDecisions) {
  for (int bits : {2, 4, 7, 8}) {
    for (const char *kind : {"sine", "guard", "beyond"}) {
      aims_t aims = make_aims(kind, bits, 3000, 5);
      std::vector<int64_t> want;
      for (int32_t kernel : kernels()) {
        SCOPED_TRACE(std::string(kind) + " bits=" + std::to_string(bits) +
                     " kernel=" + std::to_string(kernel));
        std::vector<int64_t> with(1 << bits), without(1 << bits);
        std::vector<uint16_t> dec(aims.size() * kOptMaxWords);
        for (bool decide : {true, false}) {
          auto enc = std::make_unique<dpcm_optimal>();
          ASSERT_EQ(dpcm_optimal_init_with(enc.get(), bits, 0, kNoEndLevel, kernel,
                                           kOptDefaultPoolChunks),
                    kOptOk);
          dpcm_opt_forward(enc.get(), aims.data(), aims.size(), decide ? dec.data() : nullptr);
          dpcm_opt_get_costs(enc.get(), decide ? with.data() : without.data());
          dpcm_optimal_free(enc.get());
        }
        EXPECT_EQ(with, without);
        if (want.empty())
          want = with;
        EXPECT_EQ(with, want);
      }
    }
  }
}

TEST(DpcmOptimal, NeverWorseThanGreedy) {
  std::mt19937 rng(7);
  for (int bits = 2; bits <= 8; ++bits) {
    for (int32_t amp : {20, 100, 900}) {
      dpcm_params p = {100, amp, bits};
      const int32_t lowest = lowest_of(bits), highest = highest_of(bits);
      aims_t aims;
      levels_t greedy;
      int32_t level = 0;
      for (int k = 0; k < 20000; ++k) {
        double v = 9000 * std::sin(k * 0.02) + 4000 * std::sin(k * 0.31) +
                   std::normal_distribution<double>(0, 800)(rng);
        int32_t x = std::clamp(static_cast<int32_t>(v), -32768, 32767);
        aims.push_back(rs_aim_from_sample(x, &p));
        uint32_t up;
        level = dpcm_move(level, dpcm_target(x, &p), lowest, highest, &up);
        greedy.push_back(static_cast<int8_t>(level));
      }
      run_out got = encode(bits, 0, kNoEndLevel, aims, {4096});
      ASSERT_EQ(got.levels.size(), aims.size());
      EXPECT_LE(dpcm_cost(got.levels.data(), aims.data(), aims.size()),
                dpcm_cost(greedy.data(), aims.data(), aims.size()))
          << bits << " bits, amp " << amp;
    }
  }
}

TEST(DpcmOptimal, EndReachableMatchesBruteForce) {
  for (int bits = 2; bits <= 4; ++bits) {
    const int m = 1 << bits, lowest = lowest_of(bits);
    for (int s = 0; s < m; ++s) {
      std::vector<bool> at(m, false);
      at[s] = true;
      for (uint64_t n = 0; n <= 20; ++n) {
        for (int e = 0; e < m; ++e)
          EXPECT_EQ(dpcm_end_reachable(bits, s + lowest, e + lowest, n), at[e])
              << bits << " bits " << s + lowest << " to " << e + lowest << " in " << n;
        std::vector<bool> next(m, false);
        for (int i = 0; i < m; ++i)
          if (at[i])
            next[std::max(i - 1, 0)] = next[std::min(i + 1, m - 1)] = true;
        at = next;
      }
    }
  }
  EXPECT_FALSE(dpcm_end_reachable(7, 0, 64, 1000)); // outside the range
}

TEST(DpcmOptimal, UnreachableEndLevel) {
  aims_t aims(10, 0);
  run_out got = encode(7, 0, 63, aims, {3});
  EXPECT_EQ(got.finish_status, kOptUnreachable);
  EXPECT_TRUE(got.levels.empty());
  // One step more than the distance, the wrong parity and no bound in reach.
  got = encode(7, 0, 1, aims_t(2, 0), {1});
  EXPECT_EQ(got.finish_status, kOptUnreachable);
  // No steps at all: only the start level itself.
  EXPECT_EQ(encode(4, 3, 3, {}, {1}).finish_status, kOptOk);
  EXPECT_EQ(encode(4, 3, 2, {}, {1}).finish_status, kOptUnreachable);
}

TEST(DpcmOptimal, RefusesBadSettings) {
  auto enc = std::make_unique<dpcm_optimal>();
  EXPECT_EQ(dpcm_optimal_init(enc.get(), 1, 0, kNoEndLevel), kOptBadArgument);
  EXPECT_EQ(dpcm_optimal_init(enc.get(), 9, 0, kNoEndLevel), kOptBadArgument);
  EXPECT_EQ(dpcm_optimal_init(enc.get(), 7, 64, kNoEndLevel), kOptBadArgument);
  EXPECT_EQ(dpcm_optimal_init(enc.get(), 7, 0, -65), kOptBadArgument);
  EXPECT_EQ(dpcm_optimal_init_with(enc.get(), 7, 0, kNoEndLevel, kOptKernelAuto, 127),
            kOptBadArgument);
  dpcm_optimal_free(enc.get());
  ASSERT_EQ(dpcm_optimal_init(enc.get(), 7, 0, kNoEndLevel), kOptOk);
  int32_t a = 0;
  EXPECT_EQ(dpcm_optimal_finish(enc.get()), kOptOk);
  EXPECT_EQ(dpcm_optimal_push(enc.get(), &a, 1), kOptBadArgument);
  EXPECT_EQ(dpcm_optimal_finish(enc.get()), kOptBadArgument);
  dpcm_optimal_free(enc.get());
}

// Two lineages that never meet (no bound is ever near), so nothing is
// decided before the end and a small pool must go to the file.
TEST(DpcmOptimal, SpillsToTheFileAndStaysExact) {
  const int bits = 4;
  aims_t aims = make_aims("steady", bits, 150000, 3);
  for (auto &a : aims)
    a = a / 4; // well inside the range
  levels_t want;
  ASSERT_TRUE(plain_search(bits, 0, kNoEndLevel, aims, &want));
  for (bool overlap : {false, true}) {
    run_out small = encode(bits, 0, kNoEndLevel, aims, {777}, kOptKernelAuto, 16, overlap);
    EXPECT_GT(small.spilled, 0u);
    EXPECT_EQ(small.levels, want) << "overlap " << overlap;
  }
  run_out big = encode(bits, 0, kNoEndLevel, aims, {150000});
  EXPECT_EQ(big.spilled, 0u);
  EXPECT_EQ(big.levels, want);
}

// A temporary file that cannot be made ends the run with kOptIoFailed and
// the maker's errno, from the tracing thread as from the caller's.
TEST(DpcmOptimal, FailingTemporaryFileSaysWhy) {
  aims_t aims = make_aims("steady", 4, 150000, 3);
  for (auto &a : aims)
    a = a / 4; // two lineages that never meet: a pool of 16 must spill
  for (bool overlap : {false, true}) {
    auto enc = std::make_unique<dpcm_optimal>();
    ASSERT_EQ(dpcm_optimal_init_with(enc.get(), 4, 0, kNoEndLevel, kOptKernelAuto, 16), kOptOk);
    enc->spill_maker = {[](void *) -> std::FILE * {
                          errno = ENOSPC;
                          return nullptr;
                        },
                        nullptr};
    if (overlap)
      dpcm_optimal_overlap(enc.get());
    int status = kOptOk;
    errno = 0;
    levels_t buf(5000);
    for (size_t at = 0; at < aims.size() && status == kOptOk; at += 777) {
      status =
          dpcm_optimal_push(enc.get(), aims.data() + at, std::min<size_t>(777, aims.size() - at));
      while (status == kOptOk && dpcm_optimal_take(enc.get(), buf.data(), buf.size()) != 0) {
      }
    }
    if (status == kOptOk)
      status = dpcm_optimal_finish(enc.get());
    EXPECT_EQ(status, kOptIoFailed) << "overlap " << overlap;
    EXPECT_EQ(errno, ENOSPC) << "overlap " << overlap;
    dpcm_optimal_free(enc.get());
  }
}

// Where bounds are reached all the time, survivors meet and levels come out
// long before the end.
TEST(DpcmOptimal, DecidesWhileStreaming) {
  aims_t aims = make_aims("beyond", 4, 100000, 5);
  for (bool overlap : {false, true}) {
    run_out got =
        encode(4, 0, kNoEndLevel, aims, {5000}, kOptKernelAuto, kOptDefaultPoolChunks, overlap);
    EXPECT_GT(got.taken_before_finish, 80000u) << "overlap " << overlap;
    EXPECT_EQ(got.levels.size(), aims.size());
  }
}

// A few million steps: a slow sine with noise, long silences and long
// constant stretches. The same levels whatever the pieces, never worse than
// greedy, in the same fixed memory.
TEST(DpcmOptimal, LongStream) {
  const int bits = 7;
  const size_t n = 3000000;
  std::mt19937 rng(11);
  dpcm_params p = {100, 100, bits};
  aims_t aims(n);
  levels_t greedy(n);
  int32_t level = 0;
  for (size_t k = 0; k < n; ++k) {
    size_t part = k / 400000;
    double v = 0;
    if (part % 3 == 0)
      v = 20000 * std::sin(k * 0.003) + std::normal_distribution<double>(0, 300)(rng);
    else if (part % 3 == 2)
      v = 5000;
    int32_t x = std::clamp(static_cast<int32_t>(v), -32768, 32767);
    aims[k] = rs_aim_from_sample(x, &p);
    uint32_t up;
    level = dpcm_move(level, dpcm_target(x, &p), lowest_of(bits), highest_of(bits), &up);
    greedy[k] = static_cast<int8_t>(level);
  }
  run_out whole = encode(bits, 0, kNoEndLevel, aims, {n});
  run_out pieces = encode(bits, 0, kNoEndLevel, aims, {4093, 1, 65536, 17});
  run_out overlapped = encode(bits, 0, kNoEndLevel, aims, {4093, 1, 65536, 17}, kOptKernelAuto,
                              kOptDefaultPoolChunks, true);
  ASSERT_EQ(whole.levels.size(), n);
  EXPECT_EQ(whole.levels, pieces.levels);
  EXPECT_EQ(whole.levels, overlapped.levels);
  // Every kernel, the same levels.
  for (int32_t kernel : kernels())
    EXPECT_EQ(encode(bits, 0, kNoEndLevel, aims, {65536}, kernel).levels, whole.levels) << kernel;
  EXPECT_LE(dpcm_cost(whole.levels.data(), aims.data(), n),
            dpcm_cost(greedy.data(), aims.data(), n));
  EXPECT_LT(whole.bytes_held, size_t{4} << 20);
}

// Following a set of levels back one step, word by word, equals doing it
// level by level: level index w * words + v is word v bit w.
TEST(DpcmOptimal, SetsFollowedBackLevelByLevel) {
  std::mt19937 rng(13);
  for (int32_t bits = 4; bits <= 8; ++bits) {
    const int32_t m = 1 << bits, words = m / 16;
    for (int trial = 0; trial < 300; ++trial) {
      uint16_t set[16] = {}, dec[16] = {}, got[16] = {}, want[16] = {};
      for (int32_t v = 0; v < words; ++v) {
        set[v] = static_cast<uint16_t>(trial % 3 == 0 ? 0xFFFF : rng());
        dec[v] = static_cast<uint16_t>(rng());
      }
      for (int32_t s = 0; s < m; ++s) {
        if (!((set[s % words] >> (s / words)) & 1))
          continue;
        bool from_lower = (dec[s % words] >> (s / words)) & 1;
        int32_t p = from_lower ? std::max(s - 1, 0) : std::min(s + 1, m - 1);
        want[p % words] |= static_cast<uint16_t>(1u << (p / words));
      }
      dpcm_opt_step_back(set, dec, words, got);
      for (int32_t v = 0; v < words; ++v)
        ASSERT_EQ(got[v], want[v]) << bits << " bits, trial " << trial << ", word " << v;
    }
  }
}

TEST(DpcmAim, FromSamples) {
  struct row {
    int32_t x, amp, bits, want;
  };
  const row rows[] = {
      {32767, 100, 7, 17066},   // 32767 * 100 * 12 / 18 / 32768 * 256 = 17066.15
      {-32768, 100, 7, -17067}, // -17066.67
      {128, 2, 8, 2},           // exactly 1.5: away from zero
      {-128, 2, 8, -2},         // exactly -1.5
      {0, 100, 4, 0},
      {32767, INT32_MAX, 8, kAimLimit},
      {-32768, INT32_MAX, 2, -kAimLimit},
  };
  for (const row &r : rows) {
    dpcm_params p = {100, r.amp, r.bits};
    EXPECT_EQ(rs_aim_from_sample(r.x, &p), r.want) << r.x << " amp " << r.amp;
  }
  dpcm_params p = {100, 100, 7};
  for (int32_t x : {-32768, -12345, -1, 0, 1, 999, 32767})
    EXPECT_EQ(rs_aim_from_real(x, &p), rs_aim_from_sample(x, &p)) << x;
  EXPECT_EQ(rs_aim_from_real(std::nan(""), &p), 0);
  EXPECT_EQ(rs_aim_from_real(HUGE_VAL, &p), kAimLimit);
  EXPECT_EQ(rs_aim_from_real(-HUGE_VAL, &p), -kAimLimit);
}

// Held samples take their aims from the table: for every 16-bit value and
// gains from the least to past the limit, exactly the 64-bit division's.
TEST(DpcmAim, TableOfSamplesIsExact) {
  auto table = std::make_unique<rs_aim_table>();
  for (dpcm_params p :
       {dpcm_params{100, 1, 2}, dpcm_params{100, 100, 7}, dpcm_params{50, 777, 8},
        dpcm_params{100, 12345, 5}, dpcm_params{100, 99991, 8}, dpcm_params{100, INT32_MAX, 3}}) {
    rs_aim_table_init(table.get(), &p);
    std::vector<int16_t> x(65536);
    for (int32_t v = -32768; v <= 32767; ++v)
      x[static_cast<size_t>(v + 32768)] = static_cast<int16_t>(v);
    std::vector<int32_t> got(x.size());
    rs_aims_from_samples16(table.get(), x.data(), x.size(), got.data());
    int wrong = 0;
    for (int32_t v = -32768; v <= 32767; ++v) {
      int32_t want = rs_aim_from_sample(v, &p);
      wrong += got[static_cast<size_t>(v + 32768)] != want;
      wrong += rs_aim_of_sample(table.get(), v) != want;
    }
    EXPECT_EQ(wrong, 0) << "amp " << p.max_amp << " bits " << p.out_bits;
  }
}

// Many values at once, through the table of whole 16-bit values or not,
// give each value's aim, rounded half away from zero as std::round does.
TEST(DpcmAim, ManyAtOnce) {
  std::mt19937 rng(3);
  for (dpcm_params p :
       {dpcm_params{100, 100, 7}, dpcm_params{100, 3, 2}, dpcm_params{50, 777, 8}}) {
    std::vector<double> x = {-32768,  -32767.5,     32767,    32767.25,  0,    -0.0, 1e-300,
                             -1e-300, std::nan(""), HUGE_VAL, -HUGE_VAL, 1e12, 40000};
    const double den = 2.0 * (16 - p.out_bits);
    // Values whose aims lie just beside a half, both ways.
    for (int k = 1; k < 50; ++k) {
      double half = (k + 0.5) / 256 * den * 32768 / 12 / p.max_amp;
      x.push_back(half);
      x.push_back(-std::nextafter(half, 0));
    }
    for (int k = 0; k < 2000; ++k)
      x.push_back(std::uniform_real_distribution<double>(-40000, 40000)(rng));
    for (int k = 0; k < 2000; ++k)
      x.push_back(double(int32_t(rng() % 65536) - 32768));
    auto table = std::make_unique<rs_aim_table>();
    rs_aim_table_init(table.get(), &p);
    std::vector<int32_t> got(x.size());
    rs_aims_from_reals(table.get(), x.data(), x.size(), got.data());
    for (size_t k = 0; k < x.size(); ++k) {
      double v = x[k] * p.max_amp * 12.0 / den / 32768.0 * 256.0;
      int32_t want = std::isnan(v)     ? 0
                     : v >= kAimLimit  ? kAimLimit
                     : v <= -kAimLimit ? -kAimLimit
                                       : int32_t(std::round(v));
      EXPECT_EQ(got[k], want) << x[k];
      EXPECT_EQ(rs_aim_from_real(x[k], &p), want) << x[k];
    }
  }
}

// The bits of a level sequence, decoded by the hardware's rule, give the
// levels back, bounds included.
TEST(DpcmOptimal, BitsFromLevelsDecodeBack) {
  const int bits = 3;
  aims_t aims = make_aims("beyond", bits, 500, 9);
  run_out got = encode(bits, 2, kNoEndLevel, aims, {500});
  std::vector<uint8_t> ups(got.levels.size());
  dpcm_bits_from_levels(got.levels.data(), got.levels.size(), 2, bits, ups.data());
  int32_t level = 2;
  for (size_t k = 0; k < ups.size(); ++k) {
    level = std::clamp(level + (ups[k] ? 1 : -1), lowest_of(bits), highest_of(bits));
    ASSERT_EQ(level, got.levels[k]) << "step " << k;
  }
}

} // namespace
