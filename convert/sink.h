// The end of every chain: levels, as they are decided and in step order,
// rendered into the preview's 16-bit samples, packed into the stream's
// direction bits, and paired with the reference for the report and the
// picture. The conversion and the decoder both end here.
//
// Reference values and levels wait in queues until their partner arrives:
// with the optimal encoder the levels may come long after their reference,
// with the held samples the reference comes after its levels (the
// resampler's delay). Both queues keep a fixed memory budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "convert/settings.h"
#include "convert/wait_queue.h"
#include "convert/writer.h"
#include "quality/plot.h"
#include "quality/quality.h"

struct cv_sink {
  std::FILE *wav;  // nullptr: no preview
  std::FILE *code; // nullptr: no packed stream
  int32_t highest;
  int32_t bits;
  cv_preview preview; // the samples' rendering
  int32_t prev_level;
  int8_t group[8]; // levels of the group being filled
  size_t group_len;
  // Two buffers of each output: one is written while the other fills.
  std::vector<uint8_t> wav_bytes[2];
  std::vector<uint8_t> code_bytes[2];
  size_t held; // groups in the current buffers
  int cur;
  cv_writer writer;
  uint64_t steps; // steps taken in
  convert_result result;
  int error;                  // errno of the failure
  q_report_acc *acc;          // the figures, when wanted
  q_plot *plot;               // the picture, when wanted
  double gain;                // levels per 16-bit unit, for the picture's reference
  cv_queue reference;         // doubles: reference values not yet paired
  cv_queue levels;            // int8_t: levels not yet paired
  std::vector<double> scaled; // scratch: reference values in levels, for the picture
};

// bits and start_level: the levels' depth and the level before the first
// step; acc (figures) and plot may be nullptr; preview: how the levels are
// rendered into the preview's samples. With acc, every level waits
// for its reference (cv_sink_reference); without it, the picture gets the
// levels alone.
void cv_sink_init(cv_sink *s, int32_t bits, int32_t start_level, std::FILE *wav, std::FILE *code,
                  q_report_acc *acc, q_plot *plot, double gain, size_t budget_bytes,
                  const cv_temp *temp, cv_preview preview = kCvPreviewClassic);
void cv_sink_free(cv_sink *s);

void cv_sink_put(cv_sink *s, const int8_t *levels, size_t n);
void cv_sink_reference(cv_sink *s, const double *values, size_t n);

// No more levels: pairs what it can, gives the picture the levels past the
// reference's end, and writes what is buffered. Returns s->result.
convert_result cv_sink_finish(cv_sink *s);
