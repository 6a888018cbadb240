// The lines of a run's failures and of -v: a fixed line for what failed,
// then the file and the system's reason.
#include "lib/messages.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/quote.h"

// Turns a failed or finished run into lines of text and a stored outcome. The failure functions
// write the code and reason into t->out first, then hand their lines to the caller's line hook
// through talk(), so the outcome holds even when no hook is set. Source, read and output failures
// pick the wording and pass it to the shared talk_fail helpers; a lack of memory is diverted to
// talk_no_memory, which also signals its own hook. Output failures read the state a safe_set is
// left in, so they must run while that set still holds it. The lib_wrote functions only build
// strings.
const char *const kLibMsgOpenSource = "couldn't open wave file";
const char *const kLibMsgReadSource = "couldn't read wave file";
const char *const kLibMsgWriteWav = "couldn't write to output wave file";
const char *const kLibMsgWriteCode = "couldn't write to output delta file";
const char *const kLibMsgMemory = "out of memory";

namespace {

#ifdef _WIN32
constexpr bool kBackslashSeparates = true;
#else
// Elsewhere a backslash is an ordinary character in a file name, so a\b.wav has no folder part
// there.
constexpr bool kBackslashSeparates = false;
#endif

// The folder part of an output's name ("out/" of "out/a.wav"; "" for none).
size_t folder_length(const char *path) {
  // Ends one past the last separator, so the length includes it: 4 for "out/a.wav", 0 when there
  // is no separator.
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
  // Drops the trailing separator, except when the folder is that separator alone: "/a.wav" has
  // length 1 and must give "/", not an empty name.
  return std::string(path, len > 1 ? len - 1 : len);
}

// A name beside the output, in its folder.
std::string in_folder_of(const char *path, const char *name) {
  // The folder part keeps its separator, so the name can be appended directly; with no folder the
  // result is the bare name.
  return std::string(path, folder_length(path)) + name;
}

// The failure of an output of set (its names as the lines show them).
krelby_error output_failure(const lib_talk *t, krelby_error code, const char *first,
                            const safe_set *set) {
  // No valid index means no output to name: the fixed line then serves as both the printed text
  // and the stored reason.
  if (set->failed < 0 || static_cast<size_t>(set->failed) >= set->count)
    return talk_fail_as(t, code, first, first);
  const safe_output *out = &set->outputs[set->failed];
  std::string reason;
  switch (set->failure) {
  // Assigning to the string copies strerror's text at once, since a later strerror call may
  // overwrite its buffer.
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
  // The first committed entries are the ones already finished. Those marked direct are skipped
  // because they were written in place and not renamed. With two renamed outputs a.bin and a.wav
  // the reason gains " (already replaced: a.bin, a.wav)".
  for (size_t i = 0; i < set->committed; ++i) {
    if (set->outputs[i].direct)
      continue;
    reason += any ? ", " : " (already replaced: ";
    reason += set->outputs[i].path;
    any = true;
  }
  if (any)
    reason += ")";
  // This case needs its own sentence instead of the "NAME: REASON" form. reason is still empty
  // here unless the loop above added its list, so it can be appended as it stands.
  if (set->failure == kSafeExists) {
    talk_fail_as(t, code,
                 std::string(out->path) + " exists; --no-clobber keeps it" +
                     (any ? reason : std::string()),
                 first);
    // talk_fail_as has just stored the reason, so the second line is built from the outcome and
    // the two cannot differ.
    talk(t, kLibErrNamed, "krelby: " + t->out->reason);
  } else {
    talk_fail_named(t, code, first, out->path, reason);
  }
  talk_set_notes(t, set);
  return code;
}

} // namespace

void talk(const lib_talk *t, lib_where where, const std::string &text) {
  // The hook may be null; the text is then dropped.
  if (t->events->line)
    t->events->line(t->events->ctx, where, text);
}

krelby_error talk_fail(const lib_talk *t, krelby_error code, const std::string &why) {
  t->out->code = code;
  t->out->reason = why;
  talk(t, kLibErr, "krelby: " + why);
  return code;
}

krelby_error talk_fail_as(const lib_talk *t, krelby_error code, const std::string &reason,
                          const std::string &text) {
  t->out->code = code;
  t->out->reason = reason;
  talk(t, kLibErr, text);
  return code;
}

// shown is used as given, so the caller does any quoting. Only the second line's words reach the
// outcome; the fixed line is printed but not stored.
krelby_error talk_fail_named(const lib_talk *t, krelby_error code, const char *first,
                             const std::string &shown, const std::string &why) {
  t->out->code = code;
  t->out->reason = shown + ": " + why;
  talk(t, kLibErr, first);
  talk(t, kLibErrNamed, "krelby: " + t->out->reason);
  return code;
}

// Takes the unquoted name and quotes it itself. The wording is a literal, not strerror's, which
// differs between systems.
krelby_error talk_no_memory(const lib_talk *t, const char *path) {
  t->out->code = KRELBY_ERR_NO_MEMORY;
  t->out->reason = quoted_name(path) + ": Cannot allocate memory";
  talk(t, kLibErrNamed, "krelby: " + t->out->reason);
  if (t->events->no_memory)
    t->events->no_memory(t->events->ctx);
  return KRELBY_ERR_NO_MEMORY;
}

// Goes from the most specific cause to the most general, each test returning at once; what none of
// them claims ends at wav_refusal_words.
krelby_error talk_source_failure(const lib_talk *t, const char *path, const wave_src *src,
                                 int32_t channel) {
  const wav_refusal why = src->refusal;
  // The file itself was understood and the request does not fit it, so the code is the settings
  // one, not the open one.
  if (why == kWavNoSuchChannel)
    return talk_fail(t, KRELBY_ERR_SETTING,
                     quoted_name(path) + ": --channel=" + std::to_string(channel) +
                         ", but it has " + std::to_string(src->source_channels) + " channels");
  // With no words from the library this falls through to the general wording at the end.
  if (why == kWavLibraryFailed && src->library_words[0])
    return talk_fail_named(t, KRELBY_ERR_OPEN, kLibMsgOpenSource, path, src->library_words);
  if (why == kWavSystemError && src->error_number == ENOMEM)
    return talk_no_memory(t, path);
  const std::string shown = quoted_name(path);
  // Not a byte to read: an empty file, or a pipe that closed at once.
  if (why == kWavNotAWaveFile && src->head_bytes == 0)
    return talk_fail_named(t, KRELBY_ERR_OPEN, kLibMsgOpenSource, shown, "empty");
  // The first bytes are consulted only when the file was refused as not being a wave file; null
  // means they did not tell, and the general wording is used.
  const char *other =
      why == kWavNotAWaveFile ? wav_other_format(src->head, src->head_bytes) : nullptr;
  if (other)
    return talk_fail_named(
        t, KRELBY_ERR_OPEN, kLibMsgOpenSource, shown,
        std::string(other) +
            ", not a WAV file: convert it to WAV first (for example with sox or ffmpeg)");
  return talk_fail_named(t, KRELBY_ERR_OPEN, kLibMsgOpenSource, shown,
                         wav_refusal_words(why, src->error_number));
}

krelby_error talk_read_failure(const lib_talk *t, const char *path, int error_number) {
  if (error_number == ENOMEM)
    return talk_no_memory(t, path);
  // An error number of 0 means there is no system reason to quote, so a plain "read error" stands
  // in.
  return talk_fail_named(t, KRELBY_ERR_READ, kLibMsgReadSource, quoted_name(path),
                         error_number != 0 ? std::strerror(error_number) : "read error");
}

krelby_error talk_set_failure(const lib_talk *t, krelby_error code, const char *first,
                              const safe_set *set, const char *source) {
  // Here the result is KRELBY_ERR_NO_MEMORY, whatever code the caller passed.
  if (set->failure == kSafeSystem && set->error == ENOMEM)
    return talk_no_memory(t, source);
  // The same set with every name as printed: the lines name its outputs.
  // Never created, it has nothing to end when it goes out of scope.
  safe_set shown;
  safe_init(&shown);
  // A fixed array that is never resized, so the c_str pointers given to safe_add stay valid while
  // output_failure uses them.
  std::string names[kSafeMaxOutputs];
  for (size_t i = 0; i < set->count; ++i) {
    names[i] = quoted_name(set->outputs[i].path);
    safe_add(&shown, names[i].c_str());
    // Entries are added in the set's own order, so failed, other and committed can be copied below
    // as they are. direct must be carried over too, or outputs written in place would be listed as
    // replaced.
    shown.outputs[i].direct = set->outputs[i].direct;
  }
  shown.committed = set->committed;
  shown.failure = set->failure;
  shown.failed = set->failed;
  shown.other = set->other;
  shown.error = set->error;
  output_failure(t, code, first, &shown);
  // The copy holds no hidden files: what was left is told from the set.
  talk_set_notes(t, set);
  return code;
}

void talk_set_notes(const lib_talk *t, const safe_set *set) {
  // Two passes, so the notes on locking come before those on files left behind, whichever output
  // each belongs to. unlocked holds an error number, 0 for nothing to tell.
  for (size_t i = 0; i < set->count; ++i) {
    const safe_output *o = &set->outputs[i];
    if (o->unlocked != 0)
      talk(t, kLibErrNamed,
           "krelby: " + quoted_name(folder_of(o->path)) + ": outputs written unlocked (" +
               std::strerror(o->unlocked) + ")");
  }
  for (size_t i = 0; i < set->count; ++i) {
    const safe_output *o = &set->outputs[i];
    if (o->left)
      talk(t, kLibErrNamed, "krelby: left " + quoted_name(o->temp) + " (remove it by hand)");
    if (o->lock_left)
      talk(t, kLibErrNamed,
           "krelby: left " + quoted_name(in_folder_of(o->path, kSafeLockName)) +
               " (remove it by hand)");
  }
}

void talk_written(const lib_talk *t, const safe_set *set) {
  // Outputs written in place count even when nothing was committed. The hook is called at most
  // once per call, however many outputs there are.
  bool written = set->committed > 0;
  for (size_t i = 0; i < set->count; ++i)
    written = written || set->outputs[i].direct;
  if (written && t->events->wrote)
    t->events->wrote(t->events->ctx);
}

krelby_error talk_changed_while_read(const lib_talk *t, const char *path) {
  t->out->code = KRELBY_ERR_READ;
  t->out->reason = quoted_name(path) + ": changed while it was read";
  talk(t, kLibErrNamed, "krelby: " + t->out->reason);
  return KRELBY_ERR_READ;
}

std::string lib_wrote_line(const std::string &name, uint64_t steps, uint32_t rate,
                           uint64_t bytes) {
  // A rate of 0 leaves out the "at ... Hz" part: 800 steps and 100 bytes give "(800 steps, 100
  // bytes)", while a rate of 8000 gives "(800 steps at 8000 Hz, 100 bytes)".
  std::string at = rate ? " at " + std::to_string(rate) + " Hz" : std::string();
  return "krelby: wrote " + quoted_name(name) + " (" + std::to_string(steps) + " steps" + at +
         ", " + std::to_string(bytes) + " bytes)";
}

std::string lib_wrote_picture_line(const std::string &name, uint64_t bytes) {
  return "krelby: wrote " + quoted_name(name) + " (" + std::to_string(bytes) + " bytes)";
}

std::string lib_wrote_padded_line(const std::string &name, uint64_t steps, uint64_t bytes,
                                  uint64_t pad_steps) {
  // steps already includes pad_steps: 800 steps of sound padded by 8 are passed as 808 and 8.
  return "krelby: wrote " + name + " (" + std::to_string(steps) + " steps, " +
         std::to_string(bytes) + " bytes, " + std::to_string(pad_steps) + " steps of padding)";
}
