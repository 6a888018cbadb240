// End to end: named parameters, many files in one run, the output folder,
// lists of files and quiet runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "tests/test_util.h"

namespace {

// Entries whose name starts with a dot are left out, and so is a name that stat cannot resolve. A
// folder is kept with empty bytes, so its files are not compared; a test that cares about a
// subfolder calls this again on it. Because stat and the read follow links, a link shows the bytes
// of its target.
std::map<std::string, bytes> contents(const std::string &dir) {
  std::map<std::string, bytes> files;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    struct stat st;
    if (n == "." || n == ".." || n[0] == '.' || stat((dir + "/" + n).c_str(), &st) != 0) continue;
    files[n] = S_ISDIR(st.st_mode) ? bytes() : read_file(dir + "/" + n);
  }
  closedir(d);
  return files;
}

// Built on contents(), so the same entries are left out and subfolders count as names: a folder
// holding x.wav and out/ gives both.
std::set<std::string> names(const std::string &dir) {
  std::set<std::string> n;
  for (auto &f : contents(dir)) n.insert(f.first);
  return n;
}

// Samples are 16-bit little-endian. The sine runs over the interleaved samples and not over
// frames, so with two channels the period counts samples of both, and the right channel is one
// sample further along than the left.
bytes tone(size_t n, double period, int channels = 1) {
  bytes data;
  for (size_t i = 0; i < n * size_t(channels); ++i) {
    auto v = int16_t(std::lround(12000 * std::sin(2 * M_PI * double(i) / period)));
    data.push_back(uint8_t(v & 0xFF));
    // The cast to uint16_t comes before the shift so that a negative sample gives its high byte as
    // an unsigned value: -2 is 0xFFFE and is stored as FE FF.
    data.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return data;
}

// Only the length of this text is used, as the least that standard error must hold when the banner
// is printed.
const char *kBannerEnd = "stereo inputs will be time-division duplexed @ 2x rate\n"
                         "=======================================================\n";

// Returns the matching lines themselves, not a number. Comparing the result with one expected line
// therefore checks both the text and that it occurs exactly once.
std::string count_lines(const std::string &text, const std::string &start) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // On a last line without a newline, end is npos and end - at is still larger than what is
    // left, so substr takes the rest of the text.
    std::string line = text.substr(at, end - at);
    if (line.rfind(start, 0) == 0) out += line + "\n";
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Each row runs the positional form and the named form in folders of their own and compares
// everything they leave behind. The rows also fix the clamping: amp 1 becomes 2, rate -4 becomes
// 1, bits 99 become 8, and a rate too large for 32 bits becomes 1000.
TEST(CliNamed, AgreesWithThePositionalForm) {
  const bytes source = simple_wav(1, 8000, 16, tone(3000, 41.0));
  struct {
    const char *positional; // after the file
    const char *named;
    const char *wav;
  } const cases[] = {
      {"50 100 7", "-r 50", "in_dpcm_r50_a100_7b.wav"},
      {"200 40 5", "--rate=200 --amp=40 --bits=5", "in_dpcm_r200_a40_5b.wav"},
      {"200 40 5", "-r200 -a 40 -b5", "in_dpcm_r200_a40_5b.wav"},
      {"1 2 8", "--amp=1 --rate=-4 --bits=99", "in_dpcm_r1_a2_8b.wav"},
      {"1000 100 7", "-r 99999999999 -b 7", "in_dpcm_r1000_a100_7b.wav"},
      {"50 100 3", "--best -b 3", "in_dpcm_r50_a100_3b.wav"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.named);
    std::string a = temp_dir(), b = temp_dir();
    write_file(a + "/in.wav", source);
    write_file(b + "/in.wav", source);
    // --best has no positional counterpart, so the positional run gets it as an option before the
    // file. Without this the two runs would differ in the encoder's setting as well as in the
    // form.
    std::string extra = std::string(c.named).rfind("--best", 0) == 0 ? "--best " : "";
    run_result p = run_krelby(a, extra + "in.wav " + c.positional);
    // Standard input is open and holds numbers: the named form reads none.
    run_result n = run_krelby(b, std::string(c.named) + " in.wav", "1\n2\n3\n");
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_EQ(n.out, p.out) << "no prompt, the same echo";
    // The folders hold the source and the outputs, so equal maps mean the same output names and
    // the same bytes. The next check ties those names to the clamped values, which two equally
    // wrong runs would otherwise pass.
    EXPECT_EQ(contents(a), contents(b));
    EXPECT_TRUE(contents(b).count(c.wav));
  }
  std::string dir = temp_dir();
  run_result bad = run_krelby(dir, "-r fast in.wav");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "krelby: --rate accepts a whole number, not 'fast'\n");
  run_result none = run_krelby(dir, "-r 50");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("USAGE: krelby"), std::string::npos) << "no source: the usage";
}

// The sources differ in length, period and sample rate, and alternate between mono and stereo, so
// outputs mixed up between jobs would show as different bytes. The broken file stands in the
// middle of the list to show that the files after it are still converted.
TEST(CliBatch, ManyFilesOneFailingJobsGiveTheSameBytes) {
  std::string one = temp_dir(), many = temp_dir();
  for (const std::string &dir : {one, many}) {
    for (int i = 0; i < 6; ++i)
      write_file(dir + "/s" + std::to_string(i) + ".wav",
                 simple_wav(1 + i % 2, 8000 + 1000 * i, 16, tone(2000 + 500 * i, 20.0 + i, 1 + i % 2)));
    write_file(dir + "/broken.wav", text("RIFF...."));
  }
  std::string files = "s0.wav s1.wav broken.wav s2.wav s3.wav s4.wav s5.wav";
  run_result a = run_krelby(one, "-j 1 -r 75 " + files);
  run_result b = run_krelby(many, "-j 0 --rate=75 " + files);
  for (const run_result &r : {a, b}) {
    EXPECT_EQ(r.status, 1);
    // 28 is the length of the expected summary with its newline, so this compares the very end of
    // standard error: nothing may be printed after the summary.
    EXPECT_EQ(r.err.substr(r.err.size() - 28), "krelby: 1 of 7 files failed\n") << r.err;
    EXPECT_NE(r.err.find("broken.wav: couldn't open wave file\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_lines(r.err, "stereo inputs"), "stereo inputs will be time-division duplexed @ 2x rate\n")
        << "one banner";
    EXPECT_EQ(count_lines(r.out, "s3.wav: "), "s3.wav: rate: 75 | max amp: 100 | bits: 7\n");
  }
  EXPECT_EQ(contents(one), contents(many));
  // Seven sources, the broken one included, plus a preview and a packed stream for each of the six
  // good files: 7 + 12 = 19 names. The broken file must leave no output.
  EXPECT_EQ(names(one).size(), 7 + 12u);
}

TEST(CliBatch, OutputFolderAndCollisions) {
  std::string dir = temp_dir();
  mkdir((dir + "/out").c_str(), 0755);
  mkdir((dir + "/sub").c_str(), 0755);
  const bytes source = simple_wav(1, 8000, 8, bytes(100, 0x90));
  write_file(dir + "/x.wav", source);
  write_file(dir + "/x.bak", source);
  write_file(dir + "/sub/y.wav", source);
  // The output name drops the source's folder: sub/y.wav gives out/y_dpcm_r50_a100_7b.wav, and
  // nothing may appear beside the source in sub.
  run_result ok = run_krelby(dir, "-o out x.wav sub/y.wav");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(names(dir + "/out"), (std::set<std::string>{"x_dpcm_r50_a100_7b.wav",
                                                         "x_dpcm_r50_a100_7b.bin",
                                                         "y_dpcm_r50_a100_7b.wav",
                                                         "y_dpcm_r50_a100_7b.bin"}));
  EXPECT_EQ(names(dir + "/sub"), std::set<std::string>{"y.wav"});

  // Each pair leads to one output name in a different way: two extensions on the same stem, one
  // file spelled with two paths, and both at once with an output folder.
  for (const char *pair : {"x.wav x.bak", "x.wav ./x.wav", "-o out x.wav ./x.bak"}) {
    std::string d = temp_dir();
    mkdir((d + "/out").c_str(), 0755);
    write_file(d + "/x.wav", source);
    write_file(d + "/x.bak", source);
    run_result r = run_krelby(d, std::string("-r 50 ") + pair);
    EXPECT_EQ(r.status, 1) << pair;
    EXPECT_NE(r.err.find("would write the same output"), std::string::npos) << r.err;
    // Not even the first source of the pair may have been converted, so the collision has to be
    // found before any output is written.
    EXPECT_EQ(names(d), (std::set<std::string>{"out", "x.bak", "x.wav"})) << pair;
    EXPECT_TRUE(names(d + "/out").empty()) << pair;
  }
  // A missing output folder is an error and is not created.
  run_result missing = run_krelby(dir, "-o nowhere x.wav");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "krelby: --output-dir: nowhere: No such file or directory\n");
}

TEST(CliBatch, FilesFromAListAndQuietRuns) {
  std::string dir = temp_dir();
  const bytes source = simple_wav(1, 8000, 8, bytes(64, 0xA0));
  write_file(dir + "/with space.wav", source);
  write_file(dir + "/b.wav", source);
  write_file(dir + "/c.wav", source);
  // The list mixes a CRLF ending, empty lines and a name with a space. The run succeeds only if
  // the carriage return is not taken as part of the name, the empty lines name no file and the
  // space does not split the path.
  write_file(dir + "/list", text("with space.wav\r\n\n\nb.wav\n"));
  // The list and the command line add up: c.wav is converted along with the two files listed.
  run_result r = run_krelby(dir, "-q --files-from=list c.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no banner";
  EXPECT_EQ(r.out, "") << "no echo";
  for (const char *n : {"with space_dpcm_r50_a100_7b.bin", "b_dpcm_r50_a100_7b.bin",
                        "c_dpcm_r50_a100_7b.bin"})
    EXPECT_TRUE(file_exists(dir + "/" + n)) << n;

  std::string from_stdin = temp_dir();
  write_file(from_stdin + "/b.wav", source);
  run_result s = run_krelby(from_stdin, "--files-from=- --report", "b.wav\n");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(s.err.size() >= std::strlen(kBannerEnd));
  EXPECT_NE(s.out.find("report: "), std::string::npos) << "the report prints without -q too";

  // Quiet in the positional form: the prompts still ask, nothing else.
  std::string q = temp_dir();
  write_file(q + "/in.wav", source);
  // The rate is given, so only amp and bits are asked for, and the two empty lines answer them.
  // The prompts appear back to back in the expected output because a piped answer is not echoed.
  run_result p = run_krelby(q, "-q in.wav 50", "\n\n");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out, "max amplitude (>=2): output bits (2-8): ");
  run_result nolist = run_krelby(q, "--files-from=nolist");
  EXPECT_EQ(nolist.status, 1);
  EXPECT_EQ(nolist.err, "krelby: --files-from: nolist: No such file or directory\n");
}

// A name with a newline cannot forge a line of its own: in the prefix, the
// -v lines and the messages it is printed quoted, on one line.
TEST(CliBatch, NamesThatCouldForgeALineArePrintedQuoted) {
  std::string dir = temp_dir();
  const bytes source = simple_wav(1, 8000, 16, tone(400, 41.0));
  write_file(dir + "/a.wav", source);
  write_file(dir + "/x\ny.wav", source);
  // The single quotes carry a real newline through the shell into the argument. The third name
  // spells out a summary line and has no file behind it, so it is printed in error messages too.
  run_result r =
      run_krelby(dir, "-qv -j 2 -r 50 a.wav 'x\ny.wav' 'gone\nkrelby: 0 of 3 files failed'");
  EXPECT_EQ(r.status, 1);
  // The whole of standard error is compared, so an extra line anywhere fails. The sizes agree with
  // each other: 208 steps at one bit are 26 bytes, and 208 16-bit samples after a 44-byte header
  // are 460.
  EXPECT_EQ(r.err,
            "a.wav: krelby: wrote a_dpcm_r50_a100_7b.wav (208 steps at 4000 Hz, 460 bytes)\n"
            "a.wav: krelby: wrote a_dpcm_r50_a100_7b.bin (208 steps, 26 bytes)\n"
            "'x'$'\\n''y.wav': krelby: wrote 'x'$'\\n''y_dpcm_r50_a100_7b.wav' (208 steps at "
            "4000 Hz, 460 bytes)\n"
            "'x'$'\\n''y.wav': krelby: wrote 'x'$'\\n''y_dpcm_r50_a100_7b.bin' (208 steps, 26 "
            "bytes)\n"
            "'gone'$'\\n''krelby: 0 of 3 files failed': couldn't open wave file\n"
            "krelby: 'gone'$'\\n''krelby: 0 of 3 files failed': No such file or directory\n"
            "krelby: 1 of 3 files failed\n");
  // Quoting concerns only what is printed: on disk the output keeps the raw newline of its
  // source's name.
  EXPECT_TRUE(file_exists(dir + "/x\ny_dpcm_r50_a100_7b.bin"));
  // An option after the files, as it is refused.
  run_result late = run_krelby(dir, "-r 50 a.wav '--x\nkrelby: 0 of 3 files failed'");
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "krelby: '--x'$'\\n''krelby: 0 of 3 files failed' after the file: options go "
                      "before it\n");
}

// A source that is an earlier output of the run by its file, not its name
// (a link to it, symbolic or hard), is refused as one named so: the run
// writes nothing, with any number of jobs.
TEST(CliBatch, SourceThatIsAnOutputByItsFileRefusesTheRun) {
  // The rows vary the kind of link, the output folder, the way the amp is chosen and the direction
  // of conversion. In the second row the link comes before the source whose output it is, so the
  // order of the arguments must not matter.
  struct {
    bool symbolic;
    const char *target, *link; // the link made to an earlier output
    const char *args;
    const char *message;
  } const cases[] = {
      {true, "x_dpcm_r50_a100_7b.wav", "y.wav", "-r 50 x.wav y.wav",
       "krelby: y.wav is the same file as x_dpcm_r50_a100_7b.wav, an output of x.wav"},
      {false, "x_dpcm_r50_a100_7b.bin", "h.wav", "-r 50 h.wav x.wav",
       "krelby: h.wav is the same file as x_dpcm_r50_a100_7b.bin, an output of x.wav"},
      {true, "out/x_dpcm_r50_a100_7b.wav", "l.wav", "-r 50 -o out x.wav l.wav",
       "krelby: l.wav is the same file as out/x_dpcm_r50_a100_7b.wav, an output of x.wav"},
      // The amp chosen from the source: an output at any amp.
      {false, "x_dpcm_r50_a37_7b.wav", "g.wav", "--gain=peak -r 50 x.wav g.wav",
       "krelby: g.wav is the same file as x_dpcm_r50_a37_7b.wav, an output of x.wav"},
      {false, "x_dpcm_r50_a100_7b_decoded.wav", "d.bin",
       "--decode --sample-rate=4000 -b 7 x_dpcm_r50_a100_7b.bin d.bin",
       "krelby: d.bin is the same file as x_dpcm_r50_a100_7b_decoded.wav, an output of "
       "x_dpcm_r50_a100_7b.bin"},
  };
  const bytes source = simple_wav(1, 8000, 16, tone(400, 41.0));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    std::string dir = temp_dir();
    write_file(dir + "/x.wav", source);
    mkdir((dir + "/out").c_str(), 0755);
    // The order matters: the first run makes the packed stream that the last one decodes. Together
    // they make every target the table links to, which a hard link needs to exist beforehand.
    for (const char *earlier : {"-r 50 x.wav", "-r 50 -o out x.wav", "-r 50 -a 37 x.wav",
                                "--decode --sample-rate=4000 x_dpcm_r50_a100_7b.bin"})
      ASSERT_EQ(run_krelby(dir, std::string("-q ") + earlier).status, 0) << earlier;
    std::string target = dir + "/" + c.target, link = dir + "/" + c.link;
    // The qualified ::link is needed because the local string named link hides the function.
    ASSERT_EQ(c.symbolic ? symlink(target.c_str(), link.c_str())
                         : ::link(target.c_str(), link.c_str()),
              0);
    // Taken after the link is made and read through it, so the later comparison catches a new file
    // as well as an output overwritten under either of its names.
    const auto before = contents(dir), before_out = contents(dir + "/out");
    for (const char *jobs : {"-j 1 ", "-j 2 "}) {
      run_result r = run_krelby(dir, std::string("-q ") + jobs + c.args);
      EXPECT_EQ(r.status, 1) << jobs;
      EXPECT_EQ(r.err, std::string(c.message) + "; leave earlier outputs out of the list\n")
          << jobs;
      EXPECT_EQ(contents(dir), before) << jobs;
      EXPECT_EQ(contents(dir + "/out"), before_out) << jobs;
    }
  }
}

// Under a limit on the address space (ulimit -v) that holds far fewer jobs'
// threads than asked for, every file converts: no more jobs start than the
// space holds, and a file that fails for memory before anything of it is
// written goes to the jobs still running. The bytes are those of one job.
TEST(CliBatch, JobsWithinALimitedAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a limit";
#endif
  struct {
    const char *name;
    int files;
    const char *jobs, *options;
    const char *limit_kib;
  } const cases[] = {
      {"plain conversions", 600, "1024", "", "1000000"},
      {"the optimal encoder on 8 threads", 60, "64", " --encoder=optimal --threads=8 --report",
       "600000"},
  };
  const bytes source = simple_wav(1, 8000, 16, tone(8000, 41.0));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    mkdir((dir + "/one").c_str(), 0755);
    mkdir((dir + "/many").c_str(), 0755);
    std::string names;
    // Counting from 1000 keeps the names at one length and makes f1000.wav the first, which the
    // reference run below converts alone.
    for (int i = 0; i < c.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%d.wav", 1000 + i);
      write_file(dir + "/" + name, source);
      names.append(" ").append(name);
    }
    // All sources hold the same bytes, so this single conversion, made without the limit, gives
    // the preview and the stream expected of every file in the large run.
    ASSERT_EQ(run_krelby(dir, std::string("-q -r 50") + c.options + " -o one f1000.wav").status, 0);
    // The limit is set in the shell that starts the program, so the test process itself is not
    // restricted. The && chain keeps the program from running without the limit if ulimit fails.
    std::string cmd = "cd '" + dir + "' && ulimit -v " + c.limit_kib +
                      " && '" KRELBY_BIN "' -q -r 50 -j " + c.jobs + c.options + " -o many" +
                      names + " > out.txt 2> err.txt";
    // std::system returns a wait status and not an exit code, so it is taken apart with WIFEXITED
    // and WEXITSTATUS; a run killed by a signal fails the check as well.
    int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    bytes err = read_file(dir + "/err.txt");
    EXPECT_EQ(std::string(err.begin(), err.end()), "");
    const auto made = contents(dir + "/many");
    // Two outputs for each source, so 600 files must give 1200. The count is needed because the
    // loop below looks only at the files that exist.
    EXPECT_EQ(made.size(), size_t(2 * c.files));
    const bytes wav = read_file(dir + "/one/f1000_dpcm_r50_a100_7b.wav");
    const bytes bin = read_file(dir + "/one/f1000_dpcm_r50_a100_7b.bin");
    for (const auto &[name, content] : made)
      EXPECT_EQ(content, name.size() > 4 && name.substr(name.size() - 4) == ".wav" ? wav : bin)
          << name;
  }
}

} // namespace

#include "cli/run.h"

namespace {

// Jobs times threads stays within the cores unless --threads is given.
TEST(CliBatch, ThreadsSharedAmongJobs) {
  // The cores are divided by the jobs that can really run, which is at most one per source: 8 jobs
  // for 2 files on 15 cores give 15 / 2 = 7 threads. Four jobs on 15 cores would have 3 each,
  // which is brought down to 2.
  struct {
    const char *name;
    int32_t threads, jobs; // as given; jobs 0: one per core
    size_t sources, cores;
    int32_t want;
  } const cases[] = {
      {"one file, default", 0, 1, 1, 15, 15},
      {"at most 16 by default", 0, 1, 1, 64, 16},
      {"four jobs share 16 cores", 0, 4, 10, 16, 4},
      {"three cores each: two threads, a third does not gain", 0, 4, 10, 15, 2},
      {"two cores: two threads", 0, 1, 1, 2, 2},
      {"one core: the single search", 0, 1, 1, 1, 1},
      {"jobs beyond the files do not count", 0, 8, 2, 15, 7},
      {"one per core: one thread each", 0, 0, 40, 15, 1},
      {"more jobs than cores", 0, 32, 40, 15, 1},
      {"given threads are honoured", 6, 4, 10, 15, 6},
  };
  for (const auto &c : cases) {
    run_options o = default_run_options();
    o.threads = c.threads;
    o.jobs = c.jobs;
    // The number of cores is passed in, so the expected values hold on any machine and no file is
    // converted.
    EXPECT_EQ(encoder_threads(&o, c.sources, c.cores), c.want) << c.name;
  }
}

} // namespace

namespace {

// What is printed does not depend on the jobs: each file's lines together,
// in the order of the sources, though a long first file finishes last.
TEST(CliBatch, LinesInSourceOrderForAnyJobs) {
  std::string dir = temp_dir();
  // Two seconds of stereo at rate 400 take far longer than the short files, so with several jobs
  // the later sources tend to finish first and their lines have to wait.
  write_file(dir + "/long.wav", simple_wav(2, 44100, 16, tone(44100 * 2, 37.0, 2)));
  write_file(dir + "/notes.txt", text("not a WAV file at all"));
  std::string args = "--report -r 400 long.wav", list;
  for (int i = 0; i < 16; ++i) {
    std::string name = "short" + std::to_string(i) + ".wav";
    write_file(dir + "/" + name, simple_wav(1, 8000, 16, tone(200 + 50 * size_t(i), 11.0 + i)));
    // Twelve short files go on the command line and the last four into the list, so the order is
    // tested across both ways of naming sources.
    if (i < 12)
      args += " " + name;
    else
      list += name + "\n";
    // The two failing sources are placed after the sixth short file, so their messages have to
    // come out between those of files that succeed.
    if (i == 5) args += " missing.wav notes.txt";
  }
  write_file(dir + "/list", text(list.c_str()));
  ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
  std::string first;
  for (const char *jobs : {"1", "4", "0"}) {
    run_result r =
        run_krelby(dir, std::string("-v -o out --files-from=list -j ") + jobs + " " + args);
    EXPECT_EQ(r.status, 1) << "two files fail";
    // Both streams are joined with a separator between them, so a line that moves from one stream
    // to the other also counts as a difference.
    std::string got = r.out + "\n--\n" + r.err;
    // The run with one job comes first and is the reference for the other two. All three write to
    // the same folder, so the later runs replace the outputs of the earlier ones.
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(got, first) << "-j " << jobs;
  }
  // short15.wav comes from the list, so its report shows that the list was read and that the texts
  // compared above were not merely equal for being empty.
  EXPECT_NE(first.find("short15.wav: report:"), std::string::npos) << first;
}

} // namespace
