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
  case kWavAccepted: break;
  }
  return "refused";
}

void two_lines(console *con, const char *line, const char *path, const std::string &reason) {
  con_err(con, line);
  con_err_named(con, std::string("krelby: ") + path + ": " + reason);
}

} // namespace

void report_source_failure(console *con, const char *path, wav_refusal why, int error_number) {
  if (why == kWavSystemError && error_number == ENOMEM)
    return report_no_memory(con, path);
  two_lines(con, kMsgOpenSource, path, refusal_reason(why, error_number));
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
