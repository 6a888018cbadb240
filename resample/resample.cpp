// Band-limited resampling of interleaved 16-bit samples through libsoxr,
// one resampler per channel, its delay removed.
#include "resample/resample.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <soxr.h>

namespace {

// libsoxr takes the 16-bit samples as they are and gives doubles scaled back
// to 16-bit units (its integer input reads full scale as 1.0).
constexpr double kFullScale = 32768.0;

// libsoxr does not check every allocation it makes while it builds its
// filters: out of memory there is a crash. Address space for them (a few
// hundred KiB a channel) is made sure of first, one resampler at a time.
constexpr size_t kCreateBytesPerChannel = size_t{256} << 10;
constexpr size_t kCreateBytesMore = size_t{2} << 20;
std::mutex g_create_lock;

bool room_for(size_t bytes) {
  void *probe = std::malloc(bytes);
  std::free(probe);
  return probe != nullptr;
}

// libsoxr's buffers grow with the frames of one call and the rate: the
// room for them, with as much again to spare, before each call that feeds.
bool room_to_process(const rs_sinc *rs, size_t frames) {
  uint64_t factor = std::max<uint64_t>(1, (rs->out_per + rs->in_per - 1) / rs->in_per);
  uint64_t bytes = 2 * uint64_t{frames} * rs->channels * factor * sizeof(double) + kCreateBytesMore;
  return bytes < SIZE_MAX / 2 && room_for(static_cast<size_t>(bytes));
}

uint64_t frames_allowed(const rs_sinc *rs) {
  return rs_sinc_frames_out_at(rs->frames_in, rs->out_per, rs->in_per) - rs->frames_out;
}

// Feeds n whole frames and writes what output they release, at most
// out_frames frames, never past what the input so far allows. Returns the
// values written. The resampler keeps any output not taken for later.
size_t feed(rs_sinc *rs, const int16_t *frames, size_t n, double *out, size_t out_frames) {
  rs->frames_in += n;
  size_t want = static_cast<size_t>(std::min<uint64_t>(out_frames, frames_allowed(rs)));
  if (rs->engine == nullptr) {
    // Pass-through: n frames in release exactly n frames out.
    size_t values = n * rs->channels;
    for (size_t i = 0; i < values; ++i)
      out[i] = frames[i];
    rs->frames_out += n;
    return values;
  }
  if (!room_to_process(rs, n)) {
    rs->failed = rs->no_memory = true;
    return 0;
  }
  size_t done = 0;
  // With no count of input used asked for, libsoxr takes every frame given
  // and holds whatever output does not fit.
  if (soxr_process(rs->engine, frames, n, nullptr, want == 0 ? rs->spare : out, want, &done) !=
      nullptr)
    rs->failed = true;
  rs->frames_out += done;
  return done * rs->channels;
}

// Feeds one frame and takes no output: all of it stays in the resampler.
void hold_frame(rs_sinc *rs, const int16_t *frame) {
  if (soxr_process(rs->engine, frame, 1, nullptr, rs->spare, 0, nullptr) != nullptr)
    rs->failed = true;
}

} // namespace

uint64_t rs_sinc_frames_out(uint64_t frames_in, int32_t rate_percent) {
  auto rate = static_cast<uint64_t>(rate_percent);
  return (frames_in * rate + (kRsRateSame - 1)) / kRsRateSame;
}

uint64_t rs_sinc_frames_out_at(uint64_t frames_in, uint64_t out_per, uint64_t in_per) {
  // In two parts, so that no product passes 64 bits.
  return frames_in / in_per * out_per + (frames_in % in_per * out_per + in_per - 1) / in_per;
}

namespace {

// The run's set-up once the rates are known good: the buffers, and the
// engine unless the samples pass through.
int start(rs_sinc *rs, uint32_t source_rate, uint16_t channels, double out_rate) {
  rs->partial = static_cast<int16_t *>(std::calloc(channels, sizeof(int16_t)));
  if (rs->partial == nullptr)
    return kRsNoMemory;
  if (rs->out_per == rs->in_per)
    return kRsOk;
  rs->spare = static_cast<double *>(std::calloc(channels, sizeof(double)));
  if (rs->spare == nullptr)
    return kRsNoMemory;

  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT64_I);
  io.scale = kFullScale;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the same values on every machine, whatever OMP_NUM_THREADS says.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_create_lock);
    if (!room_for(channels * kCreateBytesPerChannel + kCreateBytesMore))
      return kRsNoMemory;
    rs->engine = soxr_create(source_rate, out_rate, channels, &error, &io, &quality, &runtime);
  }
  if (error != nullptr || rs->engine == nullptr) {
    if (rs->engine != nullptr)
      soxr_delete(rs->engine);
    rs->engine = nullptr;
    // The rates are within what the engine takes: what it refuses then is
    // memory ("malloc failed", "out of memory").
    const char *why = error ? error : "";
    return std::strstr(why, "alloc") || std::strstr(why, "memory") || !error ? kRsNoMemory
                                                                             : kRsEngine;
  }
  return kRsOk;
}

bool bad_shape(uint32_t source_rate, uint16_t channels) {
  return source_rate == 0 || channels == 0 || channels > kRsMaxChannels;
}

} // namespace

int rs_sinc_init(rs_sinc *rs, uint32_t source_rate, uint16_t channels, int32_t rate_percent) {
  *rs = rs_sinc{};
  if (bad_shape(source_rate, channels) || rate_percent < kRsRateMin || rate_percent > kRsRateMax)
    return kRsBadParams;
  rs->source_rate = source_rate;
  rs->channels = channels;
  rs->rate_percent = rate_percent;
  rs->out_per = static_cast<uint64_t>(rate_percent);
  rs->in_per = kRsRateSame;
  return start(rs, source_rate, channels,
               static_cast<double>(source_rate) * rate_percent / kRsRateSame);
}

int rs_sinc_init_hz(rs_sinc *rs, uint32_t source_rate, uint16_t channels, uint32_t out_hz) {
  *rs = rs_sinc{};
  // The percent limits, as Hz: rate% = 100 * Hz / source rate.
  const uint64_t scaled = uint64_t{out_hz} * kRsRateSame;
  if (bad_shape(source_rate, channels) || scaled < uint64_t{source_rate} * kRsRateMin ||
      scaled > uint64_t{source_rate} * kRsRateMax)
    return kRsBadParams;
  if (scaled % source_rate == 0)
    return rs_sinc_init(rs, source_rate, channels, static_cast<int32_t>(scaled / source_rate));
  rs->source_rate = source_rate;
  rs->channels = channels;
  rs->out_per = out_hz;
  rs->in_per = source_rate;
  return start(rs, source_rate, channels, static_cast<double>(out_hz));
}

size_t rs_sinc_out_bound(const rs_sinc *rs, size_t n_in) {
  uint64_t frames = rs->frames_in + (uint64_t{rs->partial_count} + n_in) / rs->channels;
  uint64_t out_frames = rs_sinc_frames_out_at(frames, rs->out_per, rs->in_per) - rs->frames_out;
  return static_cast<size_t>(out_frames * rs->channels);
}

size_t rs_sinc_process(rs_sinc *rs, const int16_t *in, size_t n_in, double *out, size_t out_cap) {
  if (rs->failed || rs->finishing || n_in == 0)
    return 0;
  if (out_cap < rs_sinc_out_bound(rs, n_in)) {
    rs->failed = true;
    return 0;
  }
  const size_t ch = rs->channels;
  size_t written = 0;
  if (rs->partial_count != 0) {
    size_t take = std::min(ch - rs->partial_count, n_in);
    std::memcpy(rs->partial + rs->partial_count, in, take * sizeof(int16_t));
    rs->partial_count = static_cast<uint16_t>(rs->partial_count + take);
    in += take;
    n_in -= take;
    if (rs->partial_count < ch)
      return 0;
    rs->partial_count = 0;
    written += feed(rs, rs->partial, 1, out, out_cap / ch);
  }
  size_t whole = n_in / ch;
  if (whole != 0)
    written += feed(rs, in, whole, out + written, (out_cap - written) / ch);
  size_t rest = n_in - whole * ch;
  std::memcpy(rs->partial, in + whole * ch, rest * sizeof(int16_t));
  rs->partial_count = static_cast<uint16_t>(rest);
  return written;
}

size_t rs_sinc_finish(rs_sinc *rs, double *out, size_t out_cap) {
  if (rs->failed)
    return 0;
  const size_t ch = rs->channels;
  if (!rs->finishing) {
    rs->finishing = true;
    if (rs->partial_count != 0) {
      std::memset(rs->partial + rs->partial_count, 0, (ch - rs->partial_count) * sizeof(int16_t));
      rs->partial_count = 0;
      if (rs->engine == nullptr) {
        ++rs->frames_in;
        rs->tail_queued = true;
      } else {
        ++rs->frames_in;
        hold_frame(rs, rs->partial);
      }
    }
    rs->frames_total = rs_sinc_frames_out_at(rs->frames_in, rs->out_per, rs->in_per);
    if (rs->engine != nullptr) {
      // libsoxr's flushed length is the fed length at the output rate
      // rounded to the nearest frame, which can fall short of rounding up;
      // silence past the end (what the filter assumes there anyway) makes
      // up at least one more frame, with one to spare, and is cut off below.
      uint64_t pad = (rs->in_per + rs->out_per - 1) / rs->out_per + 1;
      std::memset(rs->partial, 0, ch * sizeof(int16_t));
      for (uint64_t i = 0; i < pad; ++i)
        hold_frame(rs, rs->partial);
      if (rs->failed)
        return 0;
    }
  }

  size_t want =
      static_cast<size_t>(std::min<uint64_t>(out_cap / ch, rs->frames_total - rs->frames_out));
  if (want == 0)
    return 0;
  if (rs->engine == nullptr) {
    // Only the zero-completed last frame can be left.
    if (!rs->tail_queued)
      return 0;
    rs->tail_queued = false;
    for (size_t i = 0; i < ch; ++i)
      out[i] = rs->partial[i];
    ++rs->frames_out;
    return ch;
  }
  size_t got = 0;
  while (got < want && !rs->drained) {
    size_t done = 0;
    if (soxr_process(rs->engine, nullptr, 0, nullptr, out + got * ch, want - got, &done) !=
        nullptr) {
      rs->failed = true;
      return 0;
    }
    if (done == 0)
      rs->drained = true;
    got += done;
  }
  // Should the filter's tail come up short all the same, the frames it
  // lacks are the silence past the end.
  if (got < want)
    std::fill(out + got * ch, out + want * ch, 0.0);
  rs->frames_out += want;
  return want * ch;
}

void rs_sinc_free(rs_sinc *rs) {
  if (rs->engine != nullptr)
    soxr_delete(rs->engine);
  rs->engine = nullptr;
  std::free(rs->partial);
  rs->partial = nullptr;
  std::free(rs->spare);
  rs->spare = nullptr;
}
