#include "convert/gain.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "convert/pipeline.h"
#include "dpcm/optimal.h"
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
};

void tell(const search *s) {
  const cv_progress *p = &s->settings->progress;
  if (p->fn)
    p->fn(p->ctx, kCvPhaseGain, s->done, s->total);
}

// The score of the chosen encoder at this amp, over every excerpt
// together: each excerpt runs through the pipeline with the report's
// figures, all into one accumulator, and no output written. The score is
// the SNR, or with kCvGainSegsnr the segmental SNR.
double score_at(search *s, int32_t amp) {
  auto known = s->score_of.find(amp);
  if (known != s->score_of.end())
    return known->second;
  cv_settings p = *s->settings;
  p.params.max_amp = amp;
  p.report = true;
  p.plot = false;
  p.end_level = kNoEndLevel;
  p.threads = 1;
  p.progress = {nullptr, nullptr};
  const double g = amp * 12.0 / (2.0 * (16 - p.params.out_bits)) / 32768.0;
  dpcm_state st;
  dpcm_init(&st, &p.params);
  q_report_acc acc;
  cv_source shape = {nullptr, nullptr, 0, s->sample_rate, s->channels};
  q_report_init(&acc, g, st.lowest, st.highest, UINT64_MAX, cv_piece_steps(&shape, &p.params));
  for (excerpt &e : *s->excerpts) {
    cv_source in = {nullptr, e.raw.data(), e.raw.size(), s->sample_rate, s->channels};
    uint64_t steps;
    convert_result r = cv_pipeline(&p, &in, nullptr, nullptr, &steps, nullptr, nullptr, &acc);
    if (r != kConvertOk) {
      s->failed = r == kConvertResamplerFailed ? kGainResampler
                  : r == kConvertTempFailed    ? kGainTempFailed
                                               : kGainNoMemory;
      return 0;
    }
    q_report_end_piece(&acc);
  }
  s->done += s->per_encode;
  if (s->done > s->total)
    s->total = s->done;
  tell(s);
  double score;
  if (s->settings->gain == kCvGainSegsnr) {
    q_report figures;
    q_report_finish(&acc, &figures);
    score = figures.seg_silent ? -HUGE_VAL : figures.segsnr_db;
  } else {
    double signal = acc.signal.sum + acc.signal.comp, noise = acc.noise.sum + acc.noise.comp;
    score = noise > 0 ? 10.0 * std::log10(signal / noise) : 1e9;
  }
  s->score_of[amp] = score;
  return score;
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
  const dpcm_params *params = &settings->params;
  const uint16_t channels = src->channels;
  const int32_t rate = params->rate_percent;
  const uint64_t total = cv_data_samples(src);
  const uint64_t data_bytes = src->data_left;

  // Where the excerpts lie, in source samples (whole frames).
  std::vector<excerpt> excerpts;
  {
    uint64_t by_steps = kExcerptSteps * 100 / static_cast<uint64_t>(rate);
    uint64_t budget = std::min(by_steps, kExcerptSamples);
    if (total <= budget) {
      excerpts.push_back({0, {}});
    } else {
      uint64_t len = budget / kExcerpts / channels * channels;
      if (len == 0)
        len = channels;
      for (int j = 0; j < kExcerpts; ++j) {
        uint64_t start = (total - len) * static_cast<uint64_t>(j) / (kExcerpts - 1);
        excerpts.push_back({start / channels * channels, {}});
      }
    }
  }
  const uint64_t excerpt_len =
      excerpts.size() == 1
          ? total
          : std::min(kExcerptSteps * 100 / static_cast<uint64_t>(rate), kExcerptSamples) /
                kExcerpts / channels * channels;

  // Progress: the first pass counts its source bytes, each encode of the
  // excerpts about as much as reading them four times.
  const uint64_t per_encode = 4 * excerpt_len * excerpts.size() * src->sample_bytes;
  search s = {settings,  src->sample_rate, channels, &excerpts,
              {},        kGainFound,       0,        data_bytes + 12 * per_encode,
              per_encode};

  // One pass over the source: the extremes of the values the resampler
  // gives, and the excerpts' samples.
  int32_t lo = 0, hi = 0;
  std::vector<int16_t> chunk(cv_chunk_samples(rate, channels));
  rs_sinc rs;
  bool sinc = settings->resampler == kCvSinc;
  if (int r = sinc ? rs_sinc_init(&rs, src->sample_rate, channels, rate) : 0; r != 0)
    return r == kRsNoMemory ? kGainNoMemory : kGainResampler;
  std::vector<double> out;
  auto track = [&](const double *v, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      int16_t r = round_to_16(v[k]);
      lo = std::min<int32_t>(lo, r);
      hi = std::max<int32_t>(hi, r);
    }
  };
  int32_t phase = kPhaseStart;
  uint32_t reads_left = 0; // samples the current step has still to read
  uint64_t at = 0;         // source samples read so far
  while (src->data_left > 0) {
    size_t n = wav_read_samples(src, chunk.data(), chunk.size());
    if (src->read_error) {
      if (sinc)
        rs_sinc_free(&rs);
      return kGainReadFailed;
    }
    s.done = data_bytes - src->data_left;
    tell(&s);
    if (sinc) {
      out.resize(rs_sinc_out_bound(&rs, n));
      track(out.data(), rs_sinc_process(&rs, chunk.data(), n, out.data(), out.size()));
    } else {
      // The samples that steps hold: the last of each step's reads.
      for (size_t k = 0; k < n; ++k) {
        while (reads_left == 0)
          reads_left = dpcm_reads_for_step(&phase, rate);
        if (--reads_left == 0) {
          lo = std::min<int32_t>(lo, chunk[k]);
          hi = std::max<int32_t>(hi, chunk[k]);
        }
      }
    }
    for (excerpt &e : excerpts) {
      uint64_t from = std::max(e.start, at), to = std::min(e.start + excerpt_len, at + n);
      if (from < to)
        e.raw.insert(e.raw.end(), chunk.begin() + static_cast<ptrdiff_t>(from - at),
                     chunk.begin() + static_cast<ptrdiff_t>(to - at));
    }
    at += n;
  }
  if (sinc) {
    for (;;) {
      out.resize(kChunkSamples);
      size_t got = rs_sinc_finish(&rs, out.data(), out.size());
      if (got == 0)
        break;
      track(out.data(), got);
    }
    const bool no_memory = rs.no_memory;
    rs_sinc_free(&rs);
    if (no_memory)
      return kGainNoMemory;
  }

  int32_t peak = cv_peak_amp(lo, hi, params->out_bits);
  if (peak == 0) {
    *amp = kSilentAmp;
    return kGainFound;
  }
  if (settings->gain == kCvGainPeak) {
    *amp = peak;
    return kGainFound;
  }

  // The grid: peak * 2^(k/4), rounded, from 2 up to 4 * peak (k <= 8) for
  // the SNR, which often gains from a little clipping, and up to the peak
  // amp itself (k <= 0) for the segmental SNR, which never does.
  const bool up_to_peak = settings->gain == kCvGainSegsnr;
  const int64_t top = up_to_peak                       ? peak
                      : int64_t{peak} * 4 > INT32_MAX ? INT32_MAX
                                                       : int64_t{peak} * 4;
  const int k_max = up_to_peak ? 0 : 8;
  const int k_min = static_cast<int>(std::ceil(4.0 * std::log2(2.0 / peak)));
  auto amp_at = [&](int k) {
    double a = std::nearbyint(peak * std::exp2(k / 4.0));
    if (a < 2)
      a = 2;
    if (a > static_cast<double>(top))
      a = static_cast<double>(top);
    return static_cast<int32_t>(a);
  };
  struct grid_ctx {
    search *s;
    decltype(amp_at) *amp_of;
  } grid = {&s, &amp_at};
  const int best = cv_grid_best(
      k_min, k_max,
      [](void *ctx, int k) {
        auto *g = static_cast<grid_ctx *>(ctx);
        return score_at(g->s, (*g->amp_of)(k));
      },
      &grid);
  if (s.failed != kGainFound)
    return s.failed;
  *amp = amp_at(best);
  return kGainFound;
}

int cv_grid_best(int k_min, int k_max, double (*score)(void *ctx, int k), void *ctx) {
  auto better = [&](int a, int b) { // the k of the higher score; ties to the larger
    double sa = score(ctx, a), sb = score(ctx, b);
    return sa > sb || (sa == sb && a > b) ? a : b;
  };
  // Octaves first, then quarter octaves around the best.
  int best = k_max;
  for (int k = k_max - 4; k >= k_min; k -= 4)
    best = better(k, best);
  if (k_min < k_max)
    best = better(k_min, best);
  for (int step : {2, 1}) {
    int centre = best;
    for (int k : {centre - step, centre + step})
      if (k >= k_min && k <= k_max)
        best = better(k, best);
  }
  return best;
}
