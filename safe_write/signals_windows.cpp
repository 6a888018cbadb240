// The console's events on Windows (Ctrl-C, Ctrl-Break, the window closing),
// which stand in for the ending signals: a handler added before the
// default one, which then ends the process.
#include "safe_write/signals.h"

#include <windows.h>

namespace safe_write {

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  on_stop(static_cast<int>(event) + 1);
  return FALSE; // the default handler then ends the process
}

} // namespace

void install_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void restore_handlers() { SetConsoleCtrlHandler(on_console_event, FALSE); }

// Nothing to hold back: the console handler runs on a thread of its own.
void hold_ending_signals() {}

void release_ending_signals() {}

} // namespace safe_write
