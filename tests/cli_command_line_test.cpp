// End to end: the command line as people who know sox and flac use it. One
// table: the arguments, standard input, the status, the last lines of
// standard error and standard output, and the files there after. The first
// rows are the positional form's own cases, which must not change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <set>
#include <sstream>

#include "tests/test_util.h"

namespace {

// 800 samples at 8000 Hz: at rate 50, 51 groups of eight steps, 860 bytes
// of preview and 51 of packed stream.
const bytes kSource = simple_wav(1, 8000, 16, ramp(800));

// The first bytes of files that are not WAV files.
bytes head_of(const char *start, size_t pad = 32) {
  bytes b = text(start);
  b.resize(b.size() + pad, 0);
  return b;
}

// Each row's folder: the sources, files of other formats, a preview given
// to --decode, a folder for -o. Their names are left out of "after".
std::string fixture() {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", kSource);
  write_file(dir + "/other.wav", kSource);
  write_file(dir + "/x_dpcm_r50_a100_7b.wav", kSource);
  write_file(dir + "/song.mp3", cat({text("ID3"), bytes{4, 0, 0, 0, 0, 0, 0}, head_of("")}));
  write_file(dir + "/bare.mp3", cat({bytes{0xFF, 0xFB, 0x90, 0x64}, head_of("")}));
  write_file(dir + "/x.flac", head_of("fLaC"));
  write_file(dir + "/t.ogg", head_of("OggS"));
  write_file(dir + "/s.aiff", cat({text("FORM"), le32(100), text("AIFF"), head_of("")}));
  write_file(dir + "/c.aifc", cat({text("FORM"), le32(100), text("AIFC"), head_of("")}));
  write_file(dir + "/w.w64",
             cat({text("riff"),
                  bytes{0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00},
                  head_of("")}));
  write_file(dir + "/c.caf", cat({text("caff"), bytes{0, 1, 0, 0}, head_of("")}));
  write_file(dir + "/m.m4a", cat({le32(0x20000000), text("ftypM4A "), head_of("")}));
  write_file(dir + "/notes.txt", text("just words, nothing more here"));
  mkdir((dir + "/out").c_str(), 0755);
  return dir;
}

std::set<std::string> made_files(const std::string &dir) {
  static const std::set<std::string> kFixture = {"in.wav",    "other.wav", "x_dpcm_r50_a100_7b.wav",
                                                 "song.mp3",  "bare.mp3",  "x.flac",
                                                 "t.ogg",     "s.aiff",    "c.aifc",
                                                 "w.w64",     "c.caf",     "m.m4a",
                                                 "notes.txt", "out"};
  std::set<std::string> made;
  for (const std::string &n : listing(dir))
    if (!kFixture.count(n)) made.insert(n);
  for (const std::string &n : listing(dir + "/out")) made.insert("out/" + n);
  return made;
}

std::vector<std::string> lines_of(const std::string &s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const std::string kRule = "=======================================================";
const std::string kEcho = "rate: 50 | max amp: 100 | bits: 7\n";
const std::set<std::string> kDefaultOutputs = {"in_dpcm_r50_a100_7b.bin",
                                               "in_dpcm_r50_a100_7b.wav"};
const std::string kOpen = "couldn't open wave file";
const std::string kConvertFirst =
    ", not a WAV file: convert it to WAV first (for example with sox or ffmpeg)";
std::string misplaced(const char *arg) {
  return std::string("krelby: '") + arg + "' after the file: options go before it";
}
const std::string kStdinNeeds =
    "krelby: -: standard input holds the source: give rate, amp and bits on the command line";

TEST(CliCommandLine, Table) {
  // clang-format off
  struct row {
    const char *args;
    std::string input; // standard input; "@" is the source's bytes
    int status;
    bool banner;                   // standard error begins with the banner
    std::vector<std::string> err;  // the last lines of standard error
    std::string out;               // the whole of standard output
    std::set<std::string> after;   // files made
  } const rows[] = {
      // The positional form, as it always was.
      {"", "", 1, true,
       {"USAGE: krelby file [rate% 1-1000] [amp >2] [bits 2-8]",
        "EXAMPLE w/ DEFAULTS: krelby audio.wav 50 100 7"}, "", {}},
      {"nosuch.wav 50 100 7", "", 1, true,
       {kOpen, "krelby: nosuch.wav: No such file or directory"}, kEcho, {}},
      {"in.wav 50 100 7", "", 0, true, {kRule}, kEcho, kDefaultOutputs},
      {"in.wav", "50\n100\n7\n", 0, true, {kRule},
       "sample rate % (1-1000): max amplitude (>=2): output bits (2-8): " + kEcho,
       kDefaultOutputs},
      {"in.wav -5 100 7", "", 0, true, {kRule}, "rate: 1 | max amp: 100 | bits: 7\n",
       {"in_dpcm_r1_a100_7b.bin", "in_dpcm_r1_a100_7b.wav"}},
      {"in.wav loud 100 7", "", 0, true, {kRule}, "rate: 1 | max amp: 100 | bits: 7\n",
       {"in_dpcm_r1_a100_7b.bin", "in_dpcm_r1_a100_7b.wav"}},
      {"in.wav 50 100 7 further words", "", 0, true, {kRule}, kEcho, kDefaultOutputs},
      {"-- in.wav 50 100 7", "", 0, true, {kRule}, kEcho, kDefaultOutputs},
      {"notes.txt 50 100 7", "", 1, true, {kOpen, "krelby: notes.txt: not a RIFF/WAVE file"},
       kEcho, {}},
      // Options after the file: refused after the banner, nothing asked.
      {"in.wav --best", "50\n", 1, true, {misplaced("--best")}, "", {}},
      {"in.wav 50 100 7 --plot", "", 1, true, {misplaced("--plot")}, "", {}},
      {"-q in.wav 50 -v", "", 1, false, {misplaced("-v")}, "", {}},
      {"-- in.wav 50 100 7 --report", "", 1, true, {misplaced("--report")}, "", {}},
      {"in.wav -- 50", "", 1, true, {misplaced("--")}, "", {}},
      // The named form given the positional parameters.
      {"-o out in.wav 50 100 7", "", 1, false,
       {"krelby: 50: No such file or directory (in the named form every argument is a source "
        "file; give the parameters as -r 50 -a 100 -b 7)"}, "", {}},
      {"-q -b 7 in.wav 30 other.wav", "", 1, false,
       {"krelby: 30: No such file or directory (in the named form every argument is a source "
        "file; give the parameters as -r 30)"}, "", {}},
      // In the named form, an option after the files that names no file.
      {"-r 50 in.wav --best", "", 1, false, {misplaced("--best")}, "", {}},
      {"-q --decode --sample-rate=8000 x.bin -b 7", "", 1, false, {misplaced("-b")}, "", {}},
      // Standard input as the source.
      {"-q - 50 100 7", "@", 0, false, {}, "",
       {"stdin_dpcm_r50_a100_7b.bin", "stdin_dpcm_r50_a100_7b.wav"}},
      {"-q -o out -", "@", 0, false, {}, "",
       {"out/stdin_dpcm_r50_a100_7b.bin", "out/stdin_dpcm_r50_a100_7b.wav"}},
      {"- 50", "@", 1, true, {kStdinNeeds}, "", {}},
      {"-q /dev/stdin 50 100 7", "@", 0, false, {}, "",
       {"stdin_dpcm_r50_a100_7b.bin", "stdin_dpcm_r50_a100_7b.wav"}},
      {"-q --files-from=- -", "in.wav\n", 1, false,
       {"krelby: standard input cannot hold both the list (--files-from=-) and a source (-)"}, "",
       {}},
      // -v and --no-preview.
      {"-qv -r 50 in.wav", "", 0, false,
       {"krelby: wrote in_dpcm_r50_a100_7b.wav (408 steps at 4000 Hz, 860 bytes)",
        "krelby: wrote in_dpcm_r50_a100_7b.bin (408 steps, 51 bytes)"}, "", kDefaultOutputs},
      {"-v -o out in.wav other.wav", "", 0, true,
       {"in.wav: krelby: wrote out/in_dpcm_r50_a100_7b.wav (408 steps at 4000 Hz, 860 bytes)",
        "in.wav: krelby: wrote out/in_dpcm_r50_a100_7b.bin (408 steps, 51 bytes)",
        "other.wav: krelby: wrote out/other_dpcm_r50_a100_7b.wav (408 steps at 4000 Hz, 860 "
        "bytes)",
        "other.wav: krelby: wrote out/other_dpcm_r50_a100_7b.bin (408 steps, 51 bytes)"},
       "in.wav: " + kEcho + "other.wav: " + kEcho,
       {"out/in_dpcm_r50_a100_7b.bin", "out/in_dpcm_r50_a100_7b.wav",
        "out/other_dpcm_r50_a100_7b.bin", "out/other_dpcm_r50_a100_7b.wav"}},
      {"-q --no-preview -r 50 in.wav", "", 0, false, {}, "", {"in_dpcm_r50_a100_7b.bin"}},
      {"-qv --no-preview in.wav 50 100 7", "", 0, false,
       {"krelby: wrote in_dpcm_r50_a100_7b.bin (408 steps, 51 bytes)"}, "",
       {"in_dpcm_r50_a100_7b.bin"}},
      // --decode given the preview.
      {"-q --decode --sample-rate=8000 x_dpcm_r50_a100_7b.wav", "", 1, false,
       {"krelby: x_dpcm_r50_a100_7b.wav: a WAV file, not a packed stream (decode the .bin)"}, "",
       {}},
      // Sources of other formats go to the sound library: these are only
      // their first bytes, so it says what it could not read. A format it
      // does not know is still named.
      {"-q song.mp3 50 100 7", "", 1, false, {kOpen, "krelby: song.mp3: an MP3 file" + kConvertFirst},
       "", {}},
      {"-q bare.mp3 50 100 7", "", 1, false,
       {kOpen, "krelby: bare.mp3: damaged or unreadable sound data"}, "", {}},
      {"-q x.flac 50 100 7", "", 1, false,
       {kOpen, "krelby: x.flac: File contains data in an unimplemented format."}, "", {}},
      {"-q t.ogg 50 100 7", "", 1, false,
       {kOpen, "krelby: t.ogg: File contains data in an unimplemented format."}, "", {}},
      {"-q s.aiff 50 100 7", "", 1, false, {kOpen, "krelby: s.aiff: Channel count is zero."},
       "", {}},
      {"-q c.aifc 50 100 7", "", 1, false, {kOpen, "krelby: c.aifc: Channel count is zero."},
       "", {}},
      {"-q w.w64 50 100 7", "", 1, false,
       {kOpen, "krelby: w.w64: Error in W64 file. No 'data' chunk marker."}, "", {}},
      {"-q c.caf 50 100 7", "", 1, false, {kOpen, "krelby: c.caf: a CAF file" + kConvertFirst},
       "", {}},
      {"-q m.m4a 50 100 7", "", 1, false,
       {kOpen, "krelby: m.m4a: an M4A (MP4 audio) file" + kConvertFirst}, "", {}},
      {"-q -r 50 - ", std::string("ID3\4\0\0\0\0\0\0\0\0\0\0\0\0", 16), 1, false,
       {kOpen, "krelby: -: an MP3 file" + kConvertFirst}, "", {}},
  };
  // clang-format on
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("krelby ") + r.args);
    std::string dir = fixture();
    std::string input = r.input == "@" ? std::string(kSource.begin(), kSource.end()) : r.input;
    run_result got = run_krelby(dir, r.args, input);
    EXPECT_EQ(got.status, r.status) << got.err;
    EXPECT_EQ(got.out, r.out);
    std::vector<std::string> err = lines_of(got.err);
    EXPECT_EQ(!err.empty() && err[0] == " _                 _  _             ", r.banner)
        << got.err;
    ASSERT_GE(err.size(), r.err.size()) << got.err;
    EXPECT_EQ(std::vector<std::string>(err.end() - long(r.err.size()), err.end()), r.err)
        << got.err;
    if (r.err.empty() && !r.banner) {
      EXPECT_EQ(got.err, "");
    }
    EXPECT_EQ(made_files(dir), r.after);
  }
}

// Standard input converts to the bytes of the file itself, the pipe's size
// unknown or not; a file on standard input can be read twice for the gain.
TEST(CliCommandLine, StandardInputGivesTheFilesOwnOutputs) {
  std::string dir = fixture();
  ASSERT_EQ(run_krelby(dir, "-q in.wav 50 100 7").status, 0);
  ASSERT_EQ(
      run_krelby(dir, "-q -o out -r 50 -", std::string(kSource.begin(), kSource.end())).status, 0);
  EXPECT_EQ(read_file(dir + "/out/stdin_dpcm_r50_a100_7b.wav"),
            read_file(dir + "/in_dpcm_r50_a100_7b.wav"));
  EXPECT_EQ(read_file(dir + "/out/stdin_dpcm_r50_a100_7b.bin"),
            read_file(dir + "/in_dpcm_r50_a100_7b.bin"));
  run_result file = run_krelby(dir, "--gain=peak -r 50 in.wav");
  run_result piped =
      run_krelby(dir, "--gain=peak -r 50 -", std::string(kSource.begin(), kSource.end()));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, file.out) << "the same amp chosen";
}

// A pipe is read from a temporary copy for the gain search: the same
// outputs as from the file.
TEST(CliCommandLine, GainFromAPipe) {
  std::string dir = fixture();
  run_result file = run_krelby(dir, "-q --gain=peak -r 50 in.wav");
  ASSERT_EQ(file.status, 0) << file.err;
  std::string cmd = "cd '" + dir + "' && cat in.wav | '" KRELBY_BIN
                    "' -q --gain=peak -r 50 - 2> err.txt";
  int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  bytes err = read_file(dir + "/err.txt");
  EXPECT_EQ(std::string(err.begin(), err.end()), "");
  // The same amp in the names, the same bytes in the streams.
  std::string from_file, from_pipe;
  for (const std::string &n : listing(dir)) {
    if (n.size() < 4 || n.substr(n.size() - 4) != ".bin") continue;
    if (n.rfind("in_dpcm_", 0) == 0) from_file = n;
    if (n.rfind("stdin_dpcm_", 0) == 0) from_pipe = n;
  }
  ASSERT_FALSE(from_file.empty());
  ASSERT_FALSE(from_pipe.empty());
  EXPECT_EQ(from_pipe.substr(5), from_file.substr(2));
  EXPECT_EQ(read_file(dir + "/" + from_pipe), read_file(dir + "/" + from_file));
}

// Without the preview its name is neither written nor checked: a folder
// there does not stop the run. The packed stream decodes as any other.
TEST(CliCommandLine, NoPreviewLeavesThePreviewNameAlone) {
  std::string dir = fixture();
  mkdir((dir + "/in_dpcm_r50_a100_7b.wav").c_str(), 0755);
  EXPECT_EQ(run_krelby(dir, "-q -r 50 in.wav").status, 1) << "the folder is refused";
  run_result r = run_krelby(dir, "-q --no-preview -r 50 in.wav");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(dir + "/in_dpcm_r50_a100_7b.bin"));
  run_result d = run_krelby(dir, "-qv --decode --sample-rate=4000 in_dpcm_r50_a100_7b.bin");
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err,
            "krelby: wrote in_dpcm_r50_a100_7b_decoded.wav (408 steps at 4000 Hz, 860 bytes)\n");
}

// Standard input named twice, --decode from it without the bits, empty
// sources, and -0 on a list without a NUL byte: each one line (after the
// usual first line for a source), status 1, nothing written.
TEST(CliCommandLine, RefusalsOfStandardInputEmptySourcesAndLists) {
  const std::string kTwice = "krelby: standard input is named twice\n";
  const std::string kBoth =
      "krelby: standard input cannot hold both the list (--files-from=-) and a source (-)\n";
  const std::string kNoNul = ": no NUL byte in the list (drop -0 for one path a line)\n";
  // clang-format off
  struct row {
    const char *args;
    std::string input;
    std::string err; // the whole of standard error
  } const rows[] = {
      {"-q -r 50 - -", "@", kTwice},
      {"-q -r 50 - /dev/stdin", "@", kTwice},
      {"-q -r 50 --files-from=/dev/stdin -", "in.wav\n", kTwice},
      {"-q -r 50 --files-from=- /dev/stdin", "in.wav\n", kTwice},
      {"-q -r 50 --files-from=- --files-from=/dev/stdin", "in.wav\n", kTwice},
      {"-q -r 50 --files-from=- in.wav", "-\n", kTwice + kBoth},
      {"-q -r 50 --files-from=- -", "in.wav\n", kTwice + kBoth},
      {"-q --decode --sample-rate=8000 -b 7 - -", "x", kTwice},
      {"-q --decode --sample-rate=8000 -", "x",
       "krelby: -: give --bits=B: standard input has no name to tell the bit depth, and a wrong "
       "one decodes to noise\n"},
      {"-q -r 50 empty.wav", "", kOpen + "\nkrelby: empty.wav: empty\n"},
      {"-q -r 50 -", "", kOpen + "\nkrelby: -: empty\n"},
      {"-q -r 50 -0 --files-from=list", "", "krelby: list" + kNoNul},
      {"-q -r 50 -0 --files-from=-", "in.wav\nother.wav\n", "krelby: -" + kNoNul},
  };
  // clang-format on
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("krelby ") + r.args);
    std::string dir = fixture();
    write_file(dir + "/empty.wav", {});
    write_file(dir + "/list", text("in.wav\nother.wav\n"));
    std::string input = r.input == "@" ? std::string(kSource.begin(), kSource.end()) : r.input;
    run_result got = run_krelby(dir, r.args, input);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(made_files(dir), (std::set<std::string>{"empty.wav", "list"}));
  }
}

} // namespace
