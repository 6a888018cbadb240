// The plain conversion: held samples through the one-step rule from level
// 0, run by the block encoder, its buffers written while the next fill.
#include "convert/plain.h"

#include <cerrno>
#include <memory>
#include <new>

#include "convert/writer.h"
#include "dpcm/decode.h"

namespace {

constexpr size_t kSampleBytes = 2; // the output is 16-bit mono
constexpr size_t kGroupSteps = 8;

// Blocks gathered before each write: few, large writes.
constexpr size_t kBlocksPerWrite = 16;

// Scratch space for one run, kept off the stack.
struct out_buffer {
  uint8_t wav_bytes[kBlocksPerWrite * kBlockGroups * kGroupSteps * kSampleBytes];
  uint8_t code_bytes[kBlocksPerWrite * kBlockGroups];
};

// Two buffers: one is written while the next is made.
struct convert_work {
  dpcm_block block;
  out_buffer out[2];
};

} // namespace

convert_result cv_plain(const dpcm_params *params, wave_src *src, std::FILE *wav, std::FILE *code,
                        uint64_t *groups, const cv_progress *progress,
                        const std::atomic<bool> *cancel, const cv_layout *layout,
                        int32_t *last_level, cv_preview preview) {
  *groups = 0;
  std::unique_ptr<convert_work> work(new (std::nothrow) convert_work);
  if (!work)
    return kConvertNoMemory;
  const uint64_t data_bytes = src->data_left;
  cv_writer writer;
  cv_writer_init(&writer, wav, code);
  cv_writer_set_layout(&writer, layout);
  convert_result written = kConvertOk;
  int error = 0;
  dpcm_state state;
  dpcm_init(&state, params);
  dpcm_block_init(&work->block, params);
  int cur = 0;
  bool read_failed = false;
  bool cancelled = false;
  // Data left is tested only before each group: a group once begun makes
  // all eight steps, fetching zeros past the end of the data.
  while (src->data_left != 0 && !read_failed && written == kConvertOk) {
    if (cv_cancelled(cancel)) {
      cancelled = true;
      break;
    }
    out_buffer *buf = &work->out[cur];
    size_t n = 0; // groups gathered for this write
    while (src->data_left != 0 && n + kBlockGroups <= kBlocksPerWrite * kBlockGroups) {
      n += dpcm_encode(&state, &work->block, src, kBlockGroups,
                       buf->wav_bytes + n * kGroupSteps * kSampleBytes, buf->code_bytes + n);
      if (src->read_error) {
        read_failed = true;
        break;
      }
    }
    if (read_failed)
      break;
    // Full scale: the block encoder's samples rendered again, apart from
    // its own loop, which stays as fast as it is.
    if (preview == kCvPreviewFull)
      dpcm_rerender_full(buf->wav_bytes, n * kGroupSteps, params->out_bits);
    if (progress->fn)
      progress->fn(progress->ctx, kCvPhaseConvert, data_bytes - src->data_left, data_bytes);
    written = cv_writer_submit(&writer, buf->wav_bytes, n * kGroupSteps * kSampleBytes,
                               buf->code_bytes, n, src->data_left != 0, &error);
    *groups += n;
    cur ^= 1;
  }
  convert_result last = cv_writer_finish(&writer);
  if (last_level)
    *last_level = state.level;
  if (read_failed)
    return kConvertReadFailed;
  if (cancelled)
    return kConvertCancelled;
  if (written != kConvertOk) {
    errno = error;
    return written;
  }
  return last;
}
