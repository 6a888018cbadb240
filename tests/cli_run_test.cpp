// End to end: the built program run in a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "cli/names.h"
#include "convert/convert.h"
#include "tests/test_util.h"

namespace {

// The whole usage text, compared byte for byte. The defaults in its example, 50 100 7, are the
// values the runs below fall back to when nothing usable is given.
const char *kUsage = "USAGE: krelby file [rate% 1-1000] [amp >2] [bits 2-8]\n"
                     "EXAMPLE w/ DEFAULTS: krelby audio.wav 50 100 7\n";
// The tests put this rule in front of an expected message and match the tail of standard error, so
// any extra line between the rule and the message fails them.
const char *kRule = "=======================================================\n";

// Gives the names as a set, so the order readdir returns them in does not matter. Hidden files are
// included, which lets a forgotten temporary show up in a comparison. The folder must exist and be
// readable.
std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// The size test comes first because the subtraction is unsigned: with a tail longer than s it
// would wrap, and compare would throw out_of_range.
bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads four bytes, lowest first, as WAV headers store them: 40 1F 00 00 gives 8000. The top byte
// is widened before its shift, since as a plain int a value of 0x80 or more would run into the
// sign bit. The caller makes sure that at + 3 is inside b.
uint32_t u32_at(const bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(CliConsole, NoArgumentsShowsUsage) {
  // An answer is waiting on standard input, so the empty output checked below shows that the usage
  // comes instead of a prompt, not after one that found no input.
  run_result r = run_krelby(temp_dir(), "", "50\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "no prompt";
  EXPECT_TRUE(ends_with(r.err, std::string(kRule) + kUsage)) << r.err;
  EXPECT_NE(r.err.find("mono WAV to 1-bit DPCM decoded @ X-bit to 16-bit WAV\n"
                       "stereo inputs will be time-division duplexed @ 2x rate\n"),
            std::string::npos);
}

TEST(CliConsole, HelpAndVersion) {
  // Asked-for help goes to standard output with status 0; the same text after a call without
  // arguments goes to standard error with status 1.
  for (const char *flag : {"--help", "-h"}) {
    run_result r = run_krelby(temp_dir(), flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string(kRule) + kUsage), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--encoder=greedy|optimal"), std::string::npos) << "the options";
  }
  run_result v = run_krelby(temp_dir(), "--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "krelby 1.0.0\n");
}

TEST(CliConsole, MissingSourceIsReportedAfterTheEcho) {
  std::string dir = temp_dir();
  run_result r = run_krelby(dir, "nosuch.wav 0 1 99");
  EXPECT_EQ(r.status, 1);
  // Out-of-range arguments are pulled to the nearest limit, not refused: rate 0 becomes 1,
  // amplitude 1 becomes 2 and bits 99 become 8. The echo appears although the source cannot be
  // opened.
  EXPECT_EQ(r.out, "rate: 1 | max amp: 2 | bits: 8\n");
  EXPECT_TRUE(ends_with(r.err, std::string(kRule) + "couldn't open wave file\n" +
                                   "krelby: nosuch.wav: No such file or directory\n"))
      << r.err;
  EXPECT_TRUE(listing(dir).empty());
}

TEST(CliConsole, PromptsThenEcho) {
  // With only a file name all three values are prompted for. 99999999999 does not fit 32 bits and
  // must still end at the upper limit 1000, not at a wrapped number; 5 and 3 are in range and
  // stay.
  run_result r = run_krelby(temp_dir(), "nosuch.wav", "99999999999\n5\n3\n");
  EXPECT_EQ(r.out, "sample rate % (1-1000): max amplitude (>=2): output bits (2-8): "
                   "rate: 1000 | max amp: 5 | bits: 3\n");
  // The rate is on the command line, so its prompt is left out. "loud" is not a number and gives
  // the default 100; the input then ends, and the bits take their default 7.
  run_result word = run_krelby(temp_dir(), "nosuch.wav 200", "loud\n");
  EXPECT_EQ(word.out, "max amplitude (>=2): output bits (2-8): rate: 200 | max amp: 100 | bits: 7\n");
}

TEST(CliConsole, RefusedSourcesSayWhyAndLeaveNoFile) {
  const bytes data = chunk("data", {1, 2, 3, 4});
  const bytes pcm8 = chunk("fmt ", fmt_body(1, 1, 8000, 8));
  // Fourteen bytes, which with the le16(1) put before them in the table make up a 16-byte
  // sub-format GUID.
  const bytes ext_tail = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x72};
  const char *not_wave = "not a RIFF/WAVE file", *damaged = "damaged chunk",
             *unsupported = "compressed or unsupported format", *no_data = "no data";
  // Each reason is matched as the text between "krelby: in.wav: " and the end of the line, so it
  // has to be the complete wording.
  const struct {
    bytes file;
    const char *reason;
  } refused[] = {
      {text("RIFF\4\0\0\0WAV"), not_wave},                                   // short
      // Big-endian RIFX goes to the sound library, which finds this one's
      // little-endian "fmt " chunk malformed.
      {cat({text("RIFX"), le32(4), text("WAVE"), pcm8, data}),
       "Error in WAV/W64/RF64 file. Malformed 'fmt ' chunk."},
      {riff(cat({chunk("fmt ", bytes(14, 1)), data})), damaged},               // fmt under 16 bytes
      {riff(cat({data, pcm8})), damaged},                                      // data before fmt
      {riff(pcm8), no_data},                                                   // no data
      {riff(cat({pcm8, chunk_head("data", 0)})), no_data},                     // empty data
      {riff(cat({pcm8, chunk_head("data", 500)})), no_data},                   // nothing behind data
      {riff(cat({chunk("fmt ", fmt_body(1, 0, 8000, 8, 1)), data})), damaged}, // 0 channels
      {riff(cat({chunk("fmt ", fmt_body(1, 1, 0, 8)), data})), damaged},       // rate 0
      {riff(cat({chunk("fmt ", fmt_body(1, 1, 8000, 8, 0)), data})), damaged}, // block align 0
      {riff(cat({chunk("fmt ", fmt_body(1, 1, 8000, 0, 1)), data})), damaged}, // 0 bits
      {riff(cat({chunk("fmt ", fmt_body(3, 1, 8000, 24)), data})), unsupported}, // 24-bit float
      {riff(cat({chunk("fmt ", cat({fmt_body(0xFFFE, 1, 8000, 16), le16(0)})), data})),
       unsupported}, // short extensible
      {riff(cat({chunk("fmt ", cat({fmt_body(0xFFFE, 1, 8000, 16), le16(22), le16(16), le32(4),
                                    le16(1), ext_tail})),
                 data})),
       unsupported}, // unknown sub-format GUID
      {cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), pcm8, data}), damaged}, // RF64, no ds64
  };
  for (const auto &c : refused) {
    // The rows have no names, so the trace gives the row's index by pointer subtraction. This
    // works only while c is a reference into the array; a copy would have an unrelated address.
    SCOPED_TRACE(testing::Message() << "refused source " << &c - refused);
    std::string dir = temp_dir();
    write_file(dir + "/in.wav", c.file);
    run_result r = run_krelby(dir, "in.wav 50 100 7");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, std::string("couldn't open wave file\nkrelby: in.wav: ") +
                                     c.reason + "\n"))
        << r.err;
    // The source alone is left: neither an output nor a temporary file was made for a source that
    // was refused.
    EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
  }
  std::string dir = temp_dir();
  // On Linux a folder can be opened for reading without an error, so a successful open does not
  // yet prove a usable source; this needs its own case beside the missing file.
  mkdir((dir + "/folder.wav").c_str(), 0755);
  run_result r = run_krelby(dir, "folder.wav 50 100 7");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with(r.err, "couldn't open wave file\nkrelby: folder.wav: Is a directory\n"))
      << r.err;
  EXPECT_EQ(listing(dir), std::set<std::string>{"folder.wav"});
}

TEST(CliConsole, UnreadableSourceSaysWhy) {
  // Permission bits do not stop root from reading, so without another user to run as the expected
  // failure would not happen.
  if (!can_run_unprivileged()) GTEST_SKIP() << "root reads every file";
  std::string dir = temp_dir();
  // The folder is opened to everyone so that the source's own mode is the only obstacle left.
  chmod(dir.c_str(), 0777);
  write_file(dir + "/in.wav", simple_wav(1, 8000, 8, bytes(100, 1)));
  // Write permission for the owner and nothing else: no user gets a read bit.
  chmod((dir + "/in.wav").c_str(), 0200);
  run_result r = run_krelby(dir, "in.wav 50 100 7", "", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with(r.err, "couldn't open wave file\nkrelby: in.wav: Permission denied\n"))
      << r.err;
  EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
}

// What one run left behind. wav and code stay empty when no such output was found, so callers
// check the status before they index into them.
struct converted {
  run_result run;
  bytes wav;
  bytes code;
};

// Runs in a fresh folder, so a .wav other than in.wav can only be the run's output. Outputs are
// found by their ending, not by their full name, which leaves the naming rules to OutputNames.
converted convert(const bytes &source, const std::string &params) {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", source);
  converted c{run_krelby(dir, "in.wav " + params), {}, {}};
  for (const std::string &f : listing(dir)) {
    if (ends_with(f, ".wav") && f != "in.wav") c.wav = read_file(dir + "/" + f);
    if (ends_with(f, ".bin")) c.code = read_file(dir + "/" + f);
  }
  return c;
}

TEST(CliConvert, OutputsOfSmallSources) {
  // Packed bits are taken lowest first, and each moves a level by one that is stored in the
  // sample's high byte. Loud input gives eight ones, 0xFF, and levels 1 to 8. Silence alternates
  // up and down, 0x55, for levels 1, 0, 1, 0. Quiet input gives zeros and levels -1, -2, stored as
  // FF FF, FF FE. Stereo doubles the rate before the percentage: 44100 * 2 * 50% is 44100 again.
  struct {
    const char *name;
    bytes source;
    const char *params;
    uint32_t rate;       // declared sample rate
    size_t samples;      // 16-bit samples after the header
    bytes code;          // the packed stream, when checked
    bytes first_samples; // the first sample bytes, when checked
  } const cases[] = {
      {"loud", simple_wav(1, 8000, 8, bytes(8, 0xFF)), "100 100 7", 8000, 8, {0xFF},
       {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"silence", simple_wav(1, 8000, 8, bytes(8, 0x80)), "100 100 7", 8000, 8, {0x55},
       {0, 1, 0, 0, 0, 1, 0, 0}},
      {"quiet", simple_wav(1, 8000, 8, bytes(8, 0x00)), "100 100 7", 8000, 8, {0x00},
       {0xFF, 0xFF, 0xFF, 0xFE}},
      {"half_rate", simple_wav(1, 8000, 8, bytes(1000, 0x42)), "50 100 7", 4000, 504,
       bytes(), bytes()},
      {"one_byte_at_1000", simple_wav(1, 8000, 8, {0xFF}), "1000 100 7", 80000, 8, bytes(),
       bytes()},
      {"stereo_duplexed", simple_wav(2, 44100, 16, bytes(4000, 0x10)), "50 100 7", 44100, 1008,
       bytes(), bytes()},
      {"rate_below_one_hz_declared_as_one", simple_wav(1, 50, 8, bytes(8, 0x80)), "1 100 7", 1, 8,
       bytes(), bytes()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    converted out = convert(c.source, c.params);
    ASSERT_EQ(out.run.status, 0) << out.run.err;
    // A 44-byte header, then two bytes a sample. This must be an ASSERT, since the checks after it
    // read at fixed header offsets.
    ASSERT_EQ(out.wav.size(), 44 + 2 * c.samples);
    // One packed byte holds eight steps, so sample counts are multiples of eight: 504 samples go
    // with 63 bytes.
    EXPECT_EQ(out.code.size(), c.samples / 8);
    // The RIFF size leaves out the first eight bytes of the file, hence 36 and not 44: for 504
    // samples it is 1044, and the data size is 1008.
    EXPECT_EQ(u32_at(out.wav, 4), 36 + 2 * c.samples) << "RIFF size";
    EXPECT_EQ(u32_at(out.wav, 40), 2 * c.samples) << "data size";
    EXPECT_EQ(out.wav[22], 1) << "mono";
    EXPECT_EQ(out.wav[34], 16) << "16-bit";
    EXPECT_EQ(u32_at(out.wav, 24), c.rate);
    // Bytes per second: one channel of two bytes, so twice the sample rate.
    EXPECT_EQ(u32_at(out.wav, 28), 2 * c.rate);
    if (!c.code.empty()) {
      EXPECT_EQ(out.code, c.code);
    }
    if (!c.first_samples.empty()) {
      EXPECT_EQ(bytes(out.wav.begin() + 44, out.wav.begin() + 44 + long(c.first_samples.size())),
                c.first_samples);
    }
  }
}

TEST(CliConvert, OutputNames) {
  // The .wav ending is dropped in either case and the rest kept, so a.b.wav gives a.b. A dot in a
  // folder's name or at the start of a file's name does not begin an ending: my.dir/song and
  // dir/.hidden stay whole. Empty answers and an input that has already ended both give the
  // defaults.
  struct {
    const char *source;  // path of the source, relative to the folder
    const char *args;    // after the source
    const char *input;   // answers to prompts
    const char *wav;     // expected output WAV, relative to the folder
  } const cases[] = {
      {"audio.wav", "50 100 7", "", "audio_dpcm_r50_a100_7b.wav"},
      {"song", "", "\n\n\n", "song_dpcm_r50_a100_7b.wav"},
      {"my.dir/song", "", "", "my.dir/song_dpcm_r50_a100_7b.wav"},
      {"dir/.hidden", "50 100 7", "", "dir/.hidden_dpcm_r50_a100_7b.wav"},
      {"a.b.wav", "1000 2147483647 8", "", "a.b_dpcm_r1000_a2147483647_8b.wav"},
      {"take.two.WAV", "", "7\n9\n4\n", "take.two_dpcm_r7_a9_4b.wav"},
  };
  for (const auto &c : cases) {
    std::string dir = temp_dir();
    // Both folders are made for every row, as some sources lie inside them and the others are not
    // disturbed by them.
    mkdir((dir + "/my.dir").c_str(), 0755);
    mkdir((dir + "/dir").c_str(), 0755);
    write_file(dir + "/" + c.source, simple_wav(1, 8000, 8, bytes(20, 0x90)));
    run_result r = run_krelby(dir, std::string(c.source) + " " + c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.source << ": " << r.err;
    std::string wav = dir + "/" + c.wav;
    // The packed stream shares the preview's name up to the last four characters, ".wav".
    std::string bin = wav.substr(0, wav.size() - 4) + ".bin";
    EXPECT_TRUE(file_exists(wav)) << c.wav;
    EXPECT_TRUE(file_exists(bin)) << bin;
  }
}

// Names in the lines: as they are, unless a byte could forge or hide a
// line; then as ls --quoting-style=shell-escape prints them.
TEST(CliNames, QuotedWhereTheyCouldMislead) {
  // Once a name needs quoting, ordinary runs stand in '...' and control runs in $'...': x,
  // newline, y.wav becomes 'x'$'\n''y.wav'. A name that starts with a control byte gets an empty
  // '' first. Octal escapes have three digits, so a digit after them cannot be read as part of the
  // escape. Overlong forms, surrogates and values past U+10FFFF count as bytes that are not UTF-8.
  struct {
    const char *name;
    const char *printed;
  } const cases[] = {
      // As they are: plain, spaces, quotes and the shell's own characters, UTF-8.
      {"plain.wav", "plain.wav"},
      {"sp ace.wav", "sp ace.wav"},
      {"it's.wav", "it's.wav"},
      {"$x!", "$x!"},
      {"\xc3\xbcn\xc3\xaf.wav", "\xc3\xbcn\xc3\xaf.wav"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Control bytes and DEL, each run closed out of the quotes.
      {"x\ny.wav", "'x'$'\\n''y.wav'"},
      {"t\tab", "'t'$'\\t''ab'"},
      {"cr\r", "'cr'$'\\r'"},
      {"\x01", "''$'\\001'"},
      {"a\a\b\f\v", "'a'$'\\a\\b\\f\\v'"},
      {"e\x1b[31m", "'e'$'\\033''[31m'"},
      {"del\x7f", "'del'$'\\177'"},
      {"a\x1f" "b", "'a'$'\\037''b'"},
      {"\n\n", "''$'\\n\\n'"},
      {"\nx\n", "''$'\\n''x'$'\\n'"},
      // A single quote in a name that is quoted, after either kind of quote.
      {"q'u\no", "'q'\\''u'$'\\n''o'"},
      {"\n'", "''$'\\n'\\'''"},
      {"'\n", "''\\'''$'\\n'"},
      {"a\\b\n", "'a\\b'$'\\n'"},
      // C1 controls, and bytes that are not UTF-8, each byte in octal.
      {"c1\xc2\x85x", "'c1'$'\\302\\205''x'"},
      {"\xc2\x80", "''$'\\302\\200'"},
      {"\xc2\x9f", "''$'\\302\\237'"},
      {"bad\xff.wav", "'bad'$'\\377''.wav'"},
      {"\x80", "''$'\\200'"},
      {"z\xc3", "'z'$'\\303'"},
      {"\xe2\x82x", "''$'\\342\\202''x'"},
      {"\xc0\xaf", "''$'\\300\\257'"},
      {"\xe0\x9f\xbf", "''$'\\340\\237\\277'"},
      {"\xed\xa0\x80x", "''$'\\355\\240\\200''x'"},
      {"\xf4\x90\x80\x80", "''$'\\364\\220\\200\\200'"},
      {"\xf0\x9f\x98\x80\n", "'\xf0\x9f\x98\x80'$'\\n'"},
      {"\xc2\xa0\n", "'\xc2\xa0'$'\\n'"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(quoted_name(c.name), c.printed) << c.name;
    // The same table is run through the variant that writes to a stream, so the two ways of
    // printing a name cannot drift apart.
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    print_quoted_name(f, c.name);
    // Switching a stream from writing to reading needs a repositioning in between; this one also
    // goes back to the first byte.
    std::rewind(f);
    std::string straight;
    // ch is an int so that EOF stays distinct from every byte value, including those of UTF-8
    // names.
    for (int ch; (ch = std::fgetc(f)) != EOF;)
      straight += static_cast<char>(ch);
    std::fclose(f);
    EXPECT_EQ(straight, c.printed) << c.name;
  }
}

// The level walk decoded from the packed stream gives exactly the WAV's
// samples.
TEST(CliConvert, PackedStreamDecodesToTheWav) {
  // The fixed seed gives the same noise in each run, so a failing step can be found again.
  std::mt19937 rng(7);
  // 30011 is not a multiple of four, so the 16-bit stereo source made from it ends inside a frame,
  // three bytes in.
  bytes noise(30011);
  for (uint8_t &b : noise) b = uint8_t(rng());
  bytes ramp(20000);
  // Each value is held for 40 bytes and the ramp wraps after 10240, which gives slow slopes and
  // one sudden drop from 255 to 0.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i / 40);
  const bytes sources[] = {simple_wav(1, 8000, 8, noise), simple_wav(1, 22050, 16, ramp),
                           simple_wav(2, 44100, 16, noise), simple_wav(1, 8000, 24, ramp)};
  const char *param_sets[] = {"100 100 7", "50 100 2", "1 3000 8", "1000 2 5", "333 900 6"};
  for (const bytes &source : sources) {
    for (const char *params : param_sets) {
      SCOPED_TRACE(params);
      converted out = convert(source, params);
      ASSERT_EQ(out.run.status, 0);
      // Takes the last character as the bit count, so every parameter set has to end in a single
      // digit.
      int bits = params[std::string(params).size() - 1] - '0';
      // The range of a signed number of that many bits: -64 to 63 for 7, and only -2 to 1 for 2.
      int lowest = -(1 << (bits - 1)), highest = (1 << (bits - 1)) - 1;
      // Eight samples of two bytes for each packed byte. It also keeps the indexing in the loop
      // below inside the WAV.
      ASSERT_EQ(out.wav.size(), 44 + 16 * out.code.size());
      int level = 0;
      for (size_t k = 0; k < 8 * out.code.size(); ++k) {
        bool up = out.code[k / 8] >> (k % 8) & 1;
        // The level stops at the ends of its range instead of wrapping: with 2 bits, an up step at
        // level 1 leaves it at 1. The decoder has to do the same, or all later samples would be
        // off.
        level = std::clamp(level + (up ? 1 : -1), lowest, highest);
        // The level is the high byte; the low byte is filled with ones below zero and with zeros
        // otherwise. Level 1 is 0x0100, or 256, level -1 is 0xFFFF, or -1, and level -2 is 0xFEFF.
        uint8_t lo = level < 0 ? 0xFF : 0x00, hi = uint8_t(level);
        ASSERT_EQ(out.wav[44 + 2 * k], lo) << "step " << k;
        ASSERT_EQ(out.wav[45 + 2 * k], hi) << "step " << k;
      }
    }
  }
}

struct failure_case {
  const char *name;
  // A plain function pointer, so the lambdas given here cannot capture; they reach the output
  // names because those are at namespace scope.
  void (*prepare)(const std::string &dir); // makes the trouble
  const char *message;
  std::string reason;         // the line after it, less "krelby: "
  std::set<std::string> left; // what the folder holds afterwards
  // The default lets a row leave the name out; only the row about long names needs another one.
  std::string source = "in.wav";
};

// These two names follow from in.wav and the parameters 50 100 7 used in the run below; changing
// either means changing them too.
const char *kWavName = "in_dpcm_r50_a100_7b.wav";
const char *kBinName = "in_dpcm_r50_a100_7b.bin";

// Refused names are refused before anything is created; a device is
// written in place and stays.
TEST(CliFailures, EachGivesItsMessageAndReason) {
  // /dev/full can be opened but fails each write with "No space left on device". In the last row
  // 240 letters plus a 21-character ending make 261, over the usual limit of 255 for a name, while
  // the source's own 244 still fit. Both outputs are too long there, and the .bin is the one
  // reported.
  const failure_case cases[] = {
      {"wav_name_is_a_folder",
       [](const std::string &d) { mkdir((d + "/" + kWavName).c_str(), 0755); },
       "couldn't write to output wave file", "in_dpcm_r50_a100_7b.wav: Is a directory",
       {"in.wav", kWavName}},
      {"bin_name_is_a_folder",
       [](const std::string &d) { mkdir((d + "/" + kBinName).c_str(), 0755); },
       "couldn't write to output delta file", "in_dpcm_r50_a100_7b.bin: Is a directory",
       {"in.wav", kBinName}},
      {"wav_on_a_full_disk",
       [](const std::string &d) { symlink("/dev/full", (d + "/" + kWavName).c_str()); },
       "couldn't write to output wave file", "in_dpcm_r50_a100_7b.wav: No space left on device",
       {"in.wav", kWavName}},
      {"bin_on_a_full_disk",
       [](const std::string &d) { symlink("/dev/full", (d + "/" + kBinName).c_str()); },
       "couldn't write to output delta file", "in_dpcm_r50_a100_7b.bin: No space left on device",
       {"in.wav", kBinName}},
      {"wav_name_links_to_the_source",
       [](const std::string &d) { symlink("in.wav", (d + "/" + kWavName).c_str()); },
       "couldn't write to output wave file", "in_dpcm_r50_a100_7b.wav: is the source file",
       {"in.wav", kWavName}},
      {"bin_name_links_to_the_source",
       [](const std::string &d) { link((d + "/in.wav").c_str(), (d + "/" + kBinName).c_str()); },
       "couldn't write to output delta file", "in_dpcm_r50_a100_7b.bin: is the source file",
       {"in.wav", kBinName}},
      {"name_too_long", [](const std::string &) {}, "couldn't write to output delta file",
       std::string(240, 'n') + "_dpcm_r50_a100_7b.bin: File name too long",
       {std::string(240, 'n') + ".wav"}, std::string(240, 'n') + ".wav"},
  };
  bytes source = simple_wav(1, 8000, 16, bytes(100000, 0x33));
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    write_file(dir + "/" + c.source, source);
    // Comes after the source is written, because a hard link can only be made to a file that
    // exists.
    c.prepare(dir);
    run_result r = run_krelby(dir, c.source + " 50 100 7");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, std::string(kRule) + c.message + "\nkrelby: " + c.reason + "\n"))
        << r.err;
    EXPECT_EQ(listing(dir), c.left);
    // For the two rows that link an output name to the source, this is what shows that nothing was
    // written through the link.
    EXPECT_EQ(read_file(dir + "/" + c.source), source) << "the source is untouched";
  }
}

TEST(CliFailures, ReadOnlyFolder) {
  if (!can_run_unprivileged()) GTEST_SKIP() << "root writes into read-only folders";
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", simple_wav(1, 8000, 8, bytes(100, 1)));
  // The other user must be able to read the source, so that the run gets as far as its outputs.
  chmod((dir + "/in.wav").c_str(), 0644);
  // Only after the source is in place, since a user bound by the mode could no longer create it.
  chmod(dir.c_str(), 0555);
  run_result r = run_krelby(dir, "in.wav 50 100 7", "", true);
  // Undone right after the run, so the folder is writable again however the checks come out.
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  // Neither output can be created here, and the .bin is the one named.
  EXPECT_TRUE(ends_with(r.err, "couldn't write to output delta file\n"
                               "krelby: in_dpcm_r50_a100_7b.bin: Permission denied\n"))
      << r.err;
  EXPECT_EQ(listing(dir), std::set<std::string>{"in.wav"});
}

} // namespace

namespace {

// A source that changes while it is read ends with nothing written. The
// change is made while the run waits to print its echo line on a full pipe
// (with --gain, after the gain's pass over the file and before the
// conversion's), so that it falls between the two looks at the file.
TEST(CliConvert, SourceChangedWhileReadWritesNothing) {
  enum change { kNone, kTime, kSize };
  struct {
    const char *name;
    change what;
  } const cases[] = {{"unchanged", kNone}, {"touched", kTime}, {"grown", kSize}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    std::string source = dir + "/in.wav";
    write_file(source, simple_wav(1, 8000, 16, bytes(8000, 0x35)));
    // Standard output: a pipe already full.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int flags = fcntl(out[1], F_GETFL);
    // Non-blocking only while filling: the loop then ends with a failed write once the pipe has no
    // room, where a blocking write would hang the test.
    fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
    const std::string fill(4096, 'x');
    while (write(out[1], fill.data(), fill.size()) > 0) {
    }
    // The flag belongs to the open pipe and would be shared with the child, whose write has to
    // block, so it is put back before the fork.
    fcntl(out[1], F_SETFL, flags);
    // In a folder of its own, so that the listing of the source's folder holds nothing but the
    // run's files.
    const std::string err_path = temp_dir() + "/err";
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(err, 2);
      // If the child kept the read end, the pipe would still have a reader after the parent had
      // closed its own.
      close(out[0]);
      if (chdir(dir.c_str()) != 0)
        _exit(120);
      // The gain's pass over the file comes before the echo line, so by the time the run blocks on
      // the pipe it has already looked at the source once.
      execl(KRELBY_BIN, KRELBY_BIN, "-r", "50", "--gain=peak", "in.wav", nullptr);
      // Reached only when the exec fails. _exit leaves the test's copied buffers and exit handlers
      // alone.
      _exit(122);
    }
    // The parent's write end must go, or the draining loop further down would never see the end of
    // the pipe.
    close(out[1]);
    // Waiting on the pipe: the file was opened and read once. (A system
    // that does not tell where a process waits always says "0".)
    std::string wchan;
    // Polls without a pause at first, then every 100 microseconds, for about two seconds of sleep
    // in total before it gives up.
    for (int i = 0; i < 20000 && wchan.find("pipe_write") == std::string::npos; ++i) {
      if (i > 0)
        usleep(100);
      bytes b = read_file("/proc/" + std::to_string(pid) + "/wchan");
      wchan.assign(b.begin(), b.end());
    }
    const bool waiting = wchan.find("pipe_write") != std::string::npos;
    if (waiting && c.what == kTime) {
      // A fixed time long past differs from the file's fresh one however coarse the file system's
      // clock is. The size stays the same, so only the time can give the change away.
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    }
    if (waiting && c.what == kSize) {
      bytes b = read_file(source);
      b.push_back(0);
      write_file(source, b);
    }
    char buf[4096];
    // Emptying the pipe lets the run go on, so it has to follow the change. It must also come
    // before waitpid, which would otherwise wait for a child that is itself waiting for room.
    while (read(out[0], buf, sizeof buf) > 0) {
    }
    close(out[0]);
    int raw;
    waitpid(pid, &raw, 0);
    // Skips only now, when the child has been let go and collected, so no process is left behind.
    if (!waiting)
      GTEST_SKIP() << "the system does not tell where the run waits";
    const std::set<std::string> left = listing(dir);
    const bytes err = read_file(err_path);
    // The control case: it shows that the blocked pipe alone does not make the run fail. The three
    // names are the source and its two outputs.
    if (c.what == kNone) {
      EXPECT_EQ(WEXITSTATUS(raw), 0);
      EXPECT_TRUE(ends_with(std::string(err.begin(), err.end()), kRule));
      EXPECT_EQ(left.size(), 3u);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_TRUE(ends_with(std::string(err.begin(), err.end()),
                          std::string(kRule) + "krelby: in.wav: changed while it was read\n"));
    EXPECT_EQ(left, std::set<std::string>{"in.wav"});
  }
}

// A source whose reads start failing part-way: the run stops with the read
// failure rather than writing what it could not read.
TEST(CliConvert, ReadFailurePartWay) {
  bytes readable = simple_wav(1, 8000, 16, bytes(400000, 0x22));
  // Cut after the header was made, so the header still promises 400000 bytes while reads fail
  // after the first 300000 bytes of the file.
  readable.resize(300000);
  auto src = std::make_unique<wave_src>();
  // Opening must succeed, as the header is within the readable part; the failure is meant for the
  // conversion.
  ASSERT_EQ(open_wave_stream(src.get(), failing_stream(&readable)), 0);
  dpcm_params params = {100, 100, 7};
  FILE *wav = std::tmpfile(), *code = std::tmpfile();
  uint64_t groups;
  // The result has to be the read failure: taking the failed read for an ordinary end of the data
  // would turn out a shortened file as if it were whole.
  EXPECT_EQ(convert_streams(&params, src.get(), wav, code, &groups), kConvertReadFailed);
  close_wave_src(src.get());
  std::fclose(wav);
  std::fclose(code);
}

} // namespace
