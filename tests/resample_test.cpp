// The band-limited resampler: lengths, pass-through at rate 100, tones kept
// and stopped, channels apart, and pushes of any size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "resample/resample.h"

namespace {

constexpr uint32_t kRate = 44100;
const double kPi = std::acos(-1.0);

struct resampled {
  int init = 0;
  bool failed = false;
  std::vector<double> values; // interleaved, whole frames
};

// Runs samples through a fresh resampler. Pushes cycle through push_sizes
// (one push of everything when empty); each push gets exactly the bound as
// its room. The tail is taken finish_frames frames at a time. With out_hz
// the output rate is that many Hz, and rate_percent is left aside.
resampled run(const std::vector<int16_t> &in, uint16_t channels, int32_t rate_percent,
              const std::vector<size_t> &push_sizes = {}, size_t finish_frames = 4096,
              uint32_t out_hz = 0) {
  resampled r;
  rs_sinc rs;
  r.init = out_hz != 0 ? rs_sinc_init_hz(&rs, kRate, channels, out_hz)
                       : rs_sinc_init(&rs, kRate, channels, rate_percent);
  if (r.init != kRsOk) {
    rs_sinc_free(&rs);
    return r;
  }
  std::vector<double> out;
  size_t pos = 0, turn = 0;
  while (pos < in.size()) {
    size_t n = push_sizes.empty() ? in.size() : push_sizes[turn++ % push_sizes.size()];
    n = std::min(n, in.size() - pos);
    out.assign(rs_sinc_out_bound(&rs, n), 0.0);
    size_t got = rs_sinc_process(&rs, in.data() + pos, n, out.data(), out.size());
    r.values.insert(r.values.end(), out.begin(), out.begin() + got);
    pos += n;
  }
  out.assign(finish_frames * channels, 0.0);
  while (size_t got = rs_sinc_finish(&rs, out.data(), out.size()))
    r.values.insert(r.values.end(), out.begin(), out.begin() + got);
  r.failed = rs.failed;
  rs_sinc_free(&rs);
  return r;
}

// amp * sin(2 pi f t + phase) at source frames t, rounded to 16 bits.
std::vector<int16_t> tone(size_t frames, double freq, double amp, double phase = 0.0) {
  std::vector<int16_t> s(frames);
  for (size_t t = 0; t < frames; ++t)
    s[t] = static_cast<int16_t>(std::lrint(amp * std::sin(2 * kPi * freq * t / kRate + phase)));
  return s;
}

std::vector<int16_t> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> s(n);
  for (auto &v : s)
    v = static_cast<int16_t>(d(gen));
  return s;
}

TEST(ResampleInit, RefusesValuesOutOfRange) {
  struct row {
    const char *name;
    uint32_t source_rate;
    uint16_t channels;
    int32_t rate_percent;
  };
  for (const row &c : {row{"rate 0", kRate, 1, 0}, row{"rate 1001", kRate, 1, 1001},
                       row{"no channels", kRate, 0, 50}, row{"source rate 0", 0, 1, 50}}) {
    rs_sinc rs;
    EXPECT_EQ(rs_sinc_init(&rs, c.source_rate, c.channels, c.rate_percent), kRsBadParams) << c.name;
    rs_sinc_free(&rs);
  }
}

// The same limits as Hz: 1 % to 1000 % of the source's rate.
TEST(ResampleInit, RefusesRatesInHzOutOfRange) {
  struct row {
    uint32_t source_rate, out_hz;
    int want;
  };
  for (const row &c : {row{kRate, 440, kRsBadParams}, row{kRate, 441, kRsOk},
                       row{kRate, 441000, kRsOk}, row{kRate, 441001, kRsBadParams},
                       row{1001, 10, kRsBadParams}, row{1001, 11, kRsOk},
                       row{0, 100, kRsBadParams}}) {
    rs_sinc rs;
    EXPECT_EQ(rs_sinc_init_hz(&rs, c.source_rate, 1, c.out_hz), c.want)
        << c.out_hz << " Hz of " << c.source_rate;
    rs_sinc_free(&rs);
  }
}

// A rate in Hz: ceil(frames * Hz / source rate) frames, the tone sampled at
// the output instants source rate * k / Hz; one that is a whole percent of
// the source's gives that percent's values.
TEST(ResampleHz, LengthTimingAndWholePercents) {
  struct row {
    uint32_t hz;
    double freq;
  };
  for (const row &c : {row{16574, 440}, row{44101, 3000}, row{441, 60}, row{123457, 5000}}) {
    for (size_t frames : {size_t{0}, size_t{1}, size_t{7}, size_t{4410}, size_t{4 * kRate}}) {
      for (uint16_t channels : {1, 2}) {
        resampled r = run(noise(frames * channels, 3), channels, 0, {4096}, 4096, c.hz);
        ASSERT_EQ(r.init, kRsOk);
        EXPECT_EQ(r.values.size(), rs_sinc_frames_out_at(frames, c.hz, kRate) * channels)
            << c.hz << " Hz, " << frames << " frames";
      }
    }
    const size_t frames = 4 * kRate;
    const double amp = 10000, phase = 0.3;
    resampled r = run(tone(frames, c.freq, amp, phase), 1, 0, {4096}, 4096, c.hz);
    size_t n = r.values.size();
    double worst = 0;
    for (size_t k = n / 4; k < 3 * n / 4; ++k) {
      double t = double(kRate) * static_cast<double>(k) / c.hz; // source frames
      worst = std::max(worst, std::fabs(r.values[k] - amp * std::sin(2 * kPi * c.freq * t / kRate +
                                                                      phase)));
    }
    EXPECT_LT(worst, 1.5) << c.hz << " Hz, " << c.freq << " Hz tone";
  }
  std::vector<int16_t> in = noise(2 * 20011, 5);
  for (int32_t percent : {37, 50, 100, 250}) {
    resampled by_percent = run(in, 2, percent, {1000, 3});
    resampled by_hz = run(in, 2, 0, {1000, 3}, 4096, kRate * uint32_t(percent) / 100);
    EXPECT_EQ(by_hz.values, by_percent.values) << percent << " %";
  }
  EXPECT_EQ(rs_sinc_frames_out_at(uint64_t{1} << 40, 441000, 44100), (uint64_t{1} << 40) * 10);
}

TEST(ResampleFramesOut, RoundsUp) {
  EXPECT_EQ(rs_sinc_frames_out(0, 50), 0u);
  EXPECT_EQ(rs_sinc_frames_out(1, 1), 1u);
  EXPECT_EQ(rs_sinc_frames_out(100, 1), 1u);
  EXPECT_EQ(rs_sinc_frames_out(101, 1), 2u);
  EXPECT_EQ(rs_sinc_frames_out(3, 50), 2u);
  EXPECT_EQ(rs_sinc_frames_out(7, 1000), 70u);
  // Thirty minutes of 44.1 kHz at rate 1000: the product needs 64 bits.
  EXPECT_EQ(rs_sinc_frames_out(uint64_t{1} << 40, 1000), (uint64_t{1} << 40) * 10);
}

TEST(ResamplePassThrough, Rate100GivesTheSamplesThemselves) {
  std::vector<int16_t> in = noise(3 * 1001 + 2, 7); // three channels, a partial frame at the end
  resampled r = run(in, 3, 100, {1, 4, 2, 1000});
  ASSERT_EQ(r.init, kRsOk);
  ASSERT_EQ(r.values.size(), 3u * 1002);
  for (size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(r.values[i], in[i]) << "value " << i;
  EXPECT_EQ(r.values.back(), 0.0) << "the partial frame is completed with zeros";
}

TEST(ResampleLength, IsExactlyTheRoundedUpShare) {
  const int32_t rates[] = {50, 25, 1, 200, 1000, 37, 133, 99, 101};
  const size_t lengths[] = {0, 1, 2, 3, 7, 99, 100, 101, 199, 4410, 44103};
  for (uint16_t channels : {1, 2}) {
    for (int32_t rate : rates) {
      for (size_t frames : lengths) {
        resampled r = run(noise(frames * channels, 1), channels, rate);
        ASSERT_EQ(r.init, kRsOk);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.values.size(), rs_sinc_frames_out(frames, rate) * channels)
            << "rate " << rate << ", " << frames << " frames, " << channels << " channels";
      }
    }
  }
}

// A tone well inside both bands comes out as the same tone sampled at the
// output instants 100 k / rate: same amplitude, same phase, no delay. (A
// delay of one source frame would be an error of about 600 here.) The ends
// ring, since the tone starts and stops abruptly; the middle is checked.
TEST(ResampleTiming, ToneBelowBothNyquistsKeepsAmplitudeAndPhase) {
  struct row {
    int32_t rate;
    double freq; // Hz
  };
  for (const row &c : {row{50, 440}, row{25, 440}, row{37, 1000}, row{200, 3000}, row{1000, 5000},
                       row{133, 440}, row{1, 60}}) {
    const size_t frames = 4 * kRate;
    const double amp = 10000, phase = 0.3;
    resampled r = run(tone(frames, c.freq, amp, phase), 1, c.rate, {4096});
    ASSERT_EQ(r.values.size(), rs_sinc_frames_out(frames, c.rate));
    size_t n = r.values.size();
    double worst = 0;
    for (size_t k = n / 4; k < 3 * n / 4; ++k) {
      double t = 100.0 * static_cast<double>(k) / c.rate; // source frames
      double want = amp * std::sin(2 * kPi * c.freq * t / kRate + phase);
      worst = std::max(worst, std::fabs(r.values[k] - want));
    }
    // The source's own rounding to 16 bits is all that is left.
    EXPECT_LT(worst, 1.5) << "rate " << c.rate << ", " << c.freq << " Hz";
  }
}

// A tone above the output's Nyquist is gone. Tones of a quarter or a third of
// the source rate repeat every 4 or 3 samples, so their rounding error does
// too and adds nothing below them: what comes out is what the filter lets by.
TEST(ResampleStopband, ToneAboveOutputNyquistIsAttenuated) {
  struct row {
    int32_t rate;
    double freq;
  };
  for (const row &c :
       {row{50, kRate / 3.0}, row{25, kRate / 4.0}, row{37, kRate / 4.0}, row{1, kRate / 3.0}}) {
    const size_t frames = 2 * kRate;
    const double amp = 30000;
    resampled r = run(tone(frames, c.freq, amp), 1, c.rate);
    size_t n = r.values.size();
    double sum = 0;
    for (size_t k = n / 4; k < 3 * n / 4; ++k)
      sum += r.values[k] * r.values[k];
    double rms = std::sqrt(sum / static_cast<double>(n / 2));
    double db = 20 * std::log10(rms / (amp / std::sqrt(2.0)));
    EXPECT_LT(db, -100) << "rate " << c.rate << ", " << c.freq << " Hz";
  }
}

TEST(ResampleChannels, StayApart) {
  const size_t frames = kRate / 2;
  std::vector<int16_t> left = tone(frames, 440, 20000);
  std::vector<int16_t> stereo(2 * frames, 0);
  for (size_t t = 0; t < frames; ++t)
    stereo[2 * t] = left[t];
  for (int32_t rate : {50, 200, 1}) {
    resampled mono = run(left, 1, rate);
    resampled both = run(stereo, 2, rate);
    ASSERT_EQ(both.values.size(), 2 * mono.values.size()) << "rate " << rate;
    for (size_t k = 0; k < mono.values.size(); ++k) {
      ASSERT_EQ(both.values[2 * k], mono.values[k]) << "rate " << rate << ", left frame " << k;
      ASSERT_EQ(both.values[2 * k + 1], 0.0) << "rate " << rate << ", right frame " << k;
    }
  }
}

// Many channels, pushed a frame at a time with the tail taken a frame at a
// time, so that every call has no more room than the frames it may write.
TEST(ResampleChannels, ManyChannelsEachTheirOwn) {
  const uint16_t channels = kRsMaxChannels;
  rs_sinc too_many;
  EXPECT_EQ(rs_sinc_init(&too_many, 8000, kRsMaxChannels + 1, 50), kRsBadParams);
  const size_t frames = 60;
  std::vector<int16_t> in(channels * frames);
  for (size_t t = 0; t < frames; ++t)
    for (size_t c = 0; c < channels; ++c)
      in[t * channels + c] = static_cast<int16_t>(c == 5 ? 10000 : 0);
  std::vector<int16_t> mono(frames, 10000);
  resampled one = run(mono, 1, 50, {1}, 1);
  resampled many = run(in, channels, 50, {channels}, 1);
  ASSERT_EQ(many.values.size(), one.values.size() * channels);
  for (size_t k = 0; k < one.values.size(); ++k) {
    ASSERT_EQ(many.values[k * channels + 5], one.values[k]) << "frame " << k;
    ASSERT_EQ(many.values[k * channels + 6], 0.0) << "frame " << k;
  }
}

// However the samples arrive (one at a time, split frames, odd sizes) and
// however little room the tail gets, the values are those of one push.
TEST(ResampleStreaming, PushSizesDoNotChangeTheValues) {
  struct row {
    std::vector<size_t> pushes;
    size_t finish_frames;
  };
  const row rows[] = {{{1}, 1}, {{3, 1, 7}, 5}, {{4095, 2, 8191}, 3}, {{5000}, 4096}};
  for (uint16_t channels : {1, 3}) {
    for (int32_t rate : {50, 100, 200, 1, 37}) {
      std::vector<int16_t> in = noise(channels * 20011 + (channels - 1), 3);
      resampled whole = run(in, channels, rate);
      for (size_t i = 0; i < std::size(rows); ++i) {
        resampled pieces = run(in, channels, rate, rows[i].pushes, rows[i].finish_frames);
        EXPECT_FALSE(pieces.failed);
        EXPECT_EQ(pieces.values, whole.values)
            << "row " << i << ", rate " << rate << ", " << channels << " channels";
      }
    }
  }
}

// The last frames are the filter's tail over the silence past the end: the
// same values as the start of a longer run whose source goes on in silence.
TEST(ResampleStreaming, TailIsTheSourceFollowedBySilence) {
  for (int32_t rate : {37, 50, 1, 1000, 133}) {
    std::vector<int16_t> in = noise(2 * 4411, 5);
    std::vector<int16_t> longer = in;
    longer.resize(in.size() + 2 * 1000, 0);
    resampled r = run(in, 2, rate);
    resampled l = run(longer, 2, rate);
    ASSERT_LE(r.values.size(), l.values.size());
    std::vector<double> head(l.values.begin(), l.values.begin() + r.values.size());
    EXPECT_EQ(r.values, head) << "rate " << rate;
  }
}

TEST(ResampleStreaming, TooLittleRoomIsRefusedNotLost) {
  for (int32_t rate : {100, 200}) {
    rs_sinc rs;
    ASSERT_EQ(rs_sinc_init(&rs, kRate, 2, rate), kRsOk);
    std::vector<int16_t> in(2000, 1000);
    std::vector<double> out(rs_sinc_out_bound(&rs, in.size()) - 1);
    EXPECT_EQ(rs_sinc_process(&rs, in.data(), in.size(), out.data(), out.size()), 0u);
    EXPECT_TRUE(rs.failed) << "rate " << rate;
    EXPECT_EQ(rs_sinc_finish(&rs, out.data(), out.size()), 0u);
    rs_sinc_free(&rs);
  }
}

TEST(ResampleRate1, TinyInputs) {
  // A few frames still make the rounded-up frame count, and a lone sample
  // of 10000 comes out as its share of the narrow band: about 1% of it.
  struct row {
    size_t frames;
    size_t out_frames;
  };
  for (const row &c : {row{1, 1}, row{5, 1}, row{100, 1}, row{101, 2}, row{250, 3}}) {
    std::vector<int16_t> in(c.frames, 0);
    in[0] = 10000;
    resampled r = run(in, 1, 1);
    ASSERT_EQ(r.values.size(), c.out_frames) << c.frames << " frames";
    EXPECT_NEAR(r.values[0], 10000 * 0.01, 10) << c.frames << " frames";
    for (double v : r.values)
      EXPECT_TRUE(std::isfinite(v));
  }
}

} // namespace
