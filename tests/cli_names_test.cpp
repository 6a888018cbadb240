// End to end: what the outputs are called and when their names are kept.
// -n (--no-clobber) refuses a file whose outputs' names are taken; --tag
// names the outputs after the options, where --decode still reads them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "tests/test_util.h"

namespace {

bytes ramp(size_t n) {
  bytes data;
  for (size_t i = 0; i < n; ++i) {
    auto v = int16_t(std::lround(9000 * std::sin(double(i) / 7)));
    data.push_back(uint8_t(v & 0xFF));
    data.push_back(uint8_t((v >> 8) & 0xFF));
  }
  return data;
}

const bytes kSource = simple_wav(1, 8000, 16, ramp(800));
const bytes kOld = text("old");

// A folder with two sources, a.wav and b.wav, and the files named.
std::string fixture(const std::vector<std::string> &taken) {
  std::string dir = temp_dir();
  write_file(dir + "/a.wav", kSource);
  write_file(dir + "/b.wav", kSource);
  for (const std::string &n : taken) write_file(dir + "/" + n, kOld);
  return dir;
}

// Every file in dir but the sources, and whether it still holds kOld.
std::map<std::string, bool> files_after(const std::string &dir) {
  std::map<std::string, bool> made;
  for (const std::string &n : listing(dir))
    if (n != "a.wav" && n != "b.wav") made[n] = read_file(dir + "/" + n) == kOld;
  return made;
}

std::string err_tail(const std::string &err, size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) all.push_back(l);
  std::string tail;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    tail += all[i] + "\n";
  return tail;
}

const char *kABin = "a_dpcm_r50_a100_7b.bin";
const char *kAWav = "a_dpcm_r50_a100_7b.wav";
const char *kBBin = "b_dpcm_r50_a100_7b.bin";
const char *kBWav = "b_dpcm_r50_a100_7b.wav";

TEST(CliNoClobber, Table) {
  const std::string kCode = "couldn't write to output delta file\n";
  const std::string kWav = "couldn't write to output wave file\n";
  // clang-format off
  struct row {
    const char *args;
    std::vector<std::string> taken;      // files there before, holding "old"
    int status;
    std::string err;                     // the last lines of standard error
    std::map<std::string, bool> after;   // every file made or kept: still "old"?
  } const rows[] = {
      {"-q -n -r 50 a.wav", {}, 0, "", {{kABin, false}, {kAWav, false}}},
      {"-q -r 50 a.wav", {kABin}, 0, "", {{kABin, false}, {kAWav, false}}},
      {"-q -n -r 50 a.wav", {kABin}, 1,
       kCode + "krelby: a_dpcm_r50_a100_7b.bin exists; --no-clobber keeps it\n", {{kABin, true}}},
      {"-q --no-clobber -r 50 a.wav", {kAWav}, 1,
       kWav + "krelby: a_dpcm_r50_a100_7b.wav exists; --no-clobber keeps it\n", {{kAWav, true}}},
      {"-q -n -r 50 --no-preview a.wav", {kAWav}, 0, "", {{kABin, false}, {kAWav, true}}},
      {"-q -n -r 50 --plot a.wav", {"a_dpcm_r50_a100_7b_plot.svg"}, 1,
       "krelby: couldn't write the plot\n"
       "krelby: a_dpcm_r50_a100_7b_plot.svg exists; --no-clobber keeps it\n",
       {{"a_dpcm_r50_a100_7b_plot.svg", true}}},
      // A batch goes on past the file refused.
      {"-q -n -r 50 a.wav b.wav", {kAWav}, 1,
       "a.wav: " + kWav + "krelby: a_dpcm_r50_a100_7b.wav exists; --no-clobber keeps it\n"
       "krelby: 1 of 2 files failed\n",
       {{kAWav, true}, {kBBin, false}, {kBWav, false}}},
      {"-q -n --decode --sample-rate=4000 a_dpcm_r50_a100_7b.bin",
       {kABin, "a_dpcm_r50_a100_7b_decoded.wav"}, 1,
       "krelby: a_dpcm_r50_a100_7b_decoded.wav exists; --no-clobber keeps it\n",
       {{kABin, true}, {"a_dpcm_r50_a100_7b_decoded.wav", true}}},
  };
  // clang-format on
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("krelby ") + r.args);
    std::string dir = fixture(r.taken);
    run_result got = run_krelby(dir, r.args);
    EXPECT_EQ(got.status, r.status) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(err_tail(got.err, std::count(r.err.begin(), r.err.end(), '\n')), r.err) << got.err;
    EXPECT_EQ(files_after(dir), r.after);
  }
}

// A FIFO is written in place as ever, -n or not.
TEST(CliNoClobber, WritesAFifo) {
  std::string dir = fixture({});
  ASSERT_EQ(mkfifo((dir + "/" + kAWav).c_str(), 0644), 0);
  std::string cmd = "cd '" + dir + "' && { cat " + kAWav + " > got & } && '" KRELBY_BIN
                    "' -q -n -r 50 a.wav && wait";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(dir + "/got").size(), 860u);
}

TEST(CliTag, NamesTellTheOptions) {
  // clang-format off
  struct row {
    const char *args;
    std::string stem; // of every output: STEM.bin, STEM.wav
  } const rows[] = {
      {"-r 50 a.wav", "a_dpcm_r50_a100_7b"},
      {"--tag -r 50 a.wav", "a_dpcm_r50_a100_7b"},
      {"--tag -r 50 --best a.wav", "a_dpcm_r50_a100_best_7b"},
      {"--tag -r 50 --encoder=optimal --resampler=sinc a.wav", "a_dpcm_r50_a100_best_7b"},
      {"--tag -r 50 --encoder=optimal a.wav", "a_dpcm_r50_a100_optimal_7b"},
      {"--tag -r 50 --resampler=sinc -b 6 a.wav", "a_dpcm_r50_a100_sinc_6b"},
      {"--tag -r 50 --msb-first --pad=16 a.wav", "a_dpcm_r50_a100_msb_pad16_7b"},
      {"--tag -r 50 --mono a.wav", "a_dpcm_r50_a100_mono_7b"},
      {"--tag -r 50 --channel=1 a.wav", "a_dpcm_r50_a100_ch1_7b"},
      {"--tag --hz=4000 --best --start-level=-3 --end-level=start a.wav",
       "a_dpcm_4000hz_a100_best_s-3_e-3_7b"},
      {"--tag -r 50 --best --msb-first --pad=8 --mono --start-level=2 --end-level=5 a.wav",
       "a_dpcm_r50_a100_best_msb_pad8_mono_s2_e5_7b"},
      {"--tag --best a.wav 50 100 7", "a_dpcm_r50_a100_best_7b"},
  };
  // clang-format on
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("krelby ") + r.args);
    std::string dir = fixture({});
    run_result got = run_krelby(dir, std::string("-q ") + r.args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(files_after(dir), (std::map<std::string, bool>{{r.stem + ".bin", false},
                                                             {r.stem + ".wav", false}}));
  }
}

// --decode reads the bits and the rate from a tagged name: the preview's
// samples come back.
TEST(CliTag, DecodeReadsATaggedName) {
  struct {
    const char *args, *decode, *stem;
  } const rows[] = {
      {"--tag -r 50 --best -b 6", "--sample-rate=4000", "a_dpcm_r50_a100_best_6b"},
      {"--tag --hz=4000 --encoder=optimal --mono -b 5", "", "a_dpcm_4000hz_a100_optimal_mono_5b"},
      {"--tag --hz=4000 --msb-first --start-level=3", "--msb-first --start-level=3",
       "a_dpcm_4000hz_a100_msb_s3_7b"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.stem);
    std::string dir = fixture({});
    ASSERT_EQ(run_krelby(dir, std::string("-q ") + r.args + " a.wav").status, 0);
    run_result got =
        run_krelby(dir, std::string("-q --decode ") + r.decode + " " + r.stem + ".bin");
    ASSERT_EQ(got.status, 0) << got.err;
    bytes preview = read_file(dir + "/" + r.stem + ".wav");
    bytes decoded = read_file(dir + "/" + r.stem + "_decoded.wav");
    EXPECT_EQ(decoded, preview);
  }
}

} // namespace
