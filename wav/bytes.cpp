// Little-endian fields of RIFF chunks, read and filled byte by byte.
#include "wav/bytes.h"

uint8_t fgetu8(std::FILE *f) {
  // EOF (-1) truncated to 8 bits is 0xFF.
  return static_cast<uint8_t>(std::fgetc(f));
}

// The two reads are separate statements, because C++ leaves the order of calls within one
// expression open.
uint16_t fgetu16(std::FILE *f) {
  uint16_t b0 = fgetu8(f);
  uint16_t b1 = fgetu8(f);
  return static_cast<uint16_t>(b0 | b1 << 8);
}

uint32_t fgetu32(std::FILE *f) {
  uint32_t v = 0;
  // The byte is widened first: shifted by 24 as a plain int, a value of 0x80 or more would reach
  // the sign bit.
  for (int shift = 0; shift < 32; shift += 8) v |= uint32_t{fgetu8(f)} << shift;
  return v;
}

uint64_t fgetu64(std::FILE *f) {
  // The low half is read first, in a statement of its own.
  uint64_t low = fgetu32(f);
  return low | uint64_t{fgetu32(f)} << 32;
}

void fill_32(uint8_t *dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value & 0xFF);
  dst[1] = static_cast<uint8_t>(value >> 8 & 0xFF);
  dst[2] = static_cast<uint8_t>(value >> 16 & 0xFF);
  dst[3] = static_cast<uint8_t>(value >> 24 & 0xFF);
}

void fill_64(uint8_t *dst, uint64_t value) {
  fill_32(dst, static_cast<uint32_t>(value & 0xFFFFFFFFu));
  fill_32(dst + 4, static_cast<uint32_t>(value >> 32));
}
