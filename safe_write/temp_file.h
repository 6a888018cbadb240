// The hidden file of one output, from its creation to its end.
//
// Each output that is not a FIFO or a device is written to a hidden file
// in its destination's folder, named "." + the destination's own name +
// ".krelby-" + six random characters, so that the rename that puts it in
// place never leaves the file system. Its states, as the fields of its
// safe_output (safe_file.h) show them, and the calls that move it:
//
//   none --create_temp--> live --close_streams--> closed --rename_temps--> renamed
//                          |                        |
//                          | the handler            | remove_temps, the handler
//                          v                        v
//                    removed or left          removed or left
//
//   none     temp "" (or a name that is no file of this run's), live 0,
//            lock_fd -1; folder_fd the folder once safe_create opened it
//   live     temp names the file, live 1, stream open on it, lock_fd holds it
//   closed   as live, with stream nullptr
//   renamed  the file is the output, under its name; temp "", live 0; the
//            remove_temps that follows closes lock_fd
//   removed  the file is gone; temp "", live 0, lock_fd closed (after the
//            handler the process ends instead)
//   left     its removal failed: temp still names the file, left 1, live 0,
//            lock_fd closed; the caller reports it
// folder_fd closes once the set ends (safe_commit, safe_abort), after every
// output left live.
//
//  - create_temp (safe_create) writes a fresh name into temp while live is
//    0, then in one busy step creates the file exclusively in folder_fd and
//    sets live to 1, then takes the file's lock and checks that the name
//    still leads to it: a scan for abandoned files (abandoned.cpp) that met
//    it before the lock took it, and a name taken so, like a name already
//    taken, gets another, kTempTries times at most; a failure leaves the
//    output in none.
//  - close_streams (safe_commit, safe_abort) closes the stream; a failure
//    is recorded in the set.
//  - rename_temps (safe_commit, under the folders' locks) renames the
//    outputs in the order they were added, in one busy step, each renamed
//    output's live set to 0 and temp cleared at once. The first failure
//    stops it: that output and those after it stay closed.
//  - remove_temps (safe_abort, which every failure ends in, and safe_commit
//    after the renames) removes every live file, sets live to 0 and clears
//    temp (where the file went) in one busy step, then closes every lock_fd.
//  - the signal handler removes the live files of every open set, in
//    whatever state their streams are, and the process ends.
// A FIFO or a device (direct) stays in none: its stream is on the file that
// safe_check found there.
//
// What the handler relies on (signals.cpp, remove_open_temps), from any
// thread and with no lock taken: it walks the table of open sets (atomic
// pointers), reads each set's count, then each output's live (an atomic
// int) and, only where live is 1, its folder_fd and temp, the name it
// removes. So:
//  - count and the outputs are set up before safe_create registers the set,
//    and count stays fixed until the set is unregistered;
//  - temp is written only while live is 0, and live becomes 1 only once the
//    file exists under that name: a live temp names a file of this run;
//  - folder_fd is open before live becomes 1 and closes only after live is
//    0 for good;
//  - once the set is registered, live changes only inside a busy_step,
//    with the ending signals held back on that thread; the handler waits
//    for every step to end (with a bound, for a crash inside one), and no
//    step begins once it started, so it never meets a file created but not
//    yet live, nor a set half renamed;
//  - where holds_lock is 1 it removes the folder's lock file too, named
//    from path (folder_lock.h says when it is 1);
//  - it reads nothing else (stream, lock_fd, direct).
// On Windows the console handler runs on a thread of its own, and the
// hidden file is open shared for deletion, so that it can go while open.
//
// The file's lock (lock_fd) lasts from its creation to its end: a hidden
// file whose lock can be taken belongs to a writer that is gone, and
// abandoned.cpp removes it.
#pragma once

#include <cstddef>
#include <string>

#include "safe_write/safe_file.h"

namespace safe_write {

// The marker in every hidden name, and the random characters after it.
constexpr const char kTempMarker[] = ".krelby-";
constexpr size_t kTempRandomChars = 6;

// Where path's own name starts.
size_t own_start(const char *path);

// The part of a hidden name before its random characters: "." + the own
// name (cut to fit) + the marker.
std::string temp_prefix(const char *own);

// True when name is prefix followed by the random characters alone.
bool is_temp_of(const std::string &name, const std::string &prefix);

// none -> live: creates output o's hidden file in o->folder_fd, locked, and
// marks it live. Returns the descriptor, or -1 with errno set.
int create_temp(safe_output *o);

// live -> closed: closes every output's stream, recording the first
// failure.
void close_streams(safe_set *set);

// closed -> renamed: renames the hidden files onto their names in the
// order they were added, counting committed, up to the first failure,
// which is recorded.
void rename_temps(safe_set *set);

// live or closed -> removed (or left): removes the hidden files that are
// still live, then closes every hidden file's lock.
void remove_temps(safe_set *set);

} // namespace safe_write
