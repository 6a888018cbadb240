// The lines a run tells: a failure is the fixed line for what failed
// ("couldn't open wave file"), then one line "krelby: NAME: REASON" naming
// the file and the system's reason; the first line takes the batch's
// prefix, the second names its file already and keeps its form. Each
// failure also leaves its code and its reason line (without "krelby: ")
// in the run's outcome, which is all the C API gives back.
#pragma once

#include <cstdint>
#include <string>

#include "lib/job.h"
#include "safe_write/safe_file.h"
#include "wav/wav.h"

// Where a run's lines and its failure go.
struct lib_talk {
  const lib_events *events;
  lib_outcome *out;
};

void talk(const lib_talk *t, lib_where where, const std::string &text);

// A failure told in one line, "krelby: " and why (the batch's prefix before
// it). Returns code.
krelby_error talk_fail(const lib_talk *t, krelby_error code, const std::string &why);

// A failure told by text as it stands (its fixed line alone, or lines of
// its own), reason being what the outcome keeps. Returns code.
krelby_error talk_fail_as(const lib_talk *t, krelby_error code, const std::string &reason,
                          const std::string &text);

// A failure told as its fixed line and "krelby: SHOWN: WHY". Returns code.
krelby_error talk_fail_named(const lib_talk *t, krelby_error code, const char *first,
                             const std::string &shown, const std::string &why);

// Memory (or a thread) that could not be had while converting or decoding
// path: one line, the same on every system.
krelby_error talk_no_memory(const lib_talk *t, const char *path);

// The source could not be opened or was refused: "couldn't open wave file".
// A file that is not a WAV file is named by what its first bytes say it
// is, when they tell, and one with no byte at all is empty.
krelby_error talk_source_failure(const lib_talk *t, const char *path, const wave_src *src,
                                 int32_t channel);

// The source could not be read part-way: "couldn't read wave file".
krelby_error talk_read_failure(const lib_talk *t, const char *path, int error_number);

// An output of the set failed: first is the fixed line for the output the
// failure concerns, code its code. Says so when earlier outputs were
// already replaced, then the set's notes. Memory that could not be had is
// told as the source's (source).
krelby_error talk_set_failure(const lib_talk *t, krelby_error code, const char *first,
                              const safe_set *set, const char *source);

// What a set notes beside its outcome, one line each: "krelby: DIR:
// outputs written unlocked (REASON)" for a folder whose file system has no
// locks, and "krelby: left NAME (remove it by hand)" for a hidden file, or
// a folder's lock file, that could not be removed.
void talk_set_notes(const lib_talk *t, const safe_set *set);

// Tells the caller once an output of the set is in place, or is a FIFO or
// a device written in place.
void talk_written(const lib_talk *t, const safe_set *set);

// A regular file whose size or modification time changed between its
// opening and the end of its reading: nothing of it is written. One line.
krelby_error talk_changed_while_read(const lib_talk *t, const char *path);

// -v: one written output. A WAV: "krelby: wrote NAME (N steps at R Hz, B
// bytes)"; the packed stream (rate 0): "krelby: wrote NAME (N steps, B
// bytes)".
std::string lib_wrote_line(const std::string &name, uint64_t steps, uint32_t rate,
                           uint64_t bytes);
// -v: a written picture or include: "krelby: wrote NAME (B bytes)".
std::string lib_wrote_picture_line(const std::string &name, uint64_t bytes);
// -v: a packed stream lengthened by --pad: "krelby: wrote NAME (N steps, B
// bytes, P steps of padding)", N counting the padding's P.
std::string lib_wrote_padded_line(const std::string &name, uint64_t steps, uint64_t bytes,
                                  uint64_t pad_steps);

// The fixed first lines.
extern const char *const kLibMsgOpenSource; // "couldn't open wave file"
extern const char *const kLibMsgReadSource; // "couldn't read wave file"
extern const char *const kLibMsgWriteWav;   // "couldn't write to output wave file"
extern const char *const kLibMsgWriteCode;  // "couldn't write to output delta file"
extern const char *const kLibMsgMemory;     // "out of memory"
