// Failure messages: the fixed line for what failed, then one line
// "krelby: <path>: <reason>" naming the file and the system's reason. The
// first line takes the console's prefix in a run of several files; the
// second names its file already and keeps its form.
#pragma once

#include "cli/console.h"
#include "safe_write/safe_file.h"
#include "wav/wav.h"

#include <string>
#include <vector>

// The source could not be opened or was refused: "couldn't open wave file".
// A file that is not a WAV file is named by what its first bytes say it
// is, when they tell, and one with no byte at all is empty (head may be
// null: neither is told).
void report_source_failure(console *con, const char *path, wav_refusal why, int error_number,
                           const uint8_t *head = nullptr, size_t head_bytes = 0,
                           const char *library_words = nullptr);

// The source could not be read part-way: "couldn't read wave file".
void report_read_failure(console *con, const char *path, int error_number);

// An output failed: line is the fixed line for the output the set's
// failure concerns. Says so when earlier outputs were already replaced;
// then the set's notes, as report_output_notes gives them.
void report_output_failure(console *con, const char *line, const safe_set *set);
// The same, with every output's name printed as quoted_name gives it: what
// the conversion and the decoder call.
void report_set_failure(console *con, const char *line, const safe_set *set);

// What a set notes beside its outcome, one line each: "krelby: DIR:
// outputs written unlocked (REASON)" for a folder whose file system has no
// locks (once a process), and "krelby: left NAME (remove it by hand)" for
// a hidden file, or a folder's lock file, that could not be removed.
void report_output_notes(console *con, const safe_set *set);

// Memory (or a thread) that could not be had while converting or decoding
// path: one line, the same on every system. Marks the console's file as
// failed for memory once the line is held.
void report_no_memory(console *con, const char *path);

// Marks the console's file as written once an output of the set is in
// place, or is a FIFO or a device written in place: such a file is never
// tried again.
void note_written(console *con, const safe_set *set);

// The named form given what reads as the positional parameters: numbers
// holds the arguments that are plain numbers and name no file, in order,
// the first of them failed_errno's reason. One line.
std::string numbers_as_sources_line(const std::vector<std::string> &numbers, int failed_errno);

// The positional form reading its source from standard input with a
// parameter missing: the prompts would read the source. One line.
std::string stdin_needs_parameters_line();

// A regular file whose size or modification time changed between its
// opening and the end of its reading: nothing of it is written. One line.
std::string changed_while_read_line(const char *path);

// --decode reading standard input without --bits. One line.
std::string decode_stdin_needs_bits_line(const char *path);

// --decode given a WAV file. One line.
std::string decode_wav_line(const char *path);

// -v: one written output. A WAV: "krelby: wrote NAME (N steps at R Hz, B
// bytes)"; the packed stream (rate 0): "krelby: wrote NAME (N steps, B
// bytes)".
std::string wrote_line(const std::string &name, uint64_t steps, uint32_t rate, uint64_t bytes);
// -v: a written picture: "krelby: wrote NAME (B bytes)".
std::string wrote_picture_line(const std::string &name, uint64_t bytes);
// -v: a packed stream lengthened by --pad: "krelby: wrote NAME (N steps, B
// bytes, P steps of padding)", N counting the padding's P.
std::string wrote_padded_line(const std::string &name, uint64_t steps, uint64_t bytes,
                              uint64_t pad_steps);
