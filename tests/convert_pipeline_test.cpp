// The conversion's pipeline: what waits for the optimal encoder's decisions
// (the reference of the report and the picture, levels not yet paired) stays
// within a memory budget, going to temporary files past it, without
// changing a byte of the outputs; and a temporary file that fails ends the
// run with the folder's reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>
#ifndef __EMSCRIPTEN__
#include <sys/mount.h>
#endif

#include "convert/convert.h"
#include "convert/gain.h"
#include "convert/wait_queue.h"
#include "quality/plot.h"
#include "test_util.h"

namespace {

// A steady loud mix of two sines, where the optimal encoder's levels stay
// undecided for long stretches, as 16-bit samples.
bytes sine_mix(size_t frames, uint16_t channels) {
  bytes data;
  for (size_t n = 0; n < frames; ++n)
    for (uint16_t c = 0; c < channels; ++c) {
      double x = 20000 * std::sin(0.0627 * n + c) + 7000 * std::sin(0.00311 * n);
      bytes v = le16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(x))));
      data.insert(data.end(), v.begin(), v.end());
    }
  return data;
}

struct counted_temp {
  int opened = 0;
  bool fail = false;
};

std::FILE *open_counted(void *ctx) {
  auto *t = static_cast<counted_temp *>(ctx);
  if (t->fail) {
    errno = ENOSPC;
    return nullptr;
  }
  ++t->opened;
  return std::tmpfile();
}

bytes stream_bytes(std::FILE *f) {
  bytes out;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF)
    out.push_back(static_cast<uint8_t>(c));
  return out;
}

struct outcome {
  convert_result result;
  int error; // errno as the conversion left it
  bytes wav, code;
  q_report figures;
  std::string svg;
};

// With figures, the report's figures and the picture too.
outcome convert_with(const bytes &file, const cv_settings &s, bool figures = true) {
  std::string path = temp_dir() + "/in.wav";
  write_file(path, file);
  auto src = std::make_unique<wave_src>();
  EXPECT_EQ(open_wave_src(src.get(), path.c_str()), 0);
  auto plot = std::make_unique<q_plot>();
  dpcm_state bounds;
  dpcm_init(&bounds, &s.params);
  q_plot_init(plot.get(), expected_steps(src.get(), &s), 44100, bounds.lowest, bounds.highest,
              true);
  outcome o;
  std::FILE *wav = std::tmpfile(), *code = std::tmpfile();
  uint64_t groups;
  errno = 0;
  o.result = convert_streams(&s, src.get(), wav, code, &groups, figures ? &o.figures : nullptr,
                             figures ? plot.get() : nullptr);
  o.error = errno;
  close_wave_src(src.get());
  o.wav = stream_bytes(wav);
  o.code = stream_bytes(code);
  o.svg = q_plot_svg(plot.get(), "t");
  std::fclose(wav);
  std::fclose(code);
  return o;
}

std::string report_line(const q_report &figures) {
  char line[256];
  q_report_format(&figures, 100, line, sizeof line);
  return line;
}

TEST(WaitQueue, KeepsOrderAcrossTheFile) {
  counted_temp temp;
  cv_temp maker = {open_counted, &temp};
  cv_queue q;
  cv_queue_init(&q, sizeof(double), 64 * sizeof(double), &maker);
  std::deque<double> expect;
  std::mt19937 rng(7);
  double next = 0;
  for (int round = 0; round < 2000; ++round) {
    size_t push = rng() % 90, pop = rng() % 100;
    std::vector<double> in(push);
    for (double &x : in)
      expect.push_back(x = next++);
    ASSERT_TRUE(cv_queue_push(&q, in.data(), in.size()));
    while (pop > 0) {
      size_t n;
      const double *front = static_cast<const double *>(cv_queue_front(&q, &n));
      if (n == 0)
        break;
      n = std::min(n, pop);
      for (size_t k = 0; k < n; ++k, expect.pop_front())
        ASSERT_EQ(front[k], expect.front());
      cv_queue_pop(&q, n);
      pop -= n;
    }
    ASSERT_EQ(q.records, expect.size());
  }
  EXPECT_GT(q.spilled, 0u);
  EXPECT_EQ(temp.opened, 1);
  cv_queue_free(&q);
}

// Outputs, figures and picture are the same whether what waits stays in
// memory or goes to the file, for every stage that pairs levels late.
TEST(ConvertPipeline, SmallBudgetGivesTheSameOutputs) {
  struct row {
    const char *name;
    uint16_t channels;
    cv_resampler resampler;
    int32_t threads, bits, rate;
  } rows[] = {
      {"hold_mono", 1, kCvHold, 1, 7, 100},
      {"sinc_mono", 1, kCvSinc, 1, 7, 50},
      {"hold_stereo_threads", 2, kCvHold, 3, 6, 200},
      {"sinc_stereo", 2, kCvSinc, 1, 8, 100},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bytes file = simple_wav(r.channels, 44100, 16, sine_mix(44100, r.channels));
    dpcm_params params = {r.rate, 100, r.bits};
    cv_settings s = cv_default_settings(&params);
    s.encoder = kCvOptimal;
    s.resampler = r.resampler;
    s.threads = r.threads;
    s.report = s.plot = true;
    counted_temp wide_temp, small_temp;
    s.temp = {open_counted, &wide_temp};
    outcome wide = convert_with(file, s);
    s.temp = {open_counted, &small_temp};
    s.wait_budget_bytes = 256;
    s.pool_chunks = 1 << r.bits;
    s.parallel_pending_bytes = 1;
    outcome small = convert_with(file, s);
    ASSERT_EQ(wide.result, kConvertOk);
    ASSERT_EQ(small.result, kConvertOk);
    if (r.threads == 1) {
      EXPECT_EQ(wide_temp.opened, 0);
    }
    EXPECT_GT(small_temp.opened, 0);
    EXPECT_EQ(wide.wav, small.wav);
    EXPECT_EQ(wide.code, small.code);
    EXPECT_EQ(wide.svg, small.svg);
    EXPECT_EQ(report_line(wide.figures), report_line(small.figures));
  }
}

// A temporary file that cannot be made ends the run with the reason of the
// failed call, on whichever thread it was wanted.
TEST(ConvertPipeline, FailingTemporaryFileEndsTheRun) {
  struct row {
    const char *name;
    int32_t threads;
    bool report, trace_thread;
  } rows[] = {
      {"what waits for the report", 1, true, false},
      {"the search's paths", 1, false, false},
      {"the search's paths, traced on a second thread", 1, false, true},
      {"the threaded search's undecided paths", 4, false, false},
  };
  // Longer than the threaded search's first window: that one is worked out
  // on a thread of its own.
  bytes file = simple_wav(1, 44100, 16, sine_mix(44100 * 8, 1));
  dpcm_params params = {100, 100, 7};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cv_settings s = cv_default_settings(&params);
    s.encoder = kCvOptimal;
    s.threads = r.threads;
    s.report = r.report;
    s.trace_thread = r.trace_thread;
    s.wait_budget_bytes = 256;
    s.pool_chunks = 1 << params.out_bits;
    s.parallel_pending_bytes = 1;
    counted_temp temp;
    temp.fail = true;
    s.temp = {open_counted, &temp};
    outcome o = convert_with(file, s, r.report);
    EXPECT_EQ(o.result, kConvertTempFailed);
    EXPECT_EQ(o.error, ENOSPC);
  }
}

// From the command line: the failure line for the output, then the
// temporary folder and its reason, with the search on one thread or on
// several; earlier outputs stay as they were and no hidden file is left.
// The folder is missing, or a tmpfs already full (where one can be
// mounted).
TEST(ConvertPipeline, TemporaryFolderFailureSaysWhy) {
  std::string full = temp_dir() + "/full";
  mkdir(full.c_str(), 0755);
#ifdef __EMSCRIPTEN__
  const bool mounted = false; // (the browser build leaves this test out)
#else
  const bool mounted = mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") == 0;
  struct unmount {
    std::string dir;
    bool mounted;
    ~unmount() {
      if (mounted)
        umount(dir.c_str());
    }
  } guard{full, mounted};
#endif
  if (mounted) {
    std::FILE *f = std::fopen((full + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const bytes block(4096, 0);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  struct row {
    std::string folder;
    const char *reason;
    int threads;
  };
  std::vector<row> rows;
  for (int threads : {1, 4}) {
    rows.push_back({temp_dir() + "/no-such-folder", "No such file or directory", threads});
    if (mounted)
      rows.push_back({full, "No space left on device", threads});
  }
  const bytes source = simple_wav(1, 44100, 16, sine_mix(44100 * 8, 1));
  const bytes earlier = text("earlier");
  const char *outputs[] = {"in_dpcm_r100_a100_7b.wav", "in_dpcm_r100_a100_7b.bin"};
  const char *old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  for (const row &r : rows) {
    SCOPED_TRACE(r.folder + " threads " + std::to_string(r.threads));
    std::string dir = temp_dir();
    write_file(dir + "/in.wav", source);
    for (const char *name : outputs)
      write_file(dir + "/" + name, earlier);
    setenv("TMPDIR", r.folder.c_str(), 1);
    run_result got = run_krelby(dir, "-q --encoder=optimal --threads=" + std::to_string(r.threads) +
                                         " --report in.wav 100 100 7");
    if (old)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err,
              "couldn't write to output wave file\nkrelby: " + r.folder + ": " + r.reason + "\n");
    for (const char *name : outputs)
      EXPECT_EQ(read_file(dir + "/" + name), earlier) << name;
    EXPECT_EQ(listing(dir, true), (std::set<std::string>{"in.wav", outputs[0], outputs[1]}));
  }
}

// An output that takes `room` bytes, then fails as a full disk does: a
// write takes what still fits and says why it stopped short (a stream of
// this kind takes a short write as the failure), a later one fails. (A
// write that fails whole at once makes the C library read past the end of a
// large buffer written to such a stream, which no file on a disk does.)
struct short_sink {
  size_t room;
  size_t taken = 0;
};

ssize_t short_write(void *cookie, const char *, size_t n) {
  auto *f = static_cast<short_sink *>(cookie);
  if (f->taken == f->room) {
    errno = ENOSPC;
    return -1;
  }
  if (n > f->room - f->taken) {
    n = f->room - f->taken;
    errno = ENOSPC;
  }
  f->taken += n;
  return static_cast<ssize_t>(n);
}

std::FILE *open_short(short_sink *f) {
  cookie_io_functions_t io = {nullptr, short_write, nullptr, nullptr};
  return fopencookie(f, "wb", io);
}

// A write that fails after the first buffers, on the thread that writes
// them, ends the run with that output's failure and its reason, whichever
// stage made the levels.
TEST(ConvertPipeline, FailedWriteBehindTheFirstBuffersSaysWhy) {
  struct row {
    const char *name;
    cv_encoder encoder;
    bool report;
    bool code_fails; // else the preview
  } rows[] = {
      {"plain_preview", kCvGreedy, false, false},
      {"plain_code", kCvGreedy, false, true},
      {"pipeline_preview", kCvGreedy, true, false},
      {"optimal_code", kCvOptimal, false, true},
  };
  // 30 seconds at rate 100: 165,375 groups, five of either writer's buffers.
  bytes file = simple_wav(1, 44100, 16, sine_mix(44100 * 30, 1));
  std::string path = temp_dir() + "/long.wav";
  write_file(path, file);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    dpcm_params params = {100, 100, 7};
    cv_settings s = cv_default_settings(&params);
    s.encoder = r.encoder;
    s.threads = 1;
    s.report = r.report;
    auto src = std::make_unique<wave_src>();
    ASSERT_EQ(open_wave_src(src.get(), path.c_str()), 0);
    // Room for two buffers and a half of the output that fails.
    short_sink wav_room = {r.code_fails ? SIZE_MAX : size_t{1280} << 10};
    short_sink code_room = {r.code_fails ? size_t{80} << 10 : SIZE_MAX};
    std::FILE *wav = open_short(&wav_room), *code = open_short(&code_room);
    q_report figures;
    uint64_t groups;
    errno = 0;
    convert_result result =
        convert_streams(&s, src.get(), wav, code, &groups, r.report ? &figures : nullptr, nullptr);
    int error = errno;
    EXPECT_EQ(result, r.code_fails ? kConvertCodeWriteFailed : kConvertWavWriteFailed);
    EXPECT_EQ(error, ENOSPC);
    close_wave_src(src.get());
    std::fclose(wav);
    std::fclose(code);
  }
}

// The gain search's grid on made-up scores: octaves down from k_max, then
// quarter octaves around the best; equal scores go to the larger amp.
TEST(GainGrid, TakesTheBestScoreAndTiesToTheLargerAmp) {
  struct row {
    const char *name;
    int k_min, k_max;
    std::map<int, double> scores; // every other k scores `rest`
    double rest;
    int expect;
  } rows[] = {
      {"flat: the largest amp", -20, 0, {}, 0, 0},
      {"one k alone", 0, 0, {}, 0, 0},
      {"best on an octave", -20, 0, {{-8, 5}}, 0, -8},
      {"best a quarter octave off it", -20, 0, {{-8, 3}, {-7, 5}}, 0, -7},
      {"two octaves tie", -20, 0, {{-4, 5}, {-8, 5}}, 0, -4},
      {"an octave and a half octave tie", -20, 0, {{-8, 5}, {-6, 5}}, 0, -6},
      {"the smallest amp off the octaves", -9, 0, {{-9, 5}}, 0, -9},
      {"above the peak amp too (the SNR rule)", -12, 8, {{-12, 1}}, -1, -12},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    struct ctx {
      const row *r;
      std::vector<int> asked;
      std::set<int> announced;
    } c = {&r, {}, {}};
    auto score = [](void *p, int k) {
      auto *c = static_cast<ctx *>(p);
      c->asked.push_back(k);
      auto at = c->r->scores.find(k);
      return at == c->r->scores.end() ? c->r->rest : at->second;
    };
    EXPECT_EQ(cv_grid_best(r.k_min, r.k_max, score, &c), r.expect);
    for (int k : c.asked) {
      EXPECT_GE(k, r.k_min);
      EXPECT_LE(k, r.k_max);
    }
    // Told ahead: every score asked for was announced before it was asked,
    // and nothing announced goes unasked (its work would be wasted).
    std::vector<int> asked_first = c.asked;
    c.asked.clear();
    auto ahead = [](void *p, const int *ks, int n) {
      auto *c = static_cast<ctx *>(p);
      c->announced.insert(ks, ks + n);
    };
    auto score_told = [](void *p, int k) {
      auto *c = static_cast<ctx *>(p);
      EXPECT_TRUE(c->announced.count(k)) << k;
      c->asked.push_back(k);
      auto at = c->r->scores.find(k);
      return at == c->r->scores.end() ? c->r->rest : at->second;
    };
    EXPECT_EQ(cv_grid_best(r.k_min, r.k_max, score_told, &c, ahead), r.expect);
    EXPECT_EQ(c.asked, asked_first);
    if (r.k_min < r.k_max) {
      EXPECT_EQ(c.announced, std::set<int>(c.asked.begin(), c.asked.end()));
    }
  }
}

// The gain search scores the amps of a round side by side when it has
// threads: the same amp as on one thread for every encoder, resampler and
// rule, and a temporary file that cannot be made ends it with its reason,
// whichever thread met it.
TEST(GainSearch, ThreadsChooseTheSameAmp) {
  struct row {
    const char *name;
    uint16_t channels;
    cv_encoder encoder;
    cv_resampler resampler;
    cv_gain gain;
  } rows[] = {
      {"greedy_snr", 1, kCvGreedy, kCvHold, kCvGainSnr},
      {"optimal_segsnr", 1, kCvOptimal, kCvHold, kCvGainSegsnr},
      {"optimal_sinc_segsnr", 1, kCvOptimal, kCvSinc, kCvGainSegsnr},
      {"optimal_sinc_stereo_snr", 2, kCvOptimal, kCvSinc, kCvGainSnr},
  };
  const std::string dir = temp_dir();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir + "/" + r.name + ".wav";
    write_file(path, simple_wav(r.channels, 44100, 16, sine_mix(44100, r.channels)));
    dpcm_params params = {100, 100, 7};
    cv_settings s = cv_default_settings(&params);
    s.encoder = r.encoder;
    s.resampler = r.resampler;
    s.gain = r.gain;
    auto gain_with = [&](int32_t threads, int32_t *amp) {
      s.threads = s.gain_threads = threads;
      auto src = std::make_unique<wave_src>();
      EXPECT_EQ(open_wave_src(src.get(), path.c_str()), 0);
      errno = 0;
      int found = cv_find_gain(src.get(), &s, amp);
      int error = errno;
      close_wave_src(src.get());
      errno = error;
      return found;
    };
    int32_t one = 0, many = 0;
    ASSERT_EQ(gain_with(1, &one), kGainFound);
    ASSERT_EQ(gain_with(4, &many), kGainFound);
    EXPECT_EQ(one, many);
    EXPECT_NE(one, 100); // the search moved the amp: its scores told amps apart

    if (r.encoder != kCvOptimal)
      continue;
    // Temporary files wanted at once; on one thread none can be made.
    s.wait_budget_bytes = 256;
    s.pool_chunks = 1 << params.out_bits;
    counted_temp temp;
    temp.fail = true;
    s.temp = {open_counted, &temp};
    int32_t amp = 0;
    EXPECT_EQ(gain_with(1, &amp), kGainTempFailed);
    EXPECT_EQ(errno, ENOSPC);
    // On several, only the other threads' fail: their reason must reach the
    // caller's thread, whose own runs went well (unless it scored every amp
    // itself before the others started).
    std::thread::id caller = std::this_thread::get_id();
    s.temp = {[](void *ctx) -> std::FILE * {
                if (std::this_thread::get_id() == *static_cast<std::thread::id *>(ctx))
                  return std::tmpfile();
                errno = ENOSPC;
                return nullptr;
              },
              &caller};
    int found = gain_with(4, &amp);
    if (found == kGainFound) {
      EXPECT_EQ(amp, one);
    } else {
      EXPECT_EQ(found, kGainTempFailed);
      EXPECT_EQ(errno, ENOSPC);
    }
    s.temp = {nullptr, nullptr};
    s.wait_budget_bytes = 0;
    s.pool_chunks = 0;
  }
}

} // namespace
