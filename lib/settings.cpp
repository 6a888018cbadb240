// The C API's settings checked and mapped onto the conversion room's.
#include "lib/settings.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>

#include "lib/platform.h"
#include "safe_write/temp_spill.h"
#include "search/threaded.h"

namespace {

// The bound on threads in lib_check_settings, whose message spells out 256 by hand: change the two
// together.
constexpr int32_t kMaxThreads = 256; // each holds about 4 MiB
// The largest value of a uint16_t, the type lib_source uses for its channel count.
constexpr int32_t kMaxChannel = 65535;

// The result is false in every case, so a check can record its code and reason and leave in one
// return statement.
bool fail(lib_outcome *f, krelby_error code, std::string reason) {
  f->code = code;
  f->reason = std::move(reason);
  return false;
}

// The longest text, '-2147483648' with its quotes, takes 13 characters and the terminator, so 16
// bytes hold any int32_t.
std::string quoted(int32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "'%d'", v);
  return text;
}

// The standard library may answer 0 when it cannot tell the count; that becomes 1.
unsigned cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

} // namespace

// Needs bits already known to be from 2 to 8, since the shifts below are undefined for a negative
// or too large count. lib_check_settings makes sure of that first; a caller coming here directly
// must do the same.
bool lib_check_levels(const krelby_settings *k, lib_outcome *f) {
  // At 7 bits, 1 << 7 is 128, so the levels run from -64 to 63; at 8 bits, from -128 to 127.
  const int32_t lowest = -(1 << k->bits) / 2, highest = (1 << k->bits) / 2 - 1;
  auto outside = [&](const char *name, int32_t level) {
    return fail(f, KRELBY_ERR_SETTING,
                std::string("--") + name + " accepts a level from " + std::to_string(lowest) +
                    " to " + std::to_string(highest) + " at " + std::to_string(k->bits) +
                    " bits, not " + std::to_string(level));
  };
  if (k->start_level < lowest || k->start_level > highest)
    return outside("start-level", k->start_level);
  // end_level counts only in this mode. KRELBY_END_START reuses start_level, which has just passed
  // the same range.
  if (k->end_mode == KRELBY_END_LEVEL && (k->end_level < lowest || k->end_level > highest))
    return outside("end-level", k->end_level);
  return true;
}

bool lib_check_settings(const krelby_settings *k, lib_outcome *f) {
  // This comes before any other field is read: a record of another size may have its fields at
  // other offsets, so their values would mean nothing.
  if (k->size != sizeof(krelby_settings))
    return fail(f, KRELBY_ERR_ARGUMENT,
                "settings: a record of " + std::to_string(k->size) + " bytes, not the " +
                    std::to_string(sizeof(krelby_settings)) +
                    " of this version (krelby_default_settings fills it)");
  if (k->rate < 1 || k->rate > 1000)
    return fail(f, KRELBY_ERR_SETTING, "--rate accepts 1 to 1000, not " + quoted(k->rate));
  if (k->amp < 2)
    return fail(f, KRELBY_ERR_SETTING, "--amp accepts 2 or more, not " + quoted(k->amp));
  if (k->bits < 2 || k->bits > 8)
    return fail(f, KRELBY_ERR_SETTING, "--bits accepts 2 to 8, not " + quoted(k->bits));
  if (k->gain < KRELBY_GAIN_GIVEN || k->gain > KRELBY_GAIN_SNR)
    return fail(f, KRELBY_ERR_SETTING,
                "--gain accepts given, peak, auto or snr, not " + quoted(k->gain));
  if (k->encoder != KRELBY_ENCODER_GREEDY && k->encoder != KRELBY_ENCODER_OPTIMAL)
    return fail(f, KRELBY_ERR_SETTING,
                "--encoder accepts greedy or optimal, not " + quoted(k->encoder));
  if (k->resampler != KRELBY_RESAMPLER_HOLD && k->resampler != KRELBY_RESAMPLER_SINC)
    return fail(f, KRELBY_ERR_SETTING,
                "--resampler accepts hold or sinc, not " + quoted(k->resampler));
  if (k->end_mode < KRELBY_END_NONE || k->end_mode > KRELBY_END_START)
    return fail(f, KRELBY_ERR_SETTING,
                "--end-level accepts none, a level or start, not " + quoted(k->end_mode));
  // Zero passes although the message counts from 1: it means no channel was chosen, which is how
  // the --mono test below reads it.
  if (k->channel < 0 || k->channel > kMaxChannel)
    return fail(f, KRELBY_ERR_SETTING,
                "--channel accepts a channel from 1 (the first), not " + quoted(k->channel));
  // Zero passes too, and leaves the count to lib_encoder_threads.
  if (k->threads < 0 || k->threads > kMaxThreads)
    return fail(f, KRELBY_ERR_SETTING,
                "--threads accepts a count of threads from 1 to 256, not " + quoted(k->threads));
  if (k->hz < 0)
    return fail(f, KRELBY_ERR_SETTING,
                "--hz accepts an output rate in Hz, such as 16574, not " + quoted(k->hz));
  if (k->pad < 0 || static_cast<uint32_t>(k->pad) > kMaxPadBytes)
    return fail(f, KRELBY_ERR_SETTING,
                "--pad accepts a count of bytes from 1 to 65536, not " + quoted(k->pad));
  if (k->preview != KRELBY_PREVIEW_CLASSIC && k->preview != KRELBY_PREVIEW_FULL)
    return fail(f, KRELBY_ERR_SETTING,
                "--preview accepts classic or full, not " + quoted(k->preview));
  if (k->mono && k->channel != 0)
    return fail(f, KRELBY_ERR_SETTING, "--mono and --channel together: give one of them");
  // This covers KRELBY_END_START as well as a named level, since both fix where the conversion
  // ends.
  if (k->end_mode != KRELBY_END_NONE && k->encoder != KRELBY_ENCODER_OPTIMAL)
    return fail(f, KRELBY_ERR_SETTING,
                "--end-level needs --encoder=optimal (or --best): the greedy rule cannot "
                "promise where it ends");
  // Last, because the level range is worked out from bits, which must have passed its own check.
  return lib_check_levels(k, f);
}

// A given count is used as it stands, even above 16. Otherwise the cores, held between 1 and 16,
// go to dpcm_parallel_threads_for: 64 cores are passed on as 16.
int32_t lib_encoder_threads(int32_t given, unsigned cores) {
  return given > 0 ? given : dpcm_parallel_threads_for(std::min<unsigned>(cores == 0 ? 1 : cores, 16));
}

// Expects settings that passed lib_check_settings. Nothing is refused here: an unknown encoder,
// for one, would quietly become greedy.
cv_settings lib_cv_settings(const krelby_settings *k, int32_t trace_thread) {
  dpcm_params params = {k->rate, k->amp, k->bits};
  params.rate_hz = k->hz; // settled against the source's rate once it is open
  // Fields not assigned below keep the values set here.
  cv_settings s = cv_default_settings(&params);
  s.temp = {open_temp_file, nullptr};
  s.encoder = k->encoder == KRELBY_ENCODER_OPTIMAL ? kCvOptimal : kCvGreedy;
  s.resampler = k->resampler == KRELBY_RESAMPLER_SINC ? kCvSinc : kCvHold;
  s.gain = k->gain == KRELBY_GAIN_PEAK   ? kCvGainPeak
           : k->gain == KRELBY_GAIN_AUTO ? kCvGainSegsnr
           : k->gain == KRELBY_GAIN_SNR  ? kCvGainSnr
                                         : kCvGainGiven;
  s.layout.msb_first = k->msb_first != 0;
  s.layout.pad_bytes = static_cast<uint32_t>(k->pad);
  s.preview = k->preview == KRELBY_PREVIEW_FULL ? kCvPreviewFull : kCvPreviewClassic;
  s.start_level = k->start_level;
  // The start mode is resolved to a plain number: with start_level -3, end_level becomes -3 too.
  s.end_level = k->end_mode == KRELBY_END_NONE    ? kNoEndLevel
                : k->end_mode == KRELBY_END_START ? k->start_level
                                                  : k->end_level;
  // Read once, so that the thread count and the trace choice below rest on the same number.
  const unsigned n = cores();
  s.threads = lib_encoder_threads(k->threads, n);
  // The gain search's threads end before the conversion starts, but the C
  // library keeps their stacks: under a limit on the address space, the
  // conversion could then lack what it would have had.
  s.gain_threads = address_space_limited() ? 1 : s.threads;
  s.trace_thread = trace_thread < 0 ? n >= 2 : trace_thread != 0;
  s.report = k->report != 0;
  return s;
}

extern "C" void krelby_default_settings(krelby_settings *s) {
  if (!s)
    return;
  // Clears every field not named below, so start_level, channel, threads, hz, pad and mono begin
  // at 0, which their checks accept.
  std::memset(s, 0, sizeof *s);
  // Must follow the memset, which would wipe it; lib_check_settings refuses a record without this
  // exact size.
  s->size = sizeof *s;
  s->rate = 50;
  s->amp = 100;
  s->bits = 7;
  s->gain = KRELBY_GAIN_GIVEN;
  s->encoder = KRELBY_ENCODER_GREEDY;
  s->resampler = KRELBY_RESAMPLER_HOLD;
  s->end_mode = KRELBY_END_NONE;
  s->progress = nullptr;
  s->progress_ctx = nullptr;
}
