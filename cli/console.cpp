// Lines for standard output and standard error, printed as they come or
// kept together per file in a run of several.
#include "cli/console.h"

#include "cli/progress.h"

namespace {

// A plain bool read without a lock, so it has to be set before several threads print.
bool g_stdout_holds_data = false;

std::FILE *out_stream() { return g_stdout_holds_data ? stderr : stdout; }

void put(console *c, std::string *pending, std::FILE *f, const std::string &line,
         bool prefixed = true) {
  std::string whole = (prefixed ? c->prefix : std::string()) + line + "\n";
  // Buffered lines touch no stream and take no lock; the unbuffered path below does not take
  // c->lock either, even when one is set.
  if (c->buffered) {
    *pending += whole;
    return;
  }
  progress_clear();
  std::fputs(whole.c_str(), f);
  std::fflush(f);
}

} // namespace

void con_init(console *c, const std::string &prefix, bool buffered, std::mutex *lock) {
  c->prefix = prefix;
  c->buffered = buffered;
  // Lines still waiting are dropped unprinted, so flush a console before setting it up again.
  c->out.clear();
  c->err.clear();
  c->lock = lock;
  c->no_memory = false;
  c->wrote = false;
}

void con_stdout_holds_data() { g_stdout_holds_data = true; }

void con_out(console *c, const std::string &line) { put(c, &c->out, out_stream(), line); }

void con_err(console *c, const std::string &line) { put(c, &c->err, stderr, line); }

void con_err_named(console *c, const std::string &line) { put(c, &c->err, stderr, line, false); }

void con_flush(console *c) {
  if (c->out.empty() && c->err.empty()) return;
  std::unique_lock<std::mutex> hold;
  // One hold covers both streams, so another file's flush on the same lock cannot land between
  // them. With a null lock, hold owns nothing.
  if (c->lock) hold = std::unique_lock<std::mutex>(*c->lock);
  progress_clear();
  std::fputs(c->out.c_str(), out_stream());
  std::fflush(out_stream());
  std::fputs(c->err.c_str(), stderr);
  std::fflush(stderr);
  // Emptied while the lock is still held; a second con_flush then returns at once.
  c->out.clear();
  c->err.clear();
}

namespace {

void on_line(void *ctx, lib_where where, const std::string &text) {
  // ctx is the con_run given to con_events, not the console itself.
  console *con = static_cast<con_run *>(ctx)->con;
  switch (where) {
  case kLibOut: con_out(con, text); break;
  case kLibErr: con_err(con, text); break;
  case kLibErrNamed: con_err_named(con, text); break;
  }
}

void on_source_bytes(void *, uint64_t bytes) { progress_file(bytes); }
void on_wrote(void *ctx) { static_cast<con_run *>(ctx)->con->wrote = true; }
void on_no_memory(void *ctx) { static_cast<con_run *>(ctx)->con->no_memory = true; }

} // namespace

lib_events con_events(con_run *run) {
  lib_events e;
  // Only the pointer is kept, so run and its console must outlive every call of these hooks.
  e.ctx = run;
  e.line = on_line;
  e.source_bytes = on_source_bytes;
  e.wrote = on_wrote;
  e.no_memory = on_no_memory;
  return e;
}
