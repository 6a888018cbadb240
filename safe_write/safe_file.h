// Output files that are whole or absent.
//
// The outputs of one run form a set. Each is written to a new hidden file
// in its destination's folder and renamed onto its name only after every
// output was written and closed without error, in the order they were
// added; until then an earlier file under that name stays as it was. A
// failure or an interrupting signal removes the hidden files and nothing
// else. A name that is a FIFO or a device is written in place and never
// removed.
//
// Use: safe_init, safe_add for each name, safe_check, safe_create, write
// through safe_stream, then safe_commit, or safe_abort on any failure of the
// caller's own. Nothing here prints; a failure is kept in the set for the
// caller to report. A set left open (a C++ exception passing through the
// caller) is aborted when it goes out of scope.
//
// Two krelby processes writing the same names: the renames of a set are
// made under an exclusive lock on the destination folder (flock on the
// folder itself; a named mutex on Windows), so that the last set renamed
// wins whole. Each hidden file is locked by its writer for as long as it
// lives; one whose lock can be taken belongs to a writer that is gone and
// is removed by the next set that writes that name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kSafeMaxOutputs = 4;
// Room for a temporary's path: the longest path a system call takes, plus
// the hidden name's prefix and suffix.
constexpr size_t kSafePathBytes = 4096 + 32;

enum safe_failure : uint8_t {
  kSafeNoFailure = 0,
  kSafeSystem,      // a call failed: error holds its errno
  kSafeIsSource,    // the name refers to the source file
  kSafeSameFile,    // the name refers to the same file as output `other`
  kSafeBlockDevice, // the name is (or leads to) a block device
  kSafeLocked,      // another process held the folder's lock for kSafeLockSeconds
};

// Longest wait for another process's renames into the same folder.
constexpr int kSafeLockSeconds = 10;

struct safe_output {
  const char *path;                // the output's name, owned by the caller for the run
  char temp[kSafePathBytes];       // the hidden file being written, "" when there is none
  bool direct;                     // a FIFO or a device: written in place, never removed
  std::FILE *stream;               // open from safe_create to safe_commit or safe_abort
  std::atomic<int> live;           // temp exists and is this run's to remove
  int lock_fd;                     // holds the temp's lock from its creation to its end, or -1
};

struct safe_set {
  safe_output outputs[kSafeMaxOutputs];
  size_t count = 0; // outputs added
  size_t committed; // outputs in place under their names, counted in order
  // The first failure.
  safe_failure failure;
  int failed; // the output it concerns, -1 while none failed
  int other;  // for kSafeSameFile: the earlier output with the same file
  int error;  // for kSafeSystem: errno of the failed call
  bool registered = false; // from safe_create to the end (with handle_signals, in the handler's table)
  // The ending signals remove the set's hidden files (safe_create installs
  // the handler while the set is open). A library's caller owns its
  // process's signals: its sets leave them alone (false), and a signal then
  // leaves the hidden files behind, for the next set that writes those
  // names to remove. safe_init sets it to true.
  bool handle_signals = true;

  safe_set() = default;
  safe_set(const safe_set &) = delete;
  safe_set &operator=(const safe_set &) = delete;
  ~safe_set();
};

void safe_init(safe_set *set);

// Adds an output under path; returns its index, or -1 when the set is full.
int safe_add(safe_set *set, const char *path);

// Checks every name before anything is created, following links: a name
// that refers to the source (source_fd: the open source file, or -1), a
// name that refers to the same file as an earlier one, a folder, and an
// existing file the user may not write are refused, and so is a block
// device (a disk is never written). A FIFO or a character device is marked
// to be written in place. Returns false with the failure recorded.
bool safe_check(safe_set *set, int source_fd);

// With set->handle_signals (the default), removes the hidden files on
// SIGINT, SIGTERM, SIGHUP and SIGPIPE, and on
// a crash (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL), then ends the process
// by the first of them, whatever else arrives meanwhile and on whichever
// thread; ignores SIGXFSZ, so that a size
// limit fails a write instead, for as long as the set is open; then opens
// every output in order: a new hidden file created exclusively (with the
// mode a plain create gives, 0666 less the umask), or the FIFO or device
// itself. On failure removes what it created and returns false. Several
// sets may be open at once, from any threads.
bool safe_create(safe_set *set);

// The stream to write output index to, between safe_create and the end.
std::FILE *safe_stream(const safe_set *set, int index);

// Starts the system writing what the stream holds so far to the disk,
// without waiting for it (no fsync: nothing is promised across a power
// loss). A long run that calls it now and then overlaps the disk's work
// with its own, where the system would otherwise do it all at the rename.
// A hint: it fails silently, and does nothing where the system has no such
// call.
void safe_start_writeback(std::FILE *stream);

// Records a failure the caller met writing output index (error: errno),
// unless an earlier failure is recorded.
void safe_note_failure(safe_set *set, int index, int error);

// Closes every output, then, under the folder's lock (kSafeLocked when
// another process holds it past kSafeLockSeconds), renames the hidden files
// onto their names in the order they were added, and removes the hidden
// files of the same names that writers now gone left behind. A signal
// arriving meanwhile waits for the renames: the set is whole either way.
// On failure removes the hidden files not yet
// renamed (committed tells how many outputs are already in place) and
// returns false. Restores the signal dispositions.
bool safe_commit(safe_set *set);

// Closes every output and removes the hidden files; names, FIFOs and
// devices are left as they were. Restores the signal dispositions.
void safe_abort(safe_set *set);
