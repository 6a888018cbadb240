// Rate, amp and bits from the command line or from prompts, clamped; the
// banner, the usage and the echo line around them.
#include "cli/params.h"

#include <limits>

#include "cli/names.h"

namespace {

// Both limits are 64-bit, so comparing them with a magnitude or its negation never wraps.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();

// Takes an int so that EOF from fgetc can be passed in; it counts as neither blank nor digit and
// so ends the reading loops.
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Adds one decimal digit to a magnitude, stopping just past the 32-bit range
// so that any number of digits can follow.
int64_t push_digit(int64_t magnitude, int c) {
  // The magnitude freezes once it passes 2147483647. The largest value reachable is 2147483647 *
  // 10 + 9 = 21474836479, far inside 64 bits, and it still saturates correctly.
  if (magnitude > kIntMax) return magnitude;
  return magnitude * 10 + (c - '0');
}

// The sign is applied before the range check because the negative side reaches one further:
// "-2147483648" has a magnitude above kIntMax but comes out exact, while "2147483648" becomes
// 2147483647.
int32_t saturate(bool negative, int64_t magnitude) {
  int64_t v = negative ? -magnitude : magnitude;
  if (v > kIntMax) return static_cast<int32_t>(kIntMax);
  if (v < kIntMin) return static_cast<int32_t>(kIntMin);
  return static_cast<int32_t>(v);
}

// The lettering of the program's name, five lines.
constexpr const char *kLettering[] = {
    " _                 _  _             ",
    "| | __ _ __  ___  | || |__   _   _  ",
    "| |/ /| '__|/ _ \\ | || '_ \\ | | | | ",
    "|   < | |  |  __/ | || |_) || |_| | ",
    "|_|\\_\\|_|   \\___| |_||_.__/  \\__, | ",
};

constexpr const char *kRule = "=======================================================";

} // namespace

int32_t parse_arg_int(const char *text) {
  const char *p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  // Compares the sign and steps past it in one go. Just one sign is taken, so "+-5" gives 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t magnitude = 0;
  // Stops at the first character that is not a digit: "12abc" gives 12 and "abc" gives 0, which
  // clamp_params later raises to the minimum.
  for (; is_digit(*p); ++p) magnitude = push_digit(magnitude, *p);
  return saturate(negative, magnitude);
}

bool ask_int(prompt_reader *reader, std::FILE *out, const char *prompt, int32_t *value) {
  std::fputs(prompt, out);
  // The prompt has no newline, so without the flush it could stay buffered while the read waits.
  std::fflush(out);
  // Checked after the prompt is written, so later prompts still appear although their defaults
  // stand.
  if (reader->exhausted) return false;
  std::FILE *in = reader->in;
  int c = std::fgetc(in);
  while (is_blank(c)) c = std::fgetc(in);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::fgetc(in);
  }
  if (!is_digit(c)) {
    // Only the offending character goes back; a sign before it stays consumed.
    if (c != EOF) std::ungetc(c, in);
    reader->exhausted = true;
    return false;
  }
  int64_t magnitude = 0;
  for (; is_digit(c); c = std::fgetc(in)) magnitude = push_digit(magnitude, c);
  // The character after the number stays in the stream and the next call skips it if blank, so "50
  // 100 7" on one line answers three prompts.
  if (c != EOF) std::ungetc(c, in);
  *value = saturate(negative, magnitude);
  return true;
}

// max_amp has no upper limit here. A rate_percent of 0 becomes 1.
void clamp_params(cli_params *params) {
  if (params->rate_percent <= 0) params->rate_percent = 1;
  if (params->rate_percent > 1000) params->rate_percent = 1000;
  if (params->max_amp <= 1) params->max_amp = 2;
  if (params->out_bits <= 1) params->out_bits = 2;
  if (params->out_bits > 8) params->out_bits = 8;
}

void settle_params(int argc, char **argv, prompt_reader *reader, std::FILE *out,
                   cli_params *params, bool amp_from_source) {
  // The order must match argv[2], argv[3] and argv[4], since the index selects both the prompt and
  // the argument.
  struct {
    int32_t *value;
    const char *prompt;
  } const fields[] = {
      {&params->rate_percent, "sample rate % (1-1000): "},
      {&params->max_amp, "max amplitude (>=2): "},
      {&params->out_bits, "output bits (2-8): "},
  };
  // Each parameter is clamped before the next is asked for.
  for (int i = 0; i < 3; ++i) {
    // The argument's place is still counted: bits come from argv[4] even when argv[3] is ignored.
    if (i == 1 && amp_from_source) continue; // neither read nor asked for
    if (argc > i + 2)
      *fields[i].value = parse_arg_int(argv[i + 2]);
    else
      ask_int(reader, out, fields[i].prompt, fields[i].value);
    clamp_params(params);
  }
}

int misplaced_option(int argc, char **argv, int file) {
  for (int i = file + 1; i < argc; ++i) {
    const char *a = argv[i];
    bool letter = (a[1] >= 'a' && a[1] <= 'z') || (a[1] >= 'A' && a[1] <= 'Z');
    if (a[0] == '-' && (a[1] == '-' || letter)) return i;
  }
  // 0 can stand for none because the scan starts after the file's own index.
  return 0;
}

std::string misplaced_option_line(const char *arg) {
  // In quotes; one that could forge a line in the shell's own quoting.
  std::string shown = quoted_name(arg);
  // Unchanged text has no quotes yet; altered text already carries its own.
  if (shown == arg)
    shown = "'" + shown + "'";
  return "krelby: " + shown + " after the file: options go before it";
}

void write_banner(std::FILE *f) {
  for (const char *line : kLettering) std::fprintf(f, "%s\n", line);
  std::fprintf(f, "\n%s\n", kRule);
  std::fprintf(f, "mono WAV to 1-bit DPCM decoded @ X-bit to 16-bit WAV\n");
  std::fprintf(f, "stereo inputs will be time-division duplexed @ 2x rate\n");
  std::fprintf(f, "%s\n", kRule);
}

void write_usage(std::FILE *f) {
  std::fprintf(f, "USAGE: krelby file [rate%% 1-1000] [amp >2] [bits 2-8]\n");
  std::fprintf(f, "EXAMPLE w/ DEFAULTS: krelby audio.wav 50 100 7\n");
}

std::string echo_line(const cli_params *params) {
  // Three numbers of 11 characters each and the longer wording need 64 bytes with the terminator.
  char line[96];
  if (params->rate_hz != 0)
    std::snprintf(line, sizeof line, "rate: %d Hz | max amp: %d | bits: %d", params->rate_hz,
                  params->max_amp, params->out_bits);
  else
    std::snprintf(line, sizeof line, "rate: %d | max amp: %d | bits: %d", params->rate_percent,
                  params->max_amp, params->out_bits);
  return line;
}

void write_echo(std::FILE *f, const cli_params *params) {
  std::fprintf(f, "%s\n", echo_line(params).c_str());
  std::fflush(f);
}
