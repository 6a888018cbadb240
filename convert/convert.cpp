// One conversion of an open source into two open streams: the preview's
// header, the plain stage or the pipeline, then the header's true sizes.
#include "convert/convert.h"

#include <cerrno>

#include "convert/plain.h"

namespace {

constexpr size_t kSampleBytes = 2; // the output is 16-bit mono
constexpr size_t kGroupSteps = 8;
// Most groups whose samples a 44-byte header can size.
constexpr uint64_t kMaxRiffGroups = kMaxRiffDataBytes / (kGroupSteps * kSampleBytes);

uint32_t saturate_32(uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

bool write_all(std::FILE *f, const uint8_t *bytes, size_t n) {
  return std::fwrite(bytes, 1, n, f) == n;
}

// Sizes rewritten with what was written where the preview can be rewound
// (which flushes it), else the sizes it would have and the preview
// flushed; then the packed stream flushed.
convert_result finish_streams(std::FILE *wav, std::FILE *code, wavout_params *header_params,
                              uint64_t groups, bool rewind) {
  const uint64_t data_bytes = groups * kGroupSteps * kSampleBytes;
  if (wav && rewind) {
    if (!wavout_finish(wav, header_params, data_bytes))
      return kConvertWavWriteFailed;
  } else {
    header_params->frames = groups * kGroupSteps;
    if (!header_params->rf64 && data_bytes > kMaxRiffDataBytes)
      header_params->rf64 = true;
    if (wav && std::fflush(wav) != 0)
      return kConvertWavWriteFailed;
  }
  if (code && std::fflush(code) != 0)
    return kConvertCodeWriteFailed;
  return kConvertOk;
}

} // namespace

void output_header_params(const wave_src *src, const dpcm_params *params, wavout_params *out) {
  // The source's rate times rate% / 100, or times Hz / the source's Hz.
  const dpcm_ratio r = dpcm_ratio_of(params);
  uint64_t sample_rate = uint64_t{src->sample_rate} * r.per_read / r.per_step * src->channels;
  out->sample_rate = saturate_32(sample_rate);
  out->bytes_per_sample = kSampleBytes;
  out->channels = 1;
  // A source of unknown length (a pipe): the 44-byte header, with the
  // sizes its data declares (saturated), made true at the end; RF64 only
  // should the data pass what it can size.
  if (!src->length_known) {
    out->rf64 = false;
    uint64_t frames = src->data_left / src->block_align;
    out->frames = src->data_left >= 0xFFFFFFFFu || frames > 0xFFFFFFFFu
                      ? 0xFFFFFFFFu // a streaming writer's "unknown": every size saturates
                      : saturate_32(dpcm_mul_div(frames, r.per_read, r.per_step) * src->channels);
    return;
  }
  // The groups the run will make, known before the first step: past what a
  // 32-bit size holds the preview is RF64, declaring them all.
  uint64_t groups = dpcm_groups_at(cv_data_samples(src), params);
  out->rf64 = groups > kMaxRiffGroups;
  if (out->rf64) {
    out->frames = groups * kGroupSteps;
  } else {
    uint64_t frames = dpcm_mul_div(src->data_left / src->block_align, r.per_read, r.per_step);
    out->frames = saturate_32(frames * src->channels);
  }
}

void cv_header_params(const cv_source *in, const dpcm_params *params, wavout_params *out) {
  if (in->src) {
    output_header_params(in->src, params, out);
    return;
  }
  // Samples in memory: the length is known, as a file's.
  const dpcm_ratio r = dpcm_ratio_of(params);
  out->sample_rate = saturate_32(uint64_t{in->sample_rate} * r.per_read / r.per_step * in->channels);
  out->bytes_per_sample = kSampleBytes;
  out->channels = 1;
  const uint64_t groups = dpcm_groups_at(in->count, params);
  out->rf64 = groups > kMaxRiffGroups;
  out->frames = out->rf64 ? groups * kGroupSteps
                          : saturate_32(dpcm_mul_div(in->count / in->channels, r.per_read,
                                                     r.per_step) *
                                        in->channels);
}

uint64_t expected_steps(const wave_src *src, const cv_settings *s) {
  cv_source in = cv_source_of(const_cast<wave_src *>(src));
  return cv_expected_steps(&in, s);
}

convert_result cv_convert(const cv_settings *s, cv_source *in, wavout_params *header, bool rewind,
                          std::FILE *wav, std::FILE *code, uint64_t *groups, q_report *report,
                          q_plot *plot, uint64_t *pad_groups) {
  *groups = 0;
  if (pad_groups)
    *pad_groups = 0;
  if (wav) {
    uint8_t bytes[kMaxHeaderBytes];
    wavout_make_header(bytes, header);
    if (!write_all(wav, bytes, wavout_header_bytes(header)))
      return kConvertWavWriteFailed;
  }
  convert_result r;
  const cv_layout *layout = cv_layout_is_plain(&s->layout) ? nullptr : &s->layout;
  int32_t last_level = s->start_level;
  // A file is read on a thread of its own where one can be had.
  if (in->src)
    wav_read_ahead_start(in->src);
  if (in->src && cv_is_plain(s) && !report && !plot) {
    r = cv_plain(&s->params, in->src, wav, code, groups, &s->progress, s->cancel, layout,
                 &last_level, s->preview);
  } else {
    uint64_t steps;
    r = cv_pipeline(s, in, wav, code, &steps, report, plot, nullptr, &last_level);
    *groups = steps / kGroupSteps;
  }
  if (r != kConvertOk)
    return r;
  if (layout) {
    uint64_t padding;
    r = cv_pad_streams(layout, s->params.out_bits, last_level, *groups, wav, code, &padding);
    if (r != kConvertOk)
      return r;
    *groups += padding;
    if (pad_groups)
      *pad_groups = padding;
  }
  return finish_streams(wav, code, header, *groups, rewind);
}

convert_result convert_streams(const cv_settings *s, wave_src *src, std::FILE *wav, std::FILE *code,
                               uint64_t *groups, q_report *report, q_plot *plot,
                               uint64_t *pad_groups) {
  wavout_params header;
  output_header_params(src, &s->params, &header);
  cv_source in = cv_source_of(src);
  return cv_convert(s, &in, &header, true, wav, code, groups, report, plot, pad_groups);
}

convert_result convert_streams(const dpcm_params *params, wave_src *src, std::FILE *wav,
                               std::FILE *code, uint64_t *groups) {
  cv_settings s = cv_default_settings(params);
  return convert_streams(&s, src, wav, code, groups);
}
