// The resample room: source samples become one aim per output step. The
// only code that includes libsoxr's header.
//
// Band-limited resampling of interleaved 16-bit samples.
//
// Each channel is resampled on its own, from the source rate to source rate
// * rate% / 100 (or to a rate in Hz), by libsoxr's high-quality recipe, and
// the channels are interleaved again. The filter's delay is removed: output
// frame k stands at source time 100 * k / rate% frames (source rate * k /
// Hz; k from 0), the instants the phase accumulator aims at. At rate 100
// the samples pass unchanged.
//
// Streaming: the record holds the filter's state and at most one partial
// frame, so memory stays flat for any length.
#pragma once

#include <cstddef>
#include <cstdint>

struct soxr; // libsoxr's resampler; only resample.cpp sees its insides

// Results of rs_sinc_init.
enum : int {
  kRsOk = 0,
  kRsBadParams = -1, // source rate 0, no channels or more than kRsMaxChannels, or rate% outside 1..1000
  kRsNoMemory = -2,  // the partial-frame buffer could not be had
  kRsEngine = -3,    // libsoxr refused to make a resampler
};

// Most channels resampled: each holds a filter state of its own (some
// 27 KiB), so a header claiming tens of thousands would take gigabytes.
constexpr uint16_t kRsMaxChannels = 64;

// Lowest and highest rate%.
constexpr int32_t kRsRateMin = 1;
constexpr int32_t kRsRateMax = 1000;
// The rate% at which samples pass through untouched.
constexpr int32_t kRsRateSame = 100;

// One resampling run. The caller owns it; rs_sinc_init fills it and
// rs_sinc_free releases what it holds.
struct rs_sinc {
  struct soxr *engine;  // the resampler, nullptr at rate 100 (pass-through)
  uint32_t source_rate; // source frames per second
  uint16_t channels;    // interleaved channels per frame
  int32_t rate_percent; // output rate as a percentage of the source's; 0 at a rate in Hz
  // The output rate as a ratio: out_per frames out for every in_per frames
  // in (rate% and 100, or the rate in Hz and source_rate).
  uint64_t out_per, in_per;

  uint64_t frames_in;    // whole frames fed so far (a completed partial frame included)
  uint64_t frames_out;   // frames written to the caller so far
  uint64_t frames_total; // frames the run writes in all; set when finishing starts

  int16_t *partial;       // `channels` samples: the frame not yet complete
  uint16_t partial_count; // samples of it held, 0 .. channels - 1
  // `channels` values of room handed to libsoxr when a call takes no output:
  // it reads one pointer per channel from the output it is given, even
  // interleaved and with nothing to write, so that must never be too short.
  double *spare;

  bool finishing;   // rs_sinc_finish has been called: no more input
  bool tail_queued; // pass-through: the zero-completed last frame awaits writing
  bool drained;     // the resampler has given all it holds
  bool failed;      // libsoxr reported an error, or out_cap was below the bound
  bool no_memory;   // of them: memory for libsoxr's buffers could not be had
};

// Fills rs for a run from source_rate (frames per second) with `channels`
// interleaved channels to rate_percent (1..1000). Returns 0 or a negative
// result above; the record may be passed to rs_sinc_free either way.
int rs_sinc_init(rs_sinc *rs, uint32_t source_rate, uint16_t channels, int32_t rate_percent);

// The same to out_hz frames per second, which must lie within rate% 1..1000
// of source_rate (ceil(source_rate / 100) to 10 * source_rate). A rate that
// is a whole percent of source_rate runs as that percent.
int rs_sinc_init_hz(rs_sinc *rs, uint32_t source_rate, uint16_t channels, uint32_t out_hz);

// Values rs_sinc_process may write for n_in more samples: every whole frame
// that those samples complete can release at most its share of the output,
// ceil(frames * rate% / 100) frames in all (ceil(frames * Hz / source rate)),
// less those written already.
size_t rs_sinc_out_bound(const rs_sinc *rs, size_t n_in);

// Whether the values are the samples themselves (rate 100): one value per
// sample, in order, each the sample's value.
inline bool rs_sinc_passes_through(const rs_sinc *rs) { return rs->engine == nullptr; }

// Feeds n_in interleaved samples (any count; a partial frame is held for the
// next call) and writes interleaved resampled values (16-bit units, not
// rounded, not held to the 16-bit range) to out, whole frames only. Returns
// the values written. out_cap must be at least rs_sinc_out_bound(rs, n_in):
// with less, nothing is taken or written, 0 is returned and rs->failed is
// set, so that no value is ever silently lost.
size_t rs_sinc_process(rs_sinc *rs, const int16_t *in, size_t n_in, double *out, size_t out_cap);

// After the last input: completes a partial frame with zeros, flushes the
// filter's tail and writes the remaining values, whole frames only, at most
// out_cap. Call until it returns 0; the run then holds exactly
// rs_sinc_frames_out(F) frames, F being the frames fed (the completed one
// included). out_cap must hold at least one frame.
size_t rs_sinc_finish(rs_sinc *rs, double *out, size_t out_cap);

void rs_sinc_free(rs_sinc *rs);

// Frames out for frames_in frames in: ceil(frames_in * rate% / 100).
uint64_t rs_sinc_frames_out(uint64_t frames_in, int32_t rate_percent);
// The same at out_per frames out for every in_per in (both below 2^32):
// ceil(frames_in * out_per / in_per).
uint64_t rs_sinc_frames_out_at(uint64_t frames_in, uint64_t out_per, uint64_t in_per);
