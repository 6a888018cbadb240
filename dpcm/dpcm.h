// The dpcm room: levels and direction bits. The step rule and the block
// encoder that follows it (the exact search lives in search/, on top of
// this room), the decoder, rendering levels
// as 16-bit samples and packing directions eight to a byte. It knows
// nothing of files beyond the samples it pulls from a WAV source.
//
// The resampling 1-bit delta modulator.
//
// Each output step pulls as many source samples as the rate asks for,
// scales the last of them to a target level and moves the decoded level one
// unit towards it. The direction is the step's 1-bit code; the level,
// rendered as a 16-bit sample, is the decoded output.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wav/wav.h"

// The three conversion parameters, after clamping.
struct dpcm_params {
  int32_t rate_percent; // output rate as a percentage of the source's, 1..1000; 0: in Hz below
  int32_t max_amp;      // gain from source samples to levels, 2 and up
  int32_t out_bits;     // bit depth of the decoded level, 2..8
  // Or the output rate in steps per second (per channel), 0 when the rate
  // is a percent. dpcm_settle_hz settles it against the source's rate: one
  // that is a whole percent of it runs as that percent (rate_percent set,
  // source_hz 0), any other runs the accumulator in Hz (rate_percent 0,
  // source_hz the source's samples per second per channel).
  int32_t rate_hz = 0;
  uint32_t source_hz = 0;
};

constexpr dpcm_params kDefaultParams = {50, 100, 7};

// An aim is what an encoder is asked to come close to at one step, in 1/256
// of a level. Aims are held to +-2^24 (+-65536 levels): far beyond any
// level, and small enough that every cost of the optimal search fits 64-bit
// integers with room to spare.
constexpr int kAimFracBits = 8;
constexpr int32_t kAimLimit = 1 << 24;

// Phase at the start: the first step always reads exactly one sample.
constexpr int32_t kPhaseStart = 99;
// Source samples are read while the phase is below this.
constexpr int32_t kPhaseWhole = 100;

struct dpcm_state {
  int32_t phase;  // resampling accumulator, in percent of a source sample
  uint64_t hz_phase; // the same at a rate in Hz (source_hz set), in Hz
  int32_t target; // scaled value of the last source sample read
  int32_t sample; // that source sample itself (0 before the first read)
  int32_t level;  // the decoded level, always within [lowest, highest]
  int32_t lowest;  // -2^(bits-1)
  int32_t highest; // 2^(bits-1) - 1
  const dpcm_params *params;
};

void dpcm_init(dpcm_state *st, const dpcm_params *params);

// One step: fills the two bytes of its 16-bit little-endian sample and
// returns the direction bit (1 up, 0 down).
int dpcm_step(dpcm_state *st, wave_src *src, uint8_t sample[2]);

// Source samples to read for the next step; advances the phase.
inline uint32_t dpcm_reads_for_step(int32_t *phase, int32_t rate_percent) {
  uint32_t n = 0;
  while (*phase < kPhaseWhole) {
    *phase += rate_percent;
    ++n;
  }
  *phase -= kPhaseWhole;
  return n;
}

// The accumulator's two amounts: per_read added for each source sample
// read, per_step taken away for each step. A rate percent adds the percent
// and takes 100; a rate in Hz adds the Hz and takes the source's Hz. Either
// starts at per_step - 1, so that the first step reads exactly one sample.
struct dpcm_ratio {
  uint64_t per_read;
  uint64_t per_step;
};

inline dpcm_ratio dpcm_ratio_of(const dpcm_params *p) {
  if (p->source_hz != 0)
    return {static_cast<uint64_t>(p->rate_hz), p->source_hz};
  return {static_cast<uint64_t>(p->rate_percent), static_cast<uint64_t>(kPhaseWhole)};
}

// The rates in Hz a source of source_rate samples per second (per channel)
// takes: 1 % to 1000 % of it, ceil(source_rate / 100) to 10 * source_rate.
inline uint64_t dpcm_hz_lowest(uint32_t source_rate) { return (uint64_t{source_rate} + 99) / 100; }
inline uint64_t dpcm_hz_highest(uint32_t source_rate) { return uint64_t{source_rate} * 10; }

// Settles a rate in Hz (rate_hz) against the source's rate. The decisions
// of the accumulator depend only on the ratio of its two amounts, so a rate
// that is a whole percent of the source's (100 * Hz a multiple of it) runs
// as that percent, with its outputs; any other runs in Hz. False, leaving
// *p as it was, for a rate outside dpcm_hz_lowest .. dpcm_hz_highest.
bool dpcm_settle_hz(dpcm_params *p, uint32_t source_rate);

// Source samples to read for the next step at a rate in Hz; advances the
// phase, which stays below max(per_read, per_step).
inline uint32_t dpcm_reads_for_step_hz(uint64_t *phase, uint64_t per_read, uint64_t per_step) {
  uint32_t n = 0;
  while (*phase < per_step) {
    *phase += per_read;
    ++n;
  }
  *phase -= per_step;
  return n;
}

// floor(n * a / b) and ceil(n * a / b) for a and b below 2^32, without
// overflow on the way (the result itself fits 64 bits).
inline uint64_t dpcm_mul_div(uint64_t n, uint64_t a, uint64_t b) {
  return n / b * a + n % b * a / b;
}
inline uint64_t dpcm_mul_div_up(uint64_t n, uint64_t a, uint64_t b) {
  return n / b * a + (n % b * a + b - 1) / b;
}

// Groups of eight steps a run makes from a source of `samples` samples. A
// group runs while some sample is left before it, and k steps read
// ceil((per_step * k - (per_step - 1)) / per_read) samples in all, so group
// g (from 0) runs when 8 * g * per_step <= (per_step - 1) + per_read *
// (samples - 1). Saturates for counts no file reaches.
inline uint64_t dpcm_groups_in(uint64_t samples, dpcm_ratio r) {
  if (samples == 0)
    return 0;
  uint64_t start = r.per_step - 1;
  uint64_t per_group = 8 * r.per_step;
  if (samples - 1 > (UINT64_MAX - start) / r.per_read)
    return UINT64_MAX / 8;
  return (r.per_read * (samples - 1) + start) / per_group + 1;
}

// The same at a rate percent (the phase starts at 99: group g runs when
// 800g - 99 <= rate * (samples - 1)), and at the parameters' rate.
inline uint64_t dpcm_groups_for(uint64_t samples, int32_t rate_percent) {
  return dpcm_groups_in(samples, {static_cast<uint64_t>(rate_percent),
                                  static_cast<uint64_t>(kPhaseWhole)});
}
inline uint64_t dpcm_groups_at(uint64_t samples, const dpcm_params *p) {
  return dpcm_groups_in(samples, dpcm_ratio_of(p));
}

// A source sample scaled to a target level: s * amp * 12 / (2 * (16 - bits)),
// truncated, then rounded to whole levels with halves going up. The product
// is formed in 64 bits, so every amplitude gives the exact target, which
// always fits in 32 bits.
inline int32_t dpcm_target(int32_t sample, const dpcm_params *p) {
  int64_t product = int64_t{sample} * p->max_amp * 12;
  int64_t quotient = product / (2 * (16 - p->out_bits));
  return static_cast<int32_t>((quotient + 0x4000) >> 15);
}

// Moves the level one unit towards the target: down when the target is
// below it, up otherwise (equality included), and holds it within the
// bounds. Sets *up to the direction bit. Only a step from a bound can leave
// the range, so that check is all but never taken.
inline int32_t dpcm_move(int32_t level, int32_t target, int32_t lowest, int32_t highest,
                         uint32_t *up) {
  uint32_t rise = target >= level;
  *up = rise;
  int32_t moved = level - 1 + 2 * static_cast<int32_t>(rise);
  bool outside = static_cast<uint32_t>(moved - lowest) > static_cast<uint32_t>(highest - lowest);
#if defined(__GNUC__)
  outside = __builtin_expect(outside, 0);
#endif
  if (outside) moved = moved < lowest ? lowest : highest;
  return moved;
}

// A level as a 16-bit little-endian sample: the first (low) byte is the
// level shifted right by 16 - bits (so only its sign fill), the second the
// level itself. dpcm_render16 gives it as a value, first byte in the low
// half; dpcm_render as the two bytes.
inline uint16_t dpcm_render16(int16_t level, int32_t bits) {
  return static_cast<uint16_t>(((level >> (16 - bits)) & 0xFF) | (level & 0xFF) << 8);
}

inline void dpcm_render(int32_t level, int32_t bits, uint8_t *out) {
  uint16_t v = dpcm_render16(static_cast<int16_t>(level), bits);
  out[0] = static_cast<uint8_t>(v & 0xFF);
  out[1] = static_cast<uint8_t>(v >> 8);
}

// The direction bit of a step read off the levels before and after it: up
// exactly when the level rose, or stayed at the highest level (a step down
// never ends there: it starts at most there). Levels of any integer type:
// compared in their own width, a loop over byte-sized levels stays narrow.
template <typename Level> inline uint8_t dpcm_went_up(Level before, Level after, Level highest) {
  return static_cast<uint8_t>((after > before) | (after == highest));
}

// Eight direction bits (each byte 0 or 1, first step first) as one code
// byte, first step in the least significant bit: the bytes are read as one
// 64-bit word, first byte lowest, and a multiply gathers bit 8 * i into bit
// 56 + i.
inline uint8_t dpcm_pack_directions(const uint8_t *ups) {
  uint64_t word;
  std::memcpy(&word, ups, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = 0;
    for (int i = 7; i >= 0; --i)
      word = word << 8 | ups[i];
  }
  constexpr uint64_t kGather = 0x0102040810204080u;
  return static_cast<uint8_t>(word * kGather >> 56);
}

// Block encoding: the same steps as dpcm_step, many at a time.
constexpr size_t kBlockGroups = 2048;             // groups of eight steps per block
constexpr size_t kBlockSteps = kBlockGroups * 8;
constexpr int32_t kMaxRate = 1000;                 // highest rate percent blocks take
// The phase always lies in [0, max(rate, 100)).
constexpr size_t kMaxPhases = kMaxRate;
// Above rate 100 one sample serves a run of at most ceil(rate / 100) steps.
constexpr size_t kMaxRun = 16;
constexpr size_t kMaxLevels = 256;                 // levels at 8 bits
constexpr size_t kRunPatternSteps = kMaxLevels + kMaxRun;

// Tables and scratch space for dpcm_encode; about 600 KiB, so the caller
// keeps it on the heap. Levels and targets in it are counted from the
// lowest level (level - lowest, 0 .. 2^bits - 1): moves are the same
// counted from any origin, and from this one a level fits a byte.
struct dpcm_block {
  // Target of every 16-bit sample value (indexed as unsigned), held to
  // [lowest - 1, highest] (that keeps every comparison with a level as it
  // is), counted from the lowest level.
  int16_t target_of[65536];

  // The phase cycle. After the first step the phase runs through
  // cycle_steps values over and over, the steps of one round reading
  // cycle_reads samples between them; a round starts anywhere on it.
  uint32_t cycle_steps;
  uint32_t cycle_reads;
  int16_t cycle_at[kMaxPhases];   // position on the cycle of each phase, -1 if off it
  int16_t cycle_phase[kMaxPhases]; // phase before the step at each position
  // Samples read by the steps at positions [0, i) of a round, i to cycle_steps.
  uint32_t cycle_reads_before[kMaxPhases + 1];
  // Above rate 100, where a step reads one sample or none: the position of
  // each of a round's reads.
  uint32_t cycle_read_at[kPhaseWhole];

  // Above rate 100 a sample's target holds for a run of steps, and from a
  // level at or below the target the run's levels are those of the climb
  // from the lowest level; from above, those of the descent from the
  // highest. For target t, run_walks[t + 1][x] is the level x steps up from
  // 0 with t held, and run_walks[t + 1][kRunPatternSteps + y] the level y
  // steps down from the highest.
  uint8_t run_walks[kMaxLevels + 1][2 * kRunPatternSteps];

  // The block's plan. Up to rate 100 (every step reads): for each step,
  // the sample read last, counted from 0 among the block's reads. Above:
  // for each sample s = 1..n read, the step that reads it, plan[0] = 0 and
  // plan[n + 1] the block's steps, so that sample s (0: the one carried in)
  // holds from step plan[s] up to plan[s + 1].
  uint32_t plan[kBlockSteps + 2];
  // Up to rate 100 each step's last sample; above, samples[0] is the
  // sample carried in from the previous step and samples 1..n those read.
  int16_t samples[kBlockSteps + 1];
  uint8_t levels[kBlockSteps + 1 + kMaxRun]; // level before the block, then after each step
  uint8_t ups[kBlockSteps];                  // direction bit of each step
};

void dpcm_block_init(dpcm_block *blk, const dpcm_params *params);

// Runs up to max_groups (at most kBlockGroups) groups of eight steps, at
// rates 1 to kMaxRate or at a rate in Hz (settled). A group runs only while the source has data bytes
// left before it. Writes 16
// sample bytes per group to wav_bytes and one direction byte per group to
// code_bytes, first step in the least significant bit. Returns the groups run.
size_t dpcm_encode(dpcm_state *st, dpcm_block *blk, wave_src *src, size_t max_groups,
                   uint8_t *wav_bytes, uint8_t *code_bytes);
