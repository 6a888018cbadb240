// The three conversion parameters: from the command line or from prompts,
// with their defaults and clamps; and the console texts around them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>


// The three conversion parameters as the command line settles them (from
// options, arguments or prompts), and a rate in Hz in place of the percent.
struct cli_params {
  int32_t rate_percent; // 1..1000; 0 with a rate in Hz
  int32_t max_amp;      // 2 and up
  int32_t out_bits;     // 2..8
  int32_t rate_hz = 0;  // steps per second per channel; 0 with a percent
};
constexpr cli_params kCliDefaults = {50, 100, 7};

// Reads prompt answers the way scanf("%d") does. Once an answer cannot be
// read (no number, or the end of the input), nothing more is read.
struct prompt_reader {
  std::FILE *in;
  bool exhausted;
};

// Decimal value of an argument, as atoi reads it, saturated to 32 bits.
int32_t parse_arg_int(const char *text);

// Writes prompt to out (flushed), then reads one integer from the reader.
// Returns false, leaving *value as it was, when no integer can be read.
bool ask_int(prompt_reader *reader, std::FILE *out, const char *prompt, int32_t *value);

void clamp_params(cli_params *params);

// Settles the parameters from argv[2..4], prompting on out for each one
// that is missing, then clamps them. With amp_from_source the amplitude is
// neither taken from argv[3] nor asked for: the source will give it.
void settle_params(int argc, char **argv, prompt_reader *reader, std::FILE *out,
                   cli_params *params, bool amp_from_source = false);

// The positional form: the index of the first argument after the file
// (argv[file]) that names an option, beginning with "--" or with "-" and a
// letter, or 0 when there is none. Numbers ("-5") and other words keep
// their reading as parameters.
int misplaced_option(int argc, char **argv, int file);

// The line that refuses such an argument.
std::string misplaced_option_line(const char *arg);

void write_banner(std::FILE *f);
void write_usage(std::FILE *f);
void write_echo(std::FILE *f, const cli_params *params);
// The echo line without its newline; a rate in Hz is shown as "16574 Hz".
std::string echo_line(const cli_params *params);
