// The plain conversion's stage: the phase accumulator's held samples
// through the one-step rule from level 0, run by the block encoder a block
// of groups at a time, one buffer written (on a thread of its own once a
// run needs a second) while the next is made. It is the pipeline's default
// stage, the fast form of hold and greedy, and its outputs are the ones the
// byte-exact tests pin down.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "convert/pipeline.h"
#include "convert/settings.h"
#include "dpcm/dpcm.h"
#include "wav/wav.h"

// Every group after the header: samples to wav, packed directions to code
// (either may be nullptr: not written; the stream through layout, when not
// nullptr). *groups gets the groups written, and *last_level (when not
// nullptr) the level after the last step. errno holds a failed write's
// reason. cancel (nullptr: none) is checked before each write: once set,
// the run ends with kConvertCancelled. The samples are rendered as preview
// says.
convert_result cv_plain(const dpcm_params *params, wave_src *src, std::FILE *wav, std::FILE *code,
                        uint64_t *groups, const cv_progress *progress,
                        const std::atomic<bool> *cancel = nullptr,
                        const cv_layout *layout = nullptr, int32_t *last_level = nullptr,
                        cv_preview preview = kCvPreviewClassic);
