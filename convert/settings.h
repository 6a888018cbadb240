// The conversion room: one pipeline from a WAV source's samples to the
// preview, the packed stream, the report's figures and the picture.
//
//   samples --aims--> encoder --levels--> sink (preview, packed stream,
//                                               report, picture)
//
// The aims come from the phase accumulator's held sample (hold) or from the
// band-limited resampler (sinc); the encoder is the one-step rule (greedy)
// or the exact search (optimal). Hold with greedy from level 0 is the plain
// conversion, run by the block encoder as the default stage. Everything
// that converts runs this room: a file's conversion, the gain search on its
// excerpts. It prints nothing, names no file and reads no option: the
// caller fills the settings record below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert/layout.h"
#include "dpcm/dpcm.h"
#include "search/optimal.h"

struct rs_aim_table;

// How a conversion ended.
enum convert_result : int {
  kConvertOk = 0,
  kConvertWavWriteFailed,  // the output WAV could not be written
  kConvertCodeWriteFailed, // the packed delta stream could not be written
  kConvertReadFailed,      // the source could not be read
  kConvertNoMemory,
  kConvertResamplerFailed, // the band-limited resampler refused the rates
  kConvertEndUnreachable,  // the end level asked for cannot be reached
  kConvertTempFailed,      // a temporary file could not be made, written or read (errno says why)
  kConvertArrayWriteFailed, // the packed stream's C include could not be written
  kConvertCancelled,        // the caller asked the run to stop (cv_settings::cancel)
};

enum cv_encoder : uint8_t { kCvGreedy, kCvOptimal };
enum cv_resampler : uint8_t { kCvHold, kCvSinc };
// How the amp is chosen before the conversion: as given; the largest that
// never clips; the highest SNR on excerpts of the source (up to 4 times the
// largest that never clips); the highest segmental SNR on them (up to the
// largest that never clips).
// How the preview renders a level: classic, level * 256 with the low byte
// the level's sign fill; full, level * 2^(16 - bits), the same step size for
// every level and the whole 16-bit range at every bit depth. The packed
// stream is the same either way.
enum cv_preview : uint8_t { kCvPreviewClassic, kCvPreviewFull };
enum cv_gain : uint8_t { kCvGainGiven, kCvGainPeak, kCvGainSnr, kCvGainSegsnr };

// What the run has done so far, for a progress line. phase kCvPhaseConvert
// counts the source's data bytes read (total 0 when the size is unknown, as
// from a pipe); kCvPhaseGain counts the gain search's encodes.
enum : int32_t { kCvPhaseConvert = 0, kCvPhaseGain = 1 };
struct cv_progress {
  void (*fn)(void *ctx, int32_t phase, uint64_t done, uint64_t total); // nullptr: none
  void *ctx;
};

// Unnamed temporary files, for whatever waits past its memory budget. The
// caller makes them (it knows the temporary folder); nullptr with errno set
// when one cannot be made.
struct cv_temp {
  std::FILE *(*open)(void *ctx); // nullptr: std::tmpfile
  void *ctx;
};

struct cv_settings {
  dpcm_params params; // rate percent, amp, bits
  cv_resampler resampler;
  cv_encoder encoder;
  cv_gain gain;
  int32_t start_level; // the decoder's level before the first step
  int32_t end_level;   // the optimal encoder's last level, kNoEndLevel for none
  int32_t threads;     // the optimal encoder's threads, 1 or more
  int32_t gain_threads; // threads the gain search scores amps on, 1 or more
  // With one thread, the search traces back on a second one (the same
  // levels): for a machine with a core to spare.
  bool trace_thread;
  bool report;         // the report's figures are wanted
  bool plot;           // the picture is wanted (its figures too)
  cv_preview preview;  // the preview's rendering
  // Bytes that whatever waits for the optimal encoder's decisions may hold
  // in memory before the oldest goes to a temporary file (0: the default),
  // the encoder's own pool of path blocks (0: its default), and the bytes of
  // undecided paths the threaded encoder holds in memory before they go to
  // its temporary file (0: its default). Small values are for tests.
  size_t wait_budget_bytes;
  int32_t pool_chunks;
  size_t parallel_pending_bytes;
  cv_progress progress;
  cv_temp temp;
  // Set by the caller (from its progress hook, or another thread) to stop
  // the run: checked once per block, the run then ends with
  // kConvertCancelled. nullptr: the run always goes to its end.
  const std::atomic<bool> *cancel;
  // The optimal encoder's aims of every 16-bit value at these parameters,
  // made beforehand by a caller that runs many short conversions at one amp
  // (nullptr: the run makes its own).
  const rs_aim_table *aim_table;
  // How the packed stream's bytes are laid out, and where else they go.
  cv_layout layout;
};

// True once the caller asked the run to stop.
inline bool cv_cancelled(const std::atomic<bool> *cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

// Settings of the plain conversion at these parameters.
cv_settings cv_default_settings(const dpcm_params *params);

// True when the settings leave the conversion as the plain one: the greedy
// rule on the phase accumulator's samples, from level 0, no figures.
bool cv_is_plain(const cv_settings *s);
