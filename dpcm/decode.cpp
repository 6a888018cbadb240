// The packed stream's decoder: code bytes back into levels, a byte's eight
// steps at a time; and levels rendered and packed for the sink.
#include "dpcm/decode.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dpcm/dpcm.h"

namespace {

constexpr int32_t kMinBits = 2;
constexpr int32_t kMaxBits = 8;
constexpr int32_t kDepths = kMaxBits - kMinBits + 1;
constexpr int32_t kStepsPerByte = 8;

// One decoded step: the modulator's move with its direction given by the
// code bit instead of the target. A target equal to the level moves up, one
// just below it moves down.
int32_t decode_step(int32_t level, uint32_t bit, int32_t lowest, int32_t highest) {
  uint32_t up;
  return dpcm_move(level, level - 1 + static_cast<int32_t>(bit), lowest, highest, &up);
}

// Every step maps the level through clamp(level + d, lowest, highest) with
// d = +1 or -1, and a run of such maps is again one map of that shape:
// clamp(level + a, p, q), with a the sum of the moves. Over the levels in
// range, p is where the run ends from the lowest level and q where it ends
// from the highest. So each step of a code byte, from any level, is given by
// three tables: its free offset (the moves summed up to it) and its levels
// from the two bounds. The level after a byte is known in three operations
// from the level before it, and the eight levels of a byte come out together.
struct decode_tables {
  // For each code byte, the sum of the moves up to each of its steps.
  int16_t offset[256][kStepsPerByte];
  // For each depth (from 2 bits) and code byte, the level after each step
  // of the byte when it starts at the lowest level, and at the highest.
  int16_t from_lowest[kDepths][256][kStepsPerByte];
  int16_t from_highest[kDepths][256][kStepsPerByte];
};

// The levels after each step of every code byte, from one start level.
void run_bytes(int32_t start, int32_t lowest, int32_t highest, int16_t (*after)[kStepsPerByte]) {
  for (uint32_t c = 0; c < 256; ++c) {
    int32_t level = start;
    for (int32_t i = 0; i < kStepsPerByte; ++i) {
      level = decode_step(level, c >> i & 1, lowest, highest);
      after[c][i] = static_cast<int16_t>(level);
    }
  }
}

decode_tables build_tables() {
  decode_tables t;
  // Far from any bound the levels are the free offsets.
  run_bytes(0, -1000, 1000, t.offset);
  for (int32_t bits = kMinBits; bits <= kMaxBits; ++bits) {
    int32_t lowest = -(1 << bits) / 2, highest = (1 << bits) / 2 - 1;
    run_bytes(lowest, lowest, highest, t.from_lowest[bits - kMinBits]);
    run_bytes(highest, lowest, highest, t.from_highest[bits - kMinBits]);
  }
  return t;
}

const decode_tables &tables() {
  static const decode_tables t = build_tables();
  return t;
}

// Eight 16-bit lanes, one per step of a code byte (GCC and clang vector
// extensions: SIMD registers where the host has them, plain code elsewhere).
typedef int16_t lanes16 __attribute__((vector_size(16)));
typedef uint16_t ulanes16 __attribute__((vector_size(16)));
typedef int8_t lanes8 __attribute__((vector_size(8)));

lanes16 load_lanes(const int16_t *from) {
  lanes16 v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// dpcm_render16 on eight levels at once: (level >> (16 - bits)) & 0xFF in
// the first byte of each sample, the level's low byte in the second.
void render_lanes(lanes16 after, int32_t bits, uint8_t *out) {
  auto v = reinterpret_cast<ulanes16>(((after >> (16 - bits)) & 0xFF) | (after << 8));
  // First byte lowest whatever the host's byte order.
  if constexpr (std::endian::native == std::endian::big)
    v = v >> 8 | v << 8;
  std::memcpy(out, &v, sizeof v);
}

template <bool kLevels, bool kSamples>
void decode(dpcm_decoder *d, const uint8_t *code, size_t n, int8_t *levels, uint8_t *wav_bytes) {
  const decode_tables &t = tables();
  const int16_t(*lo)[kStepsPerByte] = t.from_lowest[d->bits - kMinBits];
  const int16_t(*hi)[kStepsPerByte] = t.from_highest[d->bits - kMinBits];
  const int32_t bits = d->bits;
  constexpr int32_t kLast = kStepsPerByte - 1;
  int32_t level = d->level;
  for (size_t j = 0; j < n; ++j) {
    uint8_t c = code[j];
    if constexpr (kLevels || kSamples) {
      lanes16 after = static_cast<int16_t>(level) + load_lanes(t.offset[c]);
      lanes16 floor = load_lanes(lo[c]), ceiling = load_lanes(hi[c]);
      after = after < floor ? floor : after;
      after = after > ceiling ? ceiling : after;
      if constexpr (kLevels) {
        auto narrow = __builtin_convertvector(after, lanes8);
        std::memcpy(levels + kStepsPerByte * j, &narrow, sizeof narrow);
      }
      if constexpr (kSamples)
        render_lanes(after, bits, wav_bytes + 2 * kStepsPerByte * j);
    }
    // The level carried to the next byte, apart from the lanes, so that the
    // chain from byte to byte stays three operations long.
    int32_t next = level + t.offset[c][kLast];
    int32_t floor = lo[c][kLast], ceiling = hi[c][kLast];
    level = next < floor ? floor : next > ceiling ? ceiling : next;
  }
  d->level = level;
}

} // namespace

void dpcm_decoder_init(dpcm_decoder *d, int32_t bits, int32_t start_level) {
  if (bits < kMinBits)
    bits = kMinBits;
  if (bits > kMaxBits)
    bits = kMaxBits;
  d->bits = bits;
  d->lowest = -(1 << bits) / 2;
  d->highest = (1 << bits) / 2 - 1;
  if (start_level < d->lowest)
    start_level = d->lowest;
  if (start_level > d->highest)
    start_level = d->highest;
  d->level = start_level;
}

void dpcm_decode_bytes(dpcm_decoder *d, const uint8_t *code, size_t n, int8_t *levels,
                       uint8_t *wav_bytes) {
  if (levels && wav_bytes)
    decode<true, true>(d, code, n, levels, wav_bytes);
  else if (levels)
    decode<true, false>(d, code, n, levels, wav_bytes);
  else if (wav_bytes)
    decode<false, true>(d, code, n, levels, wav_bytes);
  else
    decode<false, false>(d, code, n, levels, wav_bytes);
}

// Sixteen steps at a time with SSE2 where the processor has it (every
// x86-64 one): a step's bit is "went up" (the level above the one before)
// or "at the highest level", lane for lane; the rest one step at a time.
void dpcm_pack_levels(int32_t prev_level, int32_t highest, const int8_t *levels, size_t n_steps,
                      uint8_t *code) {
#if defined(__SSE2__)
  if (n_steps >= 16) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(highest));
    int8_t first[16];
    first[0] = static_cast<int8_t>(prev_level);
    std::memcpy(first + 1, levels, 15);
    __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(first));
    size_t i = 0;
    for (; i + 16 <= n_steps; i += 16) {
      if (i > 0)
        before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(levels + i - 1));
      const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(levels + i));
      const uint32_t up = static_cast<uint32_t>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpgt_epi8(after, before), _mm_cmpeq_epi8(after, top))));
      code[i / 8] = static_cast<uint8_t>(up);
      code[i / 8 + 1] = static_cast<uint8_t>(up >> 8);
    }
    prev_level = levels[i - 1];
    levels += i;
    n_steps -= i;
    code += i / 8;
  }
#endif
  for (size_t g = 0; g < n_steps / kStepsPerByte; ++g) {
    const int8_t *at = levels + kStepsPerByte * g;
    uint8_t ups[kStepsPerByte];
    int32_t before = prev_level;
    for (int32_t i = 0; i < kStepsPerByte; ++i) {
      ups[i] = dpcm_went_up(before, int32_t{at[i]}, highest);
      before = at[i];
    }
    code[g] = dpcm_pack_directions(ups);
    prev_level = before;
  }
}

void dpcm_render_levels(const int8_t *levels, size_t n, uint8_t *wav_bytes) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i level = _mm_loadu_si128(reinterpret_cast<const __m128i *>(levels + i));
    const __m128i sign = _mm_cmpgt_epi8(zero, level);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(wav_bytes + 2 * i), _mm_unpacklo_epi8(sign, level));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(wav_bytes + 2 * i + 16),
                     _mm_unpackhi_epi8(sign, level));
  }
#endif
  for (; i < n; ++i)
    dpcm_render(levels[i], 8, wav_bytes + 2 * i);
}

void dpcm_render_levels_full(const int8_t *levels, size_t n, int32_t bits, uint8_t *wav_bytes) {
  const int32_t scale = 1 << (16 - bits);
  for (size_t i = 0; i < n; ++i) {
    auto v = static_cast<uint16_t>(levels[i] * scale);
    wav_bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
    wav_bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

void dpcm_rerender_full(uint8_t *wav_bytes, size_t n, int32_t bits) {
  const int32_t scale = 1 << (16 - bits);
  for (size_t i = 0; i < n; ++i) {
    auto v = static_cast<uint16_t>(static_cast<int8_t>(wav_bytes[2 * i + 1]) * scale);
    wav_bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
    wav_bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}
