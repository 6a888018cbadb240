// The packed stream's bytes as a C include, written as the bytes are made:
// a guard, one comment line, the array of the bytes, twelve a line, then
// the counts and the rate as #defines. The counts come after the array, so
// that a stream whose length is only known at its end (from a pipe) is
// written in one pass with nothing held back: the array's size is that of
// its initializer. The text is plain C89 (it compiles with -std=c89
// -pedantic -Wall); memory stays the same whatever the stream's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct cv_c_array {
  std::FILE *out;
  std::string ident;   // the array's name; the macros' names begin with it
  uint64_t bytes;      // stream bytes written so far
  uint64_t text_bytes; // bytes of text written so far
  int32_t column;      // stream bytes on the line being written
};

// ident with every character outside [A-Za-z0-9_] made '_', '_' put before
// a leading digit and after a keyword of C (C89 to C23): a name C takes.
std::string cv_c_identifier(const std::string &stem);

// text fit for one line of a C comment: bytes outside printable ASCII
// become '?', and "*/" and "/*" get a space between their characters.
std::string cv_c_comment(const std::string &text);

// The guard, the comment line (comment, made fit by cv_c_comment) and the
// array's opening, to out. False on a failed write (errno says why).
bool cv_c_array_begin(cv_c_array *a, std::FILE *out, const std::string &ident,
                      const std::string &comment);

// n more bytes of the stream into the array. False on a failed write.
bool cv_c_array_add(cv_c_array *a, const uint8_t *bytes, size_t n);

// The array's end, IDENT_STEPS (eight steps a byte), IDENT_BYTES and
// IDENT_RATE_HZ, and the guard's end; flushes. An empty stream gets one
// zero byte, as C has no array of none (IDENT_BYTES says 0). False on a
// failed write.
bool cv_c_array_end(cv_c_array *a, uint32_t rate_hz);
