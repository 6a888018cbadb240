#include "cli/pipeline.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "cli/progress.h"
#include "dpcm/decode.h"
#include "dpcm/optimal.h"
#include "dpcm/optimal_parallel.h"
#include "resample/resample.h"

namespace {

constexpr size_t kChunkSamples = size_t{1} << 16; // source samples read at a time
constexpr size_t kStepsPerPush = size_t{1} << 13; // steps handed to the encoder at a time
constexpr size_t kGroupSteps = 8;
constexpr size_t kSampleBytes = 2;
constexpr double kPieceSeconds = 0.02;

// Source samples in the order the file holds them, fetched a chunk at a
// time. Every chunk also goes to the reference resampler when one runs.
struct sample_feed {
  wave_src *src;
  std::vector<int16_t> buf;
  size_t pos;
  size_t len;
  rs_sinc *reference; // nullptr when no reference is wanted
  std::vector<double> *reference_out;
  bool failed;        // a read error, or the reference resampler failed
  uint64_t data_bytes; // the source's data bytes at the start, for the progress line
};

bool feed_has_data(const sample_feed *f) { return f->pos < f->len || f->src->data_left > 0; }

void feed_reference(sample_feed *f, const int16_t *s, size_t n) {
  if (!f->reference) return;
  size_t at = f->reference_out->size();
  f->reference_out->resize(at + rs_sinc_out_bound(f->reference, n));
  size_t got = rs_sinc_process(f->reference, s, n, f->reference_out->data() + at,
                               f->reference_out->size() - at);
  f->reference_out->resize(at + got);
}

// Reads the next chunk; false once the data is used up.
bool feed_fill(sample_feed *f) {
  f->pos = 0;
  f->len = 0;
  if (f->src->data_left == 0) return false;
  f->len = wav_read_samples(f->src, f->buf.data(), f->buf.size());
  progress_read(f->data_bytes - f->src->data_left);
  if (f->src->read_error) f->failed = true;
  feed_reference(f, f->buf.data(), f->len);
  return f->len > 0;
}

// The next source sample, 0 past the end of the data.
int16_t feed_next(sample_feed *f) {
  if (f->pos == f->len && !feed_fill(f)) return 0;
  return f->buf[f->pos++];
}

// Levels as they are decided, in step order: rendered into the preview,
// packed into the stream, and paired with the reference for the report.
struct level_sink {
  std::FILE *wav;
  std::FILE *code;
  int32_t bits;
  int32_t highest;
  int32_t prev_level;
  uint16_t rendered[256];    // the preview's sample of each level, by its byte
  std::vector<int8_t> group; // levels of the group being filled
  std::vector<uint8_t> wav_bytes;
  std::vector<uint8_t> code_bytes;
  uint64_t steps;
  pipeline_result result;
  // The report, when one is wanted: levels wait here for their reference.
  q_report_acc *acc;
  q_plot *plot; // the picture, when one is wanted (then acc is there too)
  double gain;  // levels per 16-bit unit, for the picture's reference
  std::deque<int8_t> levels_waiting;
};

constexpr size_t kSinkFlushGroups = 32768;

void sink_flush(level_sink *s) {
  if (s->result != kPipelineOk) return;
  if (!s->wav_bytes.empty() &&
      std::fwrite(s->wav_bytes.data(), 1, s->wav_bytes.size(), s->wav) != s->wav_bytes.size())
    s->result = kPipelineWavWriteFailed;
  else if (!s->code_bytes.empty() && std::fwrite(s->code_bytes.data(), 1, s->code_bytes.size(),
                                                 s->code) != s->code_bytes.size())
    s->result = kPipelineCodeWriteFailed;
  s->wav_bytes.clear();
  s->code_bytes.clear();
}

// Whole groups of levels into the preview's samples and the packed stream.
void sink_groups(level_sink *s, const int8_t *levels, size_t groups) {
  size_t at = s->code_bytes.size();
  s->code_bytes.resize(at + groups);
  dpcm_pack_levels(s->prev_level, s->highest, levels, groups * kGroupSteps,
                   s->code_bytes.data() + at);
  size_t n = groups * kGroupSteps;
  size_t w = s->wav_bytes.size();
  s->wav_bytes.resize(w + kSampleBytes * n);
  uint8_t *out = s->wav_bytes.data() + w;
  for (size_t i = 0; i < n; ++i) {
    uint16_t v = s->rendered[static_cast<uint8_t>(levels[i])];
    out[2 * i] = static_cast<uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  s->prev_level = levels[n - 1];
  s->steps += n;
  if (s->code_bytes.size() >= kSinkFlushGroups) sink_flush(s);
}

void sink_put(level_sink *s, const int8_t *levels, size_t n) {
  if (s->acc) s->levels_waiting.insert(s->levels_waiting.end(), levels, levels + n);
  size_t i = 0;
  // A group begun before: filled level by level.
  for (; i < n && !s->group.empty(); ++i) {
    s->group.push_back(levels[i]);
    if (s->group.size() == kGroupSteps) {
      sink_groups(s, s->group.data(), 1);
      s->group.clear();
    }
  }
  // Whole groups at a time, a flush's worth at most.
  while (n - i >= kGroupSteps) {
    size_t groups = std::min((n - i) / kGroupSteps, kSinkFlushGroups);
    sink_groups(s, levels + i, groups);
    i += groups * kGroupSteps;
  }
  s->group.insert(s->group.end(), levels + i, levels + n);
}

// Hands the report every step whose level and reference are both known.
void sink_pair(level_sink *s, std::vector<double> *reference, size_t *reference_used) {
  if (!s->acc) return;
  size_t n = std::min(s->levels_waiting.size(), reference->size() - *reference_used);
  if (n == 0) return;
  std::vector<int8_t> levels(s->levels_waiting.begin(), s->levels_waiting.begin() + n);
  const double *ref = reference->data() + *reference_used;
  q_report_add(s->acc, ref, levels.data(), n);
  if (s->plot) {
    std::vector<double> in_levels(ref, ref + n);
    for (double &x : in_levels) x *= s->gain;
    q_plot_add(s->plot, in_levels.data(), levels.data(), n);
  }
  s->levels_waiting.erase(s->levels_waiting.begin(), s->levels_waiting.begin() + n);
  *reference_used += n;
  // Drop what the report has used, now and then, so memory stays flat.
  if (*reference_used > kChunkSamples * 4) {
    reference->erase(reference->begin(), reference->begin() + *reference_used);
    *reference_used = 0;
  }
}

// The encoder stage: aims in, levels out to the sink.
struct encoder_stage {
  encoder_kind kind;
  const dpcm_params *params;
  dpcm_state greedy; // the greedy rule's state (level, bounds)
  dpcm_optimal *optimal;           // the optimal encoder on one thread, or
  dpcm_optimal_parallel *parallel; // on several
  std::vector<int32_t> aims;   // optimal: fixed-point aims not yet pushed
  std::vector<int8_t> levels;  // scratch for decided levels
};

// Levels decided so far into the sink; with `most`, no more than that. The
// threaded encoder decides long stretches at once: taken a few pushes'
// worth at a time, they keep this thread feeding it aims meanwhile.
void stage_take(encoder_stage *e, level_sink *s, size_t most = SIZE_MAX) {
  for (size_t taken = 0; taken < most;) {
    size_t want = std::min(e->levels.size(), most - taken);
    size_t n = e->parallel ? dpcm_parallel_take(e->parallel, e->levels.data(), want)
                           : dpcm_optimal_take(e->optimal, e->levels.data(), want);
    if (n == 0) return;
    sink_put(s, e->levels.data(), n);
    taken += n;
  }
}

int stage_push_optimal(encoder_stage *e, level_sink *s) {
  if (e->aims.empty()) return kOptOk;
  int r = e->parallel ? dpcm_parallel_push(e->parallel, e->aims.data(), e->aims.size())
                      : dpcm_optimal_push(e->optimal, e->aims.data(), e->aims.size());
  e->aims.clear();
  if (r != kOptOk) return r;
  stage_take(e, s, e->parallel ? 4 * kStepsPerPush : SIZE_MAX);
  return kOptOk;
}

// One step aiming at a 16-bit sample value (the held sample).
void stage_step_sample(encoder_stage *e, level_sink *s, int32_t sample) {
  if (e->kind == kEncoderGreedy) {
    uint32_t up;
    dpcm_state *g = &e->greedy;
    g->level = dpcm_move(g->level, dpcm_target(sample, e->params), g->lowest, g->highest, &up);
    int8_t l = static_cast<int8_t>(g->level);
    sink_put(s, &l, 1);
    return;
  }
  e->aims.push_back(dpcm_aim_from_sample(sample, e->params));
}

// One step aiming at a resampled real value: the greedy rule takes it
// rounded to 16 bits, the optimal encoder as it is.
void stage_step_real(encoder_stage *e, level_sink *s, double x) {
  if (e->kind == kEncoderGreedy) {
    double r = std::nearbyint(x);
    int32_t v = r >= 32767.0 ? 32767 : r <= -32768.0 ? -32768 : static_cast<int32_t>(r);
    stage_step_sample(e, s, v);
    return;
  }
  e->aims.push_back(dpcm_aim_from_real(x, e->params));
}

} // namespace

uint64_t report_steps(uint64_t source_samples, int32_t rate_percent) {
  uint64_t rate = static_cast<uint64_t>(rate_percent);
  return (source_samples * rate + 99) / 100;
}

uint64_t piece_steps(const wave_src *src, const dpcm_params *params) {
  double per_second = static_cast<double>(src->sample_rate) * params->rate_percent / 100.0 *
                      src->channels;
  double n = std::floor(per_second * kPieceSeconds + 0.5);
  return n < 1 ? 1 : static_cast<uint64_t>(n);
}

uint64_t expected_steps(const wave_src *src, const dpcm_params *params, const run_options *o) {
  uint64_t bytes = src->data_left;
  uint64_t samples = (bytes + src->sample_bytes - 1) / src->sample_bytes;
  if (o->resampler == kResamplerSinc) {
    uint64_t frames = (samples + src->channels - 1) / src->channels;
    uint64_t values = rs_sinc_frames_out(frames, params->rate_percent) * src->channels;
    return (values + kGroupSteps - 1) / kGroupSteps * kGroupSteps;
  }
  // The phase accumulator: group g runs when fewer than all samples were
  // read before it. Up to step k it has read the smallest R with
  // 99 + R * rate >= 100 * k.
  uint64_t rate = static_cast<uint64_t>(params->rate_percent);
  auto reads_through = [&](uint64_t k) -> uint64_t {
    if (k == 0) return 0;
    return (100 * k - static_cast<uint64_t>(kPhaseStart) + rate - 1) / rate;
  };
  // Groups run: the smallest g with reads_through(8g) >= samples.
  uint64_t lo = 0, hi = samples + 1;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (reads_through(8 * mid) >= samples)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo * kGroupSteps;
}

pipeline_result pipeline_encode(const dpcm_params *params, const run_options *o, wave_src *src,
                                std::FILE *wav, std::FILE *code, uint64_t *steps,
                                q_report *report, q_plot *plot) {
  *steps = 0;
  const bool sinc = o->resampler == kResamplerSinc;
  q_report plot_figures;
  if (plot && !report) report = &plot_figures; // the picture's title carries the SNR
  const bool want_report = report != nullptr;

  dpcm_state bounds;
  dpcm_init(&bounds, params);
  const double gain = params->max_amp * 12.0 / (2.0 * (16 - params->out_bits)) / 32768.0;

  // The reference: the source band-limited to the output rate. With the
  // sinc resampler it is the aims themselves.
  std::vector<double> reference;
  size_t reference_used = 0;
  rs_sinc resampler, ref_resampler;
  bool have_resampler = false, have_ref_resampler = false;
  auto release = [&]() {
    if (have_resampler) rs_sinc_free(&resampler);
    if (have_ref_resampler) rs_sinc_free(&ref_resampler);
  };
  if (sinc) {
    if (rs_sinc_init(&resampler, src->sample_rate, src->channels, params->rate_percent) != 0)
      return kPipelineResamplerFailed;
    have_resampler = true;
  } else if (want_report) {
    if (rs_sinc_init(&ref_resampler, src->sample_rate, src->channels, params->rate_percent) !=
        0)
      return kPipelineResamplerFailed;
    have_ref_resampler = true;
  }

  std::unique_ptr<q_report_acc> acc;
  if (want_report) {
    acc.reset(new (std::nothrow) q_report_acc);
    if (!acc) {
      release();
      return kPipelineNoMemory;
    }
    uint64_t samples = (uint64_t{src->data_left} + src->sample_bytes - 1) / src->sample_bytes;
    q_report_init(acc.get(), gain, bounds.lowest, bounds.highest,
                  report_steps(samples, params->rate_percent), piece_steps(src, params));
  }

  level_sink sink;
  sink.wav = wav;
  sink.code = code;
  sink.bits = params->out_bits;
  sink.highest = bounds.highest;
  sink.prev_level = o->start_level;
  for (int32_t l = -128; l < 128; ++l)
    sink.rendered[static_cast<uint8_t>(l)] = dpcm_render16(static_cast<int16_t>(l), params->out_bits);
  sink.steps = 0;
  sink.result = kPipelineOk;
  sink.acc = acc.get();
  sink.plot = plot;
  sink.gain = gain;

  encoder_stage enc;
  enc.kind = o->encoder;
  enc.params = params;
  enc.greedy = bounds;
  enc.greedy.level = o->start_level;
  enc.optimal = nullptr;
  enc.parallel = nullptr;
  enc.levels.resize(kStepsPerPush);
  std::unique_ptr<dpcm_optimal> optimal;
  std::unique_ptr<dpcm_optimal_parallel> parallel;
  const int32_t threads = o->threads > 0 ? o->threads : dpcm_parallel_default_threads();
  if (o->encoder == kEncoderOptimal) {
    int32_t end = o->end_mode == kEndFree      ? kNoEndLevel
                  : o->end_mode == kEndAtStart ? o->start_level
                                               : o->end_level;
    bool single = threads == 1;
    if (!single) {
      parallel.reset(new (std::nothrow) dpcm_optimal_parallel);
      int r = kOptNoMemory;
      try {
        if (parallel) r = dpcm_parallel_init(parallel.get(), params->out_bits, o->start_level,
                                             end, threads);
      } catch (const std::system_error &) { // a thread could not start: one thread instead
        single = true;
      }
      if (r != kOptOk && parallel) dpcm_parallel_free(parallel.get());
      if (r != kOptOk && !single) {
        release();
        return kPipelineNoMemory;
      }
      if (single) parallel.reset();
      else enc.parallel = parallel.get();
    }
    if (single) {
      optimal.reset(new (std::nothrow) dpcm_optimal);
      if (!optimal ||
          dpcm_optimal_init(optimal.get(), params->out_bits, o->start_level, end) != 0) {
        release();
        return kPipelineNoMemory;
      }
      enc.optimal = optimal.get();
    }
  }

  sample_feed feed;
  feed.src = src;
  feed.buf.resize(kChunkSamples);
  feed.pos = feed.len = 0;
  feed.reference = have_ref_resampler ? &ref_resampler : nullptr;
  feed.reference_out = &reference;
  feed.failed = false;
  feed.data_bytes = src->data_left;

  pipeline_result result = kPipelineOk;
  uint64_t steps_made = 0;
  auto after_block = [&]() {
    if (enc.kind == kEncoderOptimal && stage_push_optimal(&enc, &sink) != kOptOk)
      result = kPipelineNoMemory;
    sink_pair(&sink, &reference, &reference_used);
    if (feed.failed) result = kPipelineReadFailed;
    if (sink.result != kPipelineOk) result = sink.result;
  };

  if (!sinc) {
    // The phase accumulator: a group runs while data is left before it.
    int32_t phase = kPhaseStart;
    int32_t held = 0;
    while (result == kPipelineOk && feed_has_data(&feed)) {
      for (size_t g = 0; g < kStepsPerPush / kGroupSteps && feed_has_data(&feed); ++g) {
        for (size_t i = 0; i < kGroupSteps; ++i) {
          for (uint32_t n = dpcm_reads_for_step(&phase, params->rate_percent); n > 0; --n)
            held = feed_next(&feed);
          stage_step_sample(&enc, &sink, held);
        }
        steps_made += kGroupSteps;
      }
      after_block();
    }
    if (result == kPipelineOk && have_ref_resampler) {
      // The reference's tail.
      size_t at = reference.size();
      for (;;) {
        reference.resize(at + kChunkSamples);
        size_t got = rs_sinc_finish(&ref_resampler, reference.data() + at, kChunkSamples);
        reference.resize(at + got);
        at += got;
        if (got == 0) break;
      }
    }
  } else {
    // The band-limited resampler: one step per resampled value, the last
    // group filled with silence.
    std::vector<double> values;
    std::unique_ptr<dpcm_aim_table> aim_table;
    if (enc.kind == kEncoderOptimal) {
      aim_table.reset(new (std::nothrow) dpcm_aim_table);
      if (!aim_table) result = kPipelineNoMemory;
      else dpcm_aim_table_init(aim_table.get(), params);
    }
    // A mono source at rate 100 passes unchanged: its samples' aims straight
    // from the table, with no values in between (the report needs them).
    const bool direct = enc.kind == kEncoderOptimal && !want_report && src->channels == 1 &&
                        rs_sinc_passes_through(&resampler);
    bool finished = false;
    while (result == kPipelineOk && !finished) {
      values.clear();
      if (feed_fill(&feed)) {
        if (direct) {
          for (size_t k = 0; k < feed.len && result == kPipelineOk; k += kStepsPerPush) {
            size_t n = std::min(kStepsPerPush, feed.len - k);
            size_t at = enc.aims.size();
            enc.aims.resize(at + n);
            dpcm_aims_from_samples16(aim_table.get(), feed.buf.data() + k, n,
                                     enc.aims.data() + at);
            after_block();
          }
          steps_made += feed.len;
          continue;
        }
        values.resize(rs_sinc_out_bound(&resampler, feed.len));
        values.resize(rs_sinc_process(&resampler, feed.buf.data(), feed.len, values.data(),
                                      values.size()));
      } else {
        finished = true;
        for (;;) {
          size_t at = values.size();
          values.resize(at + kChunkSamples);
          size_t got = rs_sinc_finish(&resampler, values.data() + at, kChunkSamples);
          values.resize(at + got);
          if (got == 0) break;
        }
        size_t total = steps_made + values.size();
        values.resize(values.size() + (kGroupSteps - total % kGroupSteps) % kGroupSteps, 0.0);
      }
      if (want_report) reference.insert(reference.end(), values.begin(), values.end());
      if (enc.kind == kEncoderOptimal) {
        for (size_t k = 0; k < values.size() && result == kPipelineOk; k += kStepsPerPush) {
          size_t n = std::min(kStepsPerPush, values.size() - k);
          size_t at = enc.aims.size();
          enc.aims.resize(at + n);
          dpcm_aims_from_reals(aim_table.get(), values.data() + k, n, enc.aims.data() + at);
          after_block();
        }
      } else {
        for (size_t k = 0; k < values.size(); ++k) {
          stage_step_real(&enc, &sink, values[k]);
          if (enc.aims.size() >= kStepsPerPush) after_block();
        }
      }
      steps_made += values.size();
      after_block();
    }
  }

  if (result == kPipelineOk && enc.kind == kEncoderOptimal) {
    int r = enc.parallel ? dpcm_parallel_finish(enc.parallel) : dpcm_optimal_finish(enc.optimal);
    if (r == kOptUnreachable)
      result = kPipelineEndUnreachable;
    else if (r != kOptOk)
      result = kPipelineNoMemory;
    else
      stage_take(&enc, &sink);
  }
  if (result == kPipelineOk) {
    sink_pair(&sink, &reference, &reference_used);
    if (plot && !sink.levels_waiting.empty()) { // steps past the reference's end
      std::vector<int8_t> rest(sink.levels_waiting.begin(), sink.levels_waiting.end());
      q_plot_add(plot, nullptr, rest.data(), rest.size());
    }
    sink_flush(&sink);
    if (sink.result != kPipelineOk) result = sink.result;
  }
  if (enc.optimal) dpcm_optimal_free(enc.optimal);
  if (enc.parallel) dpcm_parallel_free(enc.parallel);
  release();
  if (result != kPipelineOk) return result;
  *steps = sink.steps;
  if (want_report) q_report_finish(acc.get(), report);
  return kPipelineOk;
}
