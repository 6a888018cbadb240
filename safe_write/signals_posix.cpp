// The ending signals on POSIX: the handler, installed over the dispositions
// the run started with and chained back to them when the last set closes,
// and the thread's mask that holds the signals back during a step.
#include "safe_write/signals.h"

#include <cstring>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace safe_write {

namespace {

// Signals that end a run early: their handler removes the temporaries.
// After the four that ask a run to stop come those of a crash, which no
// run of krelby's own code should meet but a library may (libsoxr does not
// check every allocation it makes when memory runs out): the process still
// ends by them, with nothing left behind.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV,
                                  SIGBUS, SIGABRT, SIGFPE, SIGILL};
constexpr size_t kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

struct saved_signals {
  struct sigaction ending[kEndingCount];
  bool handled[kEndingCount]; // false where the signal was ignored and stays so
  struct sigaction size_limit;
};

saved_signals g_saved;

// The calling thread's mask from before its outermost hold, and how many
// holds it is inside.
thread_local sigset_t t_before;
thread_local int t_holds = 0;

extern "C" void on_ending_signal(int sig) {
  // Every ending signal is held back on this thread while this runs; one
  // taken on another thread waits there for this one to end the process.
  on_stop(sig);
  // Back to the default action, then the first signal again: it is held
  // back here until the mask lets it through, and it ends the process.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

} // namespace

void install_handlers() {
  for (size_t k = 0; k < kEndingCount; ++k) {
    sigaction(kEndingSignals[k], nullptr, &g_saved.ending[k]);
    const struct sigaction &old = g_saved.ending[k];
    // A signal ignored by whoever started the run (nohup) stays ignored.
    g_saved.handled[k] = (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_IGN;
    if (!g_saved.handled[k])
      continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = on_ending_signal;
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    for (int other : kEndingSignals)
      sigaddset(&act.sa_mask, other);
    sigaction(kEndingSignals[k], &act, nullptr);
  }
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &g_saved.size_limit);
}

void restore_handlers() {
  for (size_t k = 0; k < kEndingCount; ++k)
    if (g_saved.handled[k])
      sigaction(kEndingSignals[k], &g_saved.ending[k], nullptr);
  sigaction(SIGXFSZ, &g_saved.size_limit, nullptr);
}

void hold_ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : kEndingSignals)
    sigaddset(&ending, sig);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  if (t_holds++ == 0)
    t_before = before;
}

void release_ending_signals() {
  if (--t_holds == 0)
    pthread_sigmask(SIG_SETMASK, &t_before, nullptr);
}

} // namespace safe_write
