// End to end: what the outputs are called and when their names are kept.
// -n (--no-clobber) refuses a file whose outputs' names are taken; --tag
// names the outputs after the options, where --decode still reads them;
// --output-name names them outright, or sends the stream down a pipe.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "tests/test_util.h"

namespace {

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

// Every file in dir (and in its folders) but the sources, and whether it
// still holds kOld.
std::map<std::string, bool> files_after(const std::string &dir, const std::string &in = "") {
  std::map<std::string, bool> made;
  for (const std::string &n : listing(dir + "/" + in)) {
    std::string name = in + n;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      made.merge(files_after(dir, name + "/"));
    else if (name != "a.wav" && name != "b.wav")
      made[name] = read_file(dir + "/" + name) == kOld;
  }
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

// --output-name: the packed stream to FILE, the others after FILE's stem;
// its refusals one line each, status 1, nothing written.
TEST(CliOutputName, Table) {
  const std::string kOne = "krelby: --output-name takes one source\n";
  // clang-format off
  struct row {
    const char *args;
    int status;
    std::string err;                     // the whole of standard error
    std::map<std::string, bool> after;   // every file made: still "old"?
  } const rows[] = {
      {"--output-name=song.bin -r 50 a.wav", 0, "", {{"song.bin", false}, {"song.wav", false}}},
      {"--output-name=song.dat --plot --c-array -r 50 a.wav", 0, "",
       {{"song.dat", false}, {"song.wav", false}, {"song_plot.svg", false}, {"song.h", false}}},
      {"--output-name=song -r 50 a.wav", 0, "", {{"song", false}, {"song.wav", false}}},
      {"--output-name=v1.2/song --no-preview -r 50 a.wav", 0, "", {{"v1.2/song", false}}},
      {"--output-name=song.bin a.wav 50 100 7", 0, "", {{"song.bin", false}, {"song.wav", false}}},
      {"--output-name=song.wav -r 50 a.wav", 1,
       "krelby: --output-name names the .bin; the preview takes its name with .wav\n", {}},
      {"--output-name=song.h --c-array -r 50 a.wav", 1,
       "krelby: --output-name names the .bin; the C include takes its name with .h\n", {}},
      {"--output-name=song.bin -o . a.wav", 1,
       "krelby: --output-name and -o together: give one of them (the name may hold a folder)\n",
       {}},
      {"--output-name=song.bin -r 50 a.wav b.wav", 1, kOne, {}},
      {"--output-name=song.bin -r 50 --files-from=-", 1, kOne, {}},
      {"--output-name=- --plot -r 50 a.wav", 1,
       "krelby: --output-name=- writes the packed stream alone to standard output: --plot and "
       "--c-array need --output-name=FILE\n", {}},
      {"--output-name=- --c-array -r 50 a.wav", 1,
       "krelby: --output-name=- writes the packed stream alone to standard output: --plot and "
       "--c-array need --output-name=FILE\n", {}},
      {"--decode --output-name=song.wav a.bin", 1,
       "krelby: --decode does not take --output-name (it takes --bits, --start-level, "
       "--sample-rate, --msb-first, --preview, --plot, -n, -q, -v, -o, -j and --files-from)\n",
       {}},
      // Once unique beginnings of --output-dir, now of two options.
      {"--out=. -r 50 a.wav", 1,
       "krelby: option '--out' is ambiguous: --output-dir, --output-name\n", {}},
      {"--output . -r 50 a.wav", 1,
       "krelby: option '--output' is ambiguous: --output-dir, --output-name\n", {}},
  };
  // clang-format on
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("krelby ") + r.args);
    std::string dir = fixture({});
    mkdir((dir + "/v1.2").c_str(), 0755);
    run_result got = run_krelby(dir, std::string("-q ") + r.args, "a.wav\nb.wav\n");
    EXPECT_EQ(got.status, r.status) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(files_after(dir), r.after);
  }
  // The named stream is the one the default name gets, byte for byte.
  std::string dir = fixture({});
  ASSERT_EQ(run_krelby(dir, "-q -r 50 a.wav").status, 0);
  ASSERT_EQ(run_krelby(dir, "-q --output-name=v.bin -r 50 a.wav").status, 0);
  EXPECT_EQ(read_file(dir + "/v.bin"), read_file(dir + "/" + kABin));
  EXPECT_EQ(read_file(dir + "/v.wav"), read_file(dir + "/" + kAWav));
}

int shell(const std::string &dir, const std::string &line) {
  int raw = std::system(("cd '" + dir + "' && " + line).c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// --output-name=- down a pipe: the .bin's bytes and nothing else on
// standard output; the echo line and the report go to standard error.
TEST(CliOutputName, StandardOutputThroughAPipe) {
  struct {
    const char *args;
    bool echo; // the echo line on standard error
  } const rows[] = {
      {"-q --output-name=- -r 50 a.wav", false},
      {"--output-name=- --report a.wav 50 100 7", true},
      {"-q --output-name=- --best --pad=64 -r 50 a.wav", false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args);
    std::string dir = fixture({});
    std::string plain = r.args;
    plain.replace(plain.find("--output-name=-"), 15, "--output-name=file.bin");
    ASSERT_EQ(run_krelby(dir, plain).status, 0);
    ASSERT_EQ(shell(dir, "sh -c \"'" KRELBY_BIN "' " + std::string(r.args) +
                             " 2> err | cat > out\""),
              0);
    EXPECT_EQ(read_file(dir + "/out"), read_file(dir + "/file.bin"));
    bytes err_bytes = read_file(dir + "/err");
    std::string err(err_bytes.begin(), err_bytes.end());
    EXPECT_EQ(err.find("rate: 50 | max amp: 100 | bits: 7\n") != std::string::npos, r.echo) << err;
    EXPECT_EQ(err.find("report: snr") != std::string::npos,
              std::string(r.args).find("--report") != std::string::npos) << err;
    std::map<std::string, bool> after = files_after(dir);
    EXPECT_FALSE(after.count("-.wav")) << "no preview is written";
  }
}

// A terminal on standard output is refused (through script(1)'s terminal,
// where the system has it).
TEST(CliOutputName, StandardOutputOnATerminalIsRefused) {
  if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  std::string dir = fixture({});
  int status = shell(dir, "script -qec \"'" KRELBY_BIN "' -q --output-name=- -r 50 a.wav\" "
                          "/dev/null > seen 2>&1");
  EXPECT_EQ(status, 1);
  bytes seen = read_file(dir + "/seen");
  EXPECT_NE(std::string(seen.begin(), seen.end())
                .find("krelby: --output-name=- writes the packed stream to standard output, "
                      "which is a terminal: redirect it to a file or a pipe"),
            std::string::npos);
  EXPECT_EQ(files_after(dir), (std::map<std::string, bool>{{"seen", false}}));
}

} // namespace
