// The sink: levels rendered into the preview's samples, packed into
// direction bits, and paired with the reference for the figures and the
// picture.
#include "convert/sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dpcm/decode.h"
#include "dpcm/dpcm.h"

namespace {

constexpr size_t kGroupSteps = 8;
constexpr size_t kSampleBytes = 2;
constexpr size_t kSinkFlushGroups = 32768;

void sink_fail(cv_sink *s, convert_result r) {
  if (s->result != kConvertOk)
    return;
  s->result = r;
  s->error = errno;
}

// Hands the filled buffers to the writer, and fills the others next. After
// a failure the bytes are dropped: the outputs are not kept.
void sink_flush(cv_sink *s, bool more_follows) {
  if (s->result == kConvertOk) {
    int error = 0;
    convert_result r = cv_writer_submit(&s->writer, s->wav_bytes[s->cur].data(),
                                        s->wav ? s->held * kGroupSteps * kSampleBytes : 0,
                                        s->code_bytes[s->cur].data(), s->code ? s->held : 0,
                                        more_follows, &error);
    if (r != kConvertOk) {
      s->result = r;
      s->error = error;
    }
    s->cur ^= 1;
  }
  s->held = 0;
}

// Whole groups of levels into the preview's samples and the packed stream.
void sink_groups(cv_sink *s, const int8_t *levels, size_t groups) {
  size_t n = groups * kGroupSteps;
  if (s->code)
    dpcm_pack_levels(s->prev_level, s->highest, levels, n, s->code_bytes[s->cur].data() + s->held);
  if (s->wav) {
    uint8_t *to = s->wav_bytes[s->cur].data() + s->held * kGroupSteps * kSampleBytes;
    if (s->preview == kCvPreviewFull)
      dpcm_render_levels_full(levels, n, s->bits, to);
    else
      dpcm_render_levels(levels, n, to);
  }
  s->prev_level = levels[n - 1];
  s->steps += n;
  s->held += groups;
  if (s->held == kSinkFlushGroups)
    sink_flush(s, true);
}

// Hands the report and the picture every step whose level and reference
// are both known.
void sink_pair(cv_sink *s) {
  if (!s->acc)
    return;
  for (;;) {
    size_t nr, nl;
    const double *ref = static_cast<const double *>(cv_queue_front(&s->reference, &nr));
    const int8_t *lv = static_cast<const int8_t *>(cv_queue_front(&s->levels, &nl));
    size_t n = std::min(nr, nl);
    if (n == 0)
      break;
    q_report_add(s->acc, ref, lv, n);
    if (s->plot) {
      s->scaled.assign(ref, ref + n);
      for (double &x : s->scaled)
        x *= s->gain;
      q_plot_add(s->plot, s->scaled.data(), lv, n);
    }
    cv_queue_pop(&s->reference, n);
    cv_queue_pop(&s->levels, n);
  }
  if (s->reference.failed || s->levels.failed) {
    errno = s->reference.failed ? s->reference.error : s->levels.error;
    sink_fail(s, kConvertTempFailed);
  }
}

} // namespace

void cv_sink_put(cv_sink *s, const int8_t *levels, size_t n) {
  if (s->acc) {
    cv_queue_push(&s->levels, levels, n);
    sink_pair(s);
  } else if (s->plot) {
    q_plot_add(s->plot, nullptr, levels, n);
  }
  if (!s->wav && !s->code) {
    s->steps += n;
    return;
  }
  size_t i = 0;
  // A group begun before: filled level by level.
  for (; i < n && s->group_len > 0; ++i) {
    s->group[s->group_len++] = levels[i];
    if (s->group_len == kGroupSteps) {
      sink_groups(s, s->group, 1);
      s->group_len = 0;
    }
  }
  // Whole groups at a time, as many as the buffers have room for.
  while (n - i >= kGroupSteps) {
    size_t groups = std::min((n - i) / kGroupSteps, kSinkFlushGroups - s->held);
    sink_groups(s, levels + i, groups);
    i += groups * kGroupSteps;
  }
  for (; i < n; ++i)
    s->group[s->group_len++] = levels[i];
}

void cv_sink_reference(cv_sink *s, const double *values, size_t n) {
  if (!s->acc || n == 0)
    return;
  cv_queue_push(&s->reference, values, n);
  sink_pair(s);
}

void cv_sink_init(cv_sink *s, int32_t bits, int32_t start_level, std::FILE *wav, std::FILE *code,
                  q_report_acc *acc, q_plot *plot, double gain, size_t budget_bytes,
                  const cv_temp *temp, cv_preview preview) {
  dpcm_params p = {100, 100, bits};
  dpcm_state bounds;
  dpcm_init(&bounds, &p);
  s->wav = wav;
  s->code = code;
  s->highest = bounds.highest;
  s->bits = bits;
  s->preview = preview;
  s->prev_level = start_level;
  s->group_len = 0;
  for (int b = 0; b < 2; ++b) {
    s->wav_bytes[b].resize(wav ? kSinkFlushGroups * kGroupSteps * kSampleBytes : 0);
    s->code_bytes[b].resize(code ? kSinkFlushGroups : 0);
  }
  s->held = 0;
  s->cur = 0;
  cv_writer_init(&s->writer, wav, code);
  s->steps = 0;
  s->result = kConvertOk;
  s->error = 0;
  s->acc = acc;
  s->plot = plot;
  s->gain = gain;
  cv_queue_init(&s->reference, sizeof(double), budget_bytes, temp);
  cv_queue_init(&s->levels, sizeof(int8_t), budget_bytes, temp);
}

void cv_sink_free(cv_sink *s) {
  cv_writer_finish(&s->writer);
  cv_queue_free(&s->reference);
  cv_queue_free(&s->levels);
}

convert_result cv_sink_finish(cv_sink *s) {
  sink_pair(s);
  if (s->plot && s->acc) { // steps past the reference's end
    for (;;) {
      size_t n;
      const int8_t *rest = static_cast<const int8_t *>(cv_queue_front(&s->levels, &n));
      if (n == 0)
        break;
      q_plot_add(s->plot, nullptr, rest, n);
      cv_queue_pop(&s->levels, n);
    }
  }
  sink_flush(s, false);
  int error = errno;
  convert_result r = cv_writer_finish(&s->writer);
  if (s->result == kConvertOk && r != kConvertOk) {
    s->result = r;
    s->error = errno;
  }
  errno = error;
  return s->result;
}
