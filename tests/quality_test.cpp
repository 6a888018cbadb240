// The report's figures worked by hand on small cases, and the report line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quality/quality.h"

namespace {

// Figures in these fixtures use g = 1/1000: level L decodes to 1000 L.
constexpr double kG = 1.0 / 1000;
constexpr int32_t kLow = -8, kHigh = 7; // 4-bit levels

struct steps {
  std::vector<double> ref;
  std::vector<int8_t> levels;
};

steps cat(std::initializer_list<steps> parts) {
  steps all;
  for (const steps &p : parts) {
    all.ref.insert(all.ref.end(), p.ref.begin(), p.ref.end());
    all.levels.insert(all.levels.end(), p.levels.begin(), p.levels.end());
  }
  return all;
}

// Takes the steps in pushes of `push` steps (all at once when 0).
q_report measure(const steps &s, uint64_t piece_steps, uint64_t covered = UINT64_MAX,
                 size_t push = 0) {
  q_report_acc acc;
  q_report_init(&acc, kG, kLow, kHigh, covered == UINT64_MAX ? s.ref.size() : covered, piece_steps);
  size_t n = s.ref.size();
  if (push == 0)
    push = n == 0 ? 1 : n;
  for (size_t i = 0; i < n; i += push)
    q_report_add(&acc, s.ref.data() + i, s.levels.data() + i, std::min(push, n - i));
  q_report out;
  q_report_finish(&acc, &out);
  return out;
}

// A constant aim of 5 levels, met by a level climbing from 0 and then
// hovering: errors 4, 3, 2, 1, 0, -1, 0, -1 levels.
const steps kClimb = {std::vector<double>(8, 5000), {1, 2, 3, 4, 5, 6, 5, 6}};

TEST(QualityReport, ConstantAimWorkedByHand) {
  // Signal 8 * 25e6, noise (16 + 9 + 4 + 1 + 0 + 1 + 0 + 1) e6 = 32e6.
  q_report r = measure(kClimb, 4);
  EXPECT_FALSE(r.silent);
  EXPECT_NEAR(r.snr_db, 10 * std::log10(200.0 / 32), 1e-9);
  // Pieces of 4: noise 30e6 and 2e6 against 100e6 each.
  EXPECT_FALSE(r.seg_silent);
  EXPECT_NEAR(r.segsnr_db, (10 * std::log10(100.0 / 30) + 10 * std::log10(50.0)) / 2, 1e-9);
  // Lags of 4 and 3 levels are more than 2; an aim of 5 is within -8..7.
  EXPECT_DOUBLE_EQ(r.overload_pct, 25.0);
  EXPECT_DOUBLE_EQ(r.clipped_pct, 0.0);
  EXPECT_EQ(r.steps, 8u);
}

TEST(QualityReport, AimsOutsideTheRangeAreClipped) {
  // Aims rounded as the modulator rounds its targets (halves going up): 7.5
  // and -8.51 round to 8 and -9, outside -8..7; 7.49 and -8.5 round to 7
  // and -8, inside.
  steps s = {{7500, 7490, -8500, -8510}, {7, 7, -8, -8}};
  q_report r = measure(s, 4);
  EXPECT_DOUBLE_EQ(r.clipped_pct, 50.0);
  EXPECT_DOUBLE_EQ(r.overload_pct, 0.0);
}

// A sine at an eighth of the step rate, peak 10 levels, against the levels
// 0, 7, 10, 7, 0, -7, -10, -7: four steps of each period miss by
// 10000 / sqrt(2) - 7000 units, the others are exact. The signal is four
// such steps of (10000 / sqrt 2)^2 and two of 10000^2 per period, 4e8 in all.
TEST(QualityReport, SineAgainstKnownLevels) {
  steps s;
  const int8_t period[8] = {0, 7, 10, 7, 0, -7, -10, -7};
  for (int k = 0; k < 80; ++k) {
    s.ref.push_back(10000 * std::sin(2 * std::acos(-1.0) * k / 8));
    s.levels.push_back(period[k % 8]);
  }
  double miss = 10000 / std::sqrt(2.0) - 7000;
  double want = 10 * std::log10(4e8 / (4 * miss * miss)); // 42.97 dB
  q_report r = measure(s, 8);
  EXPECT_NEAR(r.snr_db, want, 1e-6);
  EXPECT_NEAR(r.segsnr_db, want, 1e-6);
  EXPECT_EQ(r.overload_pct, 0.0);
}

TEST(QualityReport, SilentReferenceHasNoSnr) {
  steps s = {std::vector<double>(16, 0.0), {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}};
  q_report r = measure(s, 4);
  EXPECT_TRUE(r.silent);
  EXPECT_TRUE(r.seg_silent);
  EXPECT_EQ(r.overload_pct, 0.0);
  EXPECT_EQ(r.steps, 16u);
  char line[160];
  q_report_format(&r, 100, line, sizeof line);
  EXPECT_STREQ(line, "report: snr silent | segsnr silent | overload 0.0% | clipped 0.0% | "
                     "amp 100 | steps 16");
}

TEST(QualityReport, AllZeroPiecesAreLeftOutOfSegsnr) {
  // Silent pieces before and after the climb, with levels wandering in
  // them: their error counts in the snr, but they have no SNR of their own
  // (counted, they would pull the average down to -10 dB).
  steps hush = {std::vector<double>(4, 0.0), {1, 0, 1, 0}};
  q_report alone = measure(kClimb, 4);
  q_report framed = measure(cat({hush, kClimb, hush}), 4);
  EXPECT_NEAR(framed.segsnr_db, alone.segsnr_db, 1e-12);
  // Noise 32e6 + 2 * 2e6 against the same signal.
  EXPECT_NEAR(framed.snr_db, 10 * std::log10(200.0 / 36), 1e-9);
  EXPECT_EQ(framed.steps, 16u);
}

TEST(QualityReport, LastPieceMayBeShorter) {
  // Pieces of 3: errors (4, 3, 2), (1, 0, -1), (0, -1) levels.
  q_report r = measure(kClimb, 3);
  double want =
      (10 * std::log10(75.0 / 29) + 10 * std::log10(75.0 / 2) + 10 * std::log10(50.0 / 1)) / 3;
  EXPECT_NEAR(r.segsnr_db, want, 1e-9);
}

TEST(QualityReport, StepsPastTheCoveredCountAreIgnored) {
  // Wild steps after the first 8, in every push pattern: none of them counts.
  steps wild = {std::vector<double>(5, -30000), {7, 7, 7, 7, 7}};
  steps s = cat({kClimb, wild});
  q_report whole = measure(kClimb, 4);
  for (size_t push : {0, 1, 3, 7, 9}) {
    q_report cut = measure(s, 4, 8, push);
    EXPECT_EQ(cut.steps, 8u) << "push " << push;
    EXPECT_NEAR(cut.snr_db, whole.snr_db, 1e-12) << "push " << push;
    EXPECT_NEAR(cut.segsnr_db, whole.segsnr_db, 1e-12) << "push " << push;
    EXPECT_EQ(cut.overload_pct, whole.overload_pct) << "push " << push;
    EXPECT_EQ(cut.clipped_pct, 0.0) << "push " << push;
  }
  // Fewer steps than covered: the figures cover those taken.
  EXPECT_EQ(measure(kClimb, 4, 100).steps, 8u);
}

TEST(QualityReport, SnrIsHeldToPrintableBounds) {
  struct row {
    const char *name;
    steps s;
    double snr, segsnr;
  };
  const row rows[] = {
      {"perfect match", {{3000, -2000, 1000, 0}, {3, -2, 1, 0}}, kSnrDbHigh, kSegDbHigh},
      {"reference buried in its error", {{0.001, 0, 0, 0}, {7, 7, 7, 7}}, kSnrDbLow, kSegDbLow},
  };
  for (const row &c : rows) {
    q_report r = measure(c.s, 4);
    EXPECT_EQ(r.snr_db, c.snr) << c.name;
    EXPECT_EQ(r.segsnr_db, c.segsnr) << c.name;
  }
}

TEST(QualityReport, LineLayout) {
  q_report r = {false, 5.934, false, 3.061, 35.94, 0.0, 26280};
  char line[160];
  int n = q_report_format(&r, 23, line, sizeof line);
  const char *want =
      "report: snr 5.93 dB | segsnr 3.06 dB | overload 35.9% | clipped 0.0% | amp 23 | steps 26280";
  EXPECT_STREQ(line, want);
  EXPECT_EQ(n, static_cast<int>(std::string(want).size()));
  r = {false, -12.346, false, -10.0, 100.0, 12.34, 1};
  q_report_format(&r, 2147483647, line, sizeof line);
  EXPECT_STREQ(line, "report: snr -12.35 dB | segsnr -10.00 dB | overload 100.0% | clipped 12.3% | "
                     "amp 2147483647 | steps 1");
}

} // namespace
