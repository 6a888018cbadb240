// Little-endian fields of RIFF chunks: read from a stream by the source
// reader, filled into a header by the output writer.
#pragma once

#include <cstdint>
#include <cstdio>

// Fields read from a stream. A byte read at the end of the file, or after a
// read error, counts as 0xFF.
uint8_t fgetu8(std::FILE *f);
uint16_t fgetu16(std::FILE *f);
uint32_t fgetu32(std::FILE *f);
uint64_t fgetu64(std::FILE *f);

// Fields filled into a buffer, lowest byte first.
void fill_32(uint8_t *dst, uint32_t value);
void fill_64(uint8_t *dst, uint64_t value);
