// The modulator: the step rule, the phase accumulator's reads, the block
// encoder of the plain conversion, rendering and packing.
#include "dpcm/dpcm.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdio>

namespace {

// The groups that run when the data ran out within a block: those that
// start before the first sample fetched past the end. reads_before(g) is
// the samples read before group g; the first group without data is found
// by halving [0, max_groups].
template <typename ReadsBefore>
size_t groups_with_data(size_t max_groups, uint64_t from_data, ReadsBefore reads_before) {
  size_t lo = 0, hi = max_groups;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (reads_before(mid) < from_data)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// A target held to [lowest - 1, highest]: compared with any level in range
// it gives the same answer as the target itself.
int32_t held_target(int32_t target, const dpcm_state *st) {
  if (target < st->lowest - 1) return st->lowest - 1;
  if (target > st->highest) return st->highest;
  return target;
}

// Where a block starts on the phase cycle.
struct cycle_start {
  uint32_t at;     // position of the block's first step
  uint32_t unread; // samples the round counts before that step which the phase never read
};

cycle_start locate(const dpcm_block *blk, int32_t phase, int32_t rate) {
  int32_t at = blk->cycle_at[phase];
  if (at >= 0) return {static_cast<uint32_t>(at), 0};
  // Only the starting phase lies off the cycle, and only below rate 100. A
  // step from it reads phase / rate samples fewer than a step from
  // phase % rate, which is on the cycle, and ends on the same phase.
  return {static_cast<uint32_t>(blk->cycle_at[phase % rate]), static_cast<uint32_t>(phase / rate)};
}

// Samples read by the steps at positions [0, i), counted on from position 0
// of a round through as many rounds as i spans.
size_t reads_to(const dpcm_block *blk, size_t i) {
  return blk->cycle_reads_before[i % blk->cycle_steps] + i / blk->cycle_steps * blk->cycle_reads;
}

// Samples read by the first `steps` steps of a block.
size_t reads_in(const dpcm_block *blk, cycle_start c, size_t steps) {
  return reads_to(blk, c.at + steps) - reads_to(blk, c.at) - c.unread;
}

// Fills out[0, n) with a sequence that goes up by `stride` every `period`
// entries, given first(i) for one period: the period once, then what is
// there copied on after itself with its rise added, doubling each time.
template <class First>
void fill_periodic(uint32_t *out, size_t n, size_t period, uint32_t stride, First first) {
  size_t have = std::min(period, n);
  for (size_t i = 0; i < have; ++i) out[i] = first(i);
  for (size_t rounds = 1; have < n; rounds *= 2) {
    size_t m = std::min(have, n - have);
    auto add = static_cast<uint32_t>(stride * rounds);
    for (size_t i = 0; i < m; ++i) out[have + i] = out[i] + add;
    have += m;
  }
}

// Up to rate 100: plan[j] is the sample read last by step j, counted from
// 0 among the block's reads. Returns the samples read.
size_t plan_reads(dpcm_block *blk, cycle_start c, size_t steps) {
  size_t base = reads_to(blk, c.at) + c.unread + 1;
  fill_periodic(blk->plan, steps, blk->cycle_steps, blk->cycle_reads, [&](size_t j) {
    return static_cast<uint32_t>(reads_to(blk, c.at + j + 1) - base);
  });
  return blk->plan[steps - 1] + size_t{1};
}

// Above rate 100: plan[s] is the step that reads sample s (1..n), plan[0]
// = 0 and plan[n + 1] = steps. Returns n.
size_t plan_runs(dpcm_block *blk, cycle_start c, size_t steps) {
  size_t n = reads_in(blk, c, steps);
  uint32_t per_round = blk->cycle_reads;
  size_t first_read = blk->cycle_reads_before[c.at]; // of the round, at or after c.at
  fill_periodic(blk->plan + 1, n, per_round, blk->cycle_steps, [&](size_t s) {
    size_t k = first_read + s;
    size_t at = blk->cycle_read_at[k % per_round] + k / per_round * blk->cycle_steps;
    return static_cast<uint32_t>(at - c.at);
  });
  blk->plan[0] = 0;
  blk->plan[n + 1] = static_cast<uint32_t>(steps);
  return n;
}

// The serial part, walked in units: each unit moves the level from the one
// before, all counted from the lowest level, and stores the levels after
// its steps; the direction of every step is read off the levels
// afterwards, off the serial chain.

// Up to rate 100 a unit is one step, with the target of the step's sample.
struct step_units {
  static constexpr size_t kGap = 0; // levels a chain may write past its last step
  const int16_t *target_of;
  const int16_t *samples; // each step's sample
  uint8_t *levels;
  int32_t top;

  size_t steps_before(size_t u) const { return u; }
  int32_t target(size_t u) const { return target_of[static_cast<uint16_t>(samples[u])]; }
  int32_t end_level(size_t u) const { return levels[u + 1]; }
  int32_t next(int32_t level, size_t u) const {
    uint32_t up;
    return dpcm_move(level, target(u), 0, top, &up);
  }
  template <bool kExact> int32_t advance(int32_t level, size_t u) const {
    level = next(level, u);
    levels[u + 1] = static_cast<uint8_t>(level);
    return level;
  }
};

// Above rate 100 a unit is the run of steps that one sample serves: its
// levels are a stretch of the climb or the descent under its target, copied
// kMaxRun at a time (the copy may run past the unit, never past kGap after
// the chain's last step) or exactly.
struct run_units {
  static constexpr size_t kGap = kMaxRun;
  const int16_t *target_of;
  const int16_t *samples; // samples[s] holds from step plan[s] up to plan[s + 1]
  const uint32_t *plan;
  uint8_t *levels;
  const uint8_t (*run_walks)[2 * kRunPatternSteps];
  int32_t top;

  size_t steps_before(size_t u) const { return plan[u]; }
  int32_t target(size_t u) const { return target_of[static_cast<uint16_t>(samples[u])]; }
  int32_t end_level(size_t u) const { return levels[plan[u + 1]]; }
  const uint8_t *walk_from(int32_t level, size_t u) const {
    int32_t t = target(u);
    int32_t down = static_cast<int32_t>(kRunPatternSteps) + top - level;
    return run_walks[t + 1] + (level <= t ? level : down);
  }
  int32_t next(int32_t level, size_t u) const { return walk_from(level, u)[plan[u + 1] - plan[u]]; }
  template <bool kExact> int32_t advance(int32_t level, size_t u) const {
    const uint8_t *from = walk_from(level, u);
    uint32_t first = plan[u], steps = plan[u + 1] - first;
    std::memcpy(levels + first + 1, from + 1, kExact ? steps : kMaxRun);
    return from[steps];
  }
};

// Speculative chains walked side by side.
constexpr size_t kChains = 4;
// Units a chain walks, without storing levels, before its segment starts:
// two walks under the same targets meet once the targets have passed
// between them, and after that agree.
constexpr size_t kLeadUnits = 64;
// Fewer units than this per chain walk as one chain.
constexpr size_t kMinChainUnits = 2 * kLeadUnits;

// A first level for a walk that starts at unit u: the target of the unit
// before, or one above it, whichever has the parity that the level would
// have if no step before had been held at a bound.
template <class W> int32_t guess_level(const W &w, size_t u, int32_t level0) {
  int32_t g = std::clamp(w.target(u - 1), 0, w.top);
  if (((g ^ (level0 + static_cast<int32_t>(w.steps_before(u) & 1))) & 1) != 0)
    g += g < w.top ? 1 : -1;
  return g;
}

// Walks units first[s] + [0, count) of every chain s, side by side.
template <class W>
void side_by_side(const W *chain, const size_t *first, size_t count, int32_t *level) {
  for (size_t i = 0; i < count; ++i) {
#pragma GCC unroll 8
    for (size_t s = 0; s < kChains; ++s)
      level[s] = chain[s].template advance<false>(level[s], first[s] + i);
  }
}

// Steps a fixed distance apart, which the compiler folds into every
// address: each chain costs one register, its level.
template <size_t kApart>
void steps_apart(const step_units &w, size_t count, int32_t *level) {
  int32_t l[kChains];
  for (size_t s = 0; s < kChains; ++s) l[s] = level[s];
  for (size_t i = 0; i < count; ++i) {
#pragma GCC unroll 8
    for (size_t s = 0; s < kChains; ++s) l[s] = w.advance<false>(l[s], i + s * kApart);
  }
  for (size_t s = 0; s < kChains; ++s) level[s] = l[s];
}

void side_by_side(const step_units *chain, const size_t *first, size_t count, int32_t *level) {
  constexpr size_t kApart = kBlockSteps / kChains; // the segments of a whole block
  bool apart = true;
  for (size_t s = 0; s < kChains; ++s) apart = apart && first[s] == s * kApart;
  if (apart)
    steps_apart<kApart>(chain[0], count, level);
  else
    side_by_side<step_units>(chain, first, count, level);
}

// Walks units [0, units) from level0. The chain is cut into kChains
// segments walked side by side, each but the first from a guessed level
// kLeadUnits units before it starts, chain s writing its levels s * kGap
// further on. Then each segment in turn is checked: where the level it
// started from differs from the level the segment before ended on, it is
// walked again from that level until it meets its first walk (from there on
// the two agree) or to its end. Last the gaps are closed.
template <class W> void walk_units(const W &base, size_t units, int32_t level0) {
  if (units < kChains * kMinChainUnits) {
    int32_t level = level0;
    for (size_t u = 0; u < units; ++u) level = base.template advance<false>(level, u);
    return;
  }
  W chain[kChains];
  size_t first[kChains + 1];
  int32_t level[kChains], start[kChains];
  for (size_t s = 0; s < kChains; ++s) {
    chain[s] = base;
    chain[s].levels = base.levels + s * W::kGap;
    first[s] = s * units / kChains;
  }
  first[kChains] = units;
  level[0] = level0;
  for (size_t s = 1; s < kChains; ++s)
    level[s] = guess_level(base, first[s] - kLeadUnits, level0);
  for (size_t i = kLeadUnits; i > 0; --i) {
#pragma GCC unroll 8
    for (size_t s = 1; s < kChains; ++s) level[s] = base.next(level[s], first[s] - i);
  }
  for (size_t s = 0; s < kChains; ++s) start[s] = level[s];

  size_t common = first[1] - first[0];
  for (size_t s = 1; s < kChains; ++s) common = std::min(common, first[s + 1] - first[s]);
  side_by_side(chain, first, common, level);
  for (size_t s = 0; s < kChains; ++s)
    for (size_t u = first[s] + common; u < first[s + 1]; ++u)
      level[s] = chain[s].template advance<false>(level[s], u);

  for (size_t s = 1; s < kChains; ++s) {
    int32_t actual = chain[s - 1].end_level(first[s] - 1);
    if (actual == start[s]) continue;
    for (size_t u = first[s]; u < first[s + 1]; ++u) {
      int32_t before = chain[s].end_level(u);
      actual = chain[s].template advance<true>(actual, u);
      if (actual == before) break;
    }
  }

  if (W::kGap != 0) {
    for (size_t s = 1; s < kChains; ++s) {
      size_t from = base.steps_before(first[s]), to = base.steps_before(first[s + 1]);
      std::memmove(base.levels + from + 1, chain[s].levels + from + 1, to - from);
    }
  }
}

// Direction bits and rendered samples of the steps walked.
template <int32_t kBits>
void render(dpcm_block *blk, size_t from, size_t steps, int32_t lowest, uint8_t *wav_bytes) {
  const uint8_t *levels = blk->levels;
  const auto top = static_cast<uint8_t>((1 << kBits) - 1);
  for (size_t k = from; k < steps; ++k) {
    uint8_t after = levels[k + 1];
    blk->ups[k] = dpcm_went_up(levels[k], after, top);
    uint16_t v = dpcm_render16(static_cast<int16_t>(after + lowest), kBits);
    // One 16-bit store, first byte lowest whatever the host's byte order.
    if constexpr (std::endian::native == std::endian::big)
      v = static_cast<uint16_t>(v >> 8 | v << 8);
    std::memcpy(wav_bytes + 2 * k, &v, sizeof v);
  }
}

// The same sixteen steps at a time, where the host has SSE2: a step went up
// where its level is one above the level before or at the highest, which
// as a byte of all ones or zeros gives its bit by its top bit; a sample's
// first byte is its level's sign fill and the second the level itself (as
// dpcm_render16 lays them out). Returns the steps done, a multiple of 16.
size_t render_sixteens(const dpcm_block *blk, size_t steps, int32_t lowest, int32_t top,
                       uint8_t *wav_bytes, uint8_t *code_bytes) {
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  const __m128i highest = _mm_set1_epi8(static_cast<char>(top));
  const __m128i origin = _mm_set1_epi8(static_cast<char>(lowest));
  size_t k = 0;
  for (; k + 16 <= steps; k += 16) {
    __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blk->levels + k));
    __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blk->levels + k + 1));
    __m128i up = _mm_or_si128(_mm_cmpeq_epi8(after, _mm_add_epi8(before, one)),
                              _mm_cmpeq_epi8(after, highest));
    auto bits = static_cast<uint32_t>(_mm_movemask_epi8(up));
    code_bytes[k / 8] = static_cast<uint8_t>(bits & 0xFF);
    code_bytes[k / 8 + 1] = static_cast<uint8_t>(bits >> 8);
    __m128i level = _mm_add_epi8(after, origin); // the level itself, as a signed byte
    __m128i sign = _mm_cmpgt_epi8(zero, level);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(wav_bytes + 2 * k), _mm_unpacklo_epi8(sign, level));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(wav_bytes + 2 * k + 16),
                     _mm_unpackhi_epi8(sign, level));
  }
  return k;
#else
  (void)blk, (void)steps, (void)lowest, (void)top, (void)wav_bytes, (void)code_bytes;
  return 0;
#endif
}

// One direction byte per group. Four scalar instructions a group: vector
// units without a 64-bit multiply would only spell it out in shifts.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::optimize("no-tree-vectorize")]]
#endif
void pack_groups(const uint8_t *ups, size_t groups, uint8_t *code_bytes) {
#pragma GCC unroll 8
  for (size_t g = 0; g < groups; ++g)
    code_bytes[g] = dpcm_pack_directions(ups + 8 * g);
}

// The phase cycle, from the phase after the first step until it comes
// round again: the phase goes down by 100 modulo the rate at every step,
// so it visits every phase it can reach once per round.
void make_cycle(dpcm_block *blk, int32_t rate) {
  int32_t phase = kPhaseStart;
  dpcm_reads_for_step(&phase, rate);
  std::fill(std::begin(blk->cycle_at), std::end(blk->cycle_at), int16_t{-1});
  uint32_t steps = 0, reads = 0;
  while (blk->cycle_at[phase] < 0) {
    blk->cycle_at[phase] = static_cast<int16_t>(steps);
    blk->cycle_phase[steps] = static_cast<int16_t>(phase);
    blk->cycle_reads_before[steps] = reads;
    uint32_t n = dpcm_reads_for_step(&phase, rate);
    if (n == 1 && rate > kPhaseWhole) blk->cycle_read_at[reads] = steps;
    reads += n;
    ++steps;
  }
  blk->cycle_steps = steps;
  blk->cycle_reads = reads;
  blk->cycle_reads_before[steps] = reads;
}

// The levels under each fixed target, for the runs above one step per
// sample; top is the highest level counted from the lowest.
void make_run_walks(dpcm_block *blk, int32_t top) {
  for (int32_t t = -1; t <= top; ++t) {
    uint8_t *up = blk->run_walks[t + 1], *down = up + kRunPatternSteps;
    int32_t a = 0, d = top;
    up[0] = static_cast<uint8_t>(a);
    down[0] = static_cast<uint8_t>(d);
    for (size_t x = 1; x < kRunPatternSteps; ++x) {
      uint32_t dir;
      a = dpcm_move(a, t, 0, top, &dir);
      d = dpcm_move(d, t, 0, top, &dir);
      up[x] = static_cast<uint8_t>(a);
      down[x] = static_cast<uint8_t>(d);
    }
  }
}

// A block's end, once its levels are walked and st->sample is the sample
// held last: the state moves on to the last level, and the steps' samples
// and direction bytes are rendered.
void finish_block(dpcm_state *st, dpcm_block *blk, size_t groups, uint8_t *wav_bytes,
                  uint8_t *code_bytes) {
  const size_t steps = 8 * groups;
  const int32_t lowest = st->lowest, top = st->highest - lowest;
  st->target = dpcm_target(st->sample, st->params);
  st->level = blk->levels[steps] + lowest;

  size_t done = render_sixteens(blk, steps, lowest, top, wav_bytes, code_bytes);
  switch (st->params->out_bits) {
  case 2: render<2>(blk, done, steps, lowest, wav_bytes); break;
  case 3: render<3>(blk, done, steps, lowest, wav_bytes); break;
  case 4: render<4>(blk, done, steps, lowest, wav_bytes); break;
  case 5: render<5>(blk, done, steps, lowest, wav_bytes); break;
  case 6: render<6>(blk, done, steps, lowest, wav_bytes); break;
  case 7: render<7>(blk, done, steps, lowest, wav_bytes); break;
  default: render<8>(blk, done, steps, lowest, wav_bytes); break;
  }
  pack_groups(blk->ups + done, groups - done / 8, code_bytes + done / 8);
}

// A block at a rate in Hz: the same plan as at a rate percent (up to one
// step per sample, each step's last sample; above, the step that reads each
// sample), made by walking the phase rather than from a cycle. The samples
// that the first k steps read come in closed form: the smallest R with
// phase + R * per_read >= k * per_step.
// The block's levels from the level before it, each step moved towards its
// held sample's target: with runs (more than one sample read a step), by
// the used + 1 samples read and the steps each holds in plan; else one held
// sample a step. Keeps the last sample read for the next block.
void walk_block(dpcm_state *st, dpcm_block *blk, const int16_t *samples, size_t steps, bool runs,
                size_t used) {
  const int32_t top = st->highest - st->lowest;
  blk->levels[0] = static_cast<uint8_t>(st->level - st->lowest);
  if (runs) {
    blk->plan[used + 1] = static_cast<uint32_t>(steps);
    run_units w = {blk->target_of, samples, blk->plan, blk->levels, blk->run_walks, top};
    walk_units(w, used + 1, blk->levels[0]);
    st->sample = samples[used];
  } else {
    step_units w = {blk->target_of, samples, blk->levels, top};
    walk_units(w, steps, blk->levels[0]);
    st->sample = samples[steps - 1];
  }
}

size_t encode_in_hz(dpcm_state *st, dpcm_block *blk, wave_src *src, size_t max_groups,
                    uint8_t *wav_bytes, uint8_t *code_bytes) {
  const uint64_t per_read = static_cast<uint64_t>(st->params->rate_hz);
  const uint64_t per_step = st->params->source_hz;
  const uint64_t phase0 = st->hz_phase;
  const bool runs = per_read > per_step;
  auto reads_by = [&](size_t k) -> uint64_t {
    uint64_t need = uint64_t{k} * per_step;
    return need <= phase0 ? 0 : (need - phase0 + per_read - 1) / per_read;
  };
  const size_t planned = 8 * max_groups;
  int16_t *samples = blk->samples;
  uint64_t phase = phase0;
  size_t reads = 0, from_data;
  // The walks below take no branch on the phase: a step's reads come from
  // comparing the phase with one bound.
  if (runs) {
    // Each step reads one sample (where the phase is below per_step) or
    // none. Its step is written in the next free place either way, and
    // kept only where it read.
    const uint64_t change = 0 - per_step, change_read = per_read - per_step;
    for (size_t j = 0; j < planned; ++j) {
      const bool read = phase < per_step;
      blk->plan[reads + 1] = static_cast<uint32_t>(j);
      reads += read;
      phase += read ? change_read : change;
    }
    blk->plan[0] = 0;
    blk->plan[reads + 1] = static_cast<uint32_t>(planned);
    samples[0] = static_cast<int16_t>(st->sample);
    from_data = wav_read_samples(src, samples + 1, reads);
  } else {
    // Each step reads q = per_step / per_read samples, or one more where
    // the phase is below the remainder, and holds the last. That holds for
    // a phase below per_read, as every step leaves it; only the run's first
    // step starts from a phase above, and is walked.
    size_t j = 0;
    if (phase >= per_read) {
      reads = dpcm_reads_for_step_hz(&phase, per_read, per_step);
      blk->plan[j++] = static_cast<uint32_t>(reads - 1);
    }
    const uint64_t q = per_step / per_read, rest = per_step % per_read;
    // The phase's change: less per_step, plus q or q + 1 reads (modulo 2^64,
    // the sum comes out in range).
    const uint64_t change = q * per_read - per_step, change_more = change + per_read;
    for (; j < planned; ++j) {
      const bool more = phase < rest;
      reads += q + more;
      phase += more ? change_more : change;
      blk->plan[j] = static_cast<uint32_t>(reads - 1);
    }
    from_data = wav_read_picked(src, reads, blk->plan, planned, samples);
  }

  // A group runs only if data bytes were left before it, as at a rate
  // percent.
  size_t groups = max_groups;
  if (from_data < reads || src->data_left == 0)
    groups = groups_with_data(max_groups, from_data, [&](size_t g) { return reads_by(8 * g); });
  if (groups == 0) return 0;

  const size_t steps = 8 * groups;
  const uint64_t used = reads_by(steps);
  walk_block(st, blk, samples, steps, runs, static_cast<size_t>(used));
  st->hz_phase = phase0 + used * per_read - uint64_t{steps} * per_step;
  finish_block(st, blk, groups, wav_bytes, code_bytes);
  return groups;
}

} // namespace

bool dpcm_settle_hz(dpcm_params *p, uint32_t source_rate) {
  const uint64_t hz = p->rate_hz > 0 ? static_cast<uint64_t>(p->rate_hz) : 0;
  if (hz < dpcm_hz_lowest(source_rate) || hz > dpcm_hz_highest(source_rate) || hz == 0)
    return false;
  const uint64_t scaled = hz * static_cast<uint64_t>(kPhaseWhole);
  if (scaled % source_rate == 0) {
    p->rate_percent = static_cast<int32_t>(scaled / source_rate);
    p->source_hz = 0;
  } else {
    p->rate_percent = 0;
    p->source_hz = source_rate;
  }
  return true;
}

void dpcm_init(dpcm_state *st, const dpcm_params *params) {
  st->phase = kPhaseStart;
  st->hz_phase = params->source_hz != 0 ? uint64_t{params->source_hz} - 1 : 0;
  st->target = 0;
  st->sample = 0;
  st->level = 0;
  st->lowest = -(1 << params->out_bits) / 2;
  st->highest = (1 << params->out_bits) / 2 - 1;
  st->params = params;
}

int dpcm_step(dpcm_state *st, wave_src *src, uint8_t sample[2]) {
  const dpcm_params *p = st->params;
  uint32_t reads = p->source_hz != 0
                       ? dpcm_reads_for_step_hz(&st->hz_phase, static_cast<uint64_t>(p->rate_hz),
                                                p->source_hz)
                       : dpcm_reads_for_step(&st->phase, p->rate_percent);
  for (uint32_t n = reads; n > 0; --n) {
    st->sample = get_next_wav_sample(src);
    st->target = dpcm_target(st->sample, st->params);
  }
  uint32_t up;
  st->level = dpcm_move(st->level, st->target, st->lowest, st->highest, &up);
  dpcm_render(st->level, st->params->out_bits, sample);
  return static_cast<int>(up);
}

void dpcm_block_init(dpcm_block *blk, const dpcm_params *params) {
  dpcm_state st;
  dpcm_init(&st, params);
  // Targets rise with the sample: each held target covers one run of
  // sample values, whose end a binary search finds.
  int32_t from = -32768;
  while (from <= 32767) {
    int32_t target = held_target(dpcm_target(from, params), &st);
    int32_t lo = from, hi = 32767; // the run's last sample lies in [lo, hi]
    while (lo < hi) {
      int32_t mid = lo + (hi - lo + 1) / 2;
      if (held_target(dpcm_target(mid, params), &st) == target)
        lo = mid;
      else
        hi = mid - 1;
    }
    for (int32_t s = from; s <= lo; ++s)
      blk->target_of[static_cast<uint16_t>(s)] = static_cast<int16_t>(target - st.lowest);
    from = lo + 1;
  }

  // A rate in Hz walks its phase block by block (encode_in_hz): no cycle,
  // but the runs' levels above one step per sample.
  const bool in_hz = params->source_hz != 0;
  const bool runs = in_hz ? static_cast<uint64_t>(params->rate_hz) > params->source_hz
                          : params->rate_percent > kPhaseWhole;
  if (!in_hz)
    make_cycle(blk, params->rate_percent);
  if (runs)
    make_run_walks(blk, st.highest - st.lowest);
}

size_t dpcm_encode(dpcm_state *st, dpcm_block *blk, wave_src *src, size_t max_groups,
                   uint8_t *wav_bytes, uint8_t *code_bytes) {
  if (max_groups > kBlockGroups) max_groups = kBlockGroups;
  if (max_groups == 0) return 0;
  if (st->params->source_hz != 0)
    return encode_in_hz(st, blk, src, max_groups, wav_bytes, code_bytes);
  const bool runs = st->params->rate_percent > kPhaseWhole;
  cycle_start c = locate(blk, st->phase, st->params->rate_percent);
  size_t planned = 8 * max_groups;
  int16_t *samples = blk->samples;
  size_t reads, from_data;
  const bool every_step_reads_one = blk->cycle_steps == blk->cycle_reads && c.unread == 0;
  // Samples read before group g, for g up to max_groups.
  auto reads_before = [&](size_t g) -> size_t {
    if (runs) return reads_in(blk, c, 8 * g);
    if (every_step_reads_one) return 8 * g;
    return g == 0 ? 0 : blk->plan[8 * g - 1] + size_t{1};
  };
  if (runs) {
    reads = plan_runs(blk, c, planned);
    samples[0] = static_cast<int16_t>(st->sample);
    from_data = wav_read_samples(src, samples + 1, reads);
  } else if (every_step_reads_one) {
    // At rate 100 every sample read is some step's last: no sample to skip.
    reads = planned;
    from_data = wav_read_samples(src, samples, reads);
  } else {
    reads = plan_reads(blk, c, planned);
    from_data = wav_read_picked(src, reads, blk->plan, planned, samples);
  }

  // A group runs only if data bytes were left before it: if every sample
  // read came from the data and some is still left, all of them run;
  // otherwise those that start before the first sample fetched past the end.
  size_t groups = max_groups;
  if (from_data < reads || src->data_left == 0)
    groups = groups_with_data(max_groups, from_data, reads_before);
  if (groups == 0) return 0;

  size_t steps = 8 * groups;
  walk_block(st, blk, samples, steps, runs, runs ? reads_before(groups) : 0);
  st->phase = blk->cycle_phase[(c.at + steps) % blk->cycle_steps];
  finish_block(st, blk, groups, wav_bytes, code_bytes);
  return groups;
}
