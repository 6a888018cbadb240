// End to end: the encoder, resampler, gain, level and report options.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "tests/test_util.h"

namespace {

struct outputs {
  run_result run;
  std::string wav_name;
  bytes wav;
  bytes code;
};

outputs convert(const bytes &source, const std::string &args) {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", source);
  outputs o{run_krelby(dir, args), "", {}, {}};
  for (const std::string &f : listing(dir)) {
    if (f.size() > 4 && f.substr(f.size() - 4) == ".wav" && f != "in.wav") {
      o.wav_name = f;
      o.wav = read_file(dir + "/" + f);
    }
    if (f.size() > 4 && f.substr(f.size() - 4) == ".bin") o.code = read_file(dir + "/" + f);
  }
  return o;
}

bytes sine_16(size_t n, double period, double amplitude, int channels = 1) {
  bytes data;
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) {
      auto v = int16_t(std::lround(amplitude * std::sin(2 * M_PI * double(i) / period + c)));
      data.push_back(uint8_t(v & 0xFF));
      data.push_back(uint8_t(uint16_t(v) >> 8));
    }
  return data;
}

// The levels of the preview, and whether the packed stream decodes to them
// from the start level.
std::vector<int> preview_levels(const outputs &o) {
  std::vector<int> levels;
  for (size_t k = 44; k + 1 < o.wav.size(); k += 2) levels.push_back(int8_t(o.wav[k + 1]));
  return levels;
}

void expect_stream_decodes(const outputs &o, int bits, int start) {
  int lowest = -(1 << (bits - 1)), highest = (1 << (bits - 1)) - 1;
  std::vector<int> levels = preview_levels(o);
  ASSERT_EQ(levels.size(), 8 * o.code.size());
  int level = start;
  for (size_t k = 0; k < levels.size(); ++k) {
    bool up = o.code[k / 8] >> (k % 8) & 1;
    level = std::clamp(level + (up ? 1 : -1), lowest, highest);
    ASSERT_EQ(levels[k], level) << "step " << k;
    ASSERT_EQ(o.wav[44 + 2 * k], level < 0 ? 0xFF : 0x00) << "step " << k;
  }
}

double snr_of(const std::vector<int> &levels, const std::vector<double> &aims) {
  double s = 0, e = 0;
  for (size_t k = 0; k < aims.size(); ++k) {
    s += aims[k] * aims[k];
    e += (aims[k] - levels[k]) * (aims[k] - levels[k]);
  }
  return 10 * std::log10(s / e);
}

TEST(CliEncoders, NamedDefaultsGiveThePlainBytes) {
  bytes source = simple_wav(1, 8000, 16, sine_16(5000, 37.0, 9000));
  outputs plain = convert(source, "in.wav 50 100 7");
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  for (const char *opts : {"--encoder=greedy", "--resampler=hold", "--start-level=0",
                           "--encoder greedy --resampler hold --"}) {
    outputs same = convert(source, std::string(opts) + " in.wav 50 100 7");
    EXPECT_EQ(same.run.status, 0) << opts;
    EXPECT_EQ(same.wav, plain.wav) << opts;
    EXPECT_EQ(same.code, plain.code) << opts;
    EXPECT_EQ(same.run.out, plain.run.out) << opts;
  }
}

// Every combination writes a stream that decodes to its preview, of the
// length the plain conversion gives (hold) or the resampler's (sinc).
TEST(CliEncoders, EveryCombinationDecodesToItsPreview) {
  struct {
    const char *name;
    bytes source;
  } const sources[] = {
      {"16-bit sine", simple_wav(1, 8000, 16, sine_16(3001, 23.0, 12000))},
      {"stereo", simple_wav(2, 11025, 16, sine_16(2000, 50.0, 20000, 2))},
      {"8-bit", simple_wav(1, 8000, 8, bytes(777, 0xC0))},
      {"float", simple_wav(1, 8000, 32, cat({le32(0x3F000000), le32(0xBF400000), le32(0)}), 3)},
  };
  const char *encoders[] = {"--encoder=greedy", "--encoder=optimal"};
  const char *resamplers[] = {"--resampler=hold", "--resampler=sinc"};
  const char *params[] = {"100 100 7", "50 300 4", "250 60 8", "13 5000 2"};
  for (const auto &s : sources)
    for (const char *e : encoders)
      for (const char *r : resamplers)
        for (const char *p : params) {
          SCOPED_TRACE(std::string(s.name) + " " + e + " " + r + " " + p);
          std::string plain_args = std::string("in.wav ") + p;
          outputs plain = convert(s.source, plain_args);
          outputs o = convert(s.source, std::string(e) + " " + r + " --start-level=1 " +
                                            plain_args);
          ASSERT_EQ(o.run.status, 0) << o.run.err;
          EXPECT_EQ(o.wav_name, plain.wav_name);
          int bits = p[std::string(p).size() - 1] - '0';
          expect_stream_decodes(o, bits, 1);
          if (std::string(r) == "--resampler=hold") {
            EXPECT_EQ(o.code.size(), plain.code.size());
          }
        }
}

// The optimal encoder's threads change nothing in the outputs: at rate 100
// the example is one segment, at rate 1000 (829 000 steps) several windows
// of segments on four threads. The greedy rule ignores them.
TEST(CliEncoders, ThreadsGiveTheSameBytes) {
  bytes source = read_file(KRELBY_SOURCE_DIR "/examples/speech.wav");
  for (const char *rate : {"100", "1000"}) {
    SCOPED_TRACE(std::string("rate ") + rate);
    std::string args = std::string(" -r ") + rate + " -b 7 in.wav";
    outputs one = convert(source, "--best --threads=1" + args);
    ASSERT_EQ(one.run.status, 0) << one.run.err;
    for (const char *threads : {"--threads=4", "--threads=15"}) {
      outputs many = convert(source, std::string("--best ") + threads + args);
      ASSERT_EQ(many.run.status, 0) << many.run.err;
      EXPECT_EQ(many.wav, one.wav) << threads;
      EXPECT_EQ(many.code, one.code) << threads;
    }
  }
  outputs plain = convert(source, "in.wav 100 100 7");
  outputs greedy = convert(source, "--threads=4 in.wav 100 100 7");
  EXPECT_EQ(greedy.wav, plain.wav);
  EXPECT_EQ(greedy.code, plain.code);
  outputs refused = convert(source, "--best --threads=0 in.wav");
  EXPECT_EQ(refused.run.status, 1);
  EXPECT_EQ(refused.run.err, "krelby: --threads accepts a count of threads from 1 to 256, not '0'\n");
  EXPECT_TRUE(refused.wav.empty() && refused.code.empty());
}

// On a loud sine the optimal encoder's levels are never further from the
// aims than the greedy rule's, and band-limiting helps at low rates.
TEST(CliEncoders, OptimalBeatsGreedyOnASine) {
  const double period = 61.0, amplitude = 8000;
  bytes source = simple_wav(1, 8000, 16, sine_16(8000, period, amplitude));
  outputs greedy = convert(source, "in.wav 100 100 7");
  outputs optimal = convert(source, "--encoder=optimal in.wav 100 100 7");
  ASSERT_EQ(optimal.run.status, 0) << optimal.run.err;
  std::vector<double> aims;
  const double g = 100 * 12.0 / (2 * 9) / 32768;
  for (size_t i = 0; i < 8000; ++i)
    aims.push_back(g * double(std::lround(amplitude * std::sin(2 * M_PI * double(i) / period))));
  double snr_greedy = snr_of(preview_levels(greedy), aims);
  double snr_optimal = snr_of(preview_levels(optimal), aims);
  EXPECT_GT(snr_optimal, snr_greedy + 0.5) << snr_greedy << " vs " << snr_optimal;
}

TEST(CliEncoders, EndLevelIsReachedOrRefused) {
  bytes source = simple_wav(1, 8000, 16, sine_16(4000, 40.0, 16000));
  for (const char *end : {"--end-level=start", "--end-level=-20", "--end-level=63"}) {
    outputs o = convert(source, std::string("--best --start-level=5 ") + end + " in.wav 50 100 7");
    ASSERT_EQ(o.run.status, 0) << end << o.run.err;
    std::vector<int> levels = preview_levels(o);
    int want = std::string(end) == "--end-level=start" ? 5 : std::atoi(end + 12);
    EXPECT_EQ(levels.back(), want) << end;
    expect_stream_decodes(o, 7, 5);
  }
  // Eight steps cannot climb from 0 to 63.
  outputs short_one = convert(simple_wav(1, 8000, 8, bytes(8, 0x80)),
                              "--encoder=optimal --end-level=63 in.wav 100 100 7");
  EXPECT_EQ(short_one.run.status, 1);
  EXPECT_EQ(short_one.run.err.substr(short_one.run.err.rfind("krelby:")),
            "krelby: --end-level cannot be reached from the start level in the steps of this "
            "source\n");
  EXPECT_TRUE(short_one.wav.empty() && short_one.code.empty());
  outputs greedy = convert(source, "--end-level=0 in.wav");
  EXPECT_EQ(greedy.run.status, 1);
  EXPECT_TRUE(greedy.wav.empty() && greedy.code.empty());
}

TEST(CliEncoders, BadLevelsAreRefusedBeforeAnythingIsWritten) {
  bytes source = simple_wav(1, 8000, 8, bytes(64, 0x80));
  outputs o = convert(source, "--start-level=2 in.wav 100 100 2");
  EXPECT_EQ(o.run.status, 1);
  EXPECT_EQ(o.run.err.substr(o.run.err.rfind("krelby:")),
            "krelby: --start-level accepts a level from -2 to 1 at 2 bits, not 2\n");
  EXPECT_TRUE(o.wav.empty() && o.code.empty());
  outputs unknown = convert(source, "--loud in.wav");
  EXPECT_EQ(unknown.run.status, 1);
  EXPECT_EQ(unknown.run.err, "krelby: unknown option '--loud' (krelby --help lists the options)\n");
}

// A constant source at 3 levels exactly: the greedy levels are 1, 2, 3, 4,
// then 3, 4, ... so the errors are 2, 1, 0, -1, then 0, -1, ...
TEST(CliEncoders, ReportFiguresOfAKnownCase) {
  // 8 bits, amp 128: g = 128 * 12 / 16 / 32768 = 3 / 1024, and 1024 aims at 3.
  bytes dc;
  for (int i = 0; i < 16; ++i) dc = cat({dc, le16(1024)});
  outputs o = convert(simple_wav(1, 8000, 16, dc), "--report in.wav 100 128 8");
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  // Signal 16 * 9, noise 4 + 1 + 0 + 1 + 6 * (0 + 1) = 12: 10 log10(12).
  EXPECT_EQ(o.run.out, "rate: 100 | max amp: 128 | bits: 8\n"
                       "report: snr 10.79 dB | segsnr 10.79 dB | overload 0.0% | clipped 0.0% | "
                       "amp 128 | steps 16\n");
  outputs silent = convert(simple_wav(1, 8000, 8, bytes(8, 0x80)), "--report in.wav 100 100 7");
  EXPECT_EQ(silent.run.out, "rate: 100 | max amp: 100 | bits: 7\n"
                            "report: snr silent | segsnr silent | overload 0.0% | clipped 0.0% | "
                            "amp 100 | steps 8\n");
  // The report leaves the outputs as they are.
  outputs plain = convert(simple_wav(1, 8000, 16, dc), "in.wav 100 128 8");
  EXPECT_EQ(o.wav, plain.wav);
  EXPECT_EQ(o.code, plain.code);
}

TEST(CliEncoders, GainFromTheSource) {
  // Peak 16000: at 7 bits the largest amp whose target stays within 63.
  bytes source = simple_wav(1, 8000, 16, sine_16(4000, 80.0, 16000));
  outputs peak = convert(source, "--gain=peak in.wav 100 999 7");
  ASSERT_EQ(peak.run.status, 0) << peak.run.err;
  int amp = std::atoi(peak.run.out.substr(peak.run.out.find("max amp: ") + 9).c_str());
  // (trunc(16000 * amp * 12 / 18) + 16384) >> 15 is 63 at amp 195, 64 at 196.
  EXPECT_EQ(amp, 195);
  EXPECT_EQ(peak.wav_name, "in_dpcm_r100_a195_7b.wav");
  outputs same = convert(source, "in.wav 100 195 7");
  EXPECT_EQ(peak.wav, same.wav) << "the plain conversion at the amp found";
  // The report agrees: nothing clips at the amp found, one more clips.
  outputs peak_report = convert(source, "--gain=peak --report in.wav 100 999 7");
  EXPECT_NE(peak_report.run.out.find("| clipped 0.0% | amp 195 |"), std::string::npos)
      << peak_report.run.out;
  outputs louder = convert(source, "--report in.wav 100 196 7");
  EXPECT_EQ(louder.run.out.find("| clipped 0.0% |"), std::string::npos) << louder.run.out;

  outputs automatic = convert(source, "--gain=auto --report in.wav 100");
  ASSERT_EQ(automatic.run.status, 0) << automatic.run.err;
  EXPECT_EQ(automatic.run.out.find("max amplitude"), std::string::npos) << "no amp prompt";
  EXPECT_NE(automatic.run.out.find("output bits (2-8): "), std::string::npos) << "bits prompt";

  outputs silent = convert(simple_wav(1, 8000, 8, bytes(100, 0x80)), "--gain=auto in.wav 100 5 7");
  EXPECT_NE(silent.run.out.find("max amp: 100 |"), std::string::npos) << silent.run.out;

  std::string dir = temp_dir();
  write_file(dir + "/in.wav", source);
  std::string cmd = "cd '" + dir + "' && cat in.wav | '" KRELBY_BIN
                    "' --gain=peak /dev/stdin 100 100 7 > out 2> err";
  // The pipe is read from a temporary copy: the amp the file gives.
  int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir + "/stdin_dpcm_r100_a195_7b.wav"), peak.wav);
}

// A header that claims more channels than the band-limited resampler
// takes: the options that need it refuse the source in one line, and the
// plain conversion goes on as before.
TEST(CliEncoders, ManyChannelsAndTheBandLimitedResampler) {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", simple_wav(65, 8000, 16, bytes(65 * 2 * 10, 0x11)));
  for (const char *opts : {"--resampler=sinc", "--best", "--report", "--plot", "--gain=auto"}) {
    SCOPED_TRACE(opts);
    run_result r = run_krelby(dir, std::string("-q ") + opts + " in.wav 100 100 7");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "krelby: in.wav: 65 channels: --resampler=sinc, --report, --plot and "
                     "--gain=auto take at most 64\n");
    EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
  }
  EXPECT_EQ(run_krelby(dir, "-q --encoder=optimal in.wav 100 100 7").status, 0);
}

} // namespace

namespace {

// The amp each rule chooses: --gain=snr as the highest SNR (up to 4 x the
// peak amp), --gain=auto as the highest segmental SNR (up to the peak amp).
// The snr column is pinned to the amps the SNR rule has always chosen.
TEST(CliEncoders, GainRulesChooseTheirAmps) {
  struct row {
    const char *name;
    bytes source;
    const char *options;
    int snr, automatic, peak;
  } rows[] = {
      // Speech: the SNR's best is far below the peak, the segmental SNR's
      // close to it.
      {"speech", read_file(KRELBY_SOURCE_DIR "/examples/speech.wav"), "-r 100", 27, 108, 129},
      {"speech_optimal", read_file(KRELBY_SOURCE_DIR "/examples/speech.wav"),
       "-r 200 --encoder=optimal", 38, 129, 129},
      // A slow sine the levels can follow: both rules take the peak amp.
      {"slow_sine", simple_wav(1, 8000, 16, sine_16(8000, 800.0, 16000)), "-r 100", 195, 195,
       195},
      // A fast sine the levels cannot follow at any loud amp: both stay low.
      {"fast_sine", simple_wav(1, 8000, 16, sine_16(8000, 5.0, 16000)), "-r 50 --encoder=optimal",
       5, 5, 205},
      {"mid_sine_best", simple_wav(1, 8000, 16, sine_16(8000, 37.0, 9000)), "-r 200 --best", 71, 71,
       338},
      // Silence: amp 100 whatever the rule.
      {"silence", simple_wav(1, 8000, 16, bytes(2000, 0)), "-r 100", 100, 100, 100},
  };
  auto amp_of = [](const outputs &o) {
    size_t at = o.run.out.find("max amp: ");
    return at == std::string::npos ? -1 : std::atoi(o.run.out.c_str() + at + 9);
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (auto [rule, expect] : {std::pair<const char *, int>{"snr", r.snr},
                                {"auto", r.automatic},
                                {"peak", r.peak}}) {
      outputs o = convert(r.source, std::string(r.options) + " -b 7 --gain=" + rule + " in.wav");
      ASSERT_EQ(o.run.status, 0) << o.run.err;
      EXPECT_EQ(amp_of(o), expect) << rule;
    }
  }
}

} // namespace
