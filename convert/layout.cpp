// The packed stream's layout: bytes with their bits reversed for the
// most-significant-first order, the copy into the C include, and the
// padding steps after the stream's last.
#include "convert/layout.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "convert/c_array.h"
#include "convert/settings.h"
#include "convert/sink.h"
#include "dpcm/bit_order.h"
#include "dpcm/dpcm.h"

namespace {

constexpr size_t kGroupSteps = 8;
constexpr size_t kPadChunkGroups = 4096; // padding groups handed to the sink at a time

} // namespace

cv_layout cv_default_layout() {
  cv_layout l;
  l.msb_first = false;
  l.pad_bytes = 0;
  l.c_array = nullptr;
  return l;
}

// Padding to 0 or 1 bytes never adds a group, so both count as plain. cv_pipeline gives the sink's
// writer a layout only when this is false.
bool cv_layout_is_plain(const cv_layout *l) {
  return !l->msb_first && l->pad_bytes <= 1 && !l->c_array;
}

convert_result cv_layout_write(const cv_layout *l, std::FILE *code, const uint8_t *bytes,
                               size_t n) {
  // Reversal goes through this scratch buffer because the caller's bytes are const, so the stream
  // is handled in pieces of at most 4096 bytes.
  uint8_t reversed[4096];
  for (size_t at = 0; at < n;) {
    size_t m = std::min(sizeof reversed, n - at);
    const uint8_t *out = bytes + at;
    if (l->msb_first) {
      dpcm_reverse_bytes(out, m, reversed);
      out = reversed;
    }
    if (std::fwrite(out, 1, m, code) != m)
      return kConvertCodeWriteFailed;
    // The include gets the same bytes as code, already reversed if asked, and only after code has
    // accepted them.
    if (l->c_array && !cv_c_array_add(l->c_array, out, m))
      return kConvertArrayWriteFailed;
    at += m;
  }
  return kConvertOk;
}

uint64_t cv_pad_groups(uint64_t groups, uint32_t pad_bytes) {
  if (pad_bytes <= 1)
    return 0;
  // For 10 groups and pad_bytes 4, over is 2, so 2 more groups make 12; 12 groups need none.
  uint64_t over = groups % pad_bytes;
  return over == 0 ? 0 : pad_bytes - over;
}

convert_result cv_pad_streams(const cv_layout *l, int32_t bits, int32_t last_level, uint64_t groups,
                              std::FILE *wav, std::FILE *code, uint64_t *pad_groups) {
  *pad_groups = cv_pad_groups(groups, l->pad_bytes);
  if (*pad_groups == 0)
    return kConvertOk;
  // Only the lowest and highest level are used from this state; the steps below aim at a level
  // directly, not at a scaled sample.
  dpcm_params p = {100, 100, bits};
  dpcm_state bounds;
  dpcm_init(&bounds, &p);
  cv_temp no_temp = {nullptr, nullptr};
  cv_sink sink;
  // Starting the sink at last_level makes the padding carry on from the stream's last step. No
  // plot is passed, so the picture leaves the padding out.
  cv_sink_init(&sink, bits, last_level, wav, code, nullptr, nullptr, 0.0, 0, &no_temp);
  cv_writer_set_layout(&sink.writer, l);
  std::vector<int8_t> levels(kPadChunkGroups * kGroupSteps);
  int32_t level = last_level;
  for (uint64_t left = *pad_groups; left > 0 && sink.result == kConvertOk;) {
    // Whole groups only, at most 4096 * 8 = 32768 levels, so every put ends on a byte boundary.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPadChunkGroups)) * kGroupSteps;
    for (size_t k = 0; k < n; ++k) {
      uint32_t up;
      // The target stays last_level while level carries over from chunk to chunk, so the
      // alternation runs on unbroken.
      level = dpcm_move(level, last_level, bounds.lowest, bounds.highest, &up);
      levels[k] = static_cast<int8_t>(level);
    }
    cv_sink_put(&sink, levels.data(), n);
    left -= n / kGroupSteps;
  }
  convert_result r = cv_sink_finish(&sink);
  // Saved before the sink is freed and put into errno last, so that the clean-up cannot overwrite
  // the reason.
  int error = sink.error;
  cv_sink_free(&sink);
  errno = error;
  return r;
}
