// Rate, amp and bits from arguments and from prompts: read like atoi,
// saturated and clamped.
#include <gtest/gtest.h>

#include <cstring>

#include "cli/params.h"
#include "tests/test_util.h"

namespace {

// Blanks and one sign may lead, and reading stops at the first character that is no digit: 12abc
// gives 12, and "- 5" gives 0 because a blank follows the sign. Saturation goes by value and not
// by length, so a long run of zeros before 12 still gives 12.
TEST(CliArgs, ReadLikeAtoiAndSaturate) {
  struct {
    const char *arg;
    int32_t value;
  } const cases[] = {
      {"50", 50},           {"  \t42", 42},       {"+7", 7},
      {"-12", -12},         {"12abc", 12},        {"abc", 0},
      {"", 0},              {"- 5", 0},           {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},          {"2147483647", 2147483647},
      {"2147483648", 2147483647},                 {"-2147483648", -2147483647 - 1},
      {"000000000000000000000000012", 12},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_arg_int(c.arg), c.value) << '"' << c.arg << '"';
}

struct prompted {
  cli_params params;
  std::string shown; // what went to standard output
  std::string left;  // what stayed unread in standard input
};

// The arguments stand after the file name, in the order rate, amp, bits; those left out are asked
// for and answered from input.
prompted settle(std::vector<const char *> args, const std::string &input) {
  std::vector<char *> argv = {const_cast<char *>("krelby"), const_cast<char *>("in.wav")};
  for (const char *a : args) argv.push_back(const_cast<char *>(a));
  std::string dir = temp_dir();
  write_file(dir + "/in", bytes(input.begin(), input.end()));
  FILE *in = std::fopen((dir + "/in").c_str(), "rb");
  FILE *out = std::fopen((dir + "/out").c_str(), "wb");
  prompt_reader reader = {in, false};
  // Begins with the defaults, since a prompt that gets no number leaves its field as it was.
  prompted r{kCliDefaults, "", ""};
  settle_params(int(argv.size()), argv.data(), &reader, out, &r.params);
  // Drains the same stream after the prompts are done, so that what was buffered or put back is
  // counted too.
  for (int c; (c = std::fgetc(in)) != EOF;) r.left.push_back(char(c));
  std::fclose(in);
  // Must come before the file is read back: closing flushes the prompts still held in the buffer.
  std::fclose(out);
  bytes shown = read_file(dir + "/out");
  r.shown.assign(shown.begin(), shown.end());
  return r;
}

const std::string kAllPrompts = "sample rate % (1-1000): max amplitude (>=2): output bits (2-8): ";

// A word is treated differently by source. As an argument, abc reads as 0 and is clamped to 1; at
// a prompt it keeps the default, and so do the prompts after it, though their texts are still
// shown. Hence "12abc 5 5" gives 12, 100, 7.
TEST(CliParams, ArgumentsPromptsAndClamps) {
  struct {
    const char *name;
    std::vector<const char *> args;
    std::string input;
    cli_params want;
    std::string shown;
  } const cases[] = {
      {"all_prompted", {}, "50\n100\n7\n", {50, 100, 7}, kAllPrompts},
      {"prompted_values", {}, "  +12\t3000\n-5", {12, 3000, 2}, kAllPrompts},
      {"clamped_arguments", {"0", "1", "99"}, "", {1, 2, 8}, ""},
      {"only_bits_prompted", {"5000", "100"}, "3\n", {1000, 100, 3}, "output bits (2-8): "},
      {"word_as_rate_argument", {"abc"}, "9 9\n", {1, 9, 8},
       "max amplitude (>=2): output bits (2-8): "},
      {"word_stops_every_prompt", {}, "word\n5\n5\n", {50, 100, 7}, kAllPrompts},
      {"word_after_a_number", {}, "12abc 5 5", {12, 100, 7}, kAllPrompts},
      {"end_of_input", {}, "", {50, 100, 7}, kAllPrompts},
      {"sign_without_digits", {}, "- 5 5 5", {50, 100, 7}, kAllPrompts},
      {"saturated_arguments", {"99999999999", "99999999999", "-99999999999"}, "",
       {1000, 2147483647, 2}, ""},
      {"saturated_prompt", {}, "99999999999\n5\n3\n", {1000, 5, 3}, kAllPrompts},
      {"amplitude_two_accepted", {"50", "2", "7"}, "", {50, 2, 7}, ""},
      {"negative_clamps", {"-5", "-5", "-5"}, "", {1, 2, 2}, ""},
  };
  for (const auto &c : cases) {
    prompted r = settle(c.args, c.input);
    EXPECT_EQ(r.params.rate_percent, c.want.rate_percent) << c.name;
    EXPECT_EQ(r.params.max_amp, c.want.max_amp) << c.name;
    EXPECT_EQ(r.params.out_bits, c.want.out_bits) << c.name;
    EXPECT_EQ(r.shown, c.shown) << c.name;
  }
}

// The end of a number shows only once the next character is read, so that one has to go back.
TEST(CliParams, CharacterAfterAnAnswerStaysInTheInput) {
  EXPECT_EQ(settle({}, "1 2 3\nrest").left, "\nrest");
  EXPECT_EQ(settle({}, "word").left, "word") << "the unreadable answer stays unread";
}

} // namespace
