#include "dpcm/dpcm.h"

namespace {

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
  // At rate 100 the phase stays where it starts and each step reads one sample.
  *every_step_reads_one = rate == kPhaseWhole && phase == kPhaseStart;
  if (*every_step_reads_one) {
    for (size_t g = 1; g <= max_groups; ++g) {
      blk->reads_before[g] = static_cast<uint32_t>(8 * g);
      blk->phase_before[g] = phase;
    }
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

template <bool kEveryStepReadsOne>
int32_t walk(const dpcm_state *st, dpcm_block *blk, size_t groups, uint8_t *code_bytes) {
  const int16_t *targets = blk->samples;
  int32_t level = st->level, lowest = st->lowest, highest = st->highest;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t byte = 0;
    for (size_t i = 0; i < 8; ++i) {
      size_t k = 8 * g + i;
      int32_t target = targets[kEveryStepReadsOne ? k + 1 : blk->reads_through[k]];
      uint32_t up;
      level = dpcm_move(level, target, lowest, highest, &up);
      blk->levels[k] = static_cast<int8_t>(level);
      byte |= up << i;
    }
    code_bytes[g] = static_cast<uint8_t>(byte);
  }
  return level;
}

} // namespace

void dpcm_init(dpcm_state *st, const dpcm_params *params) {
  st->phase = kPhaseStart;
  st->target = 0;
  st->level = 0;
  st->lowest = -(1 << params->out_bits) / 2;
  st->highest = (1 << params->out_bits) / 2 - 1;
  st->params = params;
}

int dpcm_step(dpcm_state *st, wave_src *src, uint8_t sample[2]) {
  for (uint32_t n = dpcm_reads_for_step(&st->phase, st->params->rate_percent); n > 0; --n)
    st->target = dpcm_target(get_next_wav_sample(src), st->params);
  uint32_t up;
  st->level = dpcm_move(st->level, st->target, st->lowest, st->highest, &up);
  dpcm_render(st->level, st->params->out_bits, sample);
  return static_cast<int>(up);
}

void dpcm_block_init(dpcm_block *blk, const dpcm_params *params) {
  dpcm_state bounds;
  dpcm_init(&bounds, params);
  for (uint32_t u = 0; u < 65536; ++u) {
    int32_t s = static_cast<int16_t>(static_cast<uint16_t>(u));
    blk->target_of[u] = static_cast<int16_t>(held_target(dpcm_target(s, params), &bounds));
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

  // A group runs only if data bytes were left before it.
  size_t groups = 0;
  while (groups < planned) {
    size_t before = blk->reads_before[groups];
    bool data_left = before < from_data ||
                     (before == reads && from_data == reads && src->data_left > 0);
    if (!data_left) break;
    ++groups;
  }
  if (groups == 0) return 0;

  // Targets for the samples the run groups read; slot 0 carries the
  // target of the step before this block.
  size_t used = blk->reads_before[groups];
  int32_t carried = held_target(st->target, st);
  if (used > 0) st->target = dpcm_target(samples[used], st->params);
  samples[0] = static_cast<int16_t>(carried);
  for (size_t i = 1; i <= used; ++i)
    samples[i] = blk->target_of[static_cast<uint16_t>(samples[i])];

  st->level = every_step_reads_one ? walk<true>(st, blk, groups, code_bytes)
                                   : walk<false>(st, blk, groups, code_bytes);
  st->phase = blk->phase_before[groups];

  int32_t bits = st->params->out_bits;
  for (size_t k = 0; k < 8 * groups; ++k) dpcm_render(blk->levels[k], bits, wav_bytes + 2 * k);
  return groups;
}
