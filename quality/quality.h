// The quality room measures and decides nothing: the report's figures and
// the picture of a conversion.
//
// The report's figures: how close the decoded levels come to the reference.
//
// The reference x_k is the source band-limited to the output rate (16-bit
// units, one value per step, channels interleaved as the steps take them);
// level_k / g is what the decoder makes of step k in the same units. Over
// the steps covered:
//   snr      10 log10(sum x_k^2 / sum (x_k - level_k / g)^2)
//   segsnr   the same over consecutive pieces of 20 ms of output time (the
//            last may be shorter), each held to [-10, 60] dB, then averaged;
//            pieces whose reference is all zero are left out
//   overload share of steps with |x_k * g - level_k| > 2: the level lags
//            its aim by more than two steps
//   clipped  share of steps whose aim x_k * g, rounded to a level as the
//            modulator rounds its targets (halves going up), lies outside
//            the level range: the bound --gain=peak keeps the source within
// A silent reference (all zero) has no snr and no segsnr.
//
// The accumulator streams: it takes the steps in blocks of any size and
// keeps only running sums, so memory stays flat for any length.
#pragma once

#include <cstddef>
#include <cstdint>

// A running sum with Neumaier's compensation: 10^8 terms of very different
// sizes add up without the small ones being lost.
struct q_sum {
  double sum;  // the sum so far, rounded
  double comp; // what the rounding of `sum` has dropped
};

// Bounds of a piece's SNR in the segmental average, dB.
constexpr double kSegDbLow = -10.0;
constexpr double kSegDbHigh = 60.0;
// Bounds of the whole SNR, dB. A perfect match (no error at all) would give
// +inf and a reference buried in its error could give -inf; the report
// prints a number either way, so the figure is held here.
constexpr double kSnrDbLow = -99.99;
constexpr double kSnrDbHigh = 199.99;
// A step is overloaded when its level is further than this from its aim.
constexpr double kOverloadLevels = 2.0;

// Steps past the figures' span at the end of a stream, at most: the last
// group's silence, a step's worth of source samples, the resampler's tail.
constexpr size_t kQReportHeld = 1024;

struct q_report_acc {
  double g;               // the modulator's gain, levels per 16-bit unit (> 0)
  int32_t lowest;         // lowest level
  int32_t highest;        // highest level
  uint64_t steps_covered; // steps the figures cover; later steps are ignored
  uint64_t piece_steps;   // steps in one 20 ms piece, at least 1

  double level_units[256]; // level / g for every 8-bit level, indexed level + 128

  uint64_t steps;      // steps taken in so far, at most steps_covered
  bool nonzero;        // some reference value so far is not zero
  q_sum signal;        // sum of x_k^2, 16-bit units squared
  q_sum noise;         // sum of (x_k - level_k / g)^2, the same units
  uint64_t overloaded; // steps with |x_k * g - level_k| > 2
  uint64_t clipped;    // steps with x_k * g, rounded as targets are, outside [lowest, highest]

  uint64_t piece_count; // steps in the current piece so far
  bool piece_nonzero;   // some reference value in the current piece is not zero
  double piece_signal;  // sum of x_k^2 over the current piece
  double piece_noise;   // sum of the squared error over the current piece
  q_sum seg_db;         // sum of the held SNRs of the pieces counted, dB
  uint64_t seg_pieces;  // pieces counted (reference not all zero)

  // While the steps covered are not known (a source of unknown length), the
  // last kQReportHeld pairs wait here: the end may leave some of them out.
  bool held_open;
  size_t held_first, held_count;
  double held_ref[kQReportHeld];
  int8_t held_level[kQReportHeld];
};

// g: levels per 16-bit unit, amp * 12 / (2 * (16 - bits)) / 32768 for the
// modulator's scale; lowest, highest: the level range; steps_covered: the
// steps the figures cover; piece_steps: steps in 20 ms of output time.
void q_report_init(q_report_acc *acc, double g, int32_t lowest, int32_t highest,
                   uint64_t steps_covered, uint64_t piece_steps);

// Takes n more steps: ref[i] the reference (16-bit units), levels[i] the
// decoded level. Steps beyond steps_covered are ignored.
void q_report_add(q_report_acc *acc, const double *ref, const int8_t *levels, size_t n);

// For a stream whose length is not known yet: the figures cover every
// step until q_report_close settles how many (the last kQReportHeld steps
// wait until then). q_report_open follows q_report_init.
void q_report_open(q_report_acc *acc);
void q_report_close(q_report_acc *acc, uint64_t steps_covered);

// Ends the piece under way, as if the steps that follow were another
// stretch of sound (the excerpts that the gain search scores together).
void q_report_end_piece(q_report_acc *acc);

struct q_report {
  bool silent;         // the reference is all zero: snr_db means nothing
  double snr_db;       // held to [kSnrDbLow, kSnrDbHigh]
  bool seg_silent;     // no piece was counted: segsnr_db means nothing
  double segsnr_db;    // average of the pieces' held SNRs
  double overload_pct; // percent of the steps covered
  double clipped_pct;  // percent of the steps covered
  uint64_t steps;      // steps the figures cover
};

// The figures of the steps taken in so far; the piece under way counts as
// the last (shorter) piece. The accumulator itself is left as it was.
void q_report_finish(const q_report_acc *acc, q_report *out);

// The report line, without a newline:
// "report: snr 5.93 dB | segsnr 3.06 dB | overload 35.9% | clipped 0.0% | amp 23 | steps 26280",
// "snr silent" and "segsnr silent" standing for figures that mean nothing.
// Returns what snprintf returns.
int q_report_format(const q_report *r, int32_t amp, char *buf, size_t size);
