// The optimal encoder: a Viterbi search over the levels, exact over the
// whole stream, in fixed memory.
//
// Costs. The squared error of level l against aim A is
// (256 l - A)^2 = 512 * (128 l^2 - l A) + A^2. A^2 is the same for every
// level and 512 is a common factor, so the search adds 128 l^2 - l A per step
// and compares: an integer, the same on every build. Costs are kept relative
// (the minimum is taken off now and then). With aims held to +-2^24, one
// step adds at most 2^21 + 128 * 2^24 < 2^32 of spread between two levels,
// and any level can reach any other in 2 * 2^bits - 2 <= 510 steps, so the
// spread of the relative costs stays below 510 * 2^32 < 2^41. Levels the
// start level cannot reach yet begin with a penalty of 2^50, above that
// spread: a path from them never beats one from the start level, and the
// costs stay far inside 64 bits. The fast kernels use 32-bit costs for a
// run of steps only when a bound on that run's costs shows that they fit;
// otherwise the run takes 64 bits. Both give the same comparisons, so the
// same bits.
//
// Ties: a level reached equally well from below (a 1) and from above (a 0)
// comes from below. At the lowest level both ways are 0 bits, at the highest
// both are 1 bits: there the higher previous level wins. A free end takes
// the highest of the levels with the least cost.
//
// Deciding. Every step stores, for each level, which of its two previous
// levels its best path came from: one bit per level. When a block of steps
// is complete, the survivors of all its end levels are followed back: the
// set of levels they pass through shrinks, and once it is small each member
// is traced to the block's start. One block later the levels that the
// survivors of the next block start from are known; only their paths
// through the block are kept, as one chunk of bits each.
//
// The survivors of all levels seldom meet in one ancestor: a path keeps the
// parity of level plus step except where it stays at a bound, so paths of
// the two parities meet only where one of them touched a bound, which at 7
// or 8 bits may never happen after the first steps. So the kept paths form
// a tree of lineages (typically two long ones): each node is a stretch of
// path shared by all survivors below it, and the root is the stretch shared
// by all, hence decided. A lineage that no survivor continues is dropped,
// and a node left with one child takes it over. The chunks live in a pool
// of fixed size; when the pool is full, the oldest chunk is written to an
// unnamed temporary file (std::tmpfile) and read back when it is decided.
// The file grows by one chunk per block of every undecided lineage: about
// two bits per step while two lineages stay undecided.
#include "dpcm/optimal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dpcm/optimal_kernel.h"

namespace {

constexpr int64_t kUnreachedPenalty = int64_t{1} << 50;
// Traces run side by side at most.
constexpr int32_t kTraceGroup = 4;
// Steps the forward loops run between two checks of the costs' range.
constexpr size_t kRunSteps = 256;

// A chunk as written to the temporary file.
struct spill_record {
  int64_t next; // record of the lineage's next chunk on the file, or -1
  uint64_t block;
  uint16_t end;
  uint16_t steps;
  uint32_t unused;
  uint64_t bits[kOptBlockWords];
};

int32_t lanes_of(const dpcm_optimal *enc) { return enc->levels / enc->words; }

int32_t position_of(const dpcm_optimal *enc, int32_t index) {
  return (index % enc->words) * lanes_of(enc) + index / enc->words;
}

// Decision bit of level index s at one step; words = 2^shift.
inline uint32_t decision(const uint16_t *step, int32_t words, int32_t shift, int32_t s) {
  return (step[s & (words - 1)] >> (s >> shift)) & 1u;
}

// The level index before a step, from the one after it and its decision.
// Without branches: the decisions are as good as random. A move past a
// bound (to -1 or top + 1, both above top unsigned) stays where it is.
inline int32_t previous(int32_t s, uint32_t from_lower, int32_t top) {
  uint32_t p = static_cast<uint32_t>(s) + 1 - 2 * from_lower;
  return p > static_cast<uint32_t>(top) ? s : static_cast<int32_t>(p);
}

inline void set_bit(uint64_t *bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }
inline uint32_t get_bit(const uint64_t *bits, size_t i) {
  return static_cast<uint32_t>(bits[i / 64] >> (i % 64)) & 1u;
}

// ---- Forward loops -------------------------------------------------------

// One run of n steps in 64 bits, in plain C++: the reference for every
// other kernel.
void run64(dpcm_optimal *enc, const int32_t *aims, size_t n, uint16_t *dec) {
  const int32_t words = enc->words, lanes = lanes_of(enc), m = enc->levels;
  int64_t a[kOptMaxLevels], b[kOptMaxLevels];
  std::memcpy(a, enc->cost64, sizeof(int64_t) * m);
  int64_t *cost = a, *next = b;
  // The two bounds compare strictly (ties to the higher previous level).
  int64_t bias[kOptMaxLevels] = {};
  bias[0] = 1;
  bias[m - 1] = 1;
  for (size_t t = 0; t < n; ++t) {
    const int64_t aim = aims[t];
    // Group 0's "below" and the last group's "above": lanes shifted by one.
    int64_t below0[16], above_last[16];
    below0[0] = cost[0];
    for (int32_t w = 1; w < lanes; ++w)
      below0[w] = cost[(words - 1) * lanes + w - 1];
    for (int32_t w = 0; w + 1 < lanes; ++w)
      above_last[w] = cost[w + 1];
    above_last[lanes - 1] = cost[m - 1];
    for (int32_t v = 0; v < words; ++v) {
      const int64_t *below = v == 0 ? below0 : cost + (v - 1) * lanes;
      const int64_t *above = v == words - 1 ? above_last : cost + (v + 1) * lanes;
      const int32_t base = v * lanes;
      uint32_t word = 0;
      for (int32_t w = 0; w < lanes; ++w) {
        const int32_t p = base + w;
        const bool take_lo = below[w] + bias[p] <= above[w];
        word |= static_cast<uint32_t>(take_lo) << w;
        next[p] = std::min(below[w], above[w]) + enc->square_at[p] - enc->level_at[p] * aim;
      }
      dec[t * words + v] = static_cast<uint16_t>(word);
    }
    std::swap(cost, next);
  }
  int64_t least = *std::min_element(cost, cost + m);
  for (int32_t p = 0; p < m; ++p)
    enc->cost64[p] = cost[p] - least;
  enc->shifted += least;
}

dpcm_opt_kernel32 kernel32_of(int32_t kernel) {
#if defined(__x86_64__) || defined(_M_X64)
  if (kernel == kOptKernelAvx512)
    return dpcm_opt_avx512_run;
  if (kernel == kOptKernelAvx2)
    return dpcm_opt_avx2_run;
#else
  (void)kernel;
#endif
  return nullptr;
}

int64_t hold_plain(const int32_t *in, size_t n, int32_t limit, int32_t *out) {
  int64_t total = 0;
  for (size_t t = 0; t < n; ++t) {
    out[t] = std::clamp(in[t], -limit, limit);
    total += std::abs(int64_t{out[t]});
  }
  return total;
}

dpcm_opt_hold_fn hold_of(int32_t kernel) {
#if defined(__x86_64__) || defined(_M_X64)
  if (kernel == kOptKernelAvx512)
    return dpcm_opt_avx512_hold;
  if (kernel == kOptKernelAvx2)
    return dpcm_opt_avx2_hold;
#else
  (void)kernel;
#endif
  return hold_plain;
}

// Runs n steps (at most kRunSteps) of held aims whose magnitudes sum to
// swing, in 32 bits where that is safe, else in 64.
void run(dpcm_optimal *enc, const int32_t *aims, size_t n, int64_t swing, uint16_t *dec) {
  dpcm_opt_kernel32 fast = enc->levels >= 16 ? kernel32_of(enc->kernel) : nullptr;
  const int32_t m = enc->levels;
  if (fast != nullptr) {
    int64_t least, most;
    if (enc->cost_in_32) {
      least = enc->least32;
      most = enc->most32;
    } else {
      least = *std::min_element(enc->cost64, enc->cost64 + m);
      most = *std::max_element(enc->cost64, enc->cost64 + m);
    }
    // Every cost and every partial sum of the run lies within
    // [-half * sum|A|, spread + n * square + half * sum|A|]: each step adds
    // 128 l^2 - l A to a cost of the step before, with |l| <= half.
    int64_t half = m / 2, square = 128 * half * half;
    int64_t bound = (most - least) + static_cast<int64_t>(n + 1) * square + half * swing;
    if (bound < INT32_MAX) {
      dpcm_opt_run32 r;
      r.offset = static_cast<int32_t>(least);
      if (!enc->cost_in_32) {
        for (int32_t p = 0; p < m; ++p)
          enc->cost32[p] = static_cast<int32_t>(enc->cost64[p] - least);
        enc->cost_in_32 = true;
        enc->shifted += least;
        r.offset = 0;
      }
      r.words = enc->words;
      r.lowest = enc->lowest;
      r.square_at = enc->square_at;
      r.cost = enc->cost32;
      r.aims = aims;
      r.n = n;
      r.dec = dec;
      fast(&r);
      enc->shifted += r.offset;
      enc->least32 = r.least;
      enc->most32 = r.most;
      return;
    }
    // Loud aims at 8 bits may need shorter runs to stay in 32 bits.
    if (n > 16 &&
        (most - least) + 17 * square + half * swing / static_cast<int64_t>(n) * 16 < INT32_MAX) {
      size_t first = n / 2;
      int64_t part = 0;
      for (size_t t = 0; t < first; ++t)
        part += std::abs(int64_t{aims[t]});
      run(enc, aims, first, part, dec);
      run(enc, aims + first, n - first, swing - part, dec + first * enc->words);
      return;
    }
  }
  if (enc->cost_in_32) {
    for (int32_t p = 0; p < m; ++p)
      enc->cost64[p] = enc->cost32[p];
    enc->cost_in_32 = false;
  }
  run64(enc, aims, n, dec);
}

// ---- Chunk pool, temporary file ------------------------------------------

bool seek_record(std::FILE *f, int64_t record) {
  uint64_t offset = static_cast<uint64_t>(record) * sizeof(spill_record);
#if defined(_WIN32)
  return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

void fail(dpcm_optimal *enc, int status) {
  if (enc->status == kOptOk)
    enc->status = status;
}

void free_chunk(dpcm_optimal *enc, int32_t c) {
  enc->pool[c].owner = -1;
  enc->pool[c].next = enc->free_chunk;
  enc->free_chunk = c;
}

// Writes the oldest chunk in the pool to the file, at the end of its
// lineage's records there (a lineage's chunks on the file all come before
// those in the pool, since the oldest always go first).
void spill_oldest(dpcm_optimal *enc) {
  int32_t owner = -1;
  for (int32_t i = 0; i < enc->node_count; ++i) {
    const dpcm_opt_node &nd = enc->nodes[i];
    if (!nd.alive || nd.ram_head < 0)
      continue;
    if (owner < 0 || enc->pool[nd.ram_head].block < enc->pool[enc->nodes[owner].ram_head].block)
      owner = i;
  }
  if (owner < 0)
    return;
  if (enc->spill == nullptr) {
    enc->spill = dpcm_open_spill(&enc->spill_maker);
    if (enc->spill == nullptr)
      return fail(enc, kOptIoFailed);
  }
  dpcm_opt_node &nd = enc->nodes[owner];
  int32_t c = nd.ram_head;
  const dpcm_opt_chunk &ch = enc->pool[c];
  spill_record rec;
  rec.next = -1;
  rec.block = ch.block;
  rec.end = ch.end;
  rec.steps = ch.steps;
  rec.unused = 0;
  std::memcpy(rec.bits, ch.bits, sizeof rec.bits);
  int64_t at = enc->spill_records;
  if (!seek_record(enc->spill, at) || std::fwrite(&rec, sizeof rec, 1, enc->spill) != 1)
    return fail(enc, kOptIoFailed);
  if (nd.spill_tail >= 0) {
    if (!seek_record(enc->spill, nd.spill_tail) || std::fwrite(&at, sizeof at, 1, enc->spill) != 1)
      return fail(enc, kOptIoFailed);
  } else {
    nd.spill_head = at;
  }
  nd.spill_tail = at;
  ++enc->spill_records;
  ++enc->spilled_chunks;
  nd.ram_head = ch.next;
  if (nd.ram_head < 0)
    nd.ram_tail = -1;
  free_chunk(enc, c);
}

int32_t new_chunk(dpcm_optimal *enc) {
  if (enc->free_chunk < 0)
    spill_oldest(enc);
  if (enc->free_chunk < 0) {
    fail(enc, kOptIoFailed);
    return -1;
  }
  int32_t c = enc->free_chunk;
  enc->free_chunk = enc->pool[c].next;
  enc->pool[c].next = -1;
  return c;
}

// ---- Lineage tree ----------------------------------------------------------

int32_t new_node(dpcm_optimal *enc, int32_t parent, uint16_t tip) {
  int32_t i = enc->free_node;
  if (i >= 0) {
    enc->free_node = enc->nodes[i].next_sibling;
  } else {
    i = enc->node_count++;
  }
  dpcm_opt_node &nd = enc->nodes[i];
  nd.parent = parent;
  nd.first_child = nd.next_sibling = nd.prev_sibling = -1;
  nd.children = 0;
  nd.ram_head = nd.ram_tail = -1;
  nd.spill_head = nd.spill_tail = -1;
  nd.tip = tip;
  nd.alive = true;
  nd.doomed = false;
  if (parent >= 0) {
    dpcm_opt_node &pa = enc->nodes[parent];
    nd.next_sibling = pa.first_child;
    if (pa.first_child >= 0)
      enc->nodes[pa.first_child].prev_sibling = i;
    pa.first_child = i;
    ++pa.children;
  }
  return i;
}

void append_chunk(dpcm_optimal *enc, int32_t node, int32_t c) {
  dpcm_opt_node &nd = enc->nodes[node];
  enc->pool[c].owner = node;
  enc->pool[c].next = -1;
  if (nd.ram_tail >= 0)
    enc->pool[nd.ram_tail].next = c;
  else
    nd.ram_head = c;
  nd.ram_tail = c;
  nd.tip = enc->pool[c].end;
}

void release_node(dpcm_optimal *enc, int32_t i) {
  enc->nodes[i].alive = false;
  enc->nodes[i].next_sibling = enc->free_node;
  enc->free_node = i;
}

// Node i has one child left: it takes over the child's chunks, tip and
// children.
void absorb_child(dpcm_optimal *enc, int32_t i) {
  dpcm_opt_node &nd = enc->nodes[i];
  int32_t ci = nd.first_child;
  dpcm_opt_node &ch = enc->nodes[ci];
  if (ch.spill_head >= 0) {
    // The child's chunks on the file are newer than all of the node's, so
    // those are on the file too.
    if (nd.spill_tail >= 0) {
      if (!seek_record(enc->spill, nd.spill_tail) ||
          std::fwrite(&ch.spill_head, sizeof ch.spill_head, 1, enc->spill) != 1)
        fail(enc, kOptIoFailed);
    } else {
      nd.spill_head = ch.spill_head;
    }
    nd.spill_tail = ch.spill_tail;
  }
  for (int32_t c = ch.ram_head; c >= 0; c = enc->pool[c].next)
    enc->pool[c].owner = i;
  if (ch.ram_head >= 0) {
    if (nd.ram_tail >= 0)
      enc->pool[nd.ram_tail].next = ch.ram_head;
    else
      nd.ram_head = ch.ram_head;
    nd.ram_tail = ch.ram_tail;
  }
  nd.tip = ch.tip;
  nd.first_child = ch.first_child;
  nd.children = ch.children;
  for (int32_t g = ch.first_child; g >= 0; g = enc->nodes[g].next_sibling)
    enc->nodes[g].parent = i;
  if (nd.children == 0 && enc->leaf_of[nd.tip] == ci)
    enc->leaf_of[nd.tip] = i;
  release_node(enc, ci);
}

// A lineage that no survivor continues: drops it, and what it leaves.
void kill_node(dpcm_optimal *enc, int32_t i) {
  dpcm_opt_node &nd = enc->nodes[i];
  for (int32_t c = nd.ram_head; c >= 0;) {
    int32_t next = enc->pool[c].next;
    free_chunk(enc, c);
    c = next;
  }
  int32_t pa = nd.parent;
  if (nd.prev_sibling >= 0)
    enc->nodes[nd.prev_sibling].next_sibling = nd.next_sibling;
  else if (pa >= 0)
    enc->nodes[pa].first_child = nd.next_sibling;
  if (nd.next_sibling >= 0)
    enc->nodes[nd.next_sibling].prev_sibling = nd.prev_sibling;
  release_node(enc, i);
  if (pa < 0)
    return;
  dpcm_opt_node &p = enc->nodes[pa];
  // A last child that is itself about to go is left alone: dropping it
  // drops the parent too.
  if (--p.children == 0)
    kill_node(enc, pa);
  else if (p.children == 1 && !enc->nodes[p.first_child].doomed)
    absorb_child(enc, pa);
}

// ---- Tracing back ----------------------------------------------------------

// The levels that the survivors of a set of levels came from, one step back.
// Sets are in the decisions' layout: word v bit w for level index
// w * words + v.
void step_back(const uint16_t *set, const uint16_t *dec, int32_t words, int32_t lanes,
               uint16_t *out) {
  const uint32_t full = (1u << lanes) - 1, top = 1u << (lanes - 1);
  uint32_t from_lo[kOptMaxWords], from_hi[kOptMaxWords], res[kOptMaxWords];
  for (int32_t v = 0; v < words; ++v) {
    from_lo[v] = set[v] & dec[v];
    from_hi[v] = set[v] & ~static_cast<uint32_t>(dec[v]) & full;
    res[v] = 0;
  }
  for (int32_t v = 1; v < words; ++v)
    res[v - 1] |= from_lo[v];
  res[words - 1] |= from_lo[0] >> 1;
  res[0] |= from_lo[0] & 1u;
  for (int32_t v = 0; v + 1 < words; ++v)
    res[v + 1] |= from_hi[v];
  res[0] |= (from_hi[words - 1] << 1) & full;
  res[words - 1] |= from_hi[words - 1] & top;
  for (int32_t v = 0; v < words; ++v)
    out[v] = static_cast<uint16_t>(res[v]);
}

// Traces kLive candidates (active[0 .. kLive)) from after step `from` back
// to after step `to`, within one 64-bit word of bits, the levels in
// registers.
template <int kLive>
void trace_live(const uint16_t *dec, int32_t words, int32_t shift, int32_t top, size_t from,
                size_t to, const int32_t *active, int32_t *s, uint64_t (*bits)[kOptBlockWords]) {
  int32_t at[kLive];
  uint64_t word[kLive];
  for (int i = 0; i < kLive; ++i) {
    at[i] = s[active[i]];
    word[i] = 0;
  }
  for (size_t u = from; u > to; --u) {
    const uint16_t *step = dec + (u - 1) * words;
    for (int i = 0; i < kLive; ++i) {
      uint32_t b = decision(step, words, shift, at[i]);
      word[i] |= uint64_t{b} << ((u - 1) % 64);
      at[i] = previous(at[i], b, top);
    }
  }
  for (int i = 0; i < kLive; ++i) {
    s[active[i]] = at[i];
    bits[active[i]][to / 64] |= word[i];
  }
}

void trace_group(const uint16_t *dec, int32_t words, int32_t shift, int32_t top, size_t from,
                 size_t to, const int32_t *active, int32_t live, int32_t *s,
                 uint64_t (*bits)[kOptBlockWords]) {
  switch (live) {
  case 1: return trace_live<1>(dec, words, shift, top, from, to, active, s, bits);
  case 2: return trace_live<2>(dec, words, shift, top, from, to, active, s, bits);
  case 3: return trace_live<3>(dec, words, shift, top, from, to, active, s, bits);
  case 4: return trace_live<4>(dec, words, shift, top, from, to, active, s, bits);
  case 5: return trace_live<5>(dec, words, shift, top, from, to, active, s, bits);
  case 6: return trace_live<6>(dec, words, shift, top, from, to, active, s, bits);
  case 7: return trace_live<7>(dec, words, shift, top, from, to, active, s, bits);
  default: return trace_live<8>(dec, words, shift, top, from, to, active, s, bits);
  }
}

// step_back for 16 lanes and at least 4 words, four words to a 64-bit
// word (word v in bits 16 * (v % 4) of packed word v / 4, as in memory on
// a little-endian host; the decisions are read the same way).
void step_back_packed(uint64_t *set, const uint16_t *dec, int32_t quads) {
  uint64_t lo[kOptMaxWords / 4], hi[kOptMaxWords / 4], res[kOptMaxWords / 4];
  for (int32_t q = 0; q < quads; ++q) {
    uint64_t d = 0;
    for (int i = 3; i >= 0; --i)
      d = d << 16 | dec[4 * q + i];
    lo[q] = set[q] & d;
    hi[q] = set[q] & ~d;
  }
  // Word v from below goes to word v - 1, from above to word v + 1.
  for (int32_t q = 0; q < quads; ++q) {
    res[q] = lo[q] >> 16 | hi[q] << 16;
    if (q + 1 < quads)
      res[q] |= lo[q + 1] << 48;
    if (q > 0)
      res[q] |= hi[q - 1] >> 48;
  }
  // The wrap of lanes between the first and the last word, and the bounds.
  const uint64_t first_lo = lo[0] & 0xFFFF, last_hi = hi[quads - 1] >> 48;
  res[quads - 1] |= (first_lo >> 1 | (last_hi & 0x8000)) << 48;
  res[0] |= (first_lo & 1) | ((last_hi << 1) & 0xFFFF);
  for (int32_t q = 0; q < quads; ++q)
    set[q] = res[q];
}

// The search for one block's candidates (see dpcm_opt_candidates): the
// set of levels that the survivors pass through, followed back until it is
// small, then each member traced to the block's start. Traces that meet
// share everything below: at every 64th step the later of them stops, and
// takes the other's bits below that step at the end.
struct candidate_search {
  const uint16_t *dec;
  dpcm_opt_candidates *cand;
  size_t u; // steps still to trace, a multiple of 64 once started
  int32_t live, joins;
  int32_t s[kOptMaxCandidates];      // level index after step u
  int32_t active[kOptMaxCandidates]; // candidates still traced
  int32_t joined_to[kOptMaxCandidates], joined_at[kOptMaxCandidates];
  int32_t order[kOptMaxCandidates]; // joined candidates, deepest join last
};

void check_joins(candidate_search *cs) {
  for (int32_t i = 1; i < cs->live; ++i) {
    int32_t c = cs->active[i];
    int32_t j = 0;
    while (j < i && cs->s[cs->active[j]] != cs->s[c])
      ++j;
    if (j == i)
      continue;
    cs->joined_to[c] = cs->active[j];
    cs->joined_at[c] = static_cast<int32_t>(cs->u);
    cs->order[cs->joins++] = c;
    cs->active[i--] = cs->active[--cs->live];
  }
}

void start_search(const dpcm_optimal *enc, const uint16_t *dec, size_t steps,
                  dpcm_opt_candidates *cand, candidate_search *cs) {
  const int32_t words = enc->words, lanes = lanes_of(enc), top = enc->levels - 1;
  const int32_t shift = std::countr_zero(static_cast<uint32_t>(words));
  cs->dec = dec;
  cs->cand = cand;
  uint16_t set[kOptMaxWords];
  for (int32_t v = 0; v < words; ++v)
    set[v] = static_cast<uint16_t>((1u << lanes) - 1);
  int32_t count = enc->levels;
  size_t t = steps;
  // The set never grows going back (each level has one previous level), so
  // its size is looked at only every 16 steps.
  while (t > 0 && count > kOptMaxCandidates) {
    size_t stop = t > 16 ? t - 16 : 0;
    if (words >= 4) {
      uint64_t packed[kOptMaxWords / 4];
      for (int32_t q = 0; q < words / 4; ++q)
        packed[q] = uint64_t{set[4 * q]} | uint64_t{set[4 * q + 1]} << 16 |
                    uint64_t{set[4 * q + 2]} << 32 | uint64_t{set[4 * q + 3]} << 48;
      for (; t > stop; --t)
        step_back_packed(packed, dec + (t - 1) * words, words / 4);
      for (int32_t v = 0; v < words; ++v)
        set[v] = static_cast<uint16_t>(packed[v / 4] >> (16 * (v % 4)));
    } else {
      for (; t > stop; --t)
        step_back(set, dec + (t - 1) * words, words, lanes, set);
    }
    count = 0;
    for (int32_t v = 0; v < words; ++v)
      count += std::popcount(static_cast<uint32_t>(set[v]));
  }
  cand->from = static_cast<int32_t>(t);
  cand->count = 0;
  for (int32_t s = 0; s <= top; ++s)
    if ((set[s & (words - 1)] >> (s >> shift)) & 1u)
      cand->at[cand->count++] = static_cast<uint16_t>(s);
  cs->u = t;
  cs->live = 0;
  cs->joins = 0;
  if (t == 0) {
    for (int32_t c = 0; c < cand->count; ++c)
      cand->start[c] = cand->at[c];
    return;
  }
  cs->live = cand->count;
  for (int32_t c = 0; c < cand->count; ++c) {
    cs->s[c] = cand->at[c];
    cs->active[c] = c;
    cs->joined_to[c] = -1;
    std::memset(cand->bits[c], 0, sizeof cand->bits[c]);
  }
  // The first steps alone, up to a multiple of 64.
  size_t stop = (t - 1) / 64 * 64;
  trace_group(dec, words, shift, top, t, stop, cs->active, cs->live, cs->s, cand->bits);
  cs->u = stop;
  check_joins(cs);
}

void end_search(candidate_search *cs) {
  dpcm_opt_candidates *cand = cs->cand;
  if (cand->from == 0)
    return;
  for (int32_t i = 0; i < cs->live; ++i)
    cand->start[cs->active[i]] = static_cast<uint16_t>(cs->s[cs->active[i]]);
  for (int32_t i = cs->joins - 1; i >= 0; --i) {
    int32_t c = cs->order[i], d = cs->joined_to[c];
    std::memcpy(cand->bits[c], cand->bits[d], sizeof(uint64_t) * (cs->joined_at[c] / 64));
    cand->start[c] = cand->start[d];
  }
}

// 64 steps of kChains traces, each in its own block: chain i is at level
// index s[i] after the step whose decisions start at step[i]. The bits come
// out with the first step traced in bit 63. Written once, compiled twice:
// plain, and with the shifts of BMI2 where the processor has them (the
// same bits either way).
#define KRELBY_TRACE_64_BODY                                                                       \
  uint32_t at[kChains];                                                                            \
  const uint16_t *p[kChains];                                                                      \
  uint64_t w[kChains];                                                                             \
  const uint32_t mask = static_cast<uint32_t>(words) - 1, up = static_cast<uint32_t>(top);         \
  const uint32_t sh = static_cast<uint32_t>(shift);                                                \
  for (int i = 0; i < kChains; ++i) {                                                              \
    at[i] = static_cast<uint32_t>(s[i]);                                                           \
    p[i] = step[i];                                                                                \
    w[i] = 0;                                                                                      \
  }                                                                                                \
  for (int r = 0; r < 64; ++r) {                                                                   \
    for (int i = 0; i < kChains; ++i) {                                                            \
      uint32_t b = (static_cast<uint32_t>(p[i][at[i] & mask]) >> (at[i] >> sh)) & 1u;              \
      w[i] = w[i] * 2 + b;                                                                         \
      uint32_t next = at[i] + 1 - 2 * b;                                                           \
      at[i] = next > up ? at[i] : next;                                                            \
      p[i] -= words;                                                                               \
    }                                                                                              \
  }                                                                                                \
  for (int i = 0; i < kChains; ++i) {                                                              \
    s[i] = static_cast<int32_t>(at[i]);                                                            \
    word[i] = w[i];                                                                                \
  }

template <int kChains>
void trace_64(const uint16_t *const *step, int32_t words, int32_t shift, int32_t top, int32_t *s,
              uint64_t *word) {
  KRELBY_TRACE_64_BODY
}

#if defined(__x86_64__) || defined(_M_X64)
template <int kChains>
__attribute__((target("bmi2"))) void trace_64_bmi2(const uint16_t *const *step, int32_t words,
                                                   int32_t shift, int32_t top, int32_t *s,
                                                   uint64_t *word) {
  KRELBY_TRACE_64_BODY
}
#endif
#undef KRELBY_TRACE_64_BODY

void trace_64_any(int32_t n, const uint16_t *const *step, int32_t words, int32_t shift, int32_t top,
                  int32_t *s, uint64_t *word) {
#if defined(__x86_64__) || defined(_M_X64)
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  if (bmi2) {
    switch (n) {
    case 1: return trace_64_bmi2<1>(step, words, shift, top, s, word);
    case 2: return trace_64_bmi2<2>(step, words, shift, top, s, word);
    case 3: return trace_64_bmi2<3>(step, words, shift, top, s, word);
    default: return trace_64_bmi2<4>(step, words, shift, top, s, word);
    }
  }
#endif
  switch (n) {
  case 1: return trace_64<1>(step, words, shift, top, s, word);
  case 2: return trace_64<2>(step, words, shift, top, s, word);
  case 3: return trace_64<3>(step, words, shift, top, s, word);
  default: return trace_64<4>(step, words, shift, top, s, word);
  }
}

// Finds the candidates of count complete blocks at once, their traces side
// by side (each trace waits on a load at every step; independent ones
// overlap).
void find_candidates(dpcm_optimal *enc, const uint64_t *blocks, int32_t count) {
  const int32_t words = enc->words, top = enc->levels - 1;
  const int32_t shift = std::countr_zero(static_cast<uint32_t>(words));
  candidate_search cs[kOptBatchBlocks];
  for (int32_t i = 0; i < count; ++i) {
    size_t slot = blocks[i] % (kOptBatchBlocks + 1);
    start_search(enc, enc->decisions[slot], kOptBlockSteps, &enc->candidates[slot], &cs[i]);
  }
  for (;;) {
    // Every live trace of every unfinished block, 64 steps, in groups of
    // kTraceGroup (all of whose state fits the registers).
    const uint16_t *step[kTraceGroup];
    int32_t s[kTraceGroup], from[kTraceGroup], which[kTraceGroup], n = 0;
    uint64_t word[kTraceGroup];
    bool any = false;
    auto flush = [&] {
      trace_64_any(n, step, words, shift, top, s, word);
      for (int32_t k = 0; k < n; ++k) {
        candidate_search &c = cs[from[k]];
        c.s[which[k]] = s[k];
        c.cand->bits[which[k]][(c.u - 64) / 64] = word[k];
      }
      n = 0;
    };
    for (int32_t i = 0; i < count; ++i) {
      if (cs[i].u == 0)
        continue;
      any = true;
      for (int32_t j = 0; j < cs[i].live; ++j) {
        int32_t c = cs[i].active[j];
        step[n] = cs[i].dec + (cs[i].u - 1) * words;
        s[n] = cs[i].s[c];
        from[n] = i;
        which[n] = c;
        if (++n == kTraceGroup)
          flush();
      }
    }
    if (!any)
      break;
    if (n > 0)
      flush();
    for (int32_t i = 0; i < count; ++i) {
      if (cs[i].u == 0)
        continue;
      cs[i].u -= 64;
      check_joins(&cs[i]);
    }
  }
  for (int32_t i = 0; i < count; ++i)
    end_search(&cs[i]);
}

// The path of the survivor of level index a at the end of a block: chunk
// bits and the level index before the block. Uses the block's candidates.
void trace_through(dpcm_optimal *enc, const uint16_t *dec, size_t steps,
                   const dpcm_opt_candidates *cand, int32_t a, dpcm_opt_chunk *out,
                   int32_t *start) {
  const int32_t words = enc->words, top = enc->levels - 1;
  const int32_t shift = std::countr_zero(static_cast<uint32_t>(words));
  std::memset(out->bits, 0, sizeof out->bits);
  int32_t s = a;
  for (size_t u = steps; u > static_cast<size_t>(cand->from); --u) {
    uint32_t b = decision(dec + (u - 1) * words, words, shift, s);
    out->bits[(u - 1) / 64] |= uint64_t{b} << ((u - 1) % 64);
    s = previous(s, b, top);
  }
  int32_t c = 0;
  while (c < cand->count && cand->at[c] != s)
    ++c;
  out->end = static_cast<uint16_t>(a);
  out->steps = static_cast<uint16_t>(steps);
  // The survivors of every end level pass through a candidate, so c is
  // always found; were it not, the rest of the block is traced step by step
  // (and counted, for the tests).
  if (c == cand->count) {
    ++enc->candidate_misses;
    for (size_t u = static_cast<size_t>(cand->from); u > 0; --u) {
      uint32_t b = decision(dec + (u - 1) * words, words, shift, s);
      out->bits[(u - 1) / 64] |= uint64_t{b} << ((u - 1) % 64);
      s = previous(s, b, top);
    }
    *start = s;
    return;
  }
  if (cand->from > 0) {
    size_t full = static_cast<size_t>(cand->from) / 64;
    for (size_t i = 0; i < full; ++i)
      out->bits[i] = cand->bits[c][i];
    size_t rest = static_cast<size_t>(cand->from) % 64;
    if (rest != 0)
      out->bits[full] |= cand->bits[c][full] & ((uint64_t{1} << rest) - 1);
  }
  *start = cand->start[c];
}

// The lineages through a block, now that the levels its survivors end at
// (ends[0 .. count)) are known: one chunk each, attached to the lineage
// each starts from; lineages left without one are dropped.
void attach_block(dpcm_optimal *enc, const uint16_t *dec, size_t steps,
                  const dpcm_opt_candidates *cand, const int32_t *ends, int32_t count,
                  uint64_t block) {
  int32_t chunk_of[kOptMaxLevels], parent_of[kOptMaxLevels];
  int32_t continued[4 * kOptMaxLevels + 4] = {};
  for (int32_t k = 0; k < count; ++k) {
    int32_t c = new_chunk(enc);
    if (c < 0)
      return;
    int32_t start;
    trace_through(enc, dec, steps, cand, ends[k], &enc->pool[c], &start);
    enc->pool[c].block = block;
    chunk_of[k] = c;
    parent_of[k] = enc->leaf_of[start];
    if (parent_of[k] < 0) { // cannot happen: every survivor starts on a leaf
      free_chunk(enc, c);
      return fail(enc, kOptBadArgument);
    }
    ++continued[parent_of[k]];
  }
  int32_t old_leaves[kOptMaxLevels], old_count = 0;
  for (int32_t s = 0; s < enc->levels; ++s) {
    if (enc->leaf_of[s] >= 0)
      old_leaves[old_count++] = enc->leaf_of[s];
    enc->leaf_of[s] = -1;
  }
  for (int32_t k = 0; k < count; ++k) {
    int32_t leaf = parent_of[k];
    int32_t node = continued[leaf] == 1 ? leaf : new_node(enc, leaf, 0);
    append_chunk(enc, node, chunk_of[k]);
    enc->leaf_of[enc->nodes[node].tip] = node;
  }
  for (int32_t k = 0; k < old_count; ++k)
    if (continued[old_leaves[k]] == 0)
      enc->nodes[old_leaves[k]].doomed = true;
  for (int32_t k = 0; k < old_count; ++k)
    if (continued[old_leaves[k]] == 0)
      kill_node(enc, old_leaves[k]);
}

size_t slot_of(uint64_t block) { return static_cast<size_t>(block % (kOptBatchBlocks + 1)); }

// The lineages through a complete block whose candidates are known, given
// the levels its survivors end at: those the next block's candidates start
// from.
void attach_before(dpcm_optimal *enc, uint64_t block, const dpcm_opt_candidates *next) {
  int32_t ends[kOptMaxLevels], count = 0;
  bool seen[kOptMaxLevels] = {};
  for (int32_t c = 0; c < next->count; ++c)
    if (!seen[next->start[c]]) {
      seen[next->start[c]] = true;
      ends[count++] = next->start[c];
    }
  std::sort(ends, ends + count);
  size_t slot = slot_of(block);
  attach_block(enc, enc->decisions[slot], kOptBlockSteps, &enc->candidates[slot], ends, count,
               block);
}

// Finds the candidates of the pending blocks, and attaches the lineages of
// all complete blocks but the last.
void process_pending(dpcm_optimal *enc) {
  uint64_t blocks[kOptBatchBlocks];
  int32_t count = 0;
  for (uint64_t b = enc->pending_from; b < enc->block_index; ++b)
    blocks[count++] = b;
  if (count == 0)
    return;
  find_candidates(enc, blocks, count);
  uint64_t first = enc->pending_from > 0 ? enc->pending_from - 1 : 0;
  for (uint64_t b = first; b + 1 < enc->block_index && enc->status == kOptOk; ++b)
    attach_before(enc, b, &enc->candidates[slot_of(b + 1)]);
  enc->pending_from = enc->block_index;
}

// Eight decisions at once. For a byte of decision bits (steps 1 .. 8,
// first in bit 0), with level index x after step 8: the level after step
// i is x + offset[i - 1] as long as no step met a bound, which holds when
// x + low >= 0 and x + high <= top.
struct byte_walk {
  uint64_t offsets; // byte i - 1: the offset after step i, two's complement
  int8_t total;     // offset before step 1
  int8_t low, high; // least and greatest offset over steps 0 .. 8
};

constexpr std::array<byte_walk, 256> make_byte_walks() {
  std::array<byte_walk, 256> t{};
  for (int x = 0; x < 256; ++x) {
    int off = 0, low = 0, high = 0;
    uint64_t packed = 0;
    for (int i = 8; i >= 1; --i) {
      packed |= uint64_t{static_cast<uint8_t>(off)} << (8 * (i - 1));
      off += ((x >> (i - 1)) & 1) ? -1 : 1; // from below: one lower before the step
      low = off < low ? off : low;
      high = off > high ? off : high;
    }
    t[x] = {packed, static_cast<int8_t>(off), static_cast<int8_t>(low), static_cast<int8_t>(high)};
  }
  return t;
}

constexpr std::array<byte_walk, 256> kByteWalks = make_byte_walks();

// The levels of a chunk, from its end back to its start.
void decode_chunk(const uint64_t *bits, size_t steps, int32_t end, int32_t top, int32_t lowest,
                  int8_t *out) {
  int32_t s = end;
  size_t u = steps;
  for (; u % 8 != 0; --u) {
    out[u - 1] = static_cast<int8_t>(s + lowest);
    s = previous(s, get_bit(bits, u - 1), top);
  }
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  for (; u > 0; u -= 8) {
    uint32_t byte = static_cast<uint32_t>(bits[(u - 8) / 64] >> ((u - 8) % 64)) & 0xFF;
    const byte_walk &w = kByteWalks[byte];
    if (s + w.low >= 0 && s + w.high <= top) {
      // Bytewise sums without carries between bytes: each fits a level.
      uint64_t base = uint64_t{static_cast<uint8_t>(s + lowest)} * 0x0101010101010101ull;
      uint64_t sum = ((base & kLow7) + (w.offsets & kLow7)) ^ ((base ^ w.offsets) & kHigh);
      for (int i = 0; i < 8; ++i)
        out[u - 8 + i] = static_cast<int8_t>(sum >> (8 * i));
      s += w.total;
    } else {
      for (size_t k = u; k > u - 8; --k) {
        out[k - 1] = static_cast<int8_t>(s + lowest);
        s = previous(s, get_bit(bits, k - 1), top);
      }
    }
  }
}

// Decodes the root's first chunk into enc->out. False when it has none.
bool decode_next(dpcm_optimal *enc) {
  dpcm_opt_node &root = enc->nodes[enc->root];
  dpcm_opt_chunk ch;
  if (root.spill_head >= 0) {
    spill_record rec;
    if (!seek_record(enc->spill, root.spill_head) ||
        std::fread(&rec, sizeof rec, 1, enc->spill) != 1) {
      fail(enc, kOptIoFailed);
      return false;
    }
    std::memcpy(ch.bits, rec.bits, sizeof ch.bits);
    ch.end = rec.end;
    ch.steps = rec.steps;
    root.spill_head = rec.next;
    if (root.spill_head < 0)
      root.spill_tail = -1;
  } else if (root.ram_head >= 0) {
    int32_t c = root.ram_head;
    ch = enc->pool[c];
    root.ram_head = ch.next;
    if (root.ram_head < 0)
      root.ram_tail = -1;
    free_chunk(enc, c);
  } else {
    return false;
  }
  decode_chunk(ch.bits, ch.steps, ch.end, enc->levels - 1, enc->lowest, enc->out);
  enc->out_pos = 0;
  enc->out_len = ch.steps;
  return true;
}

bool in_range(int32_t level, int32_t bits) {
  return level >= -(1 << (bits - 1)) && level <= (1 << (bits - 1)) - 1;
}

} // namespace

void dpcm_opt_step_back(const uint16_t *set, const uint16_t *dec, int32_t words, uint16_t *out) {
  if (words >= 4) {
    uint64_t packed[kOptMaxWords / 4];
    for (int32_t q = 0; q < words / 4; ++q)
      packed[q] = uint64_t{set[4 * q]} | uint64_t{set[4 * q + 1]} << 16 |
                  uint64_t{set[4 * q + 2]} << 32 | uint64_t{set[4 * q + 3]} << 48;
    step_back_packed(packed, dec, words / 4);
    for (int32_t v = 0; v < words; ++v)
      out[v] = static_cast<uint16_t>(packed[v / 4] >> (16 * (v % 4)));
  } else {
    step_back(set, dec, words, 16, out);
  }
}

void dpcm_opt_forward(dpcm_optimal *enc, const int32_t *aims, size_t n, uint16_t *dec) {
  int32_t held[kRunSteps];
  const dpcm_opt_hold_fn hold = hold_of(enc->kernel);
  while (n > 0) {
    size_t take = std::min(n, kRunSteps);
    int64_t swing = hold(aims, take, kAimLimit, held);
    run(enc, held, take, swing, dec != nullptr ? dec : enc->decisions[0]);
    if (dec != nullptr)
      dec += take * static_cast<size_t>(enc->words);
    enc->steps += take;
    aims += take;
    n -= take;
  }
}

void dpcm_opt_get_costs(const dpcm_optimal *enc, int64_t *by_index) {
  for (int32_t s = 0; s < enc->levels; ++s) {
    int32_t p = position_of(enc, s);
    by_index[s] = (enc->cost_in_32 ? int64_t{enc->cost32[p]} : enc->cost64[p]) + enc->shifted;
  }
}

void dpcm_opt_set_costs(dpcm_optimal *enc, const int64_t *by_index) {
  int64_t least = *std::min_element(by_index, by_index + enc->levels);
  for (int32_t s = 0; s < enc->levels; ++s)
    enc->cost64[position_of(enc, s)] = by_index[s] - least;
  enc->cost_in_32 = false;
  enc->shifted = least;
}

bool dpcm_optimal_kernel_available(int32_t kernel) {
  switch (kernel) {
  case kOptKernelAuto:
  case kOptKernelPortable: return true;
#if defined(__x86_64__) || defined(_M_X64)
  case kOptKernelAvx2: return dpcm_opt_avx2_supported();
  case kOptKernelAvx512: return dpcm_opt_avx512_supported();
#endif
  default: return false;
  }
}

int dpcm_optimal_init_with(dpcm_optimal *enc, int32_t bits, int32_t start_level, int32_t end_level,
                           int32_t kernel, int32_t pool_chunks) {
  enc->pool = nullptr;
  enc->spill = nullptr;
  enc->spill_maker = {nullptr, nullptr};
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
    int32_t p = position_of(enc, s);
    int32_t level = s + enc->lowest;
    enc->cost64[p] = s == enc->start_index ? 0 : kUnreachedPenalty;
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
  enc->root = new_node(enc, -1, static_cast<uint16_t>(enc->start_index));
  enc->leaf_of[enc->start_index] = enc->root;

  enc->pool = static_cast<dpcm_opt_chunk *>(
      std::malloc(sizeof(dpcm_opt_chunk) * static_cast<size_t>(pool_chunks)));
  if (enc->pool == nullptr) {
    enc->status = kOptNoMemory;
    return kOptNoMemory;
  }
  enc->pool_chunks = pool_chunks;
  enc->free_chunk = -1;
  for (int32_t c = pool_chunks - 1; c >= 0; --c)
    free_chunk(enc, c);
  enc->spill_records = 0;
  enc->spilled_chunks = 0;
  enc->candidate_misses = 0;
  enc->out_pos = enc->out_len = 0;
  enc->bytes_held =
      sizeof(dpcm_optimal) + sizeof(dpcm_opt_chunk) * static_cast<size_t>(pool_chunks);
  enc->status = kOptOk;
  return kOptOk;
}

int dpcm_optimal_init(dpcm_optimal *enc, int32_t bits, int32_t start_level, int32_t end_level) {
  return dpcm_optimal_init_with(enc, bits, start_level, end_level, kOptKernelAuto,
                                kOptDefaultPoolChunks);
}

int dpcm_optimal_push(dpcm_optimal *enc, const int32_t *aims, size_t n) {
  if (enc->status != kOptOk)
    return enc->status;
  if (enc->finished)
    return kOptBadArgument;
  int32_t held[kRunSteps];
  const dpcm_opt_hold_fn hold = hold_of(enc->kernel);
  while (n > 0) {
    size_t take = std::min({n, kRunSteps, kOptBlockSteps - enc->filled});
    int64_t swing = hold(aims, take, kAimLimit, held);
    run(enc, held, take, swing,
        enc->decisions[slot_of(enc->block_index)] + enc->filled * enc->words);
    enc->filled += take;
    enc->steps += take;
    aims += take;
    n -= take;
    if (enc->filled == kOptBlockSteps) {
      enc->filled = 0;
      if (++enc->block_index - enc->pending_from == kOptBatchBlocks)
        process_pending(enc);
    }
    if (enc->status != kOptOk)
      return enc->status;
  }
  return kOptOk;
}

int dpcm_optimal_finish(dpcm_optimal *enc) {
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
      int32_t p = position_of(enc, s);
      int64_t c = enc->cost_in_32 ? enc->cost32[p] : enc->cost64[p];
      if (last < 0 || c <= best) {
        best = c;
        last = s;
      }
    }
  }
  process_pending(enc);
  // The last, partial block: its survivor is the one of the last level.
  int32_t end = last;
  int32_t tail_chunk = -1;
  if (enc->filled > 0) {
    tail_chunk = new_chunk(enc);
    if (tail_chunk < 0)
      return enc->status;
    const int32_t words = enc->words, top = enc->levels - 1;
    const int32_t shift = std::countr_zero(static_cast<uint32_t>(words));
    const uint16_t *dec = enc->decisions[slot_of(enc->block_index)];
    dpcm_opt_chunk &ch = enc->pool[tail_chunk];
    std::memset(ch.bits, 0, sizeof ch.bits);
    int32_t s = last;
    for (size_t u = enc->filled; u > 0; --u) {
      uint32_t b = decision(dec + (u - 1) * words, words, shift, s);
      if (b)
        set_bit(ch.bits, u - 1);
      s = previous(s, b, top);
    }
    ch.end = static_cast<uint16_t>(last);
    ch.steps = static_cast<uint16_t>(enc->filled);
    ch.block = enc->block_index;
    end = s;
  }
  // The block that waits is the last complete one; its survivor ends where
  // the partial block's starts.
  if (enc->block_index > 0) {
    size_t slot = slot_of(enc->block_index - 1);
    attach_block(enc, enc->decisions[slot], kOptBlockSteps, &enc->candidates[slot], &end, 1,
                 enc->block_index - 1);
  }
  if (enc->status != kOptOk)
    return enc->status;
  if (tail_chunk >= 0)
    append_chunk(enc, enc->leaf_of[end], tail_chunk);
  return enc->status;
}

size_t dpcm_optimal_take(dpcm_optimal *enc, int8_t *levels, size_t max) {
  size_t done = 0;
  if (enc->pool == nullptr)
    return 0;
  while (done < max) {
    if (enc->out_pos == enc->out_len && !decode_next(enc))
      break;
    size_t n = std::min(max - done, enc->out_len - enc->out_pos);
    std::memcpy(levels + done, enc->out + enc->out_pos, n);
    enc->out_pos += n;
    done += n;
  }
  return done;
}

void dpcm_optimal_free(dpcm_optimal *enc) {
  std::free(enc->pool);
  enc->pool = nullptr;
  if (enc->spill != nullptr)
    std::fclose(enc->spill);
  enc->spill = nullptr;
}

int32_t dpcm_aim_from_sample(int32_t x, const dpcm_params *p) {
  // x * amp * 12 * 256 / (2 * (16 - bits) * 32768): below 2^15 * 2^31 * 2^12
  // in magnitude, so 64 bits hold it.
  int64_t num = int64_t{x} * p->max_amp * 12 * 256;
  int64_t den = int64_t{2} * (16 - p->out_bits) * 32768;
  int64_t mag = ((num < 0 ? -num : num) + den / 2) / den;
  if (mag > kAimLimit)
    mag = kAimLimit;
  return static_cast<int32_t>(num < 0 ? -mag : mag);
}

namespace {

inline int32_t aim_from_real(double x, double amp, double den) {
  double v = x * amp * 12.0 / den / 32768.0 * 256.0;
  if (std::isnan(v))
    return 0;
  if (v >= kAimLimit)
    return kAimLimit;
  if (v <= -kAimLimit)
    return -kAimLimit;
  // Half away from zero, as std::round: v - whole is exact here.
  int32_t whole = static_cast<int32_t>(v);
  double part = v - whole;
  return whole + (part >= 0.5) - (part <= -0.5);
}

} // namespace

int32_t dpcm_aim_from_real(double x, const dpcm_params *p) {
  return aim_from_real(x, p->max_amp, 2.0 * (16 - p->out_bits));
}

void dpcm_aim_table_init(dpcm_aim_table *t, const dpcm_params *p) {
  t->amp = p->max_amp;
  t->den = 2.0 * (16 - p->out_bits);
  for (int32_t x = -32768; x <= 32767; ++x)
    t->aim[x + 32768] = aim_from_real(x, t->amp, t->den);
}

void dpcm_aims_from_reals(const dpcm_aim_table *t, const double *x, size_t n, int32_t *aims) {
  for (size_t k = 0; k < n; ++k) {
    // Whole 16-bit values, as the band-limited resampler passes at rate
    // 100, from the table; the rest worked out.
    double v = x[k];
    if (v >= -32768.0 && v <= 32767.0) {
      int32_t whole = static_cast<int32_t>(v);
      if (whole == v) {
        aims[k] = t->aim[whole + 32768];
        continue;
      }
    }
    aims[k] = aim_from_real(v, t->amp, t->den);
  }
}

void dpcm_aims_from_samples16(const dpcm_aim_table *t, const int16_t *x, size_t n, int32_t *aims) {
  for (size_t k = 0; k < n; ++k)
    aims[k] = t->aim[x[k] + 32768];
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
