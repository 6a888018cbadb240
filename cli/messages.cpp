// Failure messages and the -v lines: a fixed line for what failed, then the
// file and the system's reason.
#include "cli/messages.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/names.h"

namespace {

constexpr const char *kMsgOpenSource = "couldn't open wave file";
constexpr const char *kMsgReadSource = "couldn't read wave file";
#ifdef _WIN32
constexpr bool kBackslashSeparates = true;
#else
constexpr bool kBackslashSeparates = false;
#endif

// The folder part of an output's name ("out/" of "out/a.wav"; "" for none).
size_t folder_length(const char *path) {
  size_t end = 0;
  for (size_t i = 0; path[i]; ++i)
    if (path[i] == '/' || (kBackslashSeparates && path[i] == '\\'))
      end = i + 1;
  return end;
}

// An output's folder as the user named it: "out" of "out/a.wav", "." for none.
std::string folder_of(const char *path) {
  size_t len = folder_length(path);
  if (len == 0)
    return ".";
  return std::string(path, len > 1 ? len - 1 : len);
}

// A name beside the output, in its folder.
std::string in_folder_of(const char *path, const char *name) {
  return std::string(path, folder_length(path)) + name;
}

// shown: the file's name as printed (quoted_name).
void two_lines(console *con, const char *line, const char *shown, const std::string &reason) {
  con_err(con, line);
  con_err_named(con, std::string("krelby: ") + shown + ": " + reason);
}

} // namespace

void report_source_failure(console *con, const char *path, wav_refusal why, int error_number,
                           const uint8_t *head, size_t head_bytes, const char *library_words) {
  if (why == kWavLibraryFailed && library_words && library_words[0]) {
    two_lines(con, kMsgOpenSource, path, library_words);
    return;
  }
  if (why == kWavSystemError && error_number == ENOMEM)
    return report_no_memory(con, path);
  const std::string shown = quoted_name(path);
  // Not a byte to read: an empty file, or a pipe that closed at once.
  if (why == kWavNotAWaveFile && head && head_bytes == 0) {
    two_lines(con, kMsgOpenSource, shown.c_str(), "empty");
    return;
  }
  const char *other =
      why == kWavNotAWaveFile && head ? wav_other_format(head, head_bytes) : nullptr;
  if (other) {
    two_lines(con, kMsgOpenSource, shown.c_str(),
              std::string(other) +
                  ", not a WAV file: convert it to WAV first (for example with sox or ffmpeg)");
    return;
  }
  two_lines(con, kMsgOpenSource, shown.c_str(), wav_refusal_words(why, error_number));
}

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

std::string changed_while_read_line(const char *path) {
  return "krelby: " + quoted_name(path) + ": changed while it was read";
}

std::string decode_stdin_needs_bits_line(const char *path) {
  return "krelby: " + quoted_name(path) +
         ": give --bits=B: standard input has no name to tell the bit depth, and a wrong one "
         "decodes to noise";
}

std::string decode_wav_line(const char *path) {
  return "krelby: " + quoted_name(path) + ": a WAV file, not a packed stream (decode the .bin)";
}

void report_read_failure(console *con, const char *path, int error_number) {
  if (error_number == ENOMEM)
    return report_no_memory(con, path);
  two_lines(con, kMsgReadSource, quoted_name(path).c_str(),
            error_number != 0 ? std::strerror(error_number) : "read error");
}

void report_output_failure(console *con, const char *line, const safe_set *set) {
  if (set->failed < 0 || static_cast<size_t>(set->failed) >= set->count) {
    con_err(con, line);
    return;
  }
  const safe_output *out = &set->outputs[set->failed];
  std::string reason;
  switch (set->failure) {
  case kSafeSystem: reason = std::strerror(set->error); break;
  case kSafeIsSource: reason = "is the source file"; break;
  case kSafeSameFile: reason = std::string("same file as ") + set->outputs[set->other].path; break;
  case kSafeBlockDevice:
    reason = "a block device; krelby writes only files, FIFOs and character devices";
    break;
  case kSafeLocked:
    reason = "another krelby is writing these outputs";
    if (set->error == EACCES)
      reason += " (its lock file " + in_folder_of(out->path, kSafeLockName) + " is another user's)";
    break;
  case kSafeReplaced: reason = "replaced as krelby opened it; nothing was written to it"; break;
  case kSafeExists: break; // its own line, below
  case kSafeNoFailure: reason = "failed"; break;
  }
  // Outputs renamed into place before the failure are already the new ones.
  bool any = false;
  for (size_t i = 0; i < set->committed; ++i) {
    if (set->outputs[i].direct)
      continue;
    reason += any ? ", " : " (already replaced: ";
    reason += set->outputs[i].path;
    any = true;
  }
  if (any)
    reason += ")";
  if (set->failure == kSafeExists) {
    con_err(con, line);
    con_err_named(con, std::string("krelby: ") + out->path + " exists; --no-clobber keeps it" +
                           (any ? reason : std::string()));
  } else {
    two_lines(con, line, out->path, reason);
  }
  report_output_notes(con, set);
}

void report_output_notes(console *con, const safe_set *set) {
  for (size_t i = 0; i < set->count; ++i) {
    const safe_output *o = &set->outputs[i];
    if (o->unlocked != 0)
      con_err_named(con, "krelby: " + quoted_name(folder_of(o->path)) + ": outputs written unlocked (" +
                             std::strerror(o->unlocked) + ")");
  }
  for (size_t i = 0; i < set->count; ++i) {
    const safe_output *o = &set->outputs[i];
    if (o->left)
      con_err_named(con, "krelby: left " + quoted_name(o->temp) + " (remove it by hand)");
    if (o->lock_left)
      con_err_named(con, "krelby: left " + quoted_name(in_folder_of(o->path, kSafeLockName)) +
                             " (remove it by hand)");
  }
}

void report_set_failure(console *con, const char *line, const safe_set *set) {
  // The same set with every name as printed: the lines name its outputs.
  // Never created, it has nothing to end when it goes out of scope.
  safe_set shown;
  safe_init(&shown);
  std::string names[kSafeMaxOutputs];
  for (size_t i = 0; i < set->count; ++i) {
    names[i] = quoted_name(set->outputs[i].path);
    safe_add(&shown, names[i].c_str());
    shown.outputs[i].direct = set->outputs[i].direct;
  }
  shown.committed = set->committed;
  shown.failure = set->failure;
  shown.failed = set->failed;
  shown.other = set->other;
  shown.error = set->error;
  report_output_failure(con, line, &shown);
  // The copy holds no hidden files: what was left is told from the set.
  report_output_notes(con, set);
}

void report_no_memory(console *con, const char *path) {
  con_err_named(con, "krelby: " + quoted_name(path) + ": Cannot allocate memory");
  con->no_memory = true;
}

void note_written(console *con, const safe_set *set) {
  bool written = set->committed > 0;
  for (size_t i = 0; i < set->count; ++i)
    written = written || set->outputs[i].direct;
  con->wrote = con->wrote || written;
}

std::string wrote_line(const std::string &name, uint64_t steps, uint32_t rate, uint64_t bytes) {
  std::string at = rate ? " at " + std::to_string(rate) + " Hz" : std::string();
  return "krelby: wrote " + quoted_name(name) + " (" + std::to_string(steps) + " steps" + at +
         ", " + std::to_string(bytes) + " bytes)";
}

std::string wrote_picture_line(const std::string &name, uint64_t bytes) {
  return "krelby: wrote " + quoted_name(name) + " (" + std::to_string(bytes) + " bytes)";
}

std::string wrote_padded_line(const std::string &name, uint64_t steps, uint64_t bytes,
                              uint64_t pad_steps) {
  return "krelby: wrote " + name + " (" + std::to_string(steps) + " steps, " +
         std::to_string(bytes) + " bytes, " + std::to_string(pad_steps) + " steps of padding)";
}
