// End to end: what the outputs are called and when their names are kept.
// -n (--no-clobber) refuses a file whose outputs' names are taken.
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

} // namespace
