// The command line's own lines, outside any conversion.
#include "cli/messages.h"

#include <cstring>
#include <string>

#include "cli/names.h"

std::string numbers_as_sources_line(const std::vector<std::string> &numbers, int failed_errno) {
  // Up to three numbers read as rate, amp and bits, as the positional form
  // reads them; more than that cannot be the parameters.
  std::string hint = "-r 50 -a 100 -b 7";
  if (numbers.size() <= 3) {
    static const char *const kFlags[] = {"-r ", "-a ", "-b "};
    hint.clear();
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i) hint.append(" ");
      hint.append(kFlags[i]).append(numbers[i]);
    }
  }
  return "krelby: " + quoted_name(numbers[0]) + ": " + std::strerror(failed_errno) +
         " (in the named form every argument is a source file; give the parameters as " + hint +
         ")";
}

std::string stdin_needs_parameters_line() {
  return "krelby: -: standard input holds the source: give rate, amp and bits on the command "
         "line";
}

std::string decode_stdin_needs_bits_line(const char *path) {
  return "krelby: " + quoted_name(path) +
         ": give --bits=B: standard input has no name to tell the bit depth, and a wrong one "
         "decodes to noise";
}

void report_no_memory(console *con, const char *path) {
  con_err_named(con, "krelby: " + quoted_name(path) + ": Cannot allocate memory");
  con->no_memory = true;
}
