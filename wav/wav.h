// WAV files: the source reader and the output header writer.
//
// This is the only code that knows the RIFF/WAVE layout. It prints nothing,
// exits never and reports failures as negative results. The reader
// (wav/reader.h) and the writer (wav/writer.h) stand apart, around the
// little-endian fields they share (wav/bytes.h); this header brings all
// three.
#pragma once

#include "wav/bytes.h"
#include "wav/reader.h"
#include "wav/writer.h"
