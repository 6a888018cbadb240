// Lines for standard output and standard error. A run of one file prints
// them as they come; a run of several keeps each file's lines together,
// each beginning with the file's name, and prints them whole.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "lib/job.h"

struct console {
  std::string prefix; // "<source>: " when a run has several files, else empty
  bool buffered;      // keep the lines until con_flush
  std::string out;    // lines waiting for standard output
  std::string err;    // lines waiting for standard error
  std::mutex *lock;   // shared by every file of the run; may be null when not buffered
  // What the file's run came to, for a batch that may try it again on
  // another job: its line said memory ran out; an output of it is in place
  // (or was written in place, a FIFO or a device).
  bool no_memory;
  bool wrote;
};

void con_init(console *c, const std::string &prefix, bool buffered, std::mutex *lock);
// One line (without its newline) for standard output or standard error.
void con_out(console *c, const std::string &line);
void con_err(console *c, const std::string &line);
// A line for standard error that names its file itself: never prefixed.
void con_err_named(console *c, const std::string &line);
// From now on, for the whole process, the lines for standard output go to
// standard error: standard output holds the packed stream (--output-name=-).
void con_stdout_holds_data();

// Prints what is waiting, standard output first.
void con_flush(console *c);

// A run of the library whose lines go to a file's console: con gets the
// lines and what they say of the file (an output written, memory that ran
// out), the progress line the source's size; own is the caller's, for
// the rest of its hooks.
struct con_run {
  console *con;
  void *own;
};
// The hooks, with run as their context (echo and name_outputs left null).
lib_events con_events(con_run *run);
