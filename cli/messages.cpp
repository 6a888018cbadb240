// Failure messages and the -v lines: a fixed line for what failed, then the
// file and the system's reason.
#include "cli/messages.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr const char *kMsgOpenSource = "couldn't open wave file";
constexpr const char *kMsgReadSource = "couldn't read wave file";

const char *refusal_reason(wav_refusal why, int error_number) {
  switch (why) {
  case kWavSystemError: return std::strerror(error_number);
  case kWavNotAWaveFile: return "not a RIFF/WAVE file";
  case kWavUnsupportedFormat: return "compressed or unsupported format";
  case kWavDamaged: return "damaged chunk";
  case kWavNoSamples: return "no data";
  case kWavLibraryFailed: return "the sound library could not read it";
  case kWavNoSuchChannel: return "no such channel";
  case kWavAccepted: break;
  }
  return "refused";
}

void two_lines(console *con, const char *line, const char *path, const std::string &reason) {
  con_err(con, line);
  con_err_named(con, std::string("krelby: ") + path + ": " + reason);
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
  const char *other =
      why == kWavNotAWaveFile && head ? wav_other_format(head, head_bytes) : nullptr;
  if (other) {
    two_lines(con, kMsgOpenSource, path,
              std::string(other) +
                  ", not a WAV file: convert it to WAV first (for example with sox or ffmpeg)");
    return;
  }
  two_lines(con, kMsgOpenSource, path, refusal_reason(why, error_number));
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
  return "krelby: " + numbers[0] + ": " + std::strerror(failed_errno) +
         " (in the named form every argument is a source file; give the parameters as " + hint +
         ")";
}

std::string stdin_needs_parameters_line() {
  return "krelby: -: standard input holds the source: give rate, amp and bits on the command "
         "line";
}

std::string decode_wav_line(const char *path) {
  return std::string("krelby: ") + path + ": a WAV file, not a packed stream (decode the .bin)";
}

void report_read_failure(console *con, const char *path, int error_number) {
  if (error_number == ENOMEM)
    return report_no_memory(con, path);
  two_lines(con, kMsgReadSource, path,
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
  case kSafeLocked: reason = "another krelby is writing these outputs"; break;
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
  two_lines(con, line, out->path, reason);
}

void report_no_memory(console *con, const char *path) {
  con_err_named(con, std::string("krelby: ") + path + ": Cannot allocate memory");
}

std::string wrote_line(const std::string &name, uint64_t steps, uint32_t rate, uint64_t bytes) {
  std::string at = rate ? " at " + std::to_string(rate) + " Hz" : std::string();
  return "krelby: wrote " + name + " (" + std::to_string(steps) + " steps" + at + ", " +
         std::to_string(bytes) + " bytes)";
}

std::string wrote_picture_line(const std::string &name, uint64_t bytes) {
  return "krelby: wrote " + name + " (" + std::to_string(bytes) + " bytes)";
}

std::string wrote_padded_line(const std::string &name, uint64_t steps, uint64_t bytes,
                              uint64_t pad_steps) {
  return "krelby: wrote " + name + " (" + std::to_string(steps) + " steps, " +
         std::to_string(bytes) + " bytes, " + std::to_string(pad_steps) + " steps of padding)";
}
