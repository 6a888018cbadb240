// The safe output set on its own: checks, hidden files, commit, abort.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "safe_write/safe_file.h"
#include "tests/test_util.h"

namespace {

// Owner given to planted links so that they belong to someone other than the user running the
// test.
constexpr uid_t kNobody = 65534;

// Names in dir that are hidden temporaries of a set.
std::set<std::string> temporaries(const std::string &dir) {
  // The hidden mark may sit anywhere in a name that starts with a dot, so a temporary named after
  // its output is found as well. An empty result is how the tests show that nothing was left
  // behind.
  std::set<std::string> found;
  for (const std::string &n : listing(dir, true))
    if (n[0] == '.' && n.find(".krelby-") != std::string::npos)
      found.insert(n);
  return found;
}

void put(std::FILE *f, const char *text) { std::fputs(text, f); }

std::string as_text(const bytes &b) { return std::string(b.begin(), b.end()); }

// Filled in place by make_two. It has no destructor, so a test closes source_fd itself when it is
// done.
struct two_outputs {
  std::string dir, bin, wav, source;
  safe_set set;
  int source_fd;
};

// A folder with a source file and a set of two outputs, a.bin then a.wav.
void make_two(two_outputs *t) {
  t->dir = temp_dir();
  t->bin = t->dir + "/a.bin";
  t->wav = t->dir + "/a.wav";
  t->source = t->dir + "/src.wav";
  write_file(t->source, text("source"));
  // safe_check gets the source as an open descriptor, not as a name, so links and hard links to it
  // have to be recognised by the file they lead to.
  t->source_fd = open(t->source.c_str(), O_RDONLY);
  safe_init(&t->set);
  // The order of the two calls fixes the indices used throughout: a.bin is output 0 and a.wav is
  // output 1, in failed, in outputs[] and for safe_stream.
  safe_add(&t->set, t->bin.c_str());
  safe_add(&t->set, t->wav.c_str());
}

TEST(OutCheck, NamesBeforeAnythingIsCreated) {
  // Each row plants something at the output names, then states what safe_check must leave in the
  // set. failed is the index of the refused output, or -1 for none. error is an errno value, and
  // stays 0 when the refusal is the set's own rule and not a failed system call.
  struct {
    const char *name;
    void (*prepare)(const two_outputs *t);
    bool ok;
    safe_failure failure;
    int failed;
    int error;
    // Whether a.wav is to be written in place, as a FIFO or device is, instead of through a hidden
    // file. It stays false for refused rows too.
    bool wav_direct;
    bool others = false; // another user's link: made by root alone
  } const cases[] = {
      {"absent", [](const two_outputs *) {}, true, kSafeNoFailure, -1, 0, false},
      {"earlier_outputs",
       [](const two_outputs *t) {
         write_file(t->bin, text("old"));
         write_file(t->wav, text("old"));
       },
       true, kSafeNoFailure, -1, 0, false},
      {"link_to_nothing", [](const two_outputs *t) { symlink("nowhere", t->wav.c_str()); }, true,
       kSafeNoFailure, -1, 0, false},
      {"link_to_a_device", [](const two_outputs *t) { symlink("/dev/null", t->wav.c_str()); }, true,
       kSafeNoFailure, -1, 0, true},
      {"others_link_to_a_device",
       [](const two_outputs *t) {
         symlink("/dev/null", t->wav.c_str());
         // lchown changes the link itself. Run as root, chown would follow the link and change the
         // owner of /dev/null. The row differs from the one before only in this owner, and that
         // alone turns direct from true to false.
         lchown(t->wav.c_str(), kNobody, kNobody);
       },
       true, kSafeNoFailure, -1, 0, false, true},
      {"others_link_to_a_fifo",
       [](const two_outputs *t) {
         mkfifo((t->dir + "/fifo").c_str(), 0644);
         symlink("fifo", t->wav.c_str());
         lchown(t->wav.c_str(), kNobody, kNobody);
       },
       true, kSafeNoFailure, -1, 0, false, true},
      {"own_link_to_others_link_to_a_fifo",
       [](const two_outputs *t) {
         mkfifo((t->dir + "/fifo").c_str(), 0644);
         symlink("fifo", (t->dir + "/theirs").c_str());
         lchown((t->dir + "/theirs").c_str(), kNobody, kNobody);
         // The test's own link comes first and leads to the foreign one, so looking at the owner
         // of the first link alone would wrongly give direct here.
         symlink("theirs", t->wav.c_str());
       },
       true, kSafeNoFailure, -1, 0, false, true},
      {"others_link_to_the_source",
       [](const two_outputs *t) {
         // A foreign link is not followed for writing, yet one that leads to the source is still
         // refused, unlike the foreign links to a device or FIFO above.
         symlink("src.wav", t->wav.c_str());
         lchown(t->wav.c_str(), kNobody, kNobody);
       },
       false, kSafeIsSource, 1, 0, false, true},
      {"fifo", [](const two_outputs *t) { mkfifo(t->wav.c_str(), 0644); }, true, kSafeNoFailure, -1,
       0, true},
      {"folder", [](const two_outputs *t) { mkdir(t->wav.c_str(), 0755); }, false, kSafeSystem, 1,
       EISDIR, false},
      {"link_to_the_source", [](const two_outputs *t) { symlink("src.wav", t->wav.c_str()); },
       false, kSafeIsSource, 1, 0, false},
      {"hard_link_to_the_source",
       [](const two_outputs *t) { link(t->source.c_str(), t->bin.c_str()); }, false, kSafeIsSource,
       0, 0, false},
      {"wav_links_to_bin",
       [](const two_outputs *t) {
         // a.bin has to exist here, or the link would lead to nothing and the two names would have
         // no file in common.
         write_file(t->bin, text("old"));
         symlink("a.bin", t->wav.c_str());
       },
       false, kSafeSameFile, 1, 0, false},
      {"fifo_twice",
       [](const two_outputs *t) {
         // Both names would be written in place into one FIFO and their bytes would mix, so the
         // rule against a shared file covers this case as well.
         mkfifo(t->bin.c_str(), 0644);
         symlink("a.bin", t->wav.c_str());
       },
       false, kSafeSameFile, 1, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others && geteuid() != 0)
      continue; // another user's link takes root to make
    two_outputs t;
    make_two(&t);
    c.prepare(&t);
    // Taken after prepare, so the planted entries count as already there and only what safe_check
    // adds would show.
    std::set<std::string> before = listing(t.dir, true);
    EXPECT_EQ(safe_check(&t.set, t.source_fd), c.ok);
    EXPECT_EQ(t.set.failure, c.failure);
    EXPECT_EQ(t.set.failed, c.failed);
    EXPECT_EQ(t.set.error, c.error);
    // other names the earlier output that the refused one coincides with. In both rows of that
    // kind a.wav (1) collides with a.bin (0); for the remaining outcomes it is -1.
    EXPECT_EQ(t.set.other, c.failure == kSafeSameFile ? 0 : -1);
    EXPECT_EQ(t.set.outputs[1].direct, c.wav_direct);
    EXPECT_EQ(listing(t.dir, true), before) << "checking creates nothing";
    close(t.source_fd);
  }
}

TEST(OutCheck, PathThroughAFileIsRefused) {
  two_outputs t;
  make_two(&t);
  // src.wav is a regular file, so the system cannot look up a name below it. This is refused by
  // the check already, while a folder that is merely absent passes the check and fails in
  // safe_create.
  std::string inside = t.source + "/a.wav";
  safe_set set;
  safe_init(&set);
  safe_add(&set, inside.c_str());
  EXPECT_FALSE(safe_check(&set, t.source_fd));
  EXPECT_EQ(set.error, ENOTDIR);
  close(t.source_fd);
}

// Until the commit, earlier files stay whole and the new bytes sit in
// hidden files beside them, with the mode a plain create gives.
TEST(OutCommit, HiddenUntilCommittedThenInPlace) {
  two_outputs t;
  make_two(&t);
  write_file(t.bin, text("old bin"));
  write_file(t.dir + "/other", text("other"));
  symlink("other", t.wav.c_str());
  // Opened before the commit so that it holds the earlier file itself, whatever the name leads to
  // later.
  int old_reader = open(t.bin.c_str(), O_RDONLY);
  // A plain create asks for 0666, and 0666 without 027 is 0640, the mode expected below. The mask
  // belongs to the whole process, so it is put back as soon as the files exist.
  mode_t mask = umask(027);
  ASSERT_TRUE(safe_check(&t.set, t.source_fd));
  ASSERT_TRUE(safe_create(&t.set));
  umask(mask);
  put(safe_stream(&t.set, 0), "new bin");
  put(safe_stream(&t.set, 1), "new wav");
  // Pushes the new bytes out of the stream's buffer, so that a.bin still reading "old bin" below
  // means something. Stream 1 is left unflushed, so its content in place later shows that the
  // commit writes out what is buffered.
  ASSERT_EQ(std::fflush(safe_stream(&t.set, 0)), 0);

  std::set<std::string> hidden = temporaries(t.dir);
  ASSERT_EQ(hidden.size(), 2u);
  for (const std::string &h : hidden) {
    struct stat st;
    ASSERT_EQ(stat((t.dir + "/" + h).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << h;
  }
  EXPECT_EQ(as_text(read_file(t.bin)), "old bin");

  ASSERT_TRUE(safe_commit(&t.set));
  EXPECT_EQ(t.set.committed, 2u);
  EXPECT_TRUE(temporaries(t.dir).empty());
  EXPECT_EQ(as_text(read_file(t.bin)), "new bin");
  EXPECT_EQ(as_text(read_file(t.wav)), "new wav");
  struct stat st;
  // lstat looks at the name itself; stat would follow a link left there and report a regular file
  // either way.
  ASSERT_EQ(lstat(t.wav.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced, not followed";
  EXPECT_EQ(as_text(read_file(t.dir + "/other")), "other");
  char held[16] = {};
  EXPECT_EQ(read(old_reader, held, sizeof held), 7);
  EXPECT_STREQ(held, "old bin") << "a reader of the earlier file keeps its content";
  close(old_reader);
  close(t.source_fd);
}

TEST(OutAbort, RemovesTemporariesOnly) {
  two_outputs t;
  make_two(&t);
  write_file(t.bin, text("old bin"));
  ASSERT_EQ(mkfifo(t.wav.c_str(), 0644), 0);
  // A blocking open for reading would wait for a writer that does not exist yet. Having the reader
  // in place first also lets safe_create open the writing end without waiting.
  int reader = open(t.wav.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(safe_check(&t.set, t.source_fd));
  ASSERT_TRUE(t.set.outputs[1].direct);
  ASSERT_TRUE(safe_create(&t.set));
  put(safe_stream(&t.set, 0), "new bin");
  put(safe_stream(&t.set, 1), "streamed");
  EXPECT_EQ(temporaries(t.dir).size(), 1u) << "the FIFO has none";
  safe_abort(&t.set);
  EXPECT_TRUE(temporaries(t.dir).empty());
  EXPECT_EQ(as_text(read_file(t.bin)), "old bin");
  struct stat st;
  ASSERT_EQ(lstat(t.wav.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a FIFO is never removed";
  char got[16] = {};
  // The 8 bytes of "streamed" arrive although the set was aborted and the test never flushed: what
  // went to an output written in place cannot be taken back.
  EXPECT_EQ(read(reader, got, sizeof got), 8);
  close(reader);
  close(t.source_fd);
}

TEST(OutCreate, FailureRemovesWhatWasCreated) {
  two_outputs t;
  make_two(&t);
  // Only the folder is absent, which safe_check lets pass. The good output is added first, so the
  // failure comes at index 1 and the set has an earlier output to clean up.
  std::string missing = t.dir + "/nowhere/a.wav";
  safe_set set;
  safe_init(&set);
  safe_add(&set, t.bin.c_str());
  safe_add(&set, missing.c_str());
  ASSERT_TRUE(safe_check(&set, t.source_fd));
  EXPECT_FALSE(safe_create(&set));
  EXPECT_EQ(set.failed, 1);
  EXPECT_EQ(set.error, ENOENT);
  // safe_create cleans up by itself; the test does not call safe_abort before looking.
  EXPECT_EQ(listing(t.dir, true), std::set<std::string>{"src.wav"});
  close(t.source_fd);
}

// The longest own name a folder takes still gets a hidden file beside it.
TEST(OutCreate, LongestNameFits) {
  std::string dir = temp_dir();
  // 251 characters and the 4 of ".wav" make 255, the usual limit for one name, so a hidden name
  // made by adding to the full name would be too long.
  std::string name = dir + "/" + std::string(251, 'x') + ".wav";
  safe_set set;
  safe_init(&set);
  safe_add(&set, name.c_str());
  // A descriptor of -1 stands for no source to compare with.
  ASSERT_TRUE(safe_check(&set, -1));
  ASSERT_TRUE(safe_create(&set));
  EXPECT_EQ(temporaries(dir).size(), 1u);
  ASSERT_TRUE(safe_commit(&set));
  EXPECT_EQ(listing(dir, true), std::set<std::string>{std::string(251, 'x') + ".wav"});
}

// A FIFO checked, then swapped for a link to a file before the outputs
// are opened: the FIFO found is written, never the file.
TEST(OutCreate, WritesTheFifoCheckedNotWhatTheNameLeadsToLater) {
  two_outputs t;
  make_two(&t);
  std::string keep = t.dir + "/keep";
  write_file(keep, text("keep"));
  ASSERT_EQ(mkfifo(t.wav.c_str(), 0644), 0);
  // This open end keeps the FIFO alive after its name is removed below, so the bytes written to it
  // can still be read.
  int reader = open(t.wav.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(safe_check(&t.set, t.source_fd));
  ASSERT_EQ(unlink(t.wav.c_str()), 0);
  ASSERT_EQ(symlink("keep", t.wav.c_str()), 0);
  ASSERT_TRUE(safe_create(&t.set));
  put(safe_stream(&t.set, 0), "new bin");
  put(safe_stream(&t.set, 1), "streamed");
  ASSERT_TRUE(safe_commit(&t.set));
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 8);
  EXPECT_STREQ(got, "streamed");
  EXPECT_EQ(as_text(read_file(keep)), "keep");
  struct stat st;
  ASSERT_EQ(lstat(t.wav.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a name written in place is left as it is";
  close(reader);
  close(t.source_fd);
}

// A replaced regular file's permission bits stay, set-id and sticky bits
// aside; a new file, or one that replaces a link, has a plain create's.
TEST(OutCommit, ReplacedFileKeepsItsPermissionBits) {
  const struct {
    const char *name;
    // A plain int, since mode_t may be unsigned and could not hold the negative markers.
    int before; // the earlier file's mode, -1 for none, -2 for a link to a 0600 file
    mode_t after;
  } cases[] = {
      {"private", 0600, 0600}, {"executable_set_id", 04750, 0750}, {"sticky", 01644, 0644},
      {"new", -1, 0640},       {"link", -2, 0640},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    std::string name = dir + "/a.wav";
    if (c.before >= 0) {
      write_file(name, text("old"));
      // chmod sets the bits exactly, whereas the mode of a newly created file is cut by the
      // process mask.
      chmod(name.c_str(), mode_t(c.before));
    } else if (c.before == -2) {
      write_file(dir + "/other", text("other"));
      chmod((dir + "/other").c_str(), 0600);
      symlink("other", name.c_str());
    }
    // The mask tells kept bits from created ones: the sticky row must end at 0644, where a masked
    // create would give 0640.
    mode_t mask = umask(027);
    safe_set set;
    safe_init(&set);
    safe_add(&set, name.c_str());
    ASSERT_TRUE(safe_check(&set, -1));
    ASSERT_TRUE(safe_create(&set));
    umask(mask);
    put(safe_stream(&set, 0), "new");
    ASSERT_TRUE(safe_commit(&set));
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Compares with 07777 and not 0777, so a set-id or sticky bit that survived would show: 04750
    // has to come out as 0750.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

// The folder renamed between the creation and the commit: the outputs go
// into it under its new name, and nothing into a folder made at the old.
TEST(OutCommit, MovedFolderGetsItsOutputs) {
  std::string dir = temp_dir() + "/out", moved = dir + ".moved";
  mkdir(dir.c_str(), 0755);
  std::string bin = dir + "/a.bin", wav = dir + "/a.wav";
  write_file(bin, text("old bin"));
  safe_set set;
  safe_init(&set);
  safe_add(&set, bin.c_str());
  safe_add(&set, wav.c_str());
  ASSERT_TRUE(safe_check(&set, -1));
  ASSERT_TRUE(safe_create(&set));
  put(safe_stream(&set, 0), "new bin");
  put(safe_stream(&set, 1), "new wav");
  ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
  // A decoy at the old path. A commit that went by the stored path would look in this empty folder
  // instead of the one that holds the hidden files.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(safe_commit(&set));
  EXPECT_EQ(listing(moved, true), (std::set<std::string>{"a.bin", "a.wav"}));
  EXPECT_EQ(as_text(read_file(moved + "/a.bin")), "new bin");
  EXPECT_EQ(as_text(read_file(moved + "/a.wav")), "new wav");
  EXPECT_TRUE(listing(dir, true).empty());
}

TEST(OutSet, HoldsAFixedNumberOfOutputs) {
  safe_set set;
  safe_init(&set);
  // safe_add hands back the index of the new output. It takes the same name again and again,
  // because names that coincide are a matter for safe_check.
  for (size_t i = 0; i < kSafeMaxOutputs; ++i)
    EXPECT_EQ(safe_add(&set, "x"), int(i));
  EXPECT_EQ(safe_add(&set, "x"), -1);
}

void *disposition(int sig) {
  struct sigaction now;
  // With a null new action sigaction only reads, so asking does not disturb the handler. The
  // result is a void pointer so that the test macros can compare and print it.
  sigaction(sig, nullptr, &now);
  return reinterpret_cast<void *>(now.sa_handler);
}

// While a set is open a size limit fails a write instead of ending the
// process, and the ending signals clean up; afterwards all is as before,
// and a signal ignored before (nohup) stays ignored throughout.
TEST(OutSignals, HandledWhileOpenRestoredAfter) {
  signal(SIGHUP, SIG_IGN);
  // Read instead of assumed to be the default, since the test runner may have set its own handler.
  void *before_int = disposition(SIGINT);
  std::string dir = temp_dir();
  std::string name = dir + "/a.bin";
  safe_set set;
  safe_init(&set);
  safe_add(&set, name.c_str());
  ASSERT_TRUE(safe_check(&set, -1));
  ASSERT_TRUE(safe_create(&set));
  EXPECT_EQ(disposition(SIGXFSZ), reinterpret_cast<void *>(SIG_IGN));
  EXPECT_NE(disposition(SIGINT), before_int);
  EXPECT_NE(disposition(SIGPIPE), reinterpret_cast<void *>(SIG_DFL));
  EXPECT_EQ(disposition(SIGHUP), reinterpret_cast<void *>(SIG_IGN));
  safe_abort(&set);
  EXPECT_EQ(disposition(SIGXFSZ), reinterpret_cast<void *>(SIG_DFL));
  EXPECT_EQ(disposition(SIGINT), before_int);
  EXPECT_EQ(disposition(SIGHUP), reinterpret_cast<void *>(SIG_IGN));
  // Dispositions belong to the process, so SIGHUP would otherwise stay ignored for the tests that
  // run after this one.
  signal(SIGHUP, SIG_DFL);
}

} // namespace

// With no_clobber, a name taken between the check and the commit fails the
// set as a whole: what took it stays, and no hidden file is left.
TEST(OutCommit, NoClobberKeepsANameTakenMeanwhile) {
  struct {
    const char *name;
    bool plant_bin, plant_wav;
    int failed;
  } const cases[] = {
      {"first", true, false, 0},
      {"second", false, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    two_outputs t;
    make_two(&t);
    // Set after make_two, whose safe_init prepares the set, and before safe_check, which already
    // acts on it.
    t.set.no_clobber = true;
    ASSERT_TRUE(safe_check(&t.set, t.source_fd));
    ASSERT_TRUE(safe_create(&t.set));
    put(safe_stream(&t.set, 0), "new bin");
    put(safe_stream(&t.set, 1), "new wav");
    // Planted once the check has passed and the hidden files exist, so only the commit can notice
    // it.
    if (c.plant_bin) write_file(t.bin, text("planted"));
    if (c.plant_wav) write_file(t.wav, text("planted"));
    EXPECT_FALSE(safe_commit(&t.set));
    EXPECT_EQ(t.set.failure, kSafeExists);
    EXPECT_EQ(t.set.failed, c.failed);
    // In the second row a.bin is free and comes first, yet it must not remain in place once a.wav
    // turns out to be taken.
    EXPECT_EQ(t.set.committed, 0u);
    EXPECT_EQ(as_text(read_file(c.plant_bin ? t.bin : t.wav)), "planted");
    EXPECT_FALSE(file_exists(c.plant_bin ? t.wav : t.bin)) << "nothing of the set is placed";
    EXPECT_TRUE(temporaries(t.dir).empty());
    close(t.source_fd);
  }
}

// With no_clobber, a taken name is refused before anything is created,
// a link to nothing included; a FIFO is still written in place.
TEST(OutCheck, NoClobberRefusesTakenNames) {
  struct {
    const char *name;
    void (*prepare)(const two_outputs *t);
    bool ok;
  } const cases[] = {
      {"absent", [](const two_outputs *) {}, true},
      {"file", [](const two_outputs *t) { write_file(t->wav, text("old")); }, false},
      {"link_to_nothing", [](const two_outputs *t) { symlink("nowhere", t->wav.c_str()); }, false},
      {"fifo", [](const two_outputs *t) { mkfifo(t->wav.c_str(), 0644); }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    two_outputs t;
    make_two(&t);
    t.set.no_clobber = true;
    c.prepare(&t);
    EXPECT_EQ(safe_check(&t.set, t.source_fd), c.ok);
    EXPECT_EQ(t.set.failure, c.ok ? kSafeNoFailure : kSafeExists);
    // prepare touches a.wav alone, so a refusal always names output 1.
    EXPECT_EQ(t.set.failed, c.ok ? -1 : 1);
    EXPECT_TRUE(temporaries(t.dir).empty());
    close(t.source_fd);
  }
}
