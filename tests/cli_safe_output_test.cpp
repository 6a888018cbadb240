// End to end: outputs are whole or absent, whatever is at their names,
// whatever fails and whichever signal ends the run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/convert.h"
#include "convert/convert.h"
#include "cli/messages.h"
#include "lib/messages.h"
#include "safe_write/safe_file.h"
#include "tests/test_util.h"

// A file system without locks, for the test that asks for one: every flock
// of this process (safe_write's among them) fails as it does there.
static std::atomic<bool> g_no_locks{false};
extern "C" int flock(int fd, int operation) {
  if (g_no_locks.load()) {
    errno = ENOLCK;
    return -1;
  }
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

// One source through the command line's conversion, its lines printed as
// they come, without the echo line: the stream, when given, read under
// path's name.
static int convert_quietly(const std::string &path, cli_params params,
                           std::FILE *stream = nullptr) {
  run_options o = default_run_options();
  o.quiet = true;
  console con;
  con_init(&con, "", false, nullptr);
  return convert_source(path.c_str(), &params, &o, &con, stream);
}

namespace {

constexpr uid_t kNobody = 65534;
const char *kParams = "1000 100 7";
const char *kWav = "in_dpcm_r1000_a100_7b.wav";
const char *kBin = "in_dpcm_r1000_a100_7b.bin";
const char *kWavLine = "couldn't write to output wave file";
const char *kBinLine = "couldn't write to output delta file";

// What a folder holds: each name with its kind and content (or link target).
using snapshot = std::map<std::string, std::string>;

// Small files by their bytes, large ones by size and an FNV-1a digest.
std::string file_entry(const bytes &content) {
  if (content.size() <= 4096)
    return "file:" + std::string(content.begin(), content.end());
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : content)
    h = (h ^ b) * 1099511628211ull;
  return "file of " + std::to_string(content.size()) + " bytes, digest " + std::to_string(h);
}

bytes read_whole(const std::string &path) {
  bytes out;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f)
    return out;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

snapshot take_snapshot(const std::string &dir) {
  snapshot s;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name, path = dir + "/" + n;
    if (n == "." || n == "..")
      continue;
    struct stat st;
    lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      readlink(path.c_str(), target, sizeof target - 1);
      s[n] = std::string("link:") + target;
    } else if (S_ISDIR(st.st_mode)) {
      s[n] = "folder";
    } else if (S_ISFIFO(st.st_mode)) {
      s[n] = "fifo";
    } else {
      s[n] = file_entry(read_whole(path));
    }
  }
  closedir(d);
  return s;
}

struct finished {
  int status; // exit status, -1 when ended by a signal
  int signal; // the signal that ended it, or 0
  std::string err;
};

struct spawn_options {
  long long fsize_limit = -1; // RLIMIT_FSIZE in bytes, or none
  bool unprivileged = false;  // as user nobody when run by root
  std::vector<std::string> leading; // options before "in.wav"
};

struct running {
  pid_t pid;
  int err_fd; // read end of the child's standard error
};

// Starts the built program in dir on "in.wav" with the parameters.
running start_krelby(const std::string &dir, const char *params, const spawn_options &o) {
  std::string program = o.unprivileged && geteuid() == 0 ? public_copy() : KRELBY_BIN;
  std::vector<std::string> args = {program};
  args.insert(args.end(), o.leading.begin(), o.leading.end());
  args.emplace_back("in.wav");
  for (const char *p = params; *p;) {
    const char *end = std::strchr(p, ' ');
    if (!end)
      end = p + std::strlen(p);
    args.emplace_back(p, end);
    p = *end ? end + 1 : end;
  }
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int err[2];
  if (pipe(err) != 0)
    std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    if (chdir(dir.c_str()) != 0)
      _exit(120);
    if (o.fsize_limit >= 0) {
      rlimit limit = {rlim_t(o.fsize_limit), rlim_t(o.fsize_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (o.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(121);
    }
    execv(argv[0], argv.data());
    _exit(122);
  }
  close(err[1]);
  return {pid, err[0]};
}

finished wait_krelby(running r) {
  finished f = {-1, 0, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(r.err_fd, buf, sizeof buf)) > 0)
    f.err.append(buf, size_t(n));
  close(r.err_fd);
  int raw;
  waitpid(r.pid, &raw, 0);
  if (WIFEXITED(raw))
    f.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw))
    f.signal = WTERMSIG(raw);
  return f;
}

finished run_in(const std::string &dir, const spawn_options &o = {}) {
  return wait_krelby(start_krelby(dir, kParams, o));
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 40000 16-bit samples: at rate 1000 a preview of about 800 KB and a
// packed stream of about 50 KB, written in two rounds.
bytes source_file() {
  bytes data(80000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = uint8_t(i * 13 / 7);
  return simple_wav(1, 8000, 16, data);
}

struct reference {
  bytes wav, code;
};

const reference &clean_outputs() {
  static reference r = [] {
    std::string dir = temp_dir();
    write_file(dir + "/in.wav", source_file());
    finished f = run_in(dir);
    if (f.status != 0)
      std::abort();
    return reference{read_file(dir + "/" + kWav), read_file(dir + "/" + kBin)};
  }();
  return r;
}

// Reads a FIFO to its end on a thread of its own.
struct fifo_reader {
  std::string path;
  bytes got;
  std::thread thread;
};

void start_reading(fifo_reader *r, const std::string &path) {
  r->path = path;
  r->thread = std::thread([r] {
    int fd = open(r->path.c_str(), O_RDONLY);
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      r->got.insert(r->got.end(), buf, buf + n);
    close(fd);
  });
}

void finish_reading(fifo_reader *r) {
  // A run that never opened the FIFO leaves the reader waiting: let it go.
  int fd = open(r->path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0)
    close(fd);
  r->thread.join();
}

enum outcome { kSuccess, kFailBeforeData, kFailMidData };

struct destination {
  const char *name;
  void (*prepare)(const std::string &dir);
  const char *refused; // the reason line's tail when the names are refused, else nullptr
  bool unprivileged;
  bool fifo; // the .wav name is a FIFO with a reader
};

void earlier_outputs(const std::string &d) {
  write_file(d + "/" + kWav, text("earlier preview"));
  write_file(d + "/" + kBin, text("earlier code"));
}

const destination kDestinations[] = {
    {"absent", [](const std::string &) {}, nullptr, false, false},
    {"regular", earlier_outputs, nullptr, false, false},
    {"read_only",
     [](const std::string &d) {
       earlier_outputs(d);
       chmod((d + "/" + kWav).c_str(), 0444);
       if (geteuid() == 0) {
         chown(d.c_str(), kNobody, kNobody);
         for (const char *n : {"in.wav", kWav, kBin})
           chown((d + "/" + n).c_str(), kNobody, kNobody);
       }
     },
     "Permission denied", true, false},
    {"folder",
     [](const std::string &d) {
       write_file(d + "/" + kBin, text("earlier code"));
       mkdir((d + "/" + kWav).c_str(), 0755);
     },
     "Is a directory", false, false},
    {"link_to_the_source",
     [](const std::string &d) {
       write_file(d + "/" + kBin, text("earlier code"));
       symlink("in.wav", (d + "/" + kWav).c_str());
     },
     "is the source file", false, false},
    {"link_to_another_file",
     [](const std::string &d) {
       write_file(d + "/keep.wav", text("another file"));
       symlink("keep.wav", (d + "/" + kWav).c_str());
     },
     nullptr, false, false},
    {"wav_links_to_bin",
     [](const std::string &d) {
       write_file(d + "/" + kBin, text("earlier code"));
       symlink(kBin, (d + "/" + kWav).c_str());
     },
     "same file as in_dpcm_r1000_a100_7b.bin", false, false},
    {"fifo_with_a_reader",
     [](const std::string &d) {
       write_file(d + "/" + kBin, text("earlier code"));
       mkfifo((d + "/" + kWav).c_str(), 0666);
     },
     nullptr, false, true},
};

// Every destination state with every outcome: which names exist after, with
// which content, and no hidden file left.
TEST(CliSafeOutput, DestinationStatesAndOutcomes) {
  const reference &ref = clean_outputs();
  const struct {
    outcome kind;
    const char *name;
    long long fsize_limit;
  } outcomes[] = {
      {kSuccess, "success", -1},
      {kFailBeforeData, "failure_before_data", 0},
      {kFailMidData, "failure_mid_data", 20000},
  };
  for (const destination &dest : kDestinations) {
    if (dest.unprivileged && !can_run_unprivileged()) {
      ADD_FAILURE() << dest.name << ": cannot run as an unprivileged user here";
      continue;
    }
    for (const auto &out : outcomes) {
      SCOPED_TRACE(testing::Message() << dest.name << ", " << out.name);
      std::string dir = temp_dir();
      write_file(dir + "/in.wav", source_file());
      dest.prepare(dir);
      snapshot before = take_snapshot(dir);
      fifo_reader reader;
      if (dest.fifo)
        start_reading(&reader, dir + "/" + kWav);
      spawn_options o;
      o.fsize_limit = out.fsize_limit;
      o.unprivileged = dest.unprivileged;
      finished f = run_in(dir, o);
      if (dest.fifo)
        finish_reading(&reader);
      snapshot after = take_snapshot(dir);
      EXPECT_EQ(f.signal, 0);

      if (dest.refused) {
        EXPECT_EQ(f.status, 1);
        EXPECT_TRUE(ends_with(f.err, std::string(kWavLine) + "\nkrelby: " + kWav + ": " +
                                         dest.refused + "\n"))
            << f.err;
        EXPECT_EQ(after, before) << "refused before anything was created";
        continue;
      }
      if (out.kind == kSuccess) {
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(f.err.find("krelby: "), std::string::npos) << f.err;
        snapshot want = before;
        want[kBin] = file_entry(ref.code);
        if (dest.fifo) {
          ASSERT_EQ(reader.got.size(), ref.wav.size());
          EXPECT_TRUE(std::equal(ref.wav.begin() + 44, ref.wav.end(), reader.got.begin() + 44))
              << "the whole preview went down the FIFO";
        } else {
          want[kWav] = file_entry(ref.wav);
        }
        EXPECT_EQ(after, want);
        continue;
      }
      // A regular .wav fails first; with a FIFO there, the .bin does.
      EXPECT_EQ(f.status, 1);
      std::string failed = dest.fifo ? std::string(kBinLine) + "\nkrelby: " + kBin
                                     : std::string(kWavLine) + "\nkrelby: " + kWav;
      EXPECT_TRUE(ends_with(f.err, failed + ": File too large\n")) << f.err;
      EXPECT_EQ(after, before) << "earlier outputs whole, nothing else left";
    }
  }
}

// A sparse source of 16 MiB of silence: at rate 1000 the run takes long
// enough to be caught part-way.
std::string long_run_folder() {
  std::string dir = temp_dir();
  bytes head = cat({text("RIFF"), le32(0xFFFFFFFF), text("WAVE"),
                    chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk_head("data", 16u << 20)});
  write_file(dir + "/in.wav", head);
  if (truncate((dir + "/in.wav").c_str(), off_t(head.size() + (16u << 20))) != 0)
    std::abort();
  earlier_outputs(dir);
  return dir;
}

// Waits until a hidden file in dir has grown past the first block.
bool wait_for_growing_temporary(const std::string &dir) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      struct stat st;
      if (n.find(".krelby-") != std::string::npos && stat((dir + "/" + n).c_str(), &st) == 0 &&
          st.st_size > (1 << 20)) {
        closedir(d);
        return true;
      }
    }
    closedir(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(CliSafeOutput, SignalPartWayLeavesEarlierOutputs) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    std::string dir = long_run_folder();
    snapshot before = take_snapshot(dir);
    spawn_options o;
    o.fsize_limit = 256ll << 20; // a signal that comes too late fails the run, not the disk
    running r = start_krelby(dir, kParams, o);
    ASSERT_TRUE(wait_for_growing_temporary(dir));
    kill(r.pid, sig);
    finished f = wait_krelby(r);
    EXPECT_EQ(f.signal, sig) << "ends by the same signal; status " << f.status << ": " << f.err;
    EXPECT_EQ(take_snapshot(dir), before);
  }
}

// A reader that goes away: SIGPIPE ends the run, the .bin's hidden file goes.
TEST(CliSafeOutput, ReaderClosingTheFifo) {
  std::string dir = long_run_folder();
  ASSERT_EQ(unlink((dir + "/" + kWav).c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/" + kWav).c_str(), 0666), 0);
  snapshot before = take_snapshot(dir);
  running r = start_krelby(dir, kParams, {});
  int fd = open((dir + "/" + kWav).c_str(), O_RDONLY);
  char some[1000];
  EXPECT_GT(read(fd, some, sizeof some), 0);
  close(fd);
  finished f = wait_krelby(r);
  EXPECT_EQ(f.signal, SIGPIPE);
  EXPECT_EQ(take_snapshot(dir), before);
}

// A small tmpfs fills up part-way through the preview.
TEST(CliSafeOutput, FullDisk) {
  std::string dir = temp_dir() + "/small";
  mkdir(dir.c_str(), 0755);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct unmount {
    std::string dir;
    ~unmount() { umount(dir.c_str()); }
  } guard{dir};
  write_file(dir + "/in.wav", source_file());
  earlier_outputs(dir);
  snapshot before = take_snapshot(dir);
  finished f = run_in(dir);
  EXPECT_EQ(f.status, 1);
  EXPECT_TRUE(
      ends_with(f.err, std::string(kWavLine) + "\nkrelby: " + kWav + ": No space left on device\n"))
      << f.err;
  EXPECT_EQ(take_snapshot(dir), before);
}

// In-process: standard error is caught in a file for the check.
struct caught_stderr {
  std::string path;
  int saved;
};

void catch_stderr(caught_stderr *c) {
  c->path = temp_dir() + "/stderr";
  std::fflush(stderr);
  c->saved = dup(2);
  int fd = open(c->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
}

std::string release_stderr(caught_stderr *c) {
  std::fflush(stderr);
  dup2(c->saved, 2);
  close(c->saved);
  bytes b = read_file(c->path);
  return std::string(b.begin(), b.end());
}

// A source whose reads fail part-way: the earlier outputs stay, and the
// reason names the source.
TEST(CliSafeOutput, ReadFailureKeepsEarlierOutputs) {
  std::string dir = temp_dir();
  earlier_outputs(dir);
  snapshot before = take_snapshot(dir);
  bytes readable = source_file();
  readable.resize(30000);
  cli_params params = {1000, 100, 7};
  std::string path = dir + "/in.wav";
  caught_stderr c;
  catch_stderr(&c);
  int status = convert_quietly(path, params, failing_stream(&readable));
  std::string err = release_stderr(&c);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "couldn't read wave file\nkrelby: " + path + ": Input/output error\n");
  EXPECT_EQ(take_snapshot(dir), before);
}

// The .wav's rename fails after the .bin's went through: the reason line
// says that the .bin is already the new one.
TEST(CliSafeOutput, SecondRenameFailing) {
  std::string dir = temp_dir();
  std::string bin = dir + "/" + kBin, wav = dir + "/" + kWav;
  safe_set set;
  safe_init(&set);
  safe_add(&set, bin.c_str());
  safe_add(&set, wav.c_str());
  ASSERT_TRUE(safe_check(&set, -1));
  ASSERT_TRUE(safe_create(&set));
  std::fputs("new code", safe_stream(&set, 0));
  mkdir(wav.c_str(), 0755); // the name turns into a folder meanwhile
  write_file(wav + "/inside", text("x"));
  EXPECT_FALSE(safe_commit(&set));
  EXPECT_EQ(set.committed, 1u);
  EXPECT_EQ(read_file(bin), text("new code"));
  console con;
  con_init(&con, "", true, nullptr);
  con_run run = {&con, nullptr};
  lib_events events = con_events(&run);
  lib_outcome outcome;
  lib_talk talk = {&events, &outcome};
  talk_set_failure(&talk, KRELBY_ERR_PREVIEW_WRITE, kWavLine, &set, "in.wav");
  EXPECT_EQ(con.err, std::string(kWavLine) + "\nkrelby: " + wav +
                         ": Is a directory (already replaced: " + bin + ")\n");
  snapshot want = {{kBin, file_entry(text("new code"))}, {kWav, "folder"}};
  EXPECT_EQ(take_snapshot(dir), want) << "no hidden file left";
}

// A batch converting two long sources side by side: a signal removes the
// hidden files of both, and leaves both sets of earlier outputs.
TEST(CliSafeOutput, SignalDuringABatchLeavesEveryEarlierOutput) {
  std::string dir = long_run_folder();
  ASSERT_EQ(link((dir + "/in.wav").c_str(), (dir + "/in2.wav").c_str()), 0);
  write_file(dir + "/in2_dpcm_r1000_a100_7b.wav", text("earlier second preview"));
  snapshot before = take_snapshot(dir);
  spawn_options o;
  o.fsize_limit = 256ll << 20;
  o.leading = {"-q", "-j", "2", "-r", "1000"};
  running r = start_krelby(dir, "in2.wav", o);
  ASSERT_TRUE(wait_for_growing_temporary(dir));
  kill(r.pid, SIGTERM);
  finished f = wait_krelby(r);
  EXPECT_EQ(f.signal, SIGTERM) << f.err;
  EXPECT_EQ(take_snapshot(dir), before);
}

// The picture and the decoded WAV go through the same hidden files: a
// refused name leaves everything as it was, and a whole run replaces
// earlier files under its names.
TEST(CliSafeOutput, PlotAndDecodedOutputsAreWholeOrAbsent) {
  const std::string plot = "in_dpcm_r1000_a100_7b_plot.svg";
  const std::string decoded = "in_dpcm_r1000_a100_7b_decoded.wav";
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", source_file());
  earlier_outputs(dir);
  mkdir((dir + "/" + plot).c_str(), 0755);
  snapshot before = take_snapshot(dir);
  spawn_options o;
  o.leading = {"--plot"};
  finished f = run_in(dir, o);
  EXPECT_EQ(f.status, 1);
  EXPECT_TRUE(ends_with(f.err, "krelby: couldn't write the plot\nkrelby: " + plot +
                                   ": Is a directory\n"))
      << f.err;
  EXPECT_EQ(take_snapshot(dir), before) << "the picture's name refused before anything was made";

  rmdir((dir + "/" + plot).c_str());
  write_file(dir + "/" + plot, text("earlier picture"));
  f = run_in(dir, o);
  ASSERT_EQ(f.status, 0) << f.err;
  snapshot after = take_snapshot(dir);
  EXPECT_EQ(after[kBin], file_entry(clean_outputs().code));
  EXPECT_EQ(after[kWav], file_entry(clean_outputs().wav));
  EXPECT_NE(after[plot], file_entry(text("earlier picture")));
  EXPECT_EQ(after.size(), before.size()) << "no hidden file left";

  // Decoding: the output name a link to the stream itself is refused; a
  // folder there too; a FIFO is written in place.
  symlink(kBin, (dir + "/" + decoded).c_str());
  run_result d = run_krelby(dir, std::string("-q --decode --sample-rate=8000 ") + kBin);
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(ends_with(d.err, std::string(kWavLine) + "\nkrelby: " + decoded +
                                   ": is the source file\n"))
      << d.err;
  EXPECT_EQ(read_file(dir + "/" + kBin), clean_outputs().code);
  unlink((dir + "/" + decoded).c_str());
  d = run_krelby(dir, std::string("-q --decode --sample-rate=8000 ") + kBin);
  ASSERT_EQ(d.status, 0) << d.err;
  bytes wav = read_file(dir + "/" + decoded);
  bytes want = clean_outputs().wav;
  ASSERT_EQ(wav.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin() + 44, want.end(), wav.begin() + 44));
}

// Where no lock can be had the outputs are written all the same, and the
// run says so once for the folder, however many files go there.
TEST(CliSafeOutput, UnlockedFolderGetsOneNote) {
  std::string dir = temp_dir();
  write_file(dir + "/in.wav", source_file());
  write_file(dir + "/in2.wav", source_file());
  cli_params params = {1000, 100, 7};
  caught_stderr c;
  catch_stderr(&c);
  g_no_locks = true;
  int status = 0;
  for (const char *name : {"/in.wav", "/in2.wav"})
    status |= convert_quietly(dir + name, params);
  g_no_locks = false;
  std::string err = release_stderr(&c);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "krelby: " + dir + ": outputs written unlocked (No locks available)\n");
  EXPECT_EQ(read_file(dir + "/" + kBin), clean_outputs().code);
  EXPECT_EQ(listing(dir, true).count(kSafeLockName), 0u) << "no lock file left";
}

// The output folder moved, or made read-only, part-way: moved, it gets the
// outputs under its new name; read-only, the earlier outputs stay, and the
// hidden files that cannot go are each named after the reason.
TEST(CliSafeOutput, FolderMovedOrMadeReadOnlyPartWay) {
  const struct {
    const char *name;
    bool moved;
  } cases[] = {{"moved", true}, {"read_only", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = long_run_folder(), moved = dir + ".moved";
    spawn_options o;
    o.fsize_limit = 256ll << 20;
    o.leading = {"-q"};
    o.unprivileged = !c.moved; // a folder's mode binds root nowhere
    if (o.unprivileged && geteuid() == 0) {
      for (const std::string &p : {dir, dir + "/in.wav", dir + "/" + kWav, dir + "/" + kBin})
        ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
    }
    snapshot before = take_snapshot(dir);
    running r = start_krelby(dir, kParams, o);
    ASSERT_TRUE(wait_for_growing_temporary(dir));
    if (c.moved)
      ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
    else
      ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    finished f = wait_krelby(r);
    if (c.moved) {
      EXPECT_EQ(f.status, 0) << f.err;
      EXPECT_EQ(f.err, "");
      snapshot after = take_snapshot(moved);
      EXPECT_EQ(after.size(), before.size()) << "no hidden file left";
      EXPECT_NE(after[kBin], before[kBin]);
      EXPECT_NE(after[kWav], before[kWav]);
      EXPECT_FALSE(file_exists(dir));
      continue;
    }
    chmod(dir.c_str(), 0755);
    std::string want = std::string(kBinLine) + "\nkrelby: " + kBin + ": Permission denied\n";
    for (const auto &[name, kind] : take_snapshot(dir))
      if (!before.count(name))
        want += "krelby: left " + name + " (remove it by hand)\n";
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, want);
    snapshot after = take_snapshot(dir);
    EXPECT_EQ(after.size(), before.size() + 2) << "the two hidden files, named";
    EXPECT_EQ(after[kBin], before[kBin]);
    EXPECT_EQ(after[kWav], before[kWav]);
  }
}

} // namespace
