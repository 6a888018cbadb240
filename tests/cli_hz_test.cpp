// End to end: --hz, the output rate in steps per second. A whole percent of
// the source's rate gives that percent's bytes; any other rate steps as the
// accumulator in Hz says; the names, the echo line, the header, a rate
// outside the range and --decode reading the rate back from the name.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/test_util.h"

namespace {

// A tone with a little noise, so that levels climb, fall and hold.
bytes wobble(size_t frames, int channels) {
  bytes data;
  uint32_t noise = 1;
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      noise = noise * 1103515245u + 12345u;
      double x = 0.7 * std::sin(double(i) / (7.0 + c)) + 0.05 * (double(noise >> 16) / 65536.0);
      auto v = int16_t(std::lround(32767 * std::max(-1.0, std::min(1.0, x))));
      data.push_back(uint8_t(v & 0xFF));
      data.push_back(uint8_t(uint16_t(v) >> 8));
    }
  return data;
}

uint32_t u32_at(const bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

struct converted {
  run_result run;
  std::string wav_name; // the preview's name
  bytes wav, code;      // the preview and the packed stream
};

bool ends_with(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Converts in.wav (the source given) in a fresh folder, and reads back the
// outputs whatever their names.
converted convert(const bytes &source, const std::string &args) {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", source);
  converted c{run_krelby(dir, args + " in.wav"), "", {}, {}};
  for (const std::string &f : listing(dir)) {
    if (ends_with(f, ".wav") && f != "in.wav") {
      c.wav_name = f;
      c.wav = read_file(dir + "/" + f);
    }
    if (ends_with(f, ".bin")) c.code = read_file(dir + "/" + f);
  }
  return c;
}

// Where S * percent is a multiple of 100, --hz = S * percent / 100 is that
// percent: every output byte and the report the same.
TEST(CliHz, WholePercentGivesThatPercentsBytes) {
  const struct {
    uint32_t source_rate;
    int channels;
    int percent;
    const char *options;
  } cases[] = {
      {44100, 1, 37, ""},          {44100, 1, 37, "--report --plot"}, {44100, 2, 50, ""},
      {44100, 1, 250, ""},         {48000, 1, 1000, "--report"},      {8000, 1, 1, ""},
      {22050, 2, 120, "--best --report"}, {11025, 1, 100, "--encoder=optimal"},
      {8000, 1, 333, "--resampler=sinc --report"}, {44100, 1, 37, "--gain=auto"},
      {16000, 1, 75, "--mono"},
  };
  for (const auto &c : cases) {
    const uint32_t hz = c.source_rate * uint32_t(c.percent) / 100;
    SCOPED_TRACE(testing::Message() << c.source_rate << " Hz x" << c.channels << " at " << c.percent
                                    << " % (" << hz << " Hz) " << c.options);
    const bytes source = simple_wav(uint16_t(c.channels), c.source_rate, 16, wobble(6007, c.channels));
    converted by_percent =
        convert(source, std::string("-q ") + c.options + " -r " + std::to_string(c.percent));
    converted by_hz = convert(source, std::string("-q ") + c.options + " --hz=" + std::to_string(hz));
    ASSERT_EQ(by_percent.run.status, 0) << by_percent.run.err;
    ASSERT_EQ(by_hz.run.status, 0) << by_hz.run.err;
    ASSERT_FALSE(by_percent.code.empty());
    EXPECT_EQ(by_hz.code, by_percent.code);
    EXPECT_EQ(by_hz.wav, by_percent.wav);
    EXPECT_EQ(by_hz.run.out, by_percent.run.out) << "the report";
    std::string amp = by_percent.wav_name.substr(by_percent.wav_name.find("_a"));
    EXPECT_EQ(by_hz.wav_name, "in_dpcm_" + std::to_string(hz) + "hz" + amp);
  }
}

// Any other rate steps as the accumulator in Hz: 8 * G steps, G the
// smallest g with 8 * g * S > (S - 1) + (N - 1) * HZ (N the source's
// samples, all channels), at HZ per channel in the header; the echo line,
// the names and the -v lines say Hz.
TEST(CliHz, OtherRatesStepInHz) {
  const struct {
    uint32_t source_rate;
    int channels;
    size_t frames;
    uint32_t hz;
    const char *options;
  } cases[] = {
      {44100, 1, 44100, 16574, ""},        {44100, 1, 44100 * 3 + 17, 16574, ""},
      {44100, 2, 20011, 16574, ""},        {44100, 1, 9001, 441, ""},
      {44100, 1, 9001, 440999, ""},        {8000, 1, 777, 12345, "--report"},
      {44100, 2, 5003, 16574, "--mono"},   {48000, 1, 12000, 44101, "--encoder=optimal"},
      {7919, 1, 3001, 80, "--plot"},       {22050, 2, 4001, 22051, "--channel=2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.source_rate << " Hz x" << c.channels << ", " << c.frames
                                    << " frames at " << c.hz << " Hz " << c.options);
    const bytes source =
        simple_wav(uint16_t(c.channels), c.source_rate, 16, wobble(c.frames, c.channels));
    converted r = convert(source, std::string("-v ") + c.options + " --hz=" + std::to_string(c.hz));
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    const std::string opts = c.options;
    const bool mono = opts.find("--mono") != std::string::npos ||
                      opts.find("--channel") != std::string::npos;
    const uint64_t channels = mono ? 1 : uint64_t(c.channels);
    const uint64_t n = c.frames * channels, s = c.source_rate;
    const uint64_t groups = ((s - 1) + (n - 1) * c.hz) / (8 * s) + 1;
    EXPECT_EQ(r.code.size(), groups);
    ASSERT_EQ(r.wav.size(), 44 + 16 * groups);
    EXPECT_EQ(u32_at(r.wav, 24), c.hz * channels) << "the header's rate";
    const std::string stem = "in_dpcm_" + std::to_string(c.hz) + "hz_a100_7b";
    EXPECT_EQ(r.wav_name, stem + ".wav");
    EXPECT_EQ(r.run.out.substr(0, r.run.out.find('\n') + 1),
              "rate: " + std::to_string(c.hz) + " Hz | max amp: 100 | bits: 7\n");
    EXPECT_NE(r.run.err.find("krelby: wrote " + stem + ".wav (" + std::to_string(8 * groups) +
                             " steps at " + std::to_string(c.hz * channels) + " Hz, " +
                             std::to_string(r.wav.size()) + " bytes)\n"),
              std::string::npos)
        << r.run.err;
    EXPECT_NE(r.run.err.find("krelby: wrote " + stem + ".bin (" + std::to_string(8 * groups) +
                             " steps, " + std::to_string(groups) + " bytes)\n"),
              std::string::npos);
    if (opts.find("--report") != std::string::npos) { // ceil(N * HZ / S) steps
      EXPECT_NE(r.run.out.find("| steps " + std::to_string((n * c.hz + s - 1) / s) + "\n"),
                std::string::npos)
          << r.run.out;
    }
  }
}

// The band-limited resampler, the optimal encoder, the gain search and the
// report at a rate in Hz: the run ends whole, one step per resampled value
// (ceil(frames * HZ / S) each channel), the last group filled.
TEST(CliHz, BestGainAndReportRun) {
  const bytes source = simple_wav(2, 44100, 16, wobble(30011, 2));
  for (const char *options : {"--best --report", "--best --gain=auto --report",
                              "--resampler=sinc --gain=snr --report", "--best --mono --plot"}) {
    SCOPED_TRACE(options);
    converted r = convert(source, std::string("-q --hz=16574 ") + options);
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    const uint64_t channels = std::string(options).find("--mono") != std::string::npos ? 1 : 2;
    const uint64_t values = (30011 * uint64_t{16574} + 44099) / 44100 * channels;
    EXPECT_EQ(r.code.size(), (values + 7) / 8);
    EXPECT_EQ(r.wav.size(), 44 + 16 * r.code.size());
    if (channels == 2) {
      EXPECT_NE(r.run.out.find("| steps " + std::to_string(values) + "\n"), std::string::npos)
          << r.run.out;
    }
  }
}

// A rate outside 1 % to 1000 % of a source's own rate fails that source
// with one line, and the others of a batch go on.
TEST(CliHz, RateOutsideTheSourcesRangeFailsThatFile) {
  std::string dir = temp_dir();
  write_file(dir + "/cd.wav", simple_wav(1, 44100, 16, wobble(800, 1)));
  write_file(dir + "/low.wav", simple_wav(1, 1000, 16, wobble(800, 1)));
  write_file(dir + "/odd.wav", simple_wav(2, 1001, 16, wobble(800, 2)));
  const struct {
    const char *args;
    std::string err; // standard error, whole
  } cases[] = {
      {"-q --hz=440 cd.wav", "krelby: cd.wav: --hz=440 is outside 1-1000 % of its 44100 Hz (441 "
                             "to 441000)\n"},
      {"-q --hz=441001 cd.wav", "krelby: cd.wav: --hz=441001 is outside 1-1000 % of its 44100 Hz "
                                "(441 to 441000)\n"},
      {"-q --hz=10 odd.wav", "krelby: odd.wav: --hz=10 is outside 1-1000 % of its 1001 Hz (11 to "
                             "10010)\n"},
      {"-q -j 2 --hz=10001 low.wav cd.wav",
       "low.wav: krelby: low.wav: --hz=10001 is outside 1-1000 % of its 1000 Hz (10 to 10000)\n"
       "krelby: 1 of 2 files failed\n"},
  };
  for (const auto &c : cases) {
    run_result r = run_krelby(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_EQ(listing(dir), (std::set<std::string>{"cd.wav", "low.wav", "odd.wav",
                                                 "cd_dpcm_10001hz_a100_7b.wav",
                                                 "cd_dpcm_10001hz_a100_7b.bin"}));
  // Each source of a batch steps at the rate against its own.
  run_result both = run_krelby(dir, "-q -j 2 --hz=5000 cd.wav odd.wav");
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(read_file(dir + "/cd_dpcm_5000hz_a100_7b.bin").size(),
            (44099 + 799 * 5000) / (8 * 44100) + 1);
  EXPECT_EQ(read_file(dir + "/odd_dpcm_5000hz_a100_7b.bin").size(),
            (1000 + 1599 * 5000) / (8 * 1001) + 1);
}

// --decode takes the rate from the "_<HZ>hz_" in a stream's name when no
// --sample-rate is given; a run where a name tells none is refused.
TEST(CliHz, DecodeReadsTheRateFromTheName) {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", simple_wav(1, 44100, 16, wobble(5003, 1)));
  ASSERT_EQ(run_krelby(dir, "-q --hz=16574 --start-level=3 in.wav").status, 0);
  ASSERT_EQ(run_krelby(dir, "-q -r 37 in.wav").status, 0);
  run_result d = run_krelby(dir, "-qv --decode --start-level=3 in_dpcm_16574hz_a100_7b.bin");
  ASSERT_EQ(d.status, 0) << d.err;
  bytes preview = read_file(dir + "/in_dpcm_16574hz_a100_7b.wav");
  bytes decoded = read_file(dir + "/in_dpcm_16574hz_a100_7b_decoded.wav");
  ASSERT_EQ(decoded.size(), preview.size());
  EXPECT_TRUE(std::equal(decoded.begin() + 44, decoded.end(), preview.begin() + 44));
  EXPECT_EQ(u32_at(decoded, 24), 16574u);
  EXPECT_EQ(d.err, "krelby: wrote in_dpcm_16574hz_a100_7b_decoded.wav (" +
                       std::to_string((preview.size() - 44) / 2) + " steps at 16574 Hz, " +
                       std::to_string(decoded.size()) + " bytes)\n");
  // --sample-rate still wins.
  ASSERT_EQ(run_krelby(dir, "-q --decode --sample-rate=8000 in_dpcm_16574hz_a100_7b.bin").status, 0);
  EXPECT_EQ(u32_at(read_file(dir + "/in_dpcm_16574hz_a100_7b_decoded.wav"), 24), 8000u);
  // A name without the rate, beside one with it: the run is refused.
  run_result mixed =
      run_krelby(dir, "-q --decode in_dpcm_16574hz_a100_7b.bin in_dpcm_r37_a100_7b.bin");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.err, "krelby: in_dpcm_r37_a100_7b.bin: --decode needs --sample-rate=HZ: its "
                       "name tells no rate (as _16574hz_ does), and a packed stream does not "
                       "carry it\n");
  EXPECT_FALSE(file_exists(dir + "/in_dpcm_r37_a100_7b_decoded.wav"));
}

} // namespace
