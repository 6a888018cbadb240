// The gain search: the amp chosen from the source before its conversion,
// from one pass over the source (its extremes and its excerpts) and the
// conversion's own pipeline run on the excerpts at the amps of a grid.
#include "convert/gain.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "convert/pipeline.h"
#include "search/optimal.h"
#include "resample/aims.h"
#include "resample/resample.h"

namespace {

// The search encodes excerpts of the source rather than all of it: up to
// kExcerpts stretches spread evenly over the file, together at most
// kExcerptSteps steps and kExcerptSamples source samples. A file that fits
// is taken whole.
constexpr int kExcerpts = 16;
constexpr uint64_t kExcerptSteps = uint64_t{1} << 19;
constexpr uint64_t kExcerptSamples = uint64_t{1} << 20;
constexpr size_t kChunkSamples = size_t{1} << 16;
constexpr int32_t kSilentAmp = 100;

struct excerpt {
  uint64_t start;           // first source sample
  std::vector<int16_t> raw; // source samples, whole frames
};

int16_t round_to_16(double x) {
  double r = std::nearbyint(x);
  return static_cast<int16_t>(r >= 32767.0 ? 32767 : r <= -32768.0 ? -32768 : r);
}

struct search {
  const cv_settings *settings;
  uint32_t sample_rate;
  uint16_t channels;
  std::vector<excerpt> *excerpts;
  std::map<int32_t, double> score_of; // amps already tried
  int failed;                       // kGainFound, or why an encode failed
  uint64_t done, total;             // progress: source bytes read, then encodes
  uint64_t per_encode;              // progress units of one encode
  bool helped;                      // other threads scored amps
};

void tell(const search *s) {
  const cv_progress *p = &s->settings->progress;
  if (p->fn)
    p->fn(p->ctx, kCvPhaseGain, s->done, s->total);
}

// The score of the chosen encoder at this amp, over every excerpt
// together: each excerpt runs through the pipeline with the report's
// figures, all into one accumulator, and no output written. The score is
// the SNR, or with kCvGainSegsnr the segmental SNR. Touches nothing shared,
// so that scores of several amps can be worked out side by side; on a
// failure *failed gets its kGain code and *error the errno.
double score_once(const search *s, int32_t amp, int *failed, int *error) {
  cv_settings p = *s->settings;
  p.params.max_amp = amp;
  p.report = true;
  p.plot = false;
  p.end_level = kNoEndLevel;
  // Each excerpt's search on one thread, tracing back in place: a tracing
  // thread for every excerpt costs as much as it saves on stretches this
  // short.
  p.threads = 1;
  p.trace_thread = false;
  p.progress = {nullptr, nullptr};
  // One table of aims for every excerpt at this amp.
  std::unique_ptr<rs_aim_table> aims;
  if (p.encoder == kCvOptimal) {
    aims.reset(new (std::nothrow) rs_aim_table);
    if (!aims) {
      *failed = kGainNoMemory;
      return 0;
    }
    rs_aim_table_init(aims.get(), &p.params);
    p.aim_table = aims.get();
  }
  const double g = amp * 12.0 / (2.0 * (16 - p.params.out_bits)) / 32768.0;
  dpcm_state st;
  dpcm_init(&st, &p.params);
  auto acc = std::unique_ptr<q_report_acc>(new (std::nothrow) q_report_acc);
  if (!acc) {
    *failed = kGainNoMemory;
    return 0;
  }
  cv_source shape = {nullptr, nullptr, 0, s->sample_rate, s->channels};
  q_report_init(acc.get(), g, st.lowest, st.highest, UINT64_MAX,
                cv_piece_steps(&shape, &p.params));
  for (excerpt &e : *s->excerpts) {
    cv_source in = {nullptr, e.raw.data(), e.raw.size(), s->sample_rate, s->channels};
    uint64_t steps;
    convert_result r = cv_pipeline(&p, &in, nullptr, nullptr, &steps, nullptr, nullptr, acc.get());
    if (r != kConvertOk) {
      *error = errno;
      *failed = r == kConvertResamplerFailed ? kGainResampler
                : r == kConvertTempFailed    ? kGainTempFailed
                : r == kConvertCancelled     ? kGainCancelled
                                             : kGainNoMemory;
      return 0;
    }
    q_report_end_piece(acc.get());
  }
  if (s->settings->gain == kCvGainSegsnr) {
    q_report figures;
    q_report_finish(acc.get(), &figures);
    return figures.seg_silent ? -HUGE_VAL : figures.segsnr_db;
  }
  double signal = acc->signal.sum + acc->signal.comp, noise = acc->noise.sum + acc->noise.comp;
  return noise > 0 ? 10.0 * std::log10(signal / noise) : 1e9;
}

// One encode of the excerpts done: the progress line moves on.
void count_encode(search *s) {
  s->done += s->per_encode;
  if (s->done > s->total)
    s->total = s->done;
  tell(s);
}

double score_at(search *s, int32_t amp) {
  auto known = s->score_of.find(amp);
  if (known != s->score_of.end())
    return known->second;
  if (s->failed != kGainFound)
    return 0;
  int error = 0;
  double score = score_once(s, amp, &s->failed, &error);
  if (s->failed != kGainFound) {
    errno = error;
    return 0;
  }
  count_encode(s);
  s->score_of[amp] = score;
  return score;
}

// The scores of amps the grid search is about to ask for, worked out side
// by side on up to the settings' gain threads. Each score is the one
// score_at would give; a thread that cannot be started, or memory that runs
// short, leaves amps to the caller's thread.
void score_ahead(search *s, const int32_t *amps, int n) {
#ifndef KRELBY_NO_THREADS
  if (s->failed != kGainFound || s->settings->gain_threads < 2)
    return;
  std::vector<int32_t> todo;
  for (int j = 0; j < n; ++j)
    if (!s->score_of.count(amps[j]) &&
        std::find(todo.begin(), todo.end(), amps[j]) == todo.end())
      todo.push_back(amps[j]);
  if (todo.size() < 2)
    return;
  struct result {
    double score = 0;
    int failed = kGainFound, error = 0;
  };
  std::vector<result> results(todo.size());
  std::atomic<size_t> next{0};
  // A score that runs out of memory here is left to be worked out later on
  // the caller's thread alone, as without threads.
  auto work = [&]() {
    for (size_t j; (j = next.fetch_add(1)) < todo.size();) {
      try {
        results[j].score = score_once(s, todo[j], &results[j].failed, &results[j].error);
      } catch (const std::bad_alloc &) {
        results[j].failed = kGainNoMemory;
      }
    }
  };
  const size_t helpers =
      std::min<size_t>(todo.size(), static_cast<size_t>(s->settings->gain_threads)) - 1;
  std::vector<std::thread> threads;
  try {
    while (threads.size() < helpers)
      threads.emplace_back(work);
  } catch (const std::exception &) { // std::system_error, or std::bad_alloc
  }
  work();
  for (std::thread &t : threads)
    t.join();
  if (!threads.empty())
    s->helped = true;
  // Failures as score_at would meet them: the first amp in the order asked.
  for (size_t j = 0; j < todo.size(); ++j) {
    if (results[j].failed == kGainNoMemory)
      continue;
    if (results[j].failed != kGainFound) {
      s->failed = results[j].failed;
      errno = results[j].error;
      return;
    }
    count_encode(s);
    s->score_of[todo[j]] = results[j].score;
  }
#else
  (void)s;
  (void)amps;
  (void)n;
#endif
}

// Where the excerpts lie, in source samples (whole frames). Returns the
// length of each: the whole source when it fits in one.
uint64_t place_excerpts(uint64_t total, const dpcm_params *params, uint16_t channels,
                        std::vector<excerpt> *excerpts) {
  // The samples of kExcerptSteps steps: times 100 / rate%, or the source's
  // Hz / Hz.
  const dpcm_ratio r = dpcm_ratio_of(params);
  uint64_t by_steps = kExcerptSteps * r.per_step / r.per_read;
  uint64_t budget = std::min(by_steps, kExcerptSamples);
  if (total <= budget) {
    excerpts->push_back({0, {}});
    return total;
  }
  const uint64_t each = budget / kExcerpts / channels * channels;
  // Starts spread as if every excerpt held a frame at least.
  const uint64_t len = each == 0 ? channels : each;
  for (int j = 0; j < kExcerpts; ++j) {
    uint64_t start = (total - len) * static_cast<uint64_t>(j) / (kExcerpts - 1);
    excerpts->push_back({start / channels * channels, {}});
  }
  return each;
}

// The first pass over the source: the extremes of the values the steps
// aim at, rounded to 16 bits as the greedy rule takes them.
struct source_scan {
  int32_t lo, hi;
  bool sinc;
  rs_sinc rs;              // sinc: the resampler whose values the steps aim at
  std::vector<double> out; // sinc: its values of one chunk
  int32_t phase;           // hold: the phase accumulator
  uint64_t hz_phase;       // hold at a rate in Hz: the accumulator in Hz
  uint32_t reads_left;     // hold: samples the current step has still to read
};

void scan_values(source_scan *p, const double *v, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    int16_t r = round_to_16(v[k]);
    p->lo = std::min<int32_t>(p->lo, r);
    p->hi = std::max<int32_t>(p->hi, r);
  }
}

// The samples that steps hold: the last of each step's reads.
void scan_held(source_scan *p, const int16_t *chunk, size_t n, int32_t rate) {
  for (size_t k = 0; k < n; ++k) {
    while (p->reads_left == 0)
      p->reads_left = dpcm_reads_for_step(&p->phase, rate);
    if (--p->reads_left == 0) {
      p->lo = std::min<int32_t>(p->lo, chunk[k]);
      p->hi = std::max<int32_t>(p->hi, chunk[k]);
    }
  }
}

// The same at a rate in Hz.
void scan_held_hz(source_scan *p, const int16_t *chunk, size_t n, dpcm_ratio r) {
  for (size_t k = 0; k < n; ++k) {
    while (p->reads_left == 0)
      p->reads_left = dpcm_reads_for_step_hz(&p->hz_phase, r.per_read, r.per_step);
    if (--p->reads_left == 0) {
      p->lo = std::min<int32_t>(p->lo, chunk[k]);
      p->hi = std::max<int32_t>(p->hi, chunk[k]);
    }
  }
}

// The resampler's tail, and the resampler freed. False when it lacked
// memory on the way.
bool scan_sinc_finish(source_scan *p) {
  for (;;) {
    p->out.resize(kChunkSamples);
    size_t got = rs_sinc_finish(&p->rs, p->out.data(), p->out.size());
    if (got == 0)
      break;
    scan_values(p, p->out.data(), got);
  }
  const bool no_memory = p->rs.no_memory;
  rs_sinc_free(&p->rs);
  return !no_memory;
}

// The n samples of a chunk whose first is source sample `at`, into the
// excerpts they fall in.
void take_excerpts(std::vector<excerpt> *excerpts, uint64_t len, const std::vector<int16_t> &chunk,
                   uint64_t at, size_t n) {
  for (excerpt &e : *excerpts) {
    uint64_t from = std::max(e.start, at), to = std::min(e.start + len, at + n);
    if (from < to)
      e.raw.insert(e.raw.end(), chunk.begin() + static_cast<ptrdiff_t>(from - at),
                   chunk.begin() + static_cast<ptrdiff_t>(to - at));
  }
}

// The source's data bytes not yet read: of a file as it says, of samples
// in memory as the 16-bit data they would fill.
uint64_t bytes_left(const cv_source *in, uint64_t at) {
  return in->src ? in->src->data_left : (in->count - at) * sizeof(int16_t);
}

// One pass over the source: the extremes of the values the resampler
// gives (*lo, *hi), and the excerpts' samples.
int scan_source(cv_source *in, search *s, uint64_t excerpt_len, int32_t *lo, int32_t *hi) {
  const dpcm_params *params = &s->settings->params;
  const int32_t rate = params->rate_percent;
  const bool in_hz = params->source_hz != 0;
  const uint64_t data_bytes = bytes_left(in, 0);
  source_scan p;
  p.lo = p.hi = 0;
  p.sinc = s->settings->resampler == kCvSinc;
  p.phase = kPhaseStart;
  p.hz_phase = dpcm_ratio_of(params).per_step - 1;
  p.reads_left = 0;
  std::vector<int16_t> chunk(cv_chunk_samples(params, in->channels));
  if (int r = p.sinc ? cv_sinc_init(&p.rs, in->sample_rate, in->channels, params) : 0; r != 0)
    return r == kRsNoMemory ? kGainNoMemory : kGainResampler;
  uint64_t at = 0; // source samples read so far
  while (bytes_left(in, at) > 0) {
    if (cv_cancelled(s->settings->cancel)) {
      if (p.sinc)
        rs_sinc_free(&p.rs);
      return kGainCancelled;
    }
    size_t n;
    if (wave_src *src = in->src) {
      n = wav_read_samples(src, chunk.data(), chunk.size());
      if (src->read_error) {
        if (p.sinc)
          rs_sinc_free(&p.rs);
        return kGainReadFailed;
      }
    } else {
      n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), in->count - at));
      std::copy(in->samples + at, in->samples + at + n, chunk.begin());
    }
    s->done = data_bytes - bytes_left(in, at + n);
    tell(s);
    if (p.sinc) {
      p.out.resize(rs_sinc_out_bound(&p.rs, n));
      scan_values(&p, p.out.data(),
                  rs_sinc_process(&p.rs, chunk.data(), n, p.out.data(), p.out.size()));
    } else if (in_hz) {
      scan_held_hz(&p, chunk.data(), n, dpcm_ratio_of(params));
    } else {
      scan_held(&p, chunk.data(), n, rate);
    }
    take_excerpts(s->excerpts, excerpt_len, chunk, at, n);
    at += n;
  }
  if (p.sinc && !scan_sinc_finish(&p))
    return kGainNoMemory;
  *lo = p.lo;
  *hi = p.hi;
  return kGainFound;
}

// The grid: peak * 2^(k/4), rounded, from 2 up to 4 * peak (k <= 8) for
// the SNR, which often gains from a little clipping, and up to the peak
// amp itself (k <= 0) for the segmental SNR, which never does.
struct amp_grid {
  search *s;
  int32_t peak;
  int64_t top; // the largest amp on the grid
  int k_min, k_max;
};

amp_grid grid_of(search *s, int32_t peak) {
  const bool up_to_peak = s->settings->gain == kCvGainSegsnr;
  const int64_t top = up_to_peak                       ? peak
                      : int64_t{peak} * 4 > INT32_MAX ? INT32_MAX
                                                       : int64_t{peak} * 4;
  const int k_max = up_to_peak ? 0 : 8;
  const int k_min = static_cast<int>(std::ceil(4.0 * std::log2(2.0 / peak)));
  return {s, peak, top, k_min, k_max};
}

int32_t grid_amp(const amp_grid *g, int k) {
  double a = std::nearbyint(g->peak * std::exp2(k / 4.0));
  if (a < 2)
    a = 2;
  if (a > static_cast<double>(g->top))
    a = static_cast<double>(g->top);
  return static_cast<int32_t>(a);
}

double grid_score(void *ctx, int k) {
  auto *g = static_cast<amp_grid *>(ctx);
  return score_at(g->s, grid_amp(g, k));
}

void grid_ahead(void *ctx, const int *ks, int n) {
  auto *g = static_cast<amp_grid *>(ctx);
  std::vector<int32_t> amps;
  for (int j = 0; j < n; ++j)
    amps.push_back(grid_amp(g, ks[j]));
  score_ahead(g->s, amps.data(), n);
}

} // namespace

int32_t cv_peak_amp(int32_t lo, int32_t hi, int32_t bits) {
  if (lo == 0 && hi == 0)
    return 0;
  dpcm_params p = {100, 2, bits};
  dpcm_state st;
  dpcm_init(&st, &p);
  auto fits = [&](int32_t amp) {
    p.max_amp = amp;
    return dpcm_target(hi, &p) <= st.highest && dpcm_target(lo, &p) >= st.lowest;
  };
  if (!fits(2))
    return 2;
  // Targets grow with the amp: the largest amp that fits, by bisection.
  int64_t good = 2, bad = int64_t{INT32_MAX} + 1;
  while (bad - good > 1) {
    int64_t mid = good + (bad - good) / 2;
    if (fits(static_cast<int32_t>(mid)))
      good = mid;
    else
      bad = mid;
  }
  return static_cast<int32_t>(good);
}

int cv_find_gain(wave_src *src, const cv_settings *settings, int32_t *amp) {
  cv_source in = cv_source_of(src);
  return cv_find_gain_in(&in, settings, amp);
}

int cv_find_gain_in(cv_source *in, const cv_settings *settings, int32_t *amp) {
  const dpcm_params *params = &settings->params;
  const uint64_t data_bytes = bytes_left(in, 0);
  std::vector<excerpt> excerpts;
  const uint64_t excerpt_len =
      place_excerpts(cv_source_samples(in), params, in->channels, &excerpts);

  // Progress: the first pass counts its source bytes, each encode of the
  // excerpts about as much as reading them four times.
  const uint64_t sample_bytes = in->src ? in->src->sample_bytes : sizeof(int16_t);
  const uint64_t per_encode = 4 * excerpt_len * excerpts.size() * sample_bytes;
  search s = {settings,  in->sample_rate, in->channels, &excerpts,
              {},        kGainFound,      0,            data_bytes + 12 * per_encode,
              per_encode, false};

  int32_t lo, hi;
  if (int r = scan_source(in, &s, excerpt_len, &lo, &hi); r != kGainFound)
    return r;
  int32_t peak = cv_peak_amp(lo, hi, params->out_bits);
  if (peak == 0) {
    *amp = kSilentAmp;
    return kGainFound;
  }
  if (settings->gain == kCvGainPeak) {
    *amp = peak;
    return kGainFound;
  }

  amp_grid grid = grid_of(&s, peak);
  const int best = cv_grid_best(grid.k_min, grid.k_max, grid_score, &grid, grid_ahead);
#ifdef __GLIBC__
  // What the other threads freed stays in their own heaps unless handed
  // back: the conversion after the search would hold it beside its own.
  if (s.helped)
    malloc_trim(0);
#endif
  if (s.failed != kGainFound)
    return s.failed;
  *amp = grid_amp(&grid, best);
  return kGainFound;
}

int cv_grid_best(int k_min, int k_max, double (*score)(void *ctx, int k), void *ctx,
                 void (*ahead)(void *ctx, const int *ks, int n)) {
  auto better = [&](int a, int b) { // the k of the higher score; ties to the larger
    double sa = score(ctx, a), sb = score(ctx, b);
    return sa > sb || (sa == sb && a > b) ? a : b;
  };
  std::vector<int> round;
  auto announce = [&]() {
    if (ahead && !round.empty())
      ahead(ctx, round.data(), static_cast<int>(round.size()));
    round.clear();
  };
  // Octaves first, then quarter octaves around the best.
  for (int k = k_max; k >= k_min; k -= 4)
    round.push_back(k);
  if (k_min < k_max && (k_max - k_min) % 4 != 0)
    round.push_back(k_min);
  announce();
  int best = k_max;
  for (int k = k_max - 4; k >= k_min; k -= 4)
    best = better(k, best);
  if (k_min < k_max)
    best = better(k_min, best);
  for (int step : {2, 1}) {
    int centre = best;
    for (int k : {centre - step, centre + step})
      if (k >= k_min && k <= k_max)
        round.push_back(k);
    announce();
    for (int k : {centre - step, centre + step})
      if (k >= k_min && k <= k_max)
        best = better(k, best);
  }
  return best;
}
