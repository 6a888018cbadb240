// The order of a code byte's eight steps. The modulator packs the first
// step of each byte into its least significant bit; a stream laid out the
// other way round, first step in the most significant bit, holds the same
// bytes with each one's bits reversed (bit i to bit 7 - i), and reversing
// again gives them back.
#pragma once

#include <cstddef>
#include <cstdint>

// Each byte value with its bits reversed.
struct dpcm_bit_table {
  uint8_t of[256];
};

constexpr dpcm_bit_table dpcm_make_bit_table() {
  dpcm_bit_table t{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < 8; ++i)
      r |= (v >> i & 1u) << (7 - i);
    t.of[v] = static_cast<uint8_t>(r);
  }
  return t;
}

inline constexpr dpcm_bit_table kDpcmReversed = dpcm_make_bit_table();

// n bytes with their bits reversed, from in to out (which may be in itself).
inline void dpcm_reverse_bytes(const uint8_t *in, size_t n, uint8_t *out) {
  for (size_t k = 0; k < n; ++k)
    out[k] = kDpcmReversed.of[in[k]];
}
