// The decoder of a packed 1-bit stream: the modulator's steps played back.
//
// Each code byte holds eight steps, first step in the least significant
// bit. A 1 moves the level one unit up and a 0 one unit down, and a bound
// holds the level (from the highest level a 1 stays there, from the lowest
// a 0 stays there): the modulator's own move with the direction given. Each
// level is rendered exactly as the conversion renders it, so a stream
// decoded from the start level it was made with gives, byte for byte, the
// samples of the preview WAV written with it.
#pragma once

#include <cstddef>
#include <cstdint>

// The level between code bytes; the caller owns it.
struct dpcm_decoder {
  int32_t level;   // the level after the last step decoded
  int32_t lowest;  // -2^(bits-1)
  int32_t highest; // 2^(bits-1) - 1
  int32_t bits;    // bit depth of the level, 2..8
};

// Sets up a decoder for bits (held to 2..8) whose first step moves from
// start_level (held within the level range).
void dpcm_decoder_init(dpcm_decoder *d, int32_t bits, int32_t start_level);

// Decodes n code bytes into their 8 * n steps: the level after each step
// into levels (8 * n bytes), and each level rendered as a 16-bit
// little-endian sample into wav_bytes (16 * n bytes), exactly as the
// conversion writes them. Either output may be null. The decoder keeps the
// last level, so a stream may be decoded in pieces of any size.
void dpcm_decode_bytes(dpcm_decoder *d, const uint8_t *code, size_t n, int8_t *levels,
                       uint8_t *wav_bytes);

// The code bytes of a run of levels: step k went up when its level rose
// above the one before it (prev_level before the first), or stayed at the
// highest level. Writes n_steps / 8 bytes, first step in the least
// significant bit; n_steps is meant to be a multiple of 8, and steps that do
// not fill a last byte are left out.
void dpcm_pack_levels(int32_t prev_level, int32_t highest, const int8_t *levels, size_t n_steps,
                      uint8_t *code);

// n levels (of 2 to 8 bits) rendered as the preview's 16-bit little-endian
// samples (2 * n bytes), exactly as dpcm_render writes them: at these depths
// the first byte is the level's sign fill and the second the level itself.
void dpcm_render_levels(const int8_t *levels, size_t n, uint8_t *wav_bytes);

// The full-scale rendering of the preview: each level times 2^(16 - bits),
// one step size for every level and the whole 16-bit range at every depth,
// as 16-bit little-endian samples (2 * n bytes).
void dpcm_render_levels_full(const int8_t *levels, size_t n, int32_t bits, uint8_t *wav_bytes);

// n samples of the rendering above (dpcm_render_levels, whose second byte is
// the level) rendered again in place at full scale, as
// dpcm_render_levels_full writes them.
void dpcm_rerender_full(uint8_t *wav_bytes, size_t n, int32_t bits);
