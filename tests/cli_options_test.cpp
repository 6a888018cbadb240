// The option parser: the forms and where options go, refusals, grouped
// short options and prefixes, --help, and the table that the man page and
// the completion are checked against.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/convert.h"
#include "convert/convert.h"
#include "cli/options.h"
#include "lib/settings.h"

namespace {

// What one parse leaves behind. When ok is false the tests look at error alone, which holds the
// message without a newline; when it is true, o and first are meaningful.
struct parsed {
  bool ok;
  run_options o;
  // Index into argv, where the program name takes slot 0, so a command line without options gives
  // 1.
  int first;
  std::string error;
};

// Takes its arguments by value because argv wants writable char pointers: they point into this
// local copy, which must outlive the call to parse_options. The vector has no closing null pointer
// as main's argv has, so the argument count is the only bound on it.
parsed parse(std::vector<std::string> args) {
  std::vector<char *> argv = {const_cast<char *>("krelby")};
  for (std::string &a : args) argv.push_back(a.data());
  // Starts from failure and an index of -1, so a parser that sets nothing cannot pass for one that
  // succeeded.
  parsed p{false, default_run_options(), -1, ""};
  p.ok = parse_options(int(argv.size()), argv.data(), &p.o, &p.first, &p.error);
  return p;
}

// Whether the options leave the conversion on its plain path.
bool is_plain_conversion(const run_options *o) {
  // Goes through the same two steps from options to settings, laid over kCliDefaults, so that the
  // answer concerns the settings a conversion gets and not the option fields themselves.
  krelby_settings k = settings_from_options(&kCliDefaults, o);
  cv_settings s = lib_cv_settings(&k, 0);
  return cv_is_plain(&s);
}

// Each row checks where the options stop as well as what they set. A value in its own argument
// moves the first positional on by one: --resampler sinc in.wav gives 3, where --encoder=optimal
// in.wav gives 2. A bare -- is skipped over, so the --best after it is a file name at index 2. A
// later option overrides only its own part: --best and then --encoder=greedy keeps the sinc
// resampler.
TEST(CliOptions, FormsAndPlacement) {
  struct {
    const char *name;
    std::vector<std::string> args;
    int first; // index of the first positional
    encoder_kind encoder;
    resampler_kind resampler;
    int32_t start_level;
  } const cases[] = {
      {"no options", {"in.wav", "50"}, 1, kEncoderGreedy, kResamplerHold, 0},
      {"equals form", {"--encoder=optimal", "in.wav"}, 2, kEncoderOptimal, kResamplerHold, 0},
      {"separate value", {"--resampler", "sinc", "in.wav"}, 3, kEncoderGreedy, kResamplerSinc, 0},
      {"best", {"--best", "in.wav"}, 2, kEncoderOptimal, kResamplerSinc, 0},
      {"best then greedy", {"--best", "--encoder=greedy", "x"}, 3, kEncoderGreedy, kResamplerSinc,
       0},
      {"negative level", {"--start-level=-12", "in.wav"}, 2, kEncoderGreedy, kResamplerHold, -12},
      {"level as next argument", {"--start-level", "-3", "f"}, 3, kEncoderGreedy, kResamplerHold,
       -3},
      {"options only before the file", {"in.wav", "--best", "-5"}, 1, kEncoderGreedy,
       kResamplerHold, 0},
      {"double dash ends them", {"--", "--best"}, 2, kEncoderGreedy, kResamplerHold, 0},
      {"a lone dash is a file", {"-", "50"}, 1, kEncoderGreedy, kResamplerHold, 0},
  };
  for (const auto &c : cases) {
    parsed p = parse(c.args);
    // Stops the whole test at the first row refused, since the fields compared below mean nothing
    // after a failed parse.
    ASSERT_TRUE(p.ok) << c.name << ": " << p.error;
    EXPECT_EQ(p.first, c.first) << c.name;
    EXPECT_EQ(p.o.encoder, c.encoder) << c.name;
    EXPECT_EQ(p.o.resampler, c.resampler) << c.name;
    EXPECT_EQ(p.o.start_level, c.start_level) << c.name;
  }
  // --best has to be here for --end-level to be accepted at all, because it brings in the optimal
  // encoder; with the greedy one the same option is refused.
  parsed end = parse({"--best", "--end-level=start", "--gain=auto", "--report", "f"});
  ASSERT_TRUE(end.ok) << end.error;
  EXPECT_EQ(end.o.end_mode, kEndAtStart);
  EXPECT_EQ(end.o.gain, kGainAuto);
  EXPECT_TRUE(end.o.report);
  EXPECT_FALSE(is_plain_conversion(&end.o));
  parsed none = parse({"f"});
  EXPECT_TRUE(is_plain_conversion(&none.o));
  EXPECT_EQ(none.o.threads, 0); // not given: the run chooses
  // Threads change nothing but the time, and are accepted with the greedy rule.
  parsed threads = parse({"--threads=3", "f"});
  ASSERT_TRUE(threads.ok) << threads.error;
  EXPECT_EQ(threads.o.threads, 3);
  EXPECT_TRUE(is_plain_conversion(&threads.o));
  // Choosing the amp from the source leaves the steps as they are.
  parsed peak = parse({"--gain=peak", "f"});
  EXPECT_TRUE(is_plain_conversion(&peak.o));
}

// Compares the whole message, so the wording is part of what is kept. Numbers must be whole and in
// range: 3x is refused for its tail and 99999999999 for its size, where a positional argument
// would be cut short or saturated. --threads -2 shows that the next argument is taken as the value
// even when it begins with a dash, and is then refused for its range.
TEST(CliOptions, RefusedWithOneLineNamingTheOption) {
  struct {
    std::vector<std::string> args;
    const char *error;
  } const cases[] = {
      {{"--fast", "f"}, "krelby: unknown option '--fast'; did you mean '--best'?"},
      {{"--loud", "f"}, "krelby: unknown option '--loud' (krelby --help lists the options)"},
      {{"-x", "f"}, "krelby: unknown option '-x' (krelby --help lists the options)"},
      {{"--encoder=fast", "f"}, "krelby: --encoder accepts greedy or optimal, not 'fast'"},
      {{"--resampler=linear", "f"}, "krelby: --resampler accepts hold or sinc, not 'linear'"},
      {{"--gain=loud", "f"}, "krelby: --gain accepts auto, snr or peak, not 'loud'"},
      {{"--start-level=high", "f"},
       "krelby: --start-level accepts a whole level, such as 0 or -12, not 'high'"},
      {{"--start-level=3x", "f"},
       "krelby: --start-level accepts a whole level, such as 0 or -12, not '3x'"},
      {{"--start-level=99999999999", "f"},
       "krelby: --start-level accepts a whole level, such as 0 or -12, not '99999999999'"},
      {{"--end-level=top", "--best", "f"},
       "krelby: --end-level accepts a whole level or 'start', not 'top'"},
      {{"--best=yes", "f"}, "krelby: --best takes no value"},
      {{"--threads=0", "f"}, "krelby: --threads accepts a count of threads from 1 to 256, not '0'"},
      {{"--threads=all", "f"},
       "krelby: --threads accepts a count of threads from 1 to 256, not 'all'"},
      {{"--threads=257", "f"},
       "krelby: --threads accepts a count of threads from 1 to 256, not '257'"},
      {{"--threads", "-2", "f"},
       "krelby: --threads accepts a count of threads from 1 to 256, not '-2'"},
      {{"--encoder"}, "krelby: --encoder needs a value: greedy|optimal"},
      {{"--end-level=3", "f"},
       "krelby: --end-level needs --encoder=optimal (or --best): the greedy rule cannot "
       "promise where it ends"},
  };
  for (const auto &c : cases) {
    parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

// getopt_long's conventions without permutation: grouped short options,
// unique beginnings of long names, the nearest name for a slip.
TEST(CliOptions, GroupedShortOptionsAndPrefixes) {
  // q takes no value, so reading goes on to j, which takes the rest of the argument, 0, as its
  // value. The group fills one argv slot, which puts the first file at 2.
  parsed grouped = parse({"-qj0", "a.wav", "b.wav"});
  ASSERT_TRUE(grouped.ok) << grouped.error;
  EXPECT_TRUE(grouped.o.quiet);
  EXPECT_EQ(grouped.o.jobs, 0);
  EXPECT_EQ(grouped.first, 2);
  parsed rate = parse({"-qvr50", "a.wav"});
  ASSERT_TRUE(rate.ok) << rate.error;
  // named is set here by -r: the rate came from an option and not from its place after the file.
  EXPECT_TRUE(rate.o.quiet && rate.o.verbose && rate.o.named);
  EXPECT_EQ(rate.o.rate, 50);
  // Nothing follows o within the group, so its value is the next argument and the first file moves
  // to index 3.
  parsed next = parse({"-qo", "out", "a.wav"});
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.o.output_dir, "out");
  EXPECT_EQ(next.first, 3);
  // A beginning must fit one long name only. --rat leaves just --rate, while --r would also fit
  // --resampler and --report. Shortened names take their value in both forms, after = or as the
  // next argument.
  parsed prefix = parse({"--rat=50", "--enc", "optimal", "--no-p", "a.wav"});
  ASSERT_TRUE(prefix.ok) << prefix.error;
  EXPECT_EQ(prefix.o.rate, 50);
  EXPECT_EQ(prefix.o.encoder, kEncoderOptimal);
  EXPECT_TRUE(prefix.o.no_preview);
  // In a group the message names the letter at fault, -x and not -qx. After a short option = is no
  // separator but part of the value, so -qb=7 hands =7 to --bits.
  struct {
    std::vector<std::string> args;
    const char *error;
  } const refused[] = {
      {{"--bset", "f"}, "krelby: unknown option '--bset'; did you mean '--best'?"},
      {{"--rte=50", "f"}, "krelby: unknown option '--rte'; did you mean '--rate'?"},
      {{"--verbsoe", "f"}, "krelby: unknown option '--verbsoe'; did you mean '--verbose'?"},
      {{"--colour", "f"}, "krelby: unknown option '--colour' (krelby --help lists the options)"},
      {{"--r=5", "f"}, "krelby: option '--r' is ambiguous: --rate, --resampler, --report"},
      {{"--ver", "f"}, "krelby: option '--ver' is ambiguous: --verbose, --version"},
      {{"-qx", "f"}, "krelby: unknown option '-x' (krelby --help lists the options)"},
      {{"-qj"}, "krelby: -j needs a value: N"},
      {{"-qb=7", "f"}, "krelby: --bits accepts a whole number, not '=7'"},
  };
  for (const auto &c : refused) {
    parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(CliOptions, HelpFitsEightyColumns) {
  std::istringstream help(options_help());
  for (std::string line; std::getline(help, line);) EXPECT_LE(line.size(), 80u) << line;
  // These forms are looked for as unbroken text, so a line break put inside one of them fails the
  // test even if the width is right.
  for (const char *form : {"krelby [OPTIONS] FILE [RATE [AMP [BITS]]]", "--files-from=FILE",
                           "krelby --decode --sample-rate=HZ [OPTIONS] FILE.bin..."})
    EXPECT_NE(options_help().find(form), std::string::npos) << form;
}

// The range is that of a signed number of the given bits, from -2^(bits-1) to 2^(bits-1)-1: -64 to
// 63 at 7 bits, -2 to 1 at 2. Both ends are tried, with 64 the first level past the top.
TEST(CliOptions, LevelsCheckedAgainstTheBitDepth) {
  run_options o = default_run_options();
  std::string error;
  o.start_level = -64;
  EXPECT_TRUE(check_levels(&o, 7, &error));
  o.start_level = 64;
  EXPECT_FALSE(check_levels(&o, 7, &error));
  EXPECT_EQ(error, "krelby: --start-level accepts a level from -64 to 63 at 7 bits, not 64");
  o.start_level = 1;
  EXPECT_TRUE(check_levels(&o, 2, &error));
  // The start level is still 1, which fits 2 bits, so the refusal can only come from the end
  // level, one below the lowest allowed.
  o.end_mode = kEndAtLevel;
  o.end_level = -3;
  EXPECT_FALSE(check_levels(&o, 2, &error));
  EXPECT_EQ(error, "krelby: --end-level accepts a level from -2 to 1 at 2 bits, not -3");
}

// A file that can't be opened gives an empty string and no error, so callers must check for that.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// --help, the man page and the completion come from one table: each of
// them names every option.
TEST(CliOptions, HelpManPageAndCompletionNameEveryOption) {
  std::string help = options_help();
  std::string man = slurp(KRELBY_SOURCE_DIR "/docs/krelby.1");
  std::string completion = slurp(KRELBY_SOURCE_DIR "/docs/krelby.bash-completion");
  // Ends the test here if a file was not found; otherwise each option in the table would be
  // reported as missing from it.
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(completion.empty());
  for (size_t k = 0; k < kOptionCount; ++k) {
    std::string name = kOptions[k].long_name;
    std::string man_name; // the man page escapes each '-' as "\-"
    // --no-preview, for example, is looked for as \-\-no\-preview.
    for (char c : "--" + name) man_name += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(help.find("--" + name), std::string::npos) << name;
    EXPECT_NE(man.find(man_name), std::string::npos) << name;
    EXPECT_NE(completion.find("--" + name), std::string::npos) << name;
    // A zero short_name means the option has only its long form. The help is searched with the
    // comma that follows the short name there, the completion without it.
    if (kOptions[k].short_name) {
      std::string s = std::string("-") + kOptions[k].short_name;
      EXPECT_NE(help.find(s + ","), std::string::npos) << s;
      EXPECT_NE(completion.find(s), std::string::npos) << s;
    }
  }
}

} // namespace
