// The report's figures: SNR and segmental SNR of the decoded levels against
// the reference, summed with compensation, and the report line.
#include "quality/quality.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

void sum_add(q_sum *s, double x) {
  double t = s->sum + x;
  if (std::fabs(s->sum) >= std::fabs(x))
    s->comp += (s->sum - t) + x;
  else
    s->comp += (x - t) + s->sum;
  s->sum = t;
}

double sum_value(const q_sum *s) { return s->sum + s->comp; }

// 10 log10(signal / noise) held to [low, high]; no noise at all is the high end.
double held_db(double signal, double noise, double low, double high) {
  if (noise <= 0.0)
    return high;
  if (signal <= 0.0)
    return low;
  return std::clamp(10.0 * std::log10(signal / noise), low, high);
}

void close_piece(q_report_acc *acc) {
  if (acc->piece_nonzero) {
    sum_add(&acc->seg_db, held_db(acc->piece_signal, acc->piece_noise, kSegDbLow, kSegDbHigh));
    ++acc->seg_pieces;
  }
  sum_add(&acc->signal, acc->piece_signal);
  sum_add(&acc->noise, acc->piece_noise);
  acc->piece_count = 0;
  acc->piece_nonzero = false;
  acc->piece_signal = 0.0;
  acc->piece_noise = 0.0;
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

void add_now(q_report_acc *acc, const double *ref, const int8_t *levels, size_t n) {
  uint64_t room = acc->steps_covered - acc->steps;
  if (n > room)
    n = static_cast<size_t>(room);
  const double g = acc->g;
  // A step clips when its aim, rounded to a level as the modulator rounds
  // its targets (in 1/32768 of a level, truncated, then halves going up),
  // lies outside the level range: from highest + 1/2 up, or from
  // lowest - 1/2 - 1/32768 down. The largest amp that --gain=peak takes is
  // the one that clips no step of the source.
  const double clip_high = acc->highest + 0.5;
  const double clip_low = acc->lowest - 0.5 - 1.0 / 32768;
  size_t i = 0;
  while (i < n) {
    // The piece's sums run in plain doubles (a piece is a few thousand
    // steps); only whole pieces go into the compensated totals.
    size_t end =
        i + static_cast<size_t>(std::min<uint64_t>(n - i, acc->piece_steps - acc->piece_count));
    double signal = 0.0, noise = 0.0;
    bool nonzero = false;
    uint64_t overloaded = 0, clipped = 0;
    for (size_t k = i; k < end; ++k) {
      double x = ref[k];
      int level = levels[k];
      double e = x - acc->level_units[level + 128];
      double aim = x * g;
      signal += x * x;
      noise += e * e;
      nonzero |= x != 0.0;
      overloaded += std::fabs(aim - level) > kOverloadLevels;
      clipped += aim >= clip_high || aim <= clip_low;
    }
    acc->piece_signal += signal;
    acc->piece_noise += noise;
    acc->piece_nonzero |= nonzero;
    acc->nonzero |= nonzero;
    acc->overloaded += overloaded;
    acc->clipped += clipped;
    acc->piece_count += end - i;
    acc->steps += end - i;
    if (acc->piece_count == acc->piece_steps)
      close_piece(acc);
    i = end;
  }
}

// Up to most of the oldest held pairs, as far as the ring runs without
// wrapping, go into the figures.
void add_oldest_held(q_report_acc *acc, size_t most) {
  size_t run = std::min(kQReportHeld - acc->held_first, std::min(most, acc->held_count));
  add_now(acc, acc->held_ref + acc->held_first, acc->held_level + acc->held_first, run);
  acc->held_first = (acc->held_first + run) % kQReportHeld;
  acc->held_count -= run;
}

// The oldest pairs past the held window go into the figures; the newest
// kQReportHeld wait.
void held_add(q_report_acc *acc, const double *ref, const int8_t *levels, size_t n) {
  while (n > 0) {
    if (acc->held_count == kQReportHeld)
      add_oldest_held(acc, n);
    size_t m = std::min(n, kQReportHeld - acc->held_count);
    for (size_t i = 0; i < m; ++i) {
      size_t at = (acc->held_first + acc->held_count + i) % kQReportHeld;
      acc->held_ref[at] = ref[i];
      acc->held_level[at] = levels[i];
    }
    acc->held_count += m;
    ref += m;
    levels += m;
    n -= m;
  }
}

} // namespace

void q_report_init(q_report_acc *acc, double g, int32_t lowest, int32_t highest,
                   uint64_t steps_covered, uint64_t piece_steps) {
  *acc = q_report_acc{};
  acc->g = g;
  acc->lowest = lowest;
  acc->highest = highest;
  acc->steps_covered = steps_covered;
  acc->piece_steps = std::max<uint64_t>(piece_steps, 1);
  for (int level = -128; level < 128; ++level)
    acc->level_units[level + 128] = level / g;
}

void q_report_add(q_report_acc *acc, const double *ref, const int8_t *levels, size_t n) {
  if (acc->held_open)
    held_add(acc, ref, levels, n);
  else
    add_now(acc, ref, levels, n);
}

void q_report_open(q_report_acc *acc) {
  acc->steps_covered = UINT64_MAX;
  acc->held_open = true;
  acc->held_first = acc->held_count = 0;
}

void q_report_close(q_report_acc *acc, uint64_t steps_covered) {
  if (!acc->held_open)
    return;
  acc->held_open = false;
  acc->steps_covered = std::max(steps_covered, acc->steps);
  while (acc->held_count > 0)
    add_oldest_held(acc, acc->held_count);
}

void q_report_end_piece(q_report_acc *acc) {
  if (acc->piece_count > 0)
    close_piece(acc);
}

void q_report_finish(const q_report_acc *acc, q_report *out) {
  q_report_acc last = *acc;
  if (last.piece_count != 0)
    close_piece(&last);
  out->silent = !last.nonzero;
  out->snr_db =
      out->silent ? 0.0
                  : held_db(sum_value(&last.signal), sum_value(&last.noise), kSnrDbLow, kSnrDbHigh);
  out->seg_silent = last.seg_pieces == 0;
  out->segsnr_db =
      out->seg_silent ? 0.0 : sum_value(&last.seg_db) / static_cast<double>(last.seg_pieces);
  out->overload_pct = percent(last.overloaded, last.steps);
  out->clipped_pct = percent(last.clipped, last.steps);
  out->steps = last.steps;
}

int q_report_format(const q_report *r, int32_t amp, char *buf, size_t size) {
  char snr[32] = "silent";
  char segsnr[32] = "silent";
  if (!r->silent)
    std::snprintf(snr, sizeof snr, "%.2f dB", r->snr_db);
  if (!r->seg_silent)
    std::snprintf(segsnr, sizeof segsnr, "%.2f dB", r->segsnr_db);
  return std::snprintf(
      buf, size,
      "report: snr %s | segsnr %s | overload %.1f%% | clipped %.1f%% | amp %" PRId32
      " | steps %" PRIu64,
      snr, segsnr, r->overload_pct, r->clipped_pct, amp, r->steps);
}
