// End to end: --decode round trips and refusals, --plot pictures.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/test_util.h"

namespace {

// Reads a little-endian 32-bit field: bytes 40 1F 00 00 give 0x1F40, which is 8000. The top byte
// is cast before its shift because a plain byte promotes to int, and 0x80 or more shifted by 24
// would not fit one. The caller must make sure that at + 3 is inside the buffer.
uint32_t u32_at(const bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Each case converts the source, decodes the packed stream it wrote and expects the preview's
// samples back, first from the file and then through standard input.
TEST(CliDecode, RoundTripGivesThePreviewsSamples) {
  const bytes source = simple_wav(1, 8000, 16, wobble(5003));
  struct {
    const char *options; // for the conversion
    const char *params;  // rate amp bits
    // Must repeat the --start-level in options, or 0 where none is given. The stream holds only up
    // and down steps, so decoding from another level would give other samples.
    int start;
  } const cases[] = {
      {"", "100 100 7", 0},
      {"", "37 900 2", 0},
      {"--start-level=-2", "250 300 2", -2},
      {"--start-level=1", "50 200 2", 1},
      {"--encoder=optimal --start-level=-128", "100 400 8", -128},
      {"--encoder=optimal --start-level=127", "150 100 8", 127},
      {"--best --start-level=-7", "80 100 4", -7},
      {"--encoder=optimal --start-level=30", "300 100 6", 30},
      {"--start-level=-15", "13 100 5", -15},
      {"--best", "200 100 3", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.params);
    std::string dir = temp_dir();
    write_file(dir + "/in.wav", source);
    run_result conv = run_krelby(dir, std::string(c.options) + " in.wav " + c.params);
    ASSERT_EQ(conv.status, 0) << conv.err;
    std::string p = c.params;
    // Rebuilds the output name from the three parameters, cut at the first and last space: "37 900
    // 2" has them at 2 and 6, so the amp is the 3 characters from 3 and the stem is
    // in_dpcm_r37_a900_2b.
    std::string stem = "in_dpcm_r" + p.substr(0, p.find(' ')) + "_a" +
                       p.substr(p.find(' ') + 1, p.rfind(' ') - p.find(' ') - 1) + "_" +
                       p.substr(p.rfind(' ') + 1) + "b";
    bytes preview = read_file(dir + "/" + stem + ".wav");
    // More than the 44 header bytes, so that the comparison of samples below cannot pass on an
    // empty preview.
    ASSERT_GT(preview.size(), 44u);
    // No --bits here: the depth has to come from the _<B>b ending of the stem.
    run_result dec = run_krelby(dir, "--decode --sample-rate=8000 --start-level=" +
                                         std::to_string(c.start) + " " + stem + ".bin");
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "") << "no echo line";
    bytes decoded = read_file(dir + "/" + stem + "_decoded.wav");
    // Has to stop the test on a mismatch, since the three-iterator std::equal below would read
    // past the end of a shorter preview.
    ASSERT_EQ(decoded.size(), preview.size());
    EXPECT_TRUE(std::equal(decoded.begin() + 44, decoded.end(), preview.begin() + 44));
    EXPECT_EQ(u32_at(decoded, 24), 8000u) << "the rate given";
    EXPECT_EQ(u32_at(decoded, 40), decoded.size() - 44) << "the true length";
    // The same stream on standard input, its bits given: stdin_decoded.wav.
    bytes code = read_file(dir + "/" + stem + ".bin");
    // Standard input has no name to take the depth from, so --bits passes the last parameter.
    run_result piped =
        run_krelby(dir,
                   "-q --decode --sample-rate=8000 --start-level=" + std::to_string(c.start) +
                       " --bits=" + p.substr(p.rfind(' ') + 1) + " -",
                   std::string(code.begin(), code.end()));
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Whole files are compared, so the header must match the one from the named file too.
    EXPECT_EQ(read_file(dir + "/stdin_decoded.wav"), decoded);
  }
}

// --preview=full: each sample is its level times 2^(16 - bits) (the level
// read from the classic preview's high byte), the stream is the classic
// run's, and decoding with the same option gives the same samples.
TEST(CliDecode, FullPreviewIsTheLevelsAtFullScaleAndDecodesAlike) {
  const bytes source = simple_wav(1, 8000, 16, wobble(5003));
  struct {
    const char *options;
    const char *stem;
    int bits, start;
  } const cases[] = {
      {"-r 100 -a 100 -b 7", "in_dpcm_r100_a100_7b", 7, 0},            // the plain stage
      {"-r 37 -a 900 -b 2", "in_dpcm_r37_a900_2b", 2, 0},              // plain, 2 bits
      {"--best -r 80 -a 100 -b 4 --start-level=-7", "in_dpcm_r80_a100_4b", 4, -7}, // the pipeline
      {"--encoder=optimal -r 150 -a 100 -b 8 --start-level=127 --report", "in_dpcm_r150_a100_8b", 8,
       127},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    // Both runs write the same file names, so each needs its own directory.
    std::string classic_dir = temp_dir(), full_dir = temp_dir();
    write_file(classic_dir + "/in.wav", source);
    write_file(full_dir + "/in.wav", source);
    ASSERT_EQ(run_krelby(classic_dir, std::string("-q ") + c.options + " in.wav").status, 0);
    run_result conv = run_krelby(full_dir, std::string("-q --preview=full ") + c.options + " in.wav");
    ASSERT_EQ(conv.status, 0) << conv.err;
    std::string stem = c.stem;
    EXPECT_EQ(read_file(full_dir + "/" + stem + ".bin"), read_file(classic_dir + "/" + stem + ".bin"));
    bytes classic = read_file(classic_dir + "/" + stem + ".wav");
    bytes full = read_file(full_dir + "/" + stem + ".wav");
    ASSERT_EQ(full.size(), classic.size());
    ASSERT_GT(full.size(), 44u);
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + 44, classic.begin())) << "the same header";
    size_t wrong = 0;
    for (size_t at = 44; at + 1 < full.size(); at += 2) {
      // The cast to int8_t restores the sign: a high byte of 0xF9 is level -7.
      int level = int8_t(classic[at + 1]);
      // A multiplication, so that no negative value is shifted. Level -7 at 4 bits is -7 * 4096 =
      // -28672, which wraps to 0x9000 and is stored as 00 90.
      auto want = uint16_t(level * (1 << (16 - c.bits)));
      // Mismatches are counted so that a broken scale gives one failure instead of one for each
      // sample.
      wrong += full[at] != (want & 0xFF) || full[at + 1] != (want >> 8);
    }
    EXPECT_EQ(wrong, 0u) << "samples that are not level * 2^(16 - bits)";
    run_result dec = run_krelby(full_dir, "--decode --preview=full --sample-rate=8000 --start-level=" +
                                              std::to_string(c.start) + " " + stem + ".bin");
    ASSERT_EQ(dec.status, 0) << dec.err;
    bytes decoded = read_file(full_dir + "/" + stem + "_decoded.wav");
    ASSERT_EQ(decoded.size(), full.size());
    EXPECT_TRUE(std::equal(decoded.begin() + 44, decoded.end(), full.begin() + 44));
  }
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", source);
  run_result refused = run_krelby(dir, "-q --no-preview --preview=full -r 50 in.wav");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("krelby: --preview goes with a preview; --no-preview writes none"),
            std::string::npos)
      << refused.err;
  run_result bad = run_krelby(dir, "-q --preview=loud -r 50 in.wav");
  EXPECT_NE(bad.err.find("krelby: --preview accepts classic or full, not 'loud'"), std::string::npos)
      << bad.err;
}

TEST(CliDecode, RefusalsNameTheFileAndTheProblem) {
  std::string dir = temp_dir();
  // The name carries a depth, so the lack of data is what gets this file refused.
  write_file(dir + "/empty_7b.bin", {});
  write_file(dir + "/noname.bin", {0x55});
  // A decodable stream with a full name, so that the refusals using it come from the options
  // alone.
  write_file(dir + "/ok_dpcm_r50_a100_7b.bin", {0x55, 0xAA});
  struct {
    const char *args;
    const char *last_line;
  } const cases[] = {
      {"--decode ok_dpcm_r50_a100_7b.bin",
       "krelby: --decode needs --sample-rate=HZ: a packed stream does not carry its rate"},
      {"--decode --sample-rate=0 ok_dpcm_r50_a100_7b.bin",
       "krelby: --sample-rate accepts a sample rate in Hz, such as 22050, not '0'"},
      {"--decode --sample-rate=8000 --best ok_dpcm_r50_a100_7b.bin",
       "krelby: --decode does not take --best (it takes --bits, --start-level, --sample-rate, "
       "--msb-first, --preview, --plot, -n, -q, -v, -o, -j and --files-from)"},
      {"--decode --sample-rate=8000 empty_7b.bin",
       "krelby: empty_7b.bin: empty packed stream, nothing to decode"},
      {"--decode --sample-rate=8000 noname.bin",
       "krelby: noname.bin: give --bits=B: the name does not end in _<B>b as krelby names its "
       "outputs, and a wrong bit depth decodes to noise"},
      {"--decode --sample-rate=8000 missing_7b.bin",
       "krelby: missing_7b.bin: No such file or directory"},
      {"--decode --sample-rate=8000 --start-level=64 ok_dpcm_r50_a100_7b.bin",
       "krelby: --start-level accepts a level from -64 to 63 at 7 bits, not 64"},
      {"--sample-rate=8000 ok_dpcm_r50_a100_7b.bin",
       "krelby: --sample-rate goes with --decode only"},
  };
  for (const auto &c : cases) {
    run_result r = run_krelby(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    // Drops the final newline so that rfind below finds the one before the last line. With a
    // single line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    std::string err = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.last_line) << c.args;
  }
  // A refused run must not leave an output behind, not even an empty one.
  for (const char *n : {"empty_7b_decoded.wav", "noname_decoded.wav", "missing_7b_decoded.wav",
                        "ok_dpcm_r50_a100_7b_decoded.wav"})
    EXPECT_FALSE(file_exists(dir + "/" + n)) << n;
  // --bits decodes a stream whatever its name; one good file and one
  // refused in one run.
  run_result two = run_krelby(dir, "--decode -q --bits=3 --sample-rate=100 noname.bin empty_7b.bin");
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("krelby: 1 of 2 files failed"), std::string::npos) << two.err;
  // One byte holds 8 steps, and each becomes a 2-byte sample: 16 bytes after the header. The bits
  // are taken lowest first, so 0x55 starts with an up step.
  bytes decoded = read_file(dir + "/noname_decoded.wav");
  // 0x55: up, down, ... from 0 at 3 bits: 1, 0, 1, 0, ...
  ASSERT_EQ(decoded.size(), 44u + 16);
  EXPECT_EQ(bytes(decoded.begin() + 44, decoded.begin() + 48), (bytes{0x00, 0x01, 0x00, 0x00}));
}

TEST(CliPlot, PictureIsXmlWithBothSeriesAndEscapedNames) {
  std::string dir = temp_dir();
  // Holds the characters that XML text must escape. It has no single quote, because the command
  // line below wraps the name in single quotes.
  const std::string name = "a<b>&\"c.wav";
  write_file(dir + "/" + name, simple_wav(1, 8000, 16, wobble(4000)));
  run_result r = run_krelby(dir, "--plot --best '" + name + "' 100 100 7");
  ASSERT_EQ(r.status, 0) << r.err;
  // The file name keeps the raw characters; only the text inside the picture is escaped.
  std::string svg_path = dir + "/a<b>&\"c_dpcm_r100_a100_7b_plot.svg";
  bytes svg = read_file(svg_path);
  std::string text(svg.begin(), svg.end());
  EXPECT_NE(text.find("a&lt;b&gt;&amp;&quot;c.wav"), std::string::npos);
  EXPECT_EQ(text.find("a<b>"), std::string::npos);
  EXPECT_NE(text.find("optimal encoder | sinc resampler | SNR "), std::string::npos);
#ifdef KRELBY_PYTHON
  // The parser raises an error on malformed XML, and the script exits with 3 if there are fewer
  // than two path elements. The shell finds the file through ls, so the double quote in its name
  // never has to be escaped in this command.
  std::string check = std::string(KRELBY_PYTHON) +
                      " -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]);"
                      " sys.exit(0 if len(d.getElementsByTagName(\"path\")) >= 2 else 3)' \"" +
                      dir + "/$(ls '" + dir + "' | grep _plot.svg)\"";
  EXPECT_EQ(std::system(check.c_str()), 0);
#endif
  // The plain conversion with --plot keeps its outputs' bytes.
  std::string plain = temp_dir();
  write_file(plain + "/in.wav", simple_wav(1, 8000, 16, wobble(4000)));
  ASSERT_EQ(run_krelby(plain, "in.wav 100 100 7").status, 0);
  // Read before the next run, which writes to the same name in the same directory.
  bytes wav = read_file(plain + "/in_dpcm_r100_a100_7b.wav");
  ASSERT_EQ(run_krelby(plain, "--plot in.wav 100 100 7").status, 0);
  EXPECT_EQ(read_file(plain + "/in_dpcm_r100_a100_7b.wav"), wav);
  EXPECT_TRUE(file_exists(plain + "/in_dpcm_r100_a100_7b_plot.svg"));
  // Decodes the stream left by the runs above; its picture takes the _decoded stem, so it does not
  // replace the conversion's.
  ASSERT_EQ(run_krelby(plain, "--decode --plot --sample-rate=8000 in_dpcm_r100_a100_7b.bin").status,
            0);
  EXPECT_TRUE(file_exists(plain + "/in_dpcm_r100_a100_7b_decoded_plot.svg"));
}

} // namespace
