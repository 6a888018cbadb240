// The ending signals (on Windows, the console's events) while sets are
// open: which sets their handler sees, the steps it lets finish, and its
// work, removing every live hidden file before the process ends.
//
// Several sets may be open at once (a batch converts files in parallel):
// each registers in a fixed table that the handler walks. What the handler
// may rely on in each set is told in temp_file.h. signals.cpp holds what is
// the same on every system; signals_posix.cpp and signals_windows.cpp
// install the handler and put the previous one back.
#pragma once

#include "safe_write/safe_file.h"

namespace safe_write {

// ---- Defined by the system's file ----

// Installs the handler, which calls on_stop and then ends the process by
// what arrived: on POSIX, on SIGINT, SIGTERM, SIGHUP and SIGPIPE and on a
// crash (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL), each kept ignored where
// whoever started the run ignored it, with SIGXFSZ ignored so that a size
// limit fails a write instead; on Windows, on Ctrl-C, Ctrl-Break and the
// window closing.
void install_handlers();

// Puts back the dispositions from before install_handlers.
void restore_handlers();

// Holds the ending signals back from the calling thread until the matching
// release, so that no handler runs on it meanwhile. Holds nest. Nothing to
// hold back on Windows: the console handler runs on a thread of its own.
void hold_ending_signals();
void release_ending_signals();

// ---- Defined in signals.cpp ----

// The handler's work, once per process whatever arrives: the first caller
// waits for the steps in progress (a set half renamed is finished), removes
// every live hidden file and returns to end the process; any later one,
// on another thread, waits for that. how: the first ending signal (on
// Windows the console event plus one), never 0.
void on_stop(int how);

// Holds the ending signals back from this thread while a temporary comes
// or goes, so that the handler never sees it half registered.
struct signals_held {
  signals_held() { hold_ending_signals(); }
  ~signals_held() { release_ending_signals(); }
  signals_held(const signals_held &) = delete;
  signals_held &operator=(const signals_held &) = delete;
};

// Marks the calling thread inside a step the handler must let finish. With
// the ending signals held back on this thread, no handler runs on it
// meanwhile; one on another thread waits. Once the process is stopping,
// no step begins: the thread waits for the end.
struct busy_step {
  signals_held held;
  busy_step();
  ~busy_step();
  busy_step(const busy_step &) = delete;
  busy_step &operator=(const busy_step &) = delete;
};

// Registers the set for the handler, installing it for the first set open.
// False when the table is full. A set without handle_signals is only
// marked open: neither the table nor the handlers change.
bool open_set(safe_set *set);

// Ends the set's hold on the signals, with the ending signals held back, so
// that one arriving now takes the disposition from before the run (once
// the last set open is closed).
void close_set(safe_set *set);

} // namespace safe_write
