// The browser build's progress: each change handed to the page's worker
// (Module.onProgress), which draws the bar; no terminal line.
#include <cstdint>

#include <emscripten.h>

#include "cli/progress.h"

namespace {

// Byte counts pass as doubles: exact up to 2^53, far beyond what a page holds.
EM_JS(void, post_progress, (int32_t phase, double done, double total), {
  if (Module.onProgress)
    Module.onProgress(phase, done, total);
});

void forward(void *, int32_t phase, uint64_t done, uint64_t total) {
  post_progress(phase, static_cast<double>(done), static_cast<double>(total));
}

// Installed before main runs.
const bool installed = (progress_listen({forward, nullptr}), true);

} // namespace
