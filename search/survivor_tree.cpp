// The optimal encoder's survivor tree: what the forward search's decisions
// decide, and the paths that stay undecided meanwhile, in fixed memory.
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
// unnamed temporary file (the caller's, or std::tmpfile) and read back when it is decided.
// The file grows by one chunk per block of every undecided lineage: about
// two bits per step while two lineages stay undecided.
#include "search/optimal.h"
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "search/forward_kernel.h"
#include "search/optimal_parts.h"

namespace {

// Traces run side by side at most.
constexpr int32_t kTraceGroup = 4;

// A chunk as written to the temporary file.
struct spill_record {
  int64_t next; // record of the lineage's next chunk on the file, or -1
  uint64_t block;
  uint16_t end;
  uint16_t steps;
  uint32_t unused;
  uint64_t bits[kOptBlockWords];
};

// ---- Chunk pool, temporary file ------------------------------------------

#if !defined(_WIN32)
// pread or pwrite at offset until all size bytes are done, through
// interrupted calls; false on an error or the file's end.
template <class Byte, class Call>
bool all_at(int fd, Byte *p, size_t size, uint64_t offset, Call call) {
  while (size > 0) {
    ssize_t n = call(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}
#endif

// Reads and writes at a record's place on the file. Positioned reads and
// writes (pread, pwrite) leave no stream buffer to drop: a seek on a stdio
// stream throws its buffer away, so every chunk read back would cost a
// buffer's worth of reading.
bool write_at(std::FILE *f, int64_t record, size_t within, const void *data, size_t size) {
  uint64_t offset = static_cast<uint64_t>(record) * sizeof(spill_record) + within;
#if defined(_WIN32)
  return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0 &&
         std::fwrite(data, size, 1, f) == 1;
#else
  return all_at(fileno(f), static_cast<const char *>(data), size, offset, pwrite);
#endif
}

bool read_at(std::FILE *f, int64_t record, void *data, size_t size) {
  uint64_t offset = static_cast<uint64_t>(record) * sizeof(spill_record);
#if defined(_WIN32)
  return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0 &&
         std::fread(data, size, 1, f) == 1;
#else
  return all_at(fileno(f), static_cast<char *>(data), size, offset, pread);
#endif
}

// Records on their way to and from the file, so that the file sees few
// large reads and writes rather than two small writes for every chunk
// spilled and a read for every chunk read back. Records at and after
// write_first are in write[] only; the file holds those before it, and
// read[] a copy of some of them, kept up to date by set_next (the one
// change made to a record once written).
constexpr int32_t kSpillBatch = 32;

} // namespace

struct dpcm_opt_spill_cache {
  int64_t write_first;
  int32_t write_count;
  int64_t read_first;
  int32_t read_count;
  spill_record write[kSpillBatch];
  spill_record read[kSpillBatch];
};

namespace {

bool flush_writes(dpcm_optimal *enc) {
  dpcm_opt_spill_cache *sc = enc->spill_cache;
  if (sc->write_count > 0 && !write_at(enc->spill, sc->write_first, 0, sc->write,
                                       sizeof(spill_record) * static_cast<size_t>(sc->write_count)))
    return false;
  sc->write_first += sc->write_count;
  sc->write_count = 0;
  return true;
}

// Appends a record (the file's next, enc->spill_records).
bool append_record(dpcm_optimal *enc, const spill_record &rec) {
  dpcm_opt_spill_cache *sc = enc->spill_cache;
  if (sc->write_count == kSpillBatch && !flush_writes(enc))
    return false;
  sc->write[sc->write_count++] = rec;
  return true;
}

// Sets the next record of record r's lineage.
bool set_next(dpcm_optimal *enc, int64_t r, int64_t next) {
  dpcm_opt_spill_cache *sc = enc->spill_cache;
  if (r >= sc->write_first) {
    sc->write[r - sc->write_first].next = next;
    return true;
  }
  if (r >= sc->read_first && r < sc->read_first + sc->read_count)
    sc->read[r - sc->read_first].next = next;
  return write_at(enc->spill, r, offsetof(spill_record, next), &next, sizeof next);
}

// Record r, reading it and those after it on the file when it is in
// neither buffer.
bool get_record(dpcm_optimal *enc, int64_t r, spill_record *out) {
  dpcm_opt_spill_cache *sc = enc->spill_cache;
  if (r >= sc->write_first) {
    *out = sc->write[r - sc->write_first];
    return true;
  }
  if (r < sc->read_first || r >= sc->read_first + sc->read_count) {
    int64_t n = std::min<int64_t>(kSpillBatch, sc->write_first - r);
    sc->read_count = 0;
    if (!read_at(enc->spill, r, sc->read, sizeof(spill_record) * static_cast<size_t>(n)))
      return false;
    sc->read_first = r;
    sc->read_count = static_cast<int32_t>(n);
  }
  *out = sc->read[r - sc->read_first];
  return true;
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
      return dpcm_opt_fail(enc, kOptIoFailed);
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
  if (!append_record(enc, rec))
    return dpcm_opt_fail(enc, kOptIoFailed);
  if (nd.spill_tail >= 0) {
    if (!set_next(enc, nd.spill_tail, at))
      return dpcm_opt_fail(enc, kOptIoFailed);
  } else {
    nd.spill_head = at;
  }
  nd.spill_tail = at;
  ++enc->spill_records;
  ++enc->spilled_chunks;
  nd.ram_head = ch.next;
  if (nd.ram_head < 0)
    nd.ram_tail = -1;
  dpcm_opt_free_chunk(enc, c);
}

// ---- Lineage tree ----------------------------------------------------------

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
      if (!set_next(enc, nd.spill_tail, ch.spill_head))
        dpcm_opt_fail(enc, kOptIoFailed);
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
    dpcm_opt_free_chunk(enc, c);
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
      uint32_t b = dpcm_opt_decision(step, words, shift, at[i]);
      word[i] |= uint64_t{b} << ((u - 1) % 64);
      at[i] = dpcm_opt_previous(at[i], b, top);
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
template <int kQuads>
inline __attribute__((always_inline)) void step_back_quads(uint64_t *set, const uint16_t *dec) {
  uint64_t lo[kQuads], hi[kQuads], res[kQuads];
  for (int32_t q = 0; q < kQuads; ++q) {
    uint64_t d = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&d, dec + 4 * q, sizeof d);
    } else {
      for (int i = 3; i >= 0; --i)
        d = d << 16 | dec[4 * q + i];
    }
    lo[q] = set[q] & d;
    hi[q] = set[q] & ~d;
  }
  // Word v from below goes to word v - 1, from above to word v + 1.
  for (int32_t q = 0; q < kQuads; ++q) {
    res[q] = lo[q] >> 16 | hi[q] << 16;
    if (q + 1 < kQuads)
      res[q] |= lo[q + 1] << 48;
    if (q > 0)
      res[q] |= hi[q - 1] >> 48;
  }
  // The wrap of lanes between the first and the last word, and the bounds.
  const uint64_t first_lo = lo[0] & 0xFFFF, last_hi = hi[kQuads - 1] >> 48;
  res[kQuads - 1] |= (first_lo >> 1 | (last_hi & 0x8000)) << 48;
  res[0] |= (first_lo & 1) | ((last_hi << 1) & 0xFFFF);
  for (int32_t q = 0; q < kQuads; ++q)
    set[q] = res[q];
}

// Steps from after step t back to after step stop, the set in registers.
template <int kQuads>
void steps_back_quads(uint64_t *set, const uint16_t *dec, size_t t, size_t stop) {
  uint64_t s[kQuads];
  for (int32_t q = 0; q < kQuads; ++q)
    s[q] = set[q];
  for (; t > stop; --t)
    step_back_quads<kQuads>(s, dec + (t - 1) * 4 * kQuads);
  for (int32_t q = 0; q < kQuads; ++q)
    set[q] = s[q];
}

// Bits set in x, without a library call where the build has no popcount
// instruction.
inline int32_t bits_set(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int32_t>((x * 0x0101010101010101ull) >> 56);
}

void steps_back_packed(uint64_t *set, const uint16_t *dec, int32_t quads, size_t t, size_t stop) {
  switch (quads) {
  case 1: return steps_back_quads<1>(set, dec, t, stop);
  case 2: return steps_back_quads<2>(set, dec, t, stop);
  default: return steps_back_quads<4>(set, dec, t, stop);
  }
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
  const int32_t words = enc->words, lanes = dpcm_opt_lanes_of(enc), top = enc->levels - 1;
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
  if (words >= 4) {
    const int32_t quads = words / 4;
    uint64_t packed[kOptMaxWords / 4];
    for (int32_t q = 0; q < quads; ++q)
      packed[q] = uint64_t{set[4 * q]} | uint64_t{set[4 * q + 1]} << 16 |
                  uint64_t{set[4 * q + 2]} << 32 | uint64_t{set[4 * q + 3]} << 48;
    while (t > 0 && count > kOptMaxCandidates) {
      size_t stop = t > 16 ? t - 16 : 0;
      steps_back_packed(packed, dec, quads, t, stop);
      t = stop;
      count = 0;
      for (int32_t q = 0; q < quads; ++q)
        count += bits_set(packed[q]);
    }
    for (int32_t v = 0; v < words; ++v)
      set[v] = static_cast<uint16_t>(packed[v / 4] >> (16 * (v % 4)));
  }
  while (t > 0 && count > kOptMaxCandidates) {
    size_t stop = t > 16 ? t - 16 : 0;
    for (; t > stop; --t)
      step_back(set, dec + (t - 1) * words, words, lanes, set);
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
    size_t slot = dpcm_opt_slot_of(enc, blocks[i]);
    start_search(enc, dpcm_opt_slot_decisions(enc, slot), kOptBlockSteps, &enc->candidates[slot],
                 &cs[i]);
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
    uint32_t b = dpcm_opt_decision(dec + (u - 1) * words, words, shift, s);
    out->bits[(u - 1) / 64] |= uint64_t{b} << ((u - 1) % 64);
    s = dpcm_opt_previous(s, b, top);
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
      uint32_t b = dpcm_opt_decision(dec + (u - 1) * words, words, shift, s);
      out->bits[(u - 1) / 64] |= uint64_t{b} << ((u - 1) % 64);
      s = dpcm_opt_previous(s, b, top);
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
  size_t slot = dpcm_opt_slot_of(enc, block);
  dpcm_opt_attach_block(enc, dpcm_opt_slot_decisions(enc, slot), kOptBlockSteps,
                        &enc->candidates[slot], ends, count, block);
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

} // namespace

void dpcm_opt_decode_levels(const uint64_t *bits, size_t steps, int32_t end, int32_t top,
                            int32_t lowest, int8_t *out) {
  int32_t s = end;
  size_t u = steps;
  for (; u % 8 != 0; --u) {
    out[u - 1] = static_cast<int8_t>(s + lowest);
    s = dpcm_opt_previous(s, dpcm_opt_get_bit(bits, u - 1), top);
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
        s = dpcm_opt_previous(s, dpcm_opt_get_bit(bits, k - 1), top);
      }
    }
  }
}

void dpcm_opt_free_chunk(dpcm_optimal *enc, int32_t c) {
  enc->pool[c].owner = -1;
  enc->pool[c].next = enc->free_chunk;
  enc->free_chunk = c;
}

int32_t dpcm_opt_new_chunk(dpcm_optimal *enc) {
  if (enc->free_chunk < 0 && enc->fresh_chunk < enc->pool_chunks) {
    int32_t c = enc->fresh_chunk++;
    enc->pool[c].next = -1;
    return c;
  }
  if (enc->free_chunk < 0)
    spill_oldest(enc);
  if (enc->free_chunk < 0) {
    dpcm_opt_fail(enc, kOptIoFailed);
    return -1;
  }
  int32_t c = enc->free_chunk;
  enc->free_chunk = enc->pool[c].next;
  enc->pool[c].next = -1;
  return c;
}

int32_t dpcm_opt_new_node(dpcm_optimal *enc, int32_t parent, uint16_t tip) {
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

void dpcm_opt_append_chunk(dpcm_optimal *enc, int32_t node, int32_t c) {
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

// The lineages through a block, now that the levels its survivors end at
// (ends[0 .. count)) are known: one chunk each, attached to the lineage
// each starts from; lineages left without one are dropped.
void dpcm_opt_attach_block(dpcm_optimal *enc, const uint16_t *dec, size_t steps,
                           const dpcm_opt_candidates *cand, const int32_t *ends, int32_t count,
                           uint64_t block) {
  int32_t chunk_of[kOptMaxLevels], parent_of[kOptMaxLevels];
  int32_t continued[4 * kOptMaxLevels + 4] = {};
  for (int32_t k = 0; k < count; ++k) {
    int32_t c = dpcm_opt_new_chunk(enc);
    if (c < 0)
      return;
    int32_t start;
    trace_through(enc, dec, steps, cand, ends[k], &enc->pool[c], &start);
    enc->pool[c].block = block;
    chunk_of[k] = c;
    parent_of[k] = enc->leaf_of[start];
    if (parent_of[k] < 0) { // cannot happen: every survivor starts on a leaf
      dpcm_opt_free_chunk(enc, c);
      return dpcm_opt_fail(enc, kOptBadArgument);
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
    int32_t node = continued[leaf] == 1 ? leaf : dpcm_opt_new_node(enc, leaf, 0);
    dpcm_opt_append_chunk(enc, node, chunk_of[k]);
    enc->leaf_of[enc->nodes[node].tip] = node;
  }
  for (int32_t k = 0; k < old_count; ++k)
    if (continued[old_leaves[k]] == 0)
      enc->nodes[old_leaves[k]].doomed = true;
  for (int32_t k = 0; k < old_count; ++k)
    if (continued[old_leaves[k]] == 0)
      kill_node(enc, old_leaves[k]);
}

void dpcm_opt_process_blocks(dpcm_optimal *enc, uint64_t from, uint64_t upto) {
  uint64_t blocks[kOptBatchBlocks];
  int32_t count = 0;
  for (uint64_t b = from; b < upto; ++b)
    blocks[count++] = b;
  if (count == 0)
    return;
  find_candidates(enc, blocks, count);
  uint64_t first = from > 0 ? from - 1 : 0;
  for (uint64_t b = first; b + 1 < upto && enc->status == kOptOk; ++b)
    attach_before(enc, b, &enc->candidates[dpcm_opt_slot_of(enc, b + 1)]);
}

void dpcm_opt_process_pending(dpcm_optimal *enc) {
  dpcm_opt_process_blocks(enc, enc->pending_from, enc->block_index);
  enc->pending_from = enc->block_index;
}

bool dpcm_opt_decode_root(dpcm_optimal *enc, int8_t *to, size_t *steps) {
  dpcm_opt_node &root = enc->nodes[enc->root];
  dpcm_opt_chunk ch;
  if (root.spill_head >= 0) {
    spill_record rec;
    if (!get_record(enc, root.spill_head, &rec)) {
      dpcm_opt_fail(enc, kOptIoFailed);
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
    dpcm_opt_free_chunk(enc, c);
  } else {
    return false;
  }
  dpcm_opt_decode_levels(ch.bits, ch.steps, ch.end, enc->levels - 1, enc->lowest, to);
  *steps = ch.steps;
  return true;
}

bool dpcm_opt_decode_next(dpcm_optimal *enc) {
  size_t steps;
  if (!dpcm_opt_decode_root(enc, enc->out, &steps))
    return false;
  enc->out_pos = 0;
  enc->out_len = steps;
  return true;
}

void dpcm_opt_step_back(const uint16_t *set, const uint16_t *dec, int32_t words, uint16_t *out) {
  if (words >= 4) {
    uint64_t packed[kOptMaxWords / 4];
    for (int32_t q = 0; q < words / 4; ++q)
      packed[q] = uint64_t{set[4 * q]} | uint64_t{set[4 * q + 1]} << 16 |
                  uint64_t{set[4 * q + 2]} << 32 | uint64_t{set[4 * q + 3]} << 48;
    steps_back_packed(packed, dec, words / 4, 1, 0);
    for (int32_t v = 0; v < words; ++v)
      out[v] = static_cast<uint16_t>(packed[v / 4] >> (16 * (v % 4)));
  } else {
    step_back(set, dec, words, 16, out);
  }
}

void dpcm_opt_close_spill(dpcm_optimal *enc) {
  if (enc->spill != nullptr)
    std::fclose(enc->spill);
  enc->spill = nullptr;
}

dpcm_opt_spill_cache *dpcm_opt_new_spill_cache(size_t *bytes) {
  dpcm_opt_spill_cache *sc = new (std::nothrow) dpcm_opt_spill_cache;
  if (sc != nullptr) {
    sc->write_first = sc->read_first = 0;
    sc->write_count = sc->read_count = 0;
  }
  *bytes = sizeof(dpcm_opt_spill_cache);
  return sc;
}

void dpcm_opt_free_spill_cache(dpcm_opt_spill_cache *sc) { delete sc; }
