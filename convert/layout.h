// How the packed stream's bytes are laid out, and where else they go: the
// order of the steps in each byte, padding to a whole number of blocks, and
// the same bytes as a C include. The default layout is the plain one: first
// step in the least significant bit, no padding, no include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct cv_c_array;
// (settings.h, which holds a layout, defines it.)
enum convert_result : int;

struct cv_layout {
  bool msb_first;      // the first step of each byte in its most significant bit
  uint32_t pad_bytes;  // the stream lengthened to a multiple of these bytes; 0 or 1: as it is
  cv_c_array *c_array; // the bytes also written as a C include; nullptr: not
};

constexpr uint32_t kMaxPadBytes = 65536;

cv_layout cv_default_layout();

// True when the layout leaves the stream's bytes as the modulator packs
// them and writes them nowhere else.
bool cv_layout_is_plain(const cv_layout *l);

// n bytes of the stream, packed first step lowest, to code as the layout
// lays them out, and to the C include. kConvertCodeWriteFailed or
// kConvertArrayWriteFailed with errno set on a failed write.
convert_result cv_layout_write(const cv_layout *l, std::FILE *code, const uint8_t *bytes, size_t n);

// Groups of padding (a group is one byte) that lengthen a stream of groups
// bytes to a whole multiple of pad_bytes.
uint64_t cv_pad_groups(uint64_t groups, uint32_t pad_bytes);

// The padding after a stream of groups bytes whose last step left the level
// at last_level (of bits bits): steps aimed at that level by the one-step
// rule (from L: L + 1, L, L + 1, ...; at the highest level it stays there),
// rendered into wav and packed into code through the layout. *pad_groups
// gets the groups written. errno holds the reason of a failed write.
convert_result cv_pad_streams(const cv_layout *l, int32_t bits, int32_t last_level, uint64_t groups,
                              std::FILE *wav, std::FILE *code, uint64_t *pad_groups);
