// Output files that are whole or absent.
//
// The outputs of one run form a set. Each is written to a new hidden file
// in its destination's folder and renamed onto its name only after every
// output was written and closed without error, in the order they were
// added; until then an earlier file under that name stays as it was. A
// failure or an interrupting signal removes the hidden files and nothing
// else. A name that is a FIFO or a character device, as the open that
// examines it finds (following no link but the user's own), is written in
// place, through what that open found, and never removed; any other name
// is replaced, a link included.
//
// Use: safe_init, safe_add for each name, safe_check, safe_create, write
// through safe_stream, then safe_commit, or safe_abort on any failure of the
// caller's own. Nothing here prints; a failure is kept in the set for the
// caller to report, and so are the notes it reports beside it or after a
// commit (a folder written unlocked, a hidden file that could not be
// removed). A set left open (a C++ exception passing through the caller) is
// aborted when it goes out of scope.
//
// Each output's folder is opened once: its hidden file, its rename and its
// removal stay in that folder whatever it is called by then. Two krelby
// processes writing the same names: the renames of a set are made under an
// exclusive lock on a hidden lock file in the destination folder
// (kSafeLockName), so that the last set renamed wins whole; only a user who
// may create files there can take it. Each hidden file is locked by its
// writer for as long as it lives; one whose lock can be taken belongs to a
// writer that is gone and is removed by the next set that writes that name
// (where the folder may be listed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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
  kSafeLocked,      // another process held the folder's lock for kSafeLockSeconds; error
                    // EACCES when its lock file is another user's, that this one may not open
  kSafeReplaced,    // the FIFO or device examined was no longer at the name when opened
  kSafeExists,      // with no_clobber: something is at the name (error EEXIST)
};

// The lock file in each folder written, there while a set's renames go on.
constexpr const char kSafeLockName[] = ".krelby-lock";

// Longest wait for another process's renames into the same folder.
constexpr int kSafeLockSeconds = 10;

struct safe_output {
  const char *path;                // the output's name, owned by the caller for the run
  char temp[kSafePathBytes];       // the hidden file being written, "" when there is none
  bool direct;                     // a FIFO or a device: written in place, never removed
  bool borrowed;                   // the caller's own stream (safe_add_stream): flushed, never closed
  std::FILE *stream;               // open from safe_create to safe_commit or safe_abort
  std::atomic<int> live;           // temp exists and is this run's to remove
  int folder_fd;                   // the folder, as safe_create opened it, to the end; or -1
  int lock_fd;                     // holds the temp open, and its lock, from its creation to its end,
                                   // or -1
  std::atomic<int> holds_lock;     // this process holds the lock file in this output's folder
  // What safe_check found at a direct output's name, until safe_create opens it.
  int found_fd;
  std::string found_path;
  uint64_t found_device, found_inode;
  // For the caller's report, kept after the end:
  bool left;      // the hidden file could not be removed: temp still names it
  int unlocked;   // the renames into this output's folder went on without a lock: why
                  // (errno; on one output of the folder, once a process), else 0
  bool lock_left; // this output's folder's lock file could not be removed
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
  // Names already taken are kept: safe_check refuses an output whose name
  // holds anything but a FIFO or a device (written in place as ever), and
  // safe_commit checks again under the folders' locks and renames only
  // onto a free name, so one taken meanwhile fails the set (kSafeExists).
  // safe_init sets it to false.
  bool no_clobber = false;

  safe_set() = default;
  safe_set(const safe_set &) = delete;
  safe_set &operator=(const safe_set &) = delete;
  ~safe_set();
};

void safe_init(safe_set *set);

// Adds an output under path; returns its index, or -1 when the set is full.
int safe_add(safe_set *set, const char *path);

// Adds an output written straight to stream, a stream the caller holds
// (standard output): written in place like a FIFO, never checked, renamed,
// removed or closed; the end flushes it. Whatever was written stays on a
// failure. Returns its index, or -1 when the set is full.
int safe_add_stream(safe_set *set, const char *path, std::FILE *stream);

// Checks every name before anything is created, each examined by one open
// that follows a final link only where the running user owns it: a name
// that refers to the source (source_fd: the open source file, or -1), a
// name that refers to the same file as an earlier one, a folder, and an
// existing file the user may not write are refused, and so is a block
// device (a disk is never written), through any link. A FIFO or a
// character device that the open itself reached is held, to be written in
// place; another user's link to one is replaced like any other. Returns
// false with the failure recorded.
bool safe_check(safe_set *set, int source_fd);

// With set->handle_signals (the default), removes the hidden files on
// SIGINT, SIGTERM, SIGHUP and SIGPIPE, and on
// a crash (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL), then ends the process
// by the first of them, whatever else arrives meanwhile and on whichever
// thread; ignores SIGXFSZ, so that a size
// limit fails a write instead, for as long as the set is open; then opens
// every output in order: its folder, then a new hidden file there created
// exclusively (with the mode a plain create gives, 0666 less the umask), or
// the FIFO or device that safe_check found, reopened for writing (a FIFO
// waits for its reader). On failure removes what it created and returns
// false. Several sets may be open at once, from any threads.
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

// Closes every output, then, under the folders' locks (kSafeLocked when
// another process holds one past kSafeLockSeconds; where the file system
// has no locks, without, noted in the set), renames the hidden files onto
// their names in the order they were added, and removes the hidden files
// of the same names that writers now gone left behind. A hidden file that
// replaces a regular file takes its permission bits (never set-id or
// sticky bits) just before its rename. A signal arriving meanwhile waits
// for the renames: the set is whole either way. On failure removes the
// hidden files not yet renamed (committed tells how many outputs are
// already in place; left marks those that could not be removed) and
// returns false. Restores the signal dispositions.
bool safe_commit(safe_set *set);

// Closes every output and removes the hidden files; names, FIFOs and
// devices are left as they were. Restores the signal dispositions.
void safe_abort(safe_set *set);
