#include "dpcm/dpcm.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// A target held to [lowest - 1, highest]: compared with any level in range
// it gives the same answer as the target itself.
int32_t held_target(int32_t target, const dpcm_state *st) {
  if (target < st->lowest - 1) return st->lowest - 1;
  if (target > st->highest) return st->highest;
  return target;
}

// Plans the steps of up to max_groups groups: how many samples each step
// reads. Returns the groups planned; *reads gets the samples they read.
size_t plan(const dpcm_state *st, dpcm_block *blk, size_t max_groups, size_t *reads,
            bool *every_step_reads_one) {
  int32_t rate = st->params->rate_percent;
  int32_t phase = st->phase;
  blk->reads_before[0] = 0;
  blk->phase_before[0] = phase;
  // At rate 100 the phase stays where it starts and each step reads one
  // sample: group g starts after 8 * g samples.
  *every_step_reads_one = rate == kPhaseWhole && phase == kPhaseStart;
  if (*every_step_reads_one) {
    *reads = 8 * max_groups;
    return max_groups;
  }
  uint32_t n = 0;
  size_t g = 0;
  while (g < max_groups && n + kMaxReadsPerGroup <= kBlockSamples) {
    for (size_t i = 0; i < 8; ++i) {
      n += dpcm_reads_for_step(&phase, rate);
      blk->reads_through[8 * g + i] = n;
    }
    ++g;
    blk->reads_before[g] = n;
    blk->phase_before[g] = phase;
  }
  *reads = n;
  return g;
}

// The serial part: each step's level from the level before it and the
// target of the last sample read, all counted from the lowest level. Only
// the levels are kept: the direction of every step can be read off them
// afterwards, off the serial chain.
template <bool kEveryStepReadsOne>
void walk(dpcm_block *blk, size_t groups, int32_t top) {
  const int16_t *target_of = blk->target_of;
  const int16_t *sample = blk->samples + 1;  // each step's sample, at rate 100
  const uint32_t *reads = blk->reads_through; // or its index, at other rates
  uint8_t *level_out = blk->levels + 1;
  uint8_t *const end = level_out + 8 * groups;
  int32_t level = blk->levels[0];
  while (level_out != end) {
    for (size_t i = 0; i < 8; ++i) {
      int16_t s = kEveryStepReadsOne ? sample[i] : blk->samples[reads[i]];
      uint32_t up;
      level = dpcm_move(level, target_of[static_cast<uint16_t>(s)], 0, top, &up);
      level_out[i] = static_cast<uint8_t>(level);
    }
    level_out += 8;
    if (kEveryStepReadsOne)
      sample += 8;
    else
      reads += 8;
  }
}

// Direction bits and rendered samples of the steps walked.
template <int32_t kBits>
void render(dpcm_block *blk, size_t steps, int32_t lowest, uint8_t *wav_bytes) {
  const uint8_t *levels = blk->levels;
  const auto top = static_cast<uint8_t>((1 << kBits) - 1);
  for (size_t k = 0; k < steps; ++k) {
    uint8_t after = levels[k + 1];
    blk->ups[k] = dpcm_went_up(levels[k], after, top);
    uint16_t v = dpcm_render16(static_cast<int16_t>(after + lowest), kBits);
    // One 16-bit store, first byte lowest whatever the host's byte order.
    if constexpr (std::endian::native == std::endian::big)
      v = static_cast<uint16_t>(v >> 8 | v << 8);
    std::memcpy(wav_bytes + 2 * k, &v, sizeof v);
  }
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

} // namespace

void dpcm_init(dpcm_state *st, const dpcm_params *params) {
  st->phase = kPhaseStart;
  st->target = 0;
  st->sample = 0;
  st->level = 0;
  st->lowest = -(1 << params->out_bits) / 2;
  st->highest = (1 << params->out_bits) / 2 - 1;
  st->params = params;
}

int dpcm_step(dpcm_state *st, wave_src *src, uint8_t sample[2]) {
  for (uint32_t n = dpcm_reads_for_step(&st->phase, st->params->rate_percent); n > 0; --n) {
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
}

size_t dpcm_encode(dpcm_state *st, dpcm_block *blk, wave_src *src, size_t max_groups,
                   uint8_t *wav_bytes, uint8_t *code_bytes) {
  if (max_groups > kBlockGroups) max_groups = kBlockGroups;
  size_t reads;
  bool every_step_reads_one;
  size_t planned = plan(st, blk, max_groups, &reads, &every_step_reads_one);

  int16_t *samples = blk->samples;
  size_t from_data = wav_read_samples(src, samples + 1, reads);

  // A group runs only if data bytes were left before it: if every sample
  // read came from the data and some is still left, all of them run;
  // otherwise those that start before the first sample fetched past the end.
  size_t groups = planned;
  if (from_data < reads || src->data_left == 0) {
    if (every_step_reads_one) {
      groups = (from_data + 7) / 8;
    } else {
      const uint32_t *before = blk->reads_before;
      groups = static_cast<size_t>(std::lower_bound(before, before + planned, from_data) - before);
    }
  }
  if (groups == 0) return 0;

  size_t steps = 8 * groups;
  samples[0] = static_cast<int16_t>(st->sample);
  int32_t lowest = st->lowest, top = st->highest - lowest;
  blk->levels[0] = static_cast<uint8_t>(st->level - lowest);
  if (every_step_reads_one)
    walk<true>(blk, groups, top);
  else
    walk<false>(blk, groups, top);

  size_t used = every_step_reads_one ? steps : blk->reads_before[groups];
  if (used > 0) {
    st->sample = samples[used];
    st->target = dpcm_target(st->sample, st->params);
  }
  st->level = blk->levels[steps] + lowest;
  if (!every_step_reads_one) st->phase = blk->phase_before[groups];

  switch (st->params->out_bits) {
  case 2: render<2>(blk, steps, lowest, wav_bytes); break;
  case 3: render<3>(blk, steps, lowest, wav_bytes); break;
  case 4: render<4>(blk, steps, lowest, wav_bytes); break;
  case 5: render<5>(blk, steps, lowest, wav_bytes); break;
  case 6: render<6>(blk, steps, lowest, wav_bytes); break;
  case 7: render<7>(blk, steps, lowest, wav_bytes); break;
  default: render<8>(blk, steps, lowest, wav_bytes); break;
  }
  pack_groups(blk->ups, groups, code_bytes);
  return groups;
}
