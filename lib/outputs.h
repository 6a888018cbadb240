// The C API's write callbacks as stdio streams, which the conversion
// writes as it writes standard output: in place, in order.
#pragma once

#include <cstdint>
#include <cstdio>

#include "krelby/krelby.h"

// A write callback as a stdio stream: what is written to it goes to the
// callback, unbuffered, in order.
struct lib_callback {
  krelby_write_fn write;
  void *ctx;
  bool refused; // the callback returned nonzero
};

// Checks an output's record: a path or a callback, not both, not neither.
bool lib_output_valid(const krelby_output *o);

// The callback's stream: a write the callback refuses fails with EIO.
// nullptr with errno set.
std::FILE *lib_callback_stream(lib_callback *c, const krelby_output *o);
