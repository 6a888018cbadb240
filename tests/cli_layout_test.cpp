// End to end: how the packed stream is laid out. --msb-first (each byte's
// bits reversed, read back so by --decode), --pad (steps that hold the last
// level up to a whole number of blocks, in the preview too, outside the
// figures) and --c-array (the stream's bytes as a C include, compiled and
// run).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

#include "convert/c_array.h"
#include "tests/test_util.h"

namespace {

// A source that stays loud and positive: every encoder ends at the highest level.
bytes loud(size_t n) {
  // Each sample is stored low byte first: 0x75 * 256 + 0x30 = 30000.
  bytes data;
  for (size_t i = 0; i < n; ++i) {
    data.push_back(0x30);
    data.push_back(0x75); // 30000
  }
  return data;
}

// Reads four bytes, lowest first, so b must reach at least to at + 3. The top byte is cast before
// its shift because a value of 128 or more moved up 24 places does not fit a signed int.
uint32_t u32_at(const bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Bit i moves to bit 7 - i, so 0x55 (bits 0, 2, 4 and 6) becomes 0xAA (bits 7, 5, 3 and 1).
uint8_t reversed(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    r = uint8_t(r | ((v >> i & 1) << (7 - i)));
  return r;
}

// Only the bits inside each byte turn round; the bytes keep their order in the stream.
bytes reversed(const bytes &b) {
  bytes r;
  for (uint8_t v : b)
    r.push_back(reversed(v));
  return r;
}

// Cuts off the 44-byte header. The wav must be at least that long, which decoded() checks before
// it calls here.
bytes data_of(const bytes &wav) { return bytes(wav.begin() + 44, wav.end()); }

// The level of each sample of a preview (its high byte).
std::vector<int> levels_of(const bytes &wav) {
  std::vector<int> levels;
  // Samples are two bytes, low byte first, so k + 1 is the high byte. The cast to int8_t keeps the
  // sign (0xFF is level -1), and the bound on k + 1 leaves out a lone last byte.
  for (size_t k = 44; k + 1 < wav.size(); k += 2)
    levels.push_back(int8_t(wav[k + 1]));
  return levels;
}

// wav and code stay empty when the run left no such file, so a test that compares two of them must
// first check that there is something to compare.
struct outputs {
  std::string dir, stem; // the folder, the outputs' name without extension
  run_result run;
  bytes wav, code;
};

// in.wav converted in a fresh folder: "OPTIONS in.wav PARAMS".
outputs convert(const bytes &source, const std::string &options, const std::string &params) {
  outputs o;
  o.dir = temp_dir();
  write_file(o.dir + "/in.wav", source);
  o.run = run_krelby(o.dir, options + " in.wav " + params);
  std::string p = params;
  // Rebuilds the name from params, "RATE AMP BITS", cut at its first and last space. For "100 5000
  // 3" these are at 3 and 8, so the amplitude is the 4 characters from 4, and the stem is
  // in_dpcm_r100_a5000_3b. Options do not enter the name, so runs that differ only in options
  // share a stem and need separate folders.
  o.stem = "in_dpcm_r" + p.substr(0, p.find(' ')) + "_a" +
           p.substr(p.find(' ') + 1, p.rfind(' ') - p.find(' ') - 1) + "_" +
           p.substr(p.rfind(' ') + 1) + "b";
  // A run with --no-preview leaves no .wav, so a missing file is not an error here.
  if (file_exists(o.dir + "/" + o.stem + ".wav"))
    o.wav = read_file(o.dir + "/" + o.stem + ".wav");
  if (file_exists(o.dir + "/" + o.stem + ".bin"))
    o.code = read_file(o.dir + "/" + o.stem + ".bin");
  return o;
}

// The samples that --decode makes of the stream (the header left out).
bytes decoded(const outputs &o, const std::string &options) {
  // The options must repeat the --msb-first and --start-level that the stream was made with. The
  // sample rate is the same for every case because it only reaches the header, which is cut off
  // below.
  run_result r =
      run_krelby(o.dir, "--decode --sample-rate=8000 " + options + " " + o.stem + ".bin");
  EXPECT_EQ(r.status, 0) << r.err;
  bytes wav = read_file(o.dir + "/" + o.stem + "_decoded.wav");
  // The status check above does not stop the function, so a short file is turned into an empty
  // result, which then fails the caller's comparison.
  return wav.size() >= 44 ? data_of(wav) : bytes();
}

// Converts the same source twice, with --msb-first as the only difference, so that the first
// stream can serve as the reference for the second.
TEST(CliLayout, MsbFirstReversesEveryByteAndDecodesToThePreview) {
  const bytes source = simple_wav(1, 8000, 16, wobble(5003));
  struct {
    const char *options;
    const char *params;
    int start; // the level before the first step
  } const cases[] = {
      {"", "100 100 7", 0},
      {"", "37 900 2", 0},
      {"--start-level=-2", "250 300 4", -2},
      {"--best", "100 100 7", 0},
      {"--best --start-level=5", "80 200 5", 5},
      {"--encoder=optimal --end-level=start", "150 100 8", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.params);
    outputs lsb = convert(source, c.options, c.params);
    outputs msb = convert(source, std::string(c.options) + " --msb-first", c.params);
    ASSERT_EQ(msb.run.status, 0) << msb.run.err;
    // Two empty streams would also count as reversed copies of each other, so the reference must
    // have a real length. The shortest case, 5003 samples at 37 %, gives about 1852 steps, or 232
    // bytes.
    ASSERT_GT(lsb.code.size(), 100u);
    EXPECT_EQ(msb.code, reversed(lsb.code));
    EXPECT_EQ(msb.wav, lsb.wav) << "the preview is the same";
    // The decoder is told the level to start from, so c.start has to agree with the --start-level
    // in the case's options, or be 0 where there is none.
    EXPECT_EQ(decoded(msb, "--msb-first --start-level=" + std::to_string(c.start)),
              data_of(msb.wav));
  }
}

TEST(CliLayout, PaddingHoldsTheLastLevelToAWholeNumberOfBlocks) {
  const bytes speech = simple_wav(1, 8000, 16, wobble(5003));
  const bytes top = simple_wav(1, 8000, 16, loud(3000)); // whole groups: no silence after it
  // Marks a case with no fixed end level; it lies far outside the range of a level, which fits in
  // one signed byte.
  constexpr int kFree = INT_MIN;
  struct {
    const char *name;
    const bytes *source;
    const char *options;
    const char *params;
    int pad;
    int start, end; // the level before the first step; after the last, or kFree
  } const cases[] = {
      {"plain", &speech, "", "100 100 7", 512, 0, kFree},
      {"plain, msb first", &speech, "--msb-first", "100 100 7", 100, 0, kFree},
      {"plain, at 2 bits", &speech, "", "37 900 2", 7, 0, kFree},
      {"best", &speech, "--best", "250 300 4", 64, 0, kFree},
      {"at the highest level", &top, "", "100 5000 3", 16, 0, kFree},
      {"at the highest level, msb first", &top, "--msb-first --best", "100 5000 3", 9, 0, kFree},
      {"end level start", &speech, "--encoder=optimal --start-level=2 --end-level=start",
       "100 100 4", 33, 2, 2},
      {"end level", &speech, "--best --end-level=-3", "50 200 5", 1000, 0, -3},
      {"end level at the top", &top, "--encoder=optimal --end-level=3", "100 100 3", 5, 0, 3},
      {"a multiple already", &speech, "", "100 100 7", 1, 0, kFree},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    outputs plain = convert(*c.source, c.options, c.params);
    outputs padded =
        convert(*c.source, std::string(c.options) + " --pad=" + std::to_string(c.pad), c.params);
    ASSERT_EQ(padded.run.status, 0) << padded.run.err;
    ASSERT_FALSE(plain.code.empty());
    // Both counts are in bytes of the packed stream. One byte holds 8 steps, and each step is a
    // two-byte sample in the preview, hence the 8 * n and 16 * n below.
    const size_t n = plain.code.size(), padded_n = padded.code.size();
    // Together these three checks say that the padded length is the smallest multiple of the block
    // that is not below n: 626 bytes with --pad=512 give 1024. The difference is unsigned, so a
    // padded stream shorter than n would wrap to a huge value and fail the second check too.
    EXPECT_EQ(padded_n % size_t(c.pad), 0u);
    EXPECT_LT(padded_n - n, size_t(c.pad));
    ASSERT_GE(padded_n, n);
    EXPECT_EQ(bytes(padded.code.begin(), padded.code.begin() + long(n)), plain.code);
    bytes preview = data_of(padded.wav);
    EXPECT_EQ(bytes(preview.begin(), preview.begin() + long(16 * n)), data_of(plain.wav));
    // Offset 40 of the header holds the length of the sample data in bytes, which has to include
    // the padding.
    EXPECT_EQ(u32_at(padded.wav, 40), 16 * padded_n) << "the header's true length";
    EXPECT_EQ(preview.size(), 16 * padded_n);

    // The padding: from the last level L, L + 1, L, ...; at the highest, the highest.
    const bool msb = std::string(c.options).find("--msb-first") != std::string::npos;
    // Takes the bit depth from the last character of params, so a case must use a single digit
    // there. With 7 bits the highest level is 63, with 3 bits it is 3.
    const int bits = c.params[std::string(c.params).size() - 1] - '0';
    const int highest = (1 << (bits - 1)) - 1;
    std::vector<int> levels = levels_of(padded.wav);
    // The level after the last step before the padding, as n bytes make 8 * n samples.
    const int last = levels[8 * n - 1];
    // Checked both ways, so that a change in the encoder or the sources cannot leave one of the
    // two padding patterns untested.
    EXPECT_EQ(last == highest, c.source == &top) << "the case's last level";
    // A set bit steps up and a clear one down. Up, down, up, down is 0x55 when the first step is
    // in the lowest bit and 0xAA when it is in the highest. At the highest level a step up holds
    // the level, so every bit is set, and 0xFF reads the same in either bit order.
    const uint8_t pattern = last == highest ? 0xFF : msb ? 0xAA : 0x55;
    for (size_t k = n; k < padded_n; ++k) {
      ASSERT_EQ(padded.code[k], pattern) << "byte " << k;
    }
    for (size_t k = 8 * n; k < levels.size(); ++k) {
      // Even steps of the padding are one above the last level and odd steps are back on it. A
      // byte has 8 steps, so each padding byte ends on the level it began from, which is why an
      // end level survives the padding.
      ASSERT_EQ(levels[k], last == highest ? highest : last + int((k - 8 * n) % 2 == 0))
          << "step " << k;
    }
    if (c.end != kFree) {
      EXPECT_EQ(levels.back(), c.end) << "the end level holds after the padding";
    }
    // Decodes the padding along with the rest, so the decoder has to agree with the preview on the
    // held steps as well.
    EXPECT_EQ(decoded(padded, std::string(msb ? "--msb-first " : "") +
                                  "--start-level=" + std::to_string(c.start)),
              preview);
  }
}

TEST(CliLayout, PaddingLeavesTheFiguresAndThePicture) {
  const bytes source = simple_wav(1, 8000, 16, wobble(4001));
  for (const char *options : {"--report --plot", "--report --plot --best"}) {
    SCOPED_TRACE(options);
    outputs plain = convert(source, options, "100 100 7");
    outputs padded = convert(source, std::string(options) + " --pad=4096", "100 100 7");
    ASSERT_EQ(padded.run.status, 0) << padded.run.err;
    // Makes sure there was padding to ignore: 4001 samples fill 501 bytes, which --pad=4096 raises
    // to 4096.
    ASSERT_GT(padded.code.size(), plain.code.size());
    // Without this, two runs that printed no report would pass as equal.
    EXPECT_NE(plain.run.out.find("report: snr"), std::string::npos);
    EXPECT_EQ(padded.run.out, plain.run.out);
    EXPECT_EQ(read_file(padded.dir + "/" + padded.stem + "_plot.svg"),
              read_file(plain.dir + "/" + plain.stem + "_plot.svg"));
  }
}

TEST(CliLayout, VerboseLinesCountThePadding) {
  // 5003 samples at rate 100: 626 groups of eight steps.
  const bytes source = simple_wav(1, 8000, 16, wobble(5003));
  const std::string wav = "krelby: wrote in_dpcm_r100_a100_7b.wav ";
  const std::string bin = "krelby: wrote in_dpcm_r100_a100_7b.bin ";
  // With --pad=512 the 626 bytes become 1024, which is 8192 steps. Of these 8192 - 5008 = 3184 are
  // padding, and the preview takes 44 + 16 * 1024 = 16428 bytes. --pad=1 adds nothing but still
  // prints a count of 0, while without --pad the count is left out.
  struct {
    const char *options;
    std::string lines; // the .h's line is added when it was written
  } const cases[] = {
      {"--pad=512", wav + "(8192 steps at 8000 Hz, 16428 bytes)\n" + bin +
                        "(8192 steps, 1024 bytes, 3184 steps of padding)\n"},
      {"--pad=1", wav + "(5008 steps at 8000 Hz, 10060 bytes)\n" + bin +
                      "(5008 steps, 626 bytes, 0 steps of padding)\n"},
      {"--c-array",
       wav + "(5008 steps at 8000 Hz, 10060 bytes)\n" + bin + "(5008 steps, 626 bytes)\n"},
      {"--pad=100 --c-array --no-preview", bin + "(5600 steps, 700 bytes, 592 steps of padding)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    outputs o = convert(source, std::string("-q -v ") + c.options, "100 100 7");
    ASSERT_EQ(o.run.status, 0) << o.run.err;
    std::string want = c.lines;
    const std::string h = o.dir + "/in_dpcm_r100_a100_7b.h";
    // The size of the include is read from the file itself, so the table need not follow its
    // wording. Its line comes last, after those of the preview and the stream.
    if (file_exists(h))
      want += "krelby: wrote in_dpcm_r100_a100_7b.h (" + std::to_string(read_file(h).size()) +
              " bytes)\n";
    // Standard error is compared whole, so an extra line, such as one for a preview under
    // --no-preview, fails too.
    EXPECT_EQ(o.run.err, want);
  }
}

#ifdef KRELBY_CC
// The include h, copied into dir, compiled as C89 beside a program that
// includes it twice (the guard) and writes its array to a file, and run:
// the file holds code's bytes, and the counts and the rate are printed.
void expect_compiles_to(const std::string &dir, const bytes &h, const std::string &ident,
                        const bytes &code, uint32_t rate) {
  write_file(dir + "/stream.h", h);
  // IDENT stands for the array's name until the loop below replaces it, also inside IDENT_BYTES,
  // IDENT_STEPS and IDENT_RATE_HZ. The program returns 3 if the array's size differs from its
  // count, a check that is skipped for a stream of no bytes.
  std::string program = "#include <stdio.h>\n#include \"stream.h\"\n#include \"stream.h\"\n"
                        "int main(int argc, char **argv) {\n"
                        "  FILE *f = fopen(argv[1], \"wb\");\n"
                        "  if (!f || argc < 2) return 2;\n"
                        "  if (IDENT_BYTES > 0 && sizeof IDENT != IDENT_BYTES) return 3;\n"
                        "  fwrite(IDENT, 1, IDENT_BYTES, f);\n"
                        "  printf(\"%lu %lu %lu\\n\", (unsigned long)IDENT_STEPS,\n"
                        "         (unsigned long)IDENT_BYTES, (unsigned long)IDENT_RATE_HZ);\n"
                        "  return fclose(f) != 0;\n}\n";
  // Searches from the start after each replacement, so the loop ends only because ident does not
  // itself contain "IDENT".
  for (size_t at; (at = program.find("IDENT")) != std::string::npos;)
    program.replace(at, 5, ident);
  write_file(dir + "/main.c", bytes(program.begin(), program.end()));
  // -Werror with -pedantic turns anything beyond C89 into a failure. The steps are joined by && so
  // that the program runs only after a clean compile, and the compiler's messages go to cc.err to
  // be shown with the failure.
  std::string build = "cd '" + dir +
                      "' && '" KRELBY_CC "' -std=c89 -pedantic -Wall -Werror "
                      "main.c -o main 2> cc.err && ./main array.bin > counts.txt";
  int status = std::system(build.c_str());
  bytes cc_err = read_file(dir + "/cc.err");
  // Covers a failed compile as well as a nonzero return from the program. A failed ASSERT leaves
  // only this function, not the test that called it.
  ASSERT_EQ(status, 0) << std::string(cc_err.begin(), cc_err.end());
  EXPECT_EQ(read_file(dir + "/array.bin"), code);
  bytes counts = read_file(dir + "/counts.txt");
  EXPECT_EQ(std::string(counts.begin(), counts.end()), std::to_string(8 * code.size()) + " " +
                                                           std::to_string(code.size()) + " " +
                                                           std::to_string(rate) + "\n");
}

TEST(CliLayout, CArrayCompilesAsC89AndHoldsTheStreamsBytes) {
  const bytes speech = simple_wav(1, 8000, 16, wobble(3001));
  // In the case with folder "x*", the star and the path separator after it together form the end
  // of a C comment. Copied as it is, the path would close the comment line early and break the
  // compile.
  struct {
    const char *name;
    std::string folder, file; // the source, made in a fresh folder; none: standard input
    const char *args;         // SOURCE stands for the source's path
    std::string stem;         // of the outputs, in the source's folder (stdin: the current one)
    std::string ident;        // the array's name
    std::string comment;      // in the comment line
    uint32_t rate;
  } const cases[] = {
      {"plain", "", "in.wav", "--c-array -q SOURCE 100 100 7", "in_dpcm_r100_a100_7b",
       "in_dpcm_r100_a100_7b",
       " | source in.wav | rate 100% | amp 100 | 7 bits | greedy encoder | hold resampler | "
       "start level 0 | first step in the least significant bit */\n",
       8000},
      {"msb first, padded, no preview", "", "in.wav",
       "--c-array --msb-first --pad=100 --no-preview -q SOURCE 50 100 4", "in_dpcm_r50_a100_4b",
       "in_dpcm_r50_a100_4b",
       " | first step in the most significant bit | padded to a multiple of 100 bytes */\n", 4000},
      {"a stem that is no identifier", "", "9 lives-of.while.wav",
       "--c-array --best -q 'SOURCE' 50 100 4", "9 lives-of.while_dpcm_r50_a100_4b",
       "_9_lives_of_while_dpcm_r50_a100_4b", " | optimal encoder | sinc resampler | ", 4000},
      {"a comment closer and a byte beyond ASCII in the name", "x*", "\xE9t\xE9.wav",
       "--c-array -q 'SOURCE' 100 100 7", "\xE9t\xE9_dpcm_r100_a100_7b", "_t__dpcm_r100_a100_7b",
       " | source x* /?t?.wav | rate ", 8000},
      {"from a pipe", "", "", "--c-array -q -r 200 -", "stdin_dpcm_r200_a100_7b",
       "stdin_dpcm_r200_a100_7b", " | source - | rate 200% | ", 16000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    std::string source = c.folder.empty() ? c.file : c.folder + "/" + c.file;
    std::string input;
    if (!c.folder.empty())
      mkdir((dir + "/" + c.folder).c_str(), 0755);
    if (c.file.empty())
      input.assign(speech.begin(), speech.end());
    else
      write_file(dir + "/" + source, speech);
    std::string args = c.args;
    // Only the name is replaced, so the quotes around SOURCE in some cases stay and keep the shell
    // from splitting or expanding it. The case that reads a pipe has no SOURCE and gets the
    // samples through input instead.
    if (size_t at = args.find("SOURCE"); at != std::string::npos)
      args.replace(at, 6, source);
    run_result r = run_krelby(dir, args, input);
    ASSERT_EQ(r.status, 0) << r.err;
    // The outputs land beside the source, in its subfolder if it has one.
    std::string out = dir + "/" + (c.folder.empty() ? "" : c.folder + "/") + c.stem;
    bytes code = read_file(out + ".bin");
    bytes h = read_file(out + ".h");
    std::string text(h.begin(), h.end());
    EXPECT_EQ(text.substr(0, text.find('\n')), "#ifndef " + c.ident + "_H");
    EXPECT_NE(text.find("\n\n/* krelby "), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find(c.comment), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("\nstatic const unsigned char " + c.ident + "[] = {\n"), std::string::npos)
        << text.substr(0, 400);
    // Holds whether char is signed or not: a byte such as 0xE9 is negative and fails the lower
    // bound, or is 233 and fails the upper one.
    for (char ch : text) {
      ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "plain ASCII";
    }
    expect_compiles_to(dir, h, c.ident, code, c.rate);
  }
}

// No conversion makes a stream of no steps, but the include of one is C too.
TEST(CliLayout, CArrayOfNoStepsCompiles) {
  // C89 has neither an array of size zero nor an empty initialiser, so this is compiled for real:
  // begin is followed directly by end, with no bytes put in between.
  std::string dir = temp_dir();
  std::FILE *f = std::fopen((dir + "/none.h").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  cv_c_array a;
  EXPECT_TRUE(cv_c_array_begin(&a, f, "none", "no steps"));
  EXPECT_TRUE(cv_c_array_end(&a, 8000));
  // Closing the file writes out what is still buffered, so it must come before the file is read
  // back.
  std::fclose(f);
  expect_compiles_to(dir, read_file(dir + "/none.h"), "none", {}, 8000);
}
#endif

TEST(CliLayout, CIdentifiersAndComments) {
  // Each byte that cannot stand in an identifier becomes an underscore, so a two-byte UTF-8 letter
  // gives two. A leading digit gets an underscore in front and a keyword one behind. Keywords
  // match whole and by case, so "Int" and "int8" stay as they are, and an empty stem still yields
  // a name.
  struct {
    const char *stem, *ident;
  } const names[] = {
      {"9 lives-of.while", "_9_lives_of_while"},
      {"int", "int_"},
      {"while", "while_"},
      {"_Bool", "_Bool_"},
      {"typeof_unqual", "typeof_unqual_"},
      {"restrict", "restrict_"},
      {"Int", "Int"},
      {"int8", "int8"},
      {"", "_"},
      {"\xC3\xA9t\xC3\xA9", "__t__"},
      {"a_dpcm_r50_a100_7b", "a_dpcm_r50_a100_7b"},
  };
  for (const auto &n : names)
    EXPECT_EQ(cv_c_identifier(n.stem), n.ident) << n.stem;
  struct {
    const char *text, *comment;
  } const comments[] = {
      {"a*/b", "a* /b"},
      {"a/*b", "a/ *b"},
      {"*/*", "* / *"},
      {"tab\there\xE9", "tab?here?"},
      {"plain text, 50%", "plain text, 50%"},
  };
  for (const auto &c : comments)
    EXPECT_EQ(cv_c_comment(c.text), c.comment) << c.text;
}

TEST(CliLayout, RefusedValues) {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", simple_wav(1, 8000, 16, wobble(100)));
  // A real one-byte stream, so that the --decode cases are refused for their option and not for a
  // missing file.
  write_file(dir + "/in_7b.bin", {0x55});
  // 0 and 65537 lie just outside the two ends of the accepted range.
  struct {
    const char *args, *line;
  } const cases[] = {
      {"--pad=0 in.wav 50 100 7",
       "krelby: --pad accepts a count of bytes from 1 to 65536, not '0'"},
      {"--pad=65537 in.wav 50 100 7",
       "krelby: --pad accepts a count of bytes from 1 to 65536, not '65537'"},
      {"--pad=x in.wav 50 100 7",
       "krelby: --pad accepts a count of bytes from 1 to 65536, not 'x'"},
      {"--decode --sample-rate=8000 --pad=2 in_7b.bin", "krelby: --decode does not take --pad"},
      {"--decode --sample-rate=8000 --c-array in_7b.bin",
       "krelby: --decode does not take --c-array"},
  };
  for (const auto &c : cases) {
    run_result r = run_krelby(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    // Compares only as much of standard error as the case gives, so text after it is left open.
    EXPECT_EQ(r.err.substr(0, std::string(c.line).size()), c.line) << r.err;
  }
  // The whole folder is compared, so an output under any name would show.
  EXPECT_EQ(listing(dir), (std::set<std::string>{"in.wav", "in_7b.bin"})) << "nothing written";
}

} // namespace
