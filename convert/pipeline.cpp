// The conversion's chain: the source's samples, the phase accumulator or
// the band-limited resampler, the encoder and the sink, each stage with a
// set-up, a step and a finish of its own, run by cv_pipeline in turn.
#include "convert/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "convert/sink.h"
#include "dpcm/decode.h"
#include "search/optimal.h"
#include "search/threaded.h"
#include "resample/aims.h"
#include "resample/resample.h"

namespace {

constexpr size_t kChunkSamples = size_t{1} << 16; // source samples read at a time
constexpr size_t kStepsPerPush = size_t{1} << 13; // steps handed to the encoder at a time
constexpr size_t kGroupSteps = 8;
constexpr double kPieceSeconds = 0.02;

// The encoder stage: aims in, levels out to the sink.
struct encoder_stage {
  cv_encoder kind;
  const dpcm_params *params;
  dpcm_state greedy;               // the greedy rule's state (level, bounds)
  dpcm_optimal *optimal;           // the optimal encoder on one thread, or
  dpcm_optimal_parallel *parallel; // on several
  const rs_aim_table *aim_table;   // optimal: the aims of every 16-bit value
  std::vector<int32_t> aims;       // optimal: fixed-point aims not yet pushed
  std::vector<int8_t> levels;      // greedy: levels not yet in the sink; optimal: scratch
  int error;                       // errno of a failed temporary file
};

// Greedy levels gathered so far into the sink.
void stage_flush_greedy(encoder_stage *e, cv_sink *s) {
  if (e->kind != kCvGreedy || e->levels.empty())
    return;
  cv_sink_put(s, e->levels.data(), e->levels.size());
  e->levels.clear();
}

// Levels decided so far into the sink; with `most`, no more than that. The
// threaded encoder decides long stretches at once: taken a few pushes'
// worth at a time, they keep this thread feeding it aims meanwhile.
void stage_take(encoder_stage *e, cv_sink *s, size_t most = SIZE_MAX) {
  for (size_t taken = 0; taken < most;) {
    size_t want = std::min(e->levels.size(), most - taken);
    size_t n = e->parallel ? dpcm_parallel_take(e->parallel, e->levels.data(), want)
                           : dpcm_optimal_take(e->optimal, e->levels.data(), want);
    if (n == 0)
      return;
    cv_sink_put(s, e->levels.data(), n);
    taken += n;
  }
}

// The errno of the encoder's failure: the threaded encoder keeps the one
// of whichever of its threads failed; the single one fails on this thread.
int encoder_errno(const encoder_stage *e) {
  return e->parallel ? e->parallel->error_number : errno;
}

int stage_push_optimal(encoder_stage *e, cv_sink *s) {
  if (e->aims.empty())
    return kOptOk;
  errno = 0;
  int r = e->parallel ? dpcm_parallel_push(e->parallel, e->aims.data(), e->aims.size())
                      : dpcm_optimal_push(e->optimal, e->aims.data(), e->aims.size());
  e->aims.clear();
  if (r != kOptOk) {
    e->error = encoder_errno(e);
    return r;
  }
  stage_take(e, s, e->parallel ? 4 * kStepsPerPush : SIZE_MAX);
  return kOptOk;
}

// One step aiming at a 16-bit sample value (the held sample).
inline void stage_step_sample(encoder_stage *e, int32_t sample) {
  if (e->kind == kCvGreedy) {
    uint32_t up;
    dpcm_state *g = &e->greedy;
    g->level = dpcm_move(g->level, dpcm_target(sample, e->params), g->lowest, g->highest, &up);
    e->levels.push_back(static_cast<int8_t>(g->level));
    return;
  }
  e->aims.push_back(rs_aim_of_sample(e->aim_table, sample));
}

// One step aiming at a resampled real value: the greedy rule takes it
// rounded to 16 bits, the optimal encoder as it is.
void stage_step_real(encoder_stage *e, double x) {
  if (e->kind == kCvGreedy) {
    double r = std::nearbyint(x);
    int32_t v = r >= 32767.0 ? 32767 : r <= -32768.0 ? -32768 : static_cast<int32_t>(r);
    stage_step_sample(e, v);
    return;
  }
  e->aims.push_back(rs_aim_from_real(x, e->params));
}

// Source samples in the order the file holds them, fetched a chunk at a
// time. Every chunk also goes to the reference resampler when one runs,
// and its values to the sink.
struct sample_feed {
  cv_source *in;
  std::vector<int16_t> buf;
  size_t pos;
  size_t len;
  size_t mem_at;      // samples of an in-memory source taken so far
  rs_sinc *reference; // nullptr when no reference is wanted
  std::vector<double> reference_out;
  cv_sink *sink;
  bool failed;         // a read error
  uint64_t data_bytes; // the source's data bytes at the start, for progress
  const cv_progress *progress;
};

bool feed_left(const sample_feed *f) {
  return f->in->src ? f->in->src->data_left > 0 : f->mem_at < f->in->count;
}

bool feed_has_data(const sample_feed *f) { return f->pos < f->len || feed_left(f); }

void feed_reference(sample_feed *f, const int16_t *s, size_t n) {
  if (!f->reference)
    return;
  f->reference_out.resize(rs_sinc_out_bound(f->reference, n));
  size_t got =
      rs_sinc_process(f->reference, s, n, f->reference_out.data(), f->reference_out.size());
  cv_sink_reference(f->sink, f->reference_out.data(), got);
}

// Reads the next chunk; false once the data is used up.
bool feed_fill(sample_feed *f) {
  f->pos = 0;
  f->len = 0;
  if (!feed_left(f))
    return false;
  if (f->in->src) {
    wave_src *src = f->in->src;
    f->len = wav_read_samples(src, f->buf.data(), f->buf.size());
    if (f->progress->fn)
      f->progress->fn(f->progress->ctx, kCvPhaseConvert, f->data_bytes - src->data_left,
                      f->data_bytes);
    if (src->read_error)
      f->failed = true;
  } else {
    f->len = std::min(f->buf.size(), f->in->count - f->mem_at);
    std::memcpy(f->buf.data(), f->in->samples + f->mem_at, f->len * sizeof(int16_t));
    f->mem_at += f->len;
    // Samples in memory count as the 16-bit data bytes they would fill.
    if (f->progress->fn)
      f->progress->fn(f->progress->ctx, kCvPhaseConvert, f->mem_at * sizeof(int16_t),
                      f->in->count * sizeof(int16_t));
  }
  feed_reference(f, f->buf.data(), f->len);
  return f->len > 0;
}

// The next source sample, 0 past the end of the data.
inline int16_t feed_next(sample_feed *f) {
  if (f->pos == f->len && !feed_fill(f))
    return 0;
  return f->buf[f->pos++];
}

// What a run holds, released on every way out.
struct pipeline_parts {
  rs_sinc resampler, ref_resampler;
  bool have_resampler = false, have_ref_resampler = false;
  std::unique_ptr<q_report_acc> acc;
  std::unique_ptr<dpcm_optimal> optimal;
  std::unique_ptr<dpcm_optimal_parallel> parallel;
  bool optimal_ready = false, parallel_ready = false;
  std::unique_ptr<rs_aim_table> aim_table;
  cv_sink sink;
  bool sink_ready = false;
  ~pipeline_parts() {
    if (optimal_ready)
      dpcm_optimal_free(optimal.get());
    if (parallel_ready)
      dpcm_parallel_free(parallel.get());
    if (have_resampler)
      rs_sinc_free(&resampler);
    if (have_ref_resampler)
      rs_sinc_free(&ref_resampler);
    if (sink_ready)
      cv_sink_free(&sink);
  }
};

// A resampler that could not have the memory for its buffers: the run is
// out of memory (its output would stop short).
bool resampler_lacks_memory(const pipeline_parts *p) {
  return (p->have_resampler && p->resampler.no_memory) ||
         (p->have_ref_resampler && p->ref_resampler.no_memory);
}

// One run of the chain: its stages and how it stands.
struct pipeline_run {
  const cv_settings *s;
  cv_source *in;
  bool want_report; // figures wanted: every level waits in the sink for its reference
  pipeline_parts parts;
  encoder_stage enc;
  sample_feed feed;
  convert_result result; // kConvertOk until a stage fails
  int error;             // errno of the failure
  uint64_t steps_made;   // steps handed to the encoder so far
};

convert_result resampler_failed(int r) {
  return r == kRsNoMemory ? kConvertNoMemory : kConvertResamplerFailed;
}

// The resample stage's set-up: with the sinc resampler its values are the
// aims, and the reference too; with the held samples a second resampler,
// for the report only, makes the reference: the source band-limited to the
// output rate.
convert_result resample_init(pipeline_run *run) {
  const cv_source *in = run->in;
  const dpcm_params *params = &run->s->params;
  pipeline_parts *parts = &run->parts;
  if (run->s->resampler == kCvSinc) {
    if (int r = cv_sinc_init(&parts->resampler, in->sample_rate, in->channels, params); r != 0)
      return resampler_failed(r);
    parts->have_resampler = true;
  } else if (run->want_report) {
    if (int r = cv_sinc_init(&parts->ref_resampler, in->sample_rate, in->channels, params); r != 0)
      return resampler_failed(r);
    parts->have_ref_resampler = true;
  }
  return kConvertOk;
}

// The report's set-up where figures are wanted and the caller passes no
// accumulator of its own: *acc then points to the run's.
convert_result report_init(pipeline_run *run, const dpcm_state *bounds, double gain,
                           q_report_acc **acc) {
  if (!run->want_report || *acc)
    return kConvertOk;
  const cv_source *in = run->in;
  const dpcm_params *params = &run->s->params;
  run->parts.acc.reset(new (std::nothrow) q_report_acc);
  if (!run->parts.acc)
    return kConvertNoMemory;
  *acc = run->parts.acc.get();
  q_report_init(*acc, gain, bounds->lowest, bounds->highest,
                cv_report_steps(cv_source_samples(in), params),
                cv_piece_steps(in, params));
  // From a pipe the samples are counted as they come: the span is settled
  // at the end.
  if (in->src && !in->src->length_known)
    q_report_open(*acc);
  return kConvertOk;
}

// The threaded optimal encoder. A thread that cannot be started leaves the
// search to the caller's thread alone (*single becomes true): the threads
// that did start are ended first.
convert_result parallel_init(pipeline_run *run, int32_t threads, bool *single) {
  const cv_settings *s = run->s;
  pipeline_parts *parts = &run->parts;
  parts->parallel.reset(new (std::nothrow) dpcm_optimal_parallel);
  if (!parts->parallel)
    return kConvertNoMemory;
  int r;
  try {
    const int32_t bits = s->params.out_bits;
    r = s->parallel_pending_bytes > 0
            ? dpcm_parallel_init_with(parts->parallel.get(), bits, s->start_level, s->end_level,
                                      threads, dpcm_parallel_segment_steps(bits),
                                      s->parallel_pending_bytes)
            : dpcm_parallel_init(parts->parallel.get(), bits, s->start_level, s->end_level,
                                 threads);
  } catch (const std::system_error &) {
    r = kOptNoMemory;
    *single = true;
  }
  if (r != 0) {
    dpcm_parallel_free(parts->parallel.get());
    parts->parallel.reset();
    return *single ? kConvertOk : kConvertNoMemory;
  }
  parts->parallel_ready = true;
  dpcm_spill_maker maker = {s->temp.open, s->temp.ctx};
  dpcm_parallel_set_spill(parts->parallel.get(), &maker);
  run->enc.parallel = parts->parallel.get();
  return kConvertOk;
}

// The optimal encoder on the caller's thread.
convert_result single_init(pipeline_run *run) {
  const cv_settings *s = run->s;
  pipeline_parts *parts = &run->parts;
  const int32_t pool = s->pool_chunks > 0 ? s->pool_chunks : kOptDefaultPoolChunks;
  parts->optimal.reset(new (std::nothrow) dpcm_optimal);
  if (!parts->optimal ||
      dpcm_optimal_init_with(parts->optimal.get(), s->params.out_bits, s->start_level, s->end_level,
                             kOptKernelAuto, pool) != 0)
    return kConvertNoMemory;
  parts->optimal_ready = true;
  parts->optimal->spill_maker = {s->temp.open, s->temp.ctx};
  // Where no thread starts, or in a build without them, the tracing
  // back stays in place.
  if (s->trace_thread)
    dpcm_optimal_overlap(parts->optimal.get());
  run->enc.optimal = parts->optimal.get();
  return kConvertOk;
}

// The encoder stage's set-up: the greedy rule from the start level, or the
// optimal search on one thread or several with its table of aims.
convert_result encoder_init(pipeline_run *run, const dpcm_state *bounds) {
  const cv_settings *s = run->s;
  encoder_stage *enc = &run->enc;
  enc->kind = s->encoder;
  enc->params = &s->params;
  enc->greedy = *bounds;
  enc->greedy.level = s->start_level;
  enc->optimal = nullptr;
  enc->parallel = nullptr;
  enc->aim_table = s->aim_table;
  enc->error = 0;
  enc->levels.reserve(kStepsPerPush);
  if (enc->kind != kCvOptimal)
    return kConvertOk;
  enc->levels.resize(kStepsPerPush);
#ifdef KRELBY_NO_THREADS
  const int32_t threads = 1; // a build without threads searches on one
#else
  const int32_t threads = s->threads > 0 ? s->threads : 1;
#endif
  bool single = threads == 1;
  if (!single) {
    if (convert_result r = parallel_init(run, threads, &single); r != kConvertOk)
      return r;
  }
  if (single) {
    if (convert_result r = single_init(run); r != kConvertOk)
      return r;
  }
  if (!enc->aim_table) {
    run->parts.aim_table.reset(new (std::nothrow) rs_aim_table);
    if (!run->parts.aim_table)
      return kConvertNoMemory;
    rs_aim_table_init(run->parts.aim_table.get(), &s->params);
    enc->aim_table = run->parts.aim_table.get();
  }
  return kConvertOk;
}

// The source stage's set-up: chunks of the source, each also handed to the
// reference resampler when one runs.
void feed_init(sample_feed *f, cv_source *in, const cv_settings *s, rs_sinc *reference,
               cv_sink *sink) {
  f->in = in;
  f->buf.resize(cv_chunk_samples(&s->params, in->channels));
  f->pos = f->len = 0;
  f->mem_at = 0;
  f->reference = reference;
  f->sink = sink;
  f->failed = false;
  f->data_bytes = in->src ? in->src->data_left : 0;
  f->progress = &s->progress;
}

void encoder_failed(pipeline_run *run, int r) {
  run->result = r == kOptIoFailed ? kConvertTempFailed : kConvertNoMemory;
  run->error = run->enc.error;
}

// A block's end: the levels decided so far go to the sink, and the first
// stage to fail settles the run's result.
void after_block(pipeline_run *run) {
  encoder_stage *enc = &run->enc;
  cv_sink *sink = &run->parts.sink;
  stage_flush_greedy(enc, sink);
  if (enc->kind == kCvOptimal) {
    int r = stage_push_optimal(enc, sink);
    if (r != kOptOk)
      encoder_failed(run, r);
  }
  if (run->feed.failed)
    run->result = kConvertReadFailed;
  if (run->result == kConvertOk && resampler_lacks_memory(&run->parts))
    run->result = kConvertNoMemory;
  if (run->result == kConvertOk && sink->result != kConvertOk) {
    run->result = sink->result;
    run->error = sink->error;
  }
  if (run->result == kConvertOk && cv_cancelled(run->s->cancel))
    run->result = kConvertCancelled;
}

// The optimal encoder's groups, by the phase they start at: the samples
// read by the end of each step, and the phase after the group (the phase
// starts a group below max(kPhaseWhole, rate)). Rates up to kWalkRates.
struct group_walk {
  uint16_t read_by[kGroupSteps];
  int32_t phase_after;
};
constexpr int32_t kWalkRates = 400;

// The phase accumulator: each step holds the last sample read by it.
struct hold_stage {
  int32_t rate;                  // percent
  int32_t phase;                 // the accumulator before the next step
  int32_t held;                  // the sample the last step held
  std::vector<group_walk> walks; // every phase's group; empty: the phase is walked
  // At a rate in Hz: the accumulator in Hz and its two amounts.
  bool in_hz;
  uint64_t hz_phase, per_read, per_step;
};

void hold_init(hold_stage *h, const encoder_stage *enc, const dpcm_params *params) {
  const int32_t rate = params->rate_percent;
  h->rate = rate;
  h->phase = kPhaseStart;
  h->held = 0;
  h->in_hz = params->source_hz != 0;
  const dpcm_ratio ratio = dpcm_ratio_of(params);
  h->per_read = ratio.per_read;
  h->per_step = ratio.per_step;
  h->hz_phase = ratio.per_step - 1;
  if (h->in_hz || enc->kind != kCvOptimal || rate > kWalkRates)
    return;
  std::vector<group_walk> &walks = h->walks;
  walks.resize(static_cast<size_t>(std::max(kPhaseWhole, rate)));
  for (size_t p = 0; p < walks.size(); ++p) {
    int32_t ph = static_cast<int32_t>(p);
    uint32_t read = 0;
    for (size_t i = 0; i < kGroupSteps; ++i) {
      read += dpcm_reads_for_step(&ph, rate);
      walks[p].read_by[i] = static_cast<uint16_t>(read);
    }
    walks[p].phase_after = ph;
  }
}

// One group for the optimal encoder: the aims straight from the table.
inline void hold_group_optimal(hold_stage *h, sample_feed *feed, encoder_stage *enc) {
  const int32_t rate = h->rate;
  int32_t phase = h->phase;
  int32_t held = h->held;
  size_t at = enc->aims.size();
  enc->aims.resize(at + kGroupSteps);
  int32_t *aims = enc->aims.data() + at;
  const size_t most = kGroupSteps * static_cast<size_t>((kPhaseWhole + rate - 1) / rate);
  if (!h->walks.empty() && feed->len - feed->pos >= most) {
    // The whole group's samples are in the buffer, and where each
    // step takes its sample is known from the phase.
    const group_walk &w = h->walks[static_cast<size_t>(phase)];
    const int16_t *at = feed->buf.data() + feed->pos;
    for (size_t i = 0; i < kGroupSteps; ++i) {
      const uint32_t k = w.read_by[i];
      aims[i] = rs_aim_of_sample(enc->aim_table, k > 0 ? at[k - 1] : held);
    }
    const uint32_t read = w.read_by[kGroupSteps - 1];
    if (read > 0)
      held = at[read - 1];
    feed->pos += read;
    phase = w.phase_after;
  } else if (feed->len - feed->pos >= most) {
    // The whole group's samples are in the buffer: no refill to look for.
    const int16_t *buf = feed->buf.data();
    size_t pos = feed->pos;
    for (size_t i = 0; i < kGroupSteps; ++i) {
      uint32_t n = dpcm_reads_for_step(&phase, rate);
      pos += n;
      if (n > 0)
        held = buf[pos - 1];
      aims[i] = rs_aim_of_sample(enc->aim_table, held);
    }
    feed->pos = pos;
  } else {
    for (size_t i = 0; i < kGroupSteps; ++i) {
      for (uint32_t n = dpcm_reads_for_step(&phase, rate); n > 0; --n)
        held = feed_next(feed);
      aims[i] = rs_aim_of_sample(enc->aim_table, held);
    }
  }
  h->phase = phase;
  h->held = held;
}

// One group for the greedy rule.
inline void hold_group_greedy(hold_stage *h, sample_feed *feed, encoder_stage *enc) {
  int32_t phase = h->phase;
  int32_t held = h->held;
  for (size_t i = 0; i < kGroupSteps; ++i) {
    for (uint32_t n = dpcm_reads_for_step(&phase, h->rate); n > 0; --n)
      held = feed_next(feed);
    stage_step_sample(enc, held);
  }
  h->phase = phase;
  h->held = held;
}

// One group at a rate in Hz, for either encoder.
void hold_group_hz(hold_stage *h, sample_feed *feed, encoder_stage *enc) {
  uint64_t phase = h->hz_phase;
  int32_t held = h->held;
  for (size_t i = 0; i < kGroupSteps; ++i) {
    for (uint32_t n = dpcm_reads_for_step_hz(&phase, h->per_read, h->per_step); n > 0; --n)
      held = feed_next(feed);
    stage_step_sample(enc, held);
  }
  h->hz_phase = phase;
  h->held = held;
}

// The reference resampler's tail, once the source is used up.
void reference_finish(pipeline_run *run) {
  sample_feed *feed = &run->feed;
  for (;;) {
    feed->reference_out.resize(kChunkSamples);
    size_t got =
        rs_sinc_finish(&run->parts.ref_resampler, feed->reference_out.data(), kChunkSamples);
    if (got == 0)
      break;
    cv_sink_reference(&run->parts.sink, feed->reference_out.data(), got);
  }
}

// The chain on held samples: a group runs while data is left before it.
void run_hold(pipeline_run *run) {
  hold_stage hold;
  hold_init(&hold, &run->enc, &run->s->params);
  sample_feed *feed = &run->feed;
  encoder_stage *enc = &run->enc;
  while (run->result == kConvertOk && feed_has_data(feed)) {
    for (size_t g = 0; g < kStepsPerPush / kGroupSteps && feed_has_data(feed); ++g) {
      if (hold.in_hz)
        hold_group_hz(&hold, feed, enc);
      else if (enc->kind == kCvOptimal)
        hold_group_optimal(&hold, feed, enc);
      else
        hold_group_greedy(&hold, feed, enc);
      run->steps_made += kGroupSteps;
    }
    after_block(run);
  }
  if (run->result == kConvertOk && run->parts.have_ref_resampler)
    reference_finish(run);
}

// A chunk of a source that the resampler passes unchanged: its samples'
// aims straight from the table, with no values in between.
void sinc_pass_through(pipeline_run *run) {
  const sample_feed *feed = &run->feed;
  encoder_stage *enc = &run->enc;
  for (size_t k = 0; k < feed->len && run->result == kConvertOk; k += kStepsPerPush) {
    size_t n = std::min(kStepsPerPush, feed->len - k);
    size_t at = enc->aims.size();
    enc->aims.resize(at + n);
    rs_aims_from_samples16(enc->aim_table, feed->buf.data() + k, n, enc->aims.data() + at);
    after_block(run);
  }
  run->steps_made += feed->len;
}

// The resampler's values of the chunk just read.
void sinc_process(pipeline_run *run, std::vector<double> *values) {
  const sample_feed *feed = &run->feed;
  values->resize(rs_sinc_out_bound(&run->parts.resampler, feed->len));
  values->resize(rs_sinc_process(&run->parts.resampler, feed->buf.data(), feed->len, values->data(),
                                 values->size()));
}

// The resampler's tail, and silence up to the end of the last group.
void sinc_finish(pipeline_run *run, std::vector<double> *values) {
  for (;;) {
    size_t at = values->size();
    values->resize(at + kChunkSamples);
    size_t got = rs_sinc_finish(&run->parts.resampler, values->data() + at, kChunkSamples);
    values->resize(at + got);
    if (got == 0)
      break;
  }
  size_t total = run->steps_made + values->size();
  values->resize(values->size() + (kGroupSteps - total % kGroupSteps) % kGroupSteps, 0.0);
}

// Resampled values through the encoder, a push's worth at a time.
void encode_values(pipeline_run *run, const std::vector<double> &values) {
  encoder_stage *enc = &run->enc;
  if (enc->kind == kCvOptimal) {
    for (size_t k = 0; k < values.size() && run->result == kConvertOk; k += kStepsPerPush) {
      size_t n = std::min(kStepsPerPush, values.size() - k);
      size_t at = enc->aims.size();
      enc->aims.resize(at + n);
      rs_aims_from_reals(enc->aim_table, values.data() + k, n, enc->aims.data() + at);
      after_block(run);
    }
    return;
  }
  for (size_t k = 0; k < values.size(); ++k) {
    stage_step_real(enc, values[k]);
    if (enc->levels.size() >= kStepsPerPush)
      after_block(run);
  }
}

// The chain on the band-limited resampler: one step per resampled value,
// the last group filled with silence.
void run_sinc(pipeline_run *run) {
  std::vector<double> values;
  // A mono source at rate 100 passes unchanged: its samples' aims straight
  // from the table, with no values in between (the report needs them).
  const bool direct = run->enc.kind == kCvOptimal && !run->want_report && run->in->channels == 1 &&
                      rs_sinc_passes_through(&run->parts.resampler);
  bool finished = false;
  while (run->result == kConvertOk && !finished) {
    values.clear();
    if (feed_fill(&run->feed)) {
      if (direct) {
        sinc_pass_through(run);
        continue;
      }
      sinc_process(run, &values);
    } else {
      finished = true;
      sinc_finish(run, &values);
    }
    if (run->want_report)
      cv_sink_reference(&run->parts.sink, values.data(), values.size());
    encode_values(run, values);
    run->steps_made += values.size();
    after_block(run);
  }
}

// The encoder stage's finish: the optimal search decides its last levels,
// and they go to the sink.
void encoder_finish(pipeline_run *run) {
  encoder_stage *enc = &run->enc;
  errno = 0;
  int r = enc->parallel ? dpcm_parallel_finish(enc->parallel) : dpcm_optimal_finish(enc->optimal);
  if (r == kOptUnreachable) {
    run->result = kConvertEndUnreachable;
  } else if (r != kOptOk) {
    enc->error = encoder_errno(enc);
    encoder_failed(run, r);
  } else {
    stage_take(enc, &run->parts.sink);
  }
}

// The chain's finish, each stage's in turn while none failed. Returns the
// run's result, with errno set to the reason of a failure.
convert_result pipeline_finish(pipeline_run *run) {
  if (run->result == kConvertOk && resampler_lacks_memory(&run->parts))
    run->result = kConvertNoMemory;
  if (run->result == kConvertOk && run->enc.kind == kCvOptimal)
    encoder_finish(run);
  cv_sink *sink = &run->parts.sink;
  if (run->result == kConvertOk && cv_sink_finish(sink) != kConvertOk) {
    run->result = sink->result;
    run->error = sink->error;
  }
  if (run->result != kConvertOk)
    errno = run->error;
  return run->result;
}

// The report's finish: from a pipe, the span the samples read settle; then
// the figures, when the caller wants them.
void report_finish(const cv_source *in, const dpcm_params *params, q_report_acc *acc,
                   q_report *report) {
  if (acc && acc->held_open) {
    const wave_src *src = in->src;
    uint64_t samples = (src->data_taken + src->sample_bytes - 1) / src->sample_bytes;
    q_report_close(acc, cv_report_steps(samples, params));
  }
  if (report)
    q_report_finish(acc, report);
}

} // namespace

cv_source cv_source_of(wave_src *src) {
  cv_source in;
  in.src = src;
  in.samples = nullptr;
  in.count = 0;
  in.sample_rate = src->sample_rate;
  in.channels = src->channels;
  return in;
}

uint64_t cv_source_samples(const cv_source *in) {
  return in->src ? cv_data_samples(in->src) : in->count;
}

uint64_t cv_data_samples(const wave_src *src) {
  return (uint64_t{src->data_left} + src->sample_bytes - 1) / src->sample_bytes;
}

uint64_t cv_report_steps(uint64_t source_samples, const dpcm_params *params) {
  if (params->source_hz != 0)
    return dpcm_mul_div_up(source_samples, static_cast<uint64_t>(params->rate_hz),
                           params->source_hz);
  uint64_t rate = static_cast<uint64_t>(params->rate_percent);
  return (source_samples * rate + 99) / 100;
}

size_t cv_chunk_samples(const dpcm_params *params, uint16_t channels) {
  const dpcm_ratio r = dpcm_ratio_of(params);
  if (r.per_read <= r.per_step)
    return kChunkSamples;
  uint64_t frames = uint64_t{kChunkSamples} * r.per_step / r.per_read / channels;
  return static_cast<size_t>(std::max<uint64_t>(frames, 1)) * channels;
}

int cv_sinc_init(rs_sinc *rs, uint32_t sample_rate, uint16_t channels, const dpcm_params *params) {
  if (params->source_hz != 0)
    return rs_sinc_init_hz(rs, sample_rate, channels, static_cast<uint32_t>(params->rate_hz));
  return rs_sinc_init(rs, sample_rate, channels, params->rate_percent);
}

uint64_t cv_piece_steps(const cv_source *in, const dpcm_params *params) {
  double per_second =
      params->source_hz != 0
          ? static_cast<double>(params->rate_hz) * in->channels
          : static_cast<double>(in->sample_rate) * params->rate_percent / 100.0 * in->channels;
  double n = std::floor(per_second * kPieceSeconds + 0.5);
  return n < 1 ? 1 : static_cast<uint64_t>(n);
}

uint64_t cv_expected_steps(const cv_source *in, const cv_settings *s) {
  uint64_t samples = cv_source_samples(in);
  if (s->resampler == kCvSinc) {
    uint64_t frames = (samples + in->channels - 1) / in->channels;
    const dpcm_ratio r = dpcm_ratio_of(&s->params);
    uint64_t values = rs_sinc_frames_out_at(frames, r.per_read, r.per_step) * in->channels;
    return (values + kGroupSteps - 1) / kGroupSteps * kGroupSteps;
  }
  return dpcm_groups_at(samples, &s->params) * kGroupSteps;
}

convert_result cv_pipeline(const cv_settings *s, cv_source *in, std::FILE *wav, std::FILE *code,
                           uint64_t *steps, q_report *report, q_plot *plot, q_report_acc *acc,
                           int32_t *last_level) {
  *steps = 0;
  const dpcm_params *params = &s->params;
  q_report plot_figures;
  if (plot && !report && !acc)
    report = &plot_figures; // the picture's title carries the SNR
  pipeline_run run;
  run.s = s;
  run.in = in;
  run.want_report = report != nullptr || acc != nullptr;
  run.result = kConvertOk;
  run.error = 0;
  run.steps_made = 0;

  dpcm_state bounds;
  dpcm_init(&bounds, params);
  const double gain = params->max_amp * 12.0 / (2.0 * (16 - params->out_bits)) / 32768.0;
  if (convert_result r = resample_init(&run); r != kConvertOk)
    return r;
  if (convert_result r = report_init(&run, &bounds, gain, &acc); r != kConvertOk)
    return r;
  cv_sink *sink = &run.parts.sink;
  cv_sink_init(sink, params->out_bits, s->start_level, wav, code, run.want_report ? acc : nullptr,
               plot, gain, s->wait_budget_bytes, &s->temp, s->preview);
  run.parts.sink_ready = true;
  if (!cv_layout_is_plain(&s->layout))
    cv_writer_set_layout(&sink->writer, &s->layout);
  if (convert_result r = encoder_init(&run, &bounds); r != kConvertOk)
    return r;
  rs_sinc *reference = run.parts.have_ref_resampler ? &run.parts.ref_resampler : nullptr;
  feed_init(&run.feed, in, s, reference, sink);

  if (s->resampler == kCvSinc)
    run_sinc(&run);
  else
    run_hold(&run);
  if (pipeline_finish(&run) != kConvertOk)
    return run.result;
  *steps = sink->steps;
  if (last_level)
    *last_level = sink->prev_level;
  report_finish(in, params, acc, report);
  return kConvertOk;
}
