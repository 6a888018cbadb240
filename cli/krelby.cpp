// krelby: runs a PCM WAV file through a simulated 1-bit delta modulator and
// writes the decoded waveform as a 16-bit mono WAV and the 1-bit code packed
// eight steps to a byte.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/console.h"
#include "cli/file_list.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/params.h"
#include "lib/platform.h"
#include "cli/progress.h"
#include "cli/run.h"

#ifndef KRELBY_VERSION
#define KRELBY_VERSION "0.0.0"
#endif

namespace {

int refuse(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

int usage() {
  write_banner(stderr);
  write_usage(stderr);
  return 1;
}

// The sources of the named form: the arguments, then each list's entries.
// Returns -1 to go on with the run, else the exit status: a list that
// cannot be read or holds what no list may fails the run; lists that name
// no source file, with none on the command line either, end it with 0.
int gather_sources(int argc, char **argv, int first, const run_options *o,
                   std::vector<std::string> *sources) {
  list_reader reader;
  reader.null_ends = o->list_null;
  for (int i = first; i < argc; ++i) {
    sources->push_back(argv[i]);
    reader.seen.insert(argv[i]);
  }
  std::vector<std::string> empty_lists;
  for (const std::string &list : o->files_from) {
    bool from_stdin = list == "-";
    std::FILE *f = from_stdin ? stdin : std::fopen(list.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "krelby: --files-from: %s: %s\n", quoted_name(list).c_str(),
                   std::strerror(errno));
      return 1;
    }
    size_t before = sources->size();
    list_result r;
    try {
      r = read_list(&reader, f, sources);
    } catch (const std::bad_alloc &) { // a list of more names than memory holds
      if (!from_stdin) std::fclose(f);
      std::fputs("krelby: ", stderr);
      print_quoted_name(stderr, list.c_str());
      std::fputs(": Cannot allocate memory\n", stderr);
      return 1;
    }
    int read_errno = errno;
    if (!from_stdin) std::fclose(f);
    const std::string shown = quoted_name(list);
    const char *name = shown.c_str();
    const unsigned long long line = reader.line;
    switch (r) {
    case kListOk: break;
    case kListRepeat: return -1; // the run refuses the two sources with one output
    case kListNulByte:
      std::fprintf(stderr,
                   "krelby: %s:%llu: a NUL byte in the list (use --null for lists that find "
                   "-print0 writes)\n",
                   name, line);
      return 1;
    case kListTooLong:
      std::fprintf(stderr, "krelby: %s:%llu: line longer than the path limit\n", name, line);
      return 1;
    case kListNoNul:
      std::fprintf(stderr, "krelby: %s: no NUL byte in the list (drop -0 for one path a line)\n",
                   name);
      return 1;
    case kListReadFailed:
      std::fprintf(stderr, "krelby: --files-from: %s: %s\n", name, std::strerror(read_errno));
      return 1;
    }
    if (sources->size() == before)
      empty_lists.push_back(list);
  }
  if (sources->empty() && !empty_lists.empty()) {
    for (const std::string &list : empty_lists)
      std::fprintf(stderr, "krelby: %s: the list names no source files\n",
                   quoted_name(list).c_str());
    return 0;
  }
  return -1;
}

// The named form's arguments that read as the positional parameters: plain
// numbers that name no file refuse the run before anything is written.
bool refuse_numbers(int argc, char **argv, int first) {
  std::vector<std::string> numbers;
  int first_errno = 0;
  for (int i = first; i < argc; ++i) {
    const char *a = argv[i];
    const char *digits = a + (a[0] == '+' || a[0] == '-');
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) continue;
    struct stat st;
    if (stat(a, &st) == 0 || errno != ENOENT) continue;
    if (numbers.empty()) first_errno = errno;
    numbers.push_back(a);
  }
  if (numbers.empty()) return false;
  std::fprintf(stderr, "%s\n", numbers_as_sources_line(numbers, first_errno).c_str());
  return true;
}

// The named form and --decode: an argument after the first source that
// names an option and no file is an option put after the files, which
// would otherwise fail as a file while the others run without it.
bool refuse_late_options(int argc, char **argv, int first) {
  for (int i = first; (i = misplaced_option(argc, argv, i)) != 0;) {
    struct stat st;
    if (stat(argv[i], &st) != 0 && errno == ENOENT) {
      std::fprintf(stderr, "%s\n", misplaced_option_line(argv[i]).c_str());
      return true;
    }
  }
  return false;
}

// Without --sample-rate every packed stream's name must tell its rate
// ("_16574hz_"): a packed stream does not carry it.
// Where some names tell it, the first that does not is named.
bool refuse_unknown_rates(const run_options *o, const std::vector<std::string> &sources) {
  if (o->sample_rate != 0) return false;
  const std::string *untold = nullptr;
  bool told = false;
  for (const std::string &s : sources) {
    if (hz_from_name(s.c_str()) != 0)
      told = true;
    else if (!untold)
      untold = &s;
  }
  if (!untold) return false;
  if (told)
    std::fprintf(stderr,
                 "krelby: %s: --decode needs --sample-rate=HZ: its name tells no rate (as "
                 "_16574hz_ does), and a packed stream does not carry it\n",
                 quoted_name(*untold).c_str());
  else
    std::fprintf(stderr, "krelby: --decode needs --sample-rate=HZ: a packed stream does not "
                         "carry its rate\n");
  return true;
}

// Standard input is read once: as one list or as one source, whether named
// "-" or /dev/stdin, on the command line or in a list.
bool refuse_stdin_twice(const run_options *o, const std::vector<std::string> &sources) {
  size_t named = 0;
  bool list = false, source = false; // a list and a source both named "-"
  for (const std::string &l : o->files_from)
    if (names_stdin(l.c_str())) {
      ++named;
      list = list || l == "-";
    }
  for (const std::string &s : sources)
    if (names_stdin(s.c_str())) {
      ++named;
      source = source || is_stdin_source(s.c_str());
    }
  if (named < 2)
    return false;
  std::fprintf(stderr, "krelby: standard input is named twice\n");
  if (list && source)
    std::fprintf(stderr, "krelby: standard input cannot hold both the list (--files-from=-) and "
                         "a source (-)\n");
  return true;
}

// The same before the lists are read, for the command line's own sources.
bool refuse_stdin_twice(const run_options *o, int argc, char **argv, int first) {
  return refuse_stdin_twice(o, std::vector<std::string>(argv + first, argv + argc));
}

} // namespace

int main(int argc, char **argv) {
#if defined(__GLIBC__)
  // One heap for all threads: the optimal encoder's threads allocate and
  // free a segment's paths in turn, and a heap of each thread's own kept
  // what it freed, so that resident memory crept up with the length of a
  // run (about 1 MiB an hour) while the memory in use stayed flat. Their
  // allocations are few, so sharing one costs no time.
  mallopt(M_ARENA_MAX, 1);
#endif
  if (argc < 2) return usage();
  run_options options = default_run_options();
  int first = 0;
  std::string error;
  if (!parse_options(argc, argv, &options, &first, &error)) return refuse(error);
  if (options.help) {
    write_banner(stdout);
    write_usage(stdout);
    std::fputs(options_help().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("krelby %s\n", KRELBY_VERSION);
    return 0;
  }

  if (options.output_name == "-") {
    // Standard output holds the packed stream: nothing else goes there.
    if (stdout_is_terminal())
      return refuse("krelby: --output-name=- writes the packed stream to standard output, "
                    "which is a terminal: redirect it to a file or a pipe");
    con_stdout_holds_data();
    stdout_binary();
  }

  if (options.decode) {
    if (refuse_late_options(argc, argv, first) || refuse_stdin_twice(&options, argc, argv, first))
      return 1;
    std::vector<std::string> sources;
    if (int status = gather_sources(argc, argv, first, &options, &sources); status >= 0)
      return status;
    if (refuse_stdin_twice(&options, sources))
      return 1;
    if (sources.empty()) return refuse("krelby: --decode needs one or more packed streams (.bin)");
    if (refuse_unknown_rates(&options, sources)) return 1;
    return run_decode(sources, &options);
  }
  if (options.named) {
    if (refuse_late_options(argc, argv, first) || refuse_numbers(argc, argv, first) ||
        refuse_stdin_twice(&options, argc, argv, first))
      return 1;
    std::vector<std::string> sources;
    if (int status = gather_sources(argc, argv, first, &options, &sources); status >= 0)
      return status;
    if (refuse_stdin_twice(&options, sources)) return 1;
    if (sources.empty()) return usage();
    if (!options.output_name.empty() && sources.size() != 1)
      return refuse("krelby: --output-name takes one source");
    return run_named(sources, &options);
  }

  // The positional form: file, then rate, amp and bits, each asked for
  // when missing.
  if (first >= argc) return usage();
  if (!options.quiet) write_banner(stderr);
  // Options after the file would be read as parameters or ignored.
  if (int misplaced = misplaced_option(argc, argv, first))
    return refuse(misplaced_option_line(argv[misplaced]));
  // The prompts would read the source.
  if (is_stdin_source(argv[first]) && argc - first - 1 < 3)
    return refuse(stdin_needs_parameters_line());
  // The prompts would write to standard output, which holds the stream.
  if (options.output_name == "-" && argc - first - 1 < 3)
    return refuse("krelby: --output-name=- keeps standard output for the packed stream: give "
                  "rate, amp and bits on the command line");
  cli_params params = kCliDefaults;
  prompt_reader reader = {stdin, false};
  settle_params(argc - first + 1, argv + first - 1, &reader, stdout, &params,
                options.gain != kGainGiven);
  console con;
  con_init(&con, "", false, nullptr);
  progress_start(1, options.quiet);
  int status = convert_file(argv[first], params, &options, &con);
  progress_stop();
  return status;
}
