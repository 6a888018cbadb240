// The progress line's text from its numbers.
#include <gtest/gtest.h>

#include "cli/progress.h"

namespace {

TEST(CliProgress, TextOfEachKind) {
  struct {
    progress_numbers n;
    const char *text;
  } const cases[] = {
      // phase, done, total, elapsed, phase elapsed, files done, files total
      {{0, 42, 100, 3.2, 3.2, 0, 1}, "krelby: 42%  0:03 elapsed, 0:04 left"},
      {{0, 0, 100, 1.5, 1.5, 0, 1}, "krelby: 0%  0:01 elapsed"},
      {{0, 100, 100, 9.0, 9.0, 0, 1}, "krelby: 100%  0:09 elapsed"},
      {{0, 250, 100, 9.0, 9.0, 0, 1}, "krelby: 100%  0:09 elapsed"},
      {{0, 1, 4, 4000.0, 4000.0, 0, 1}, "krelby: 25%  1:06:40 elapsed, 3:20:00 left"},
      // The size unknown: the bytes read.
      {{0, 900, 0, 2.0, 2.0, 0, 1}, "krelby: 900 bytes read  0:02 elapsed"},
      {{0, 3 << 20, 0, 65.0, 65.0, 0, 1}, "krelby: 3.0 MiB read  1:05 elapsed"},
      // The gain search: its own share and time left.
      {{1, 1, 2, 30.0, 10.0, 0, 1}, "krelby: gain search 50%  0:30 elapsed, 0:10 left"},
      // A batch: the share of all the bytes, and the files done.
      {{0, 300, 1000, 3.0, 3.0, 2, 7}, "krelby: 30%  2 of 7 files  0:03 elapsed, 0:07 left"},
      {{0, 0, 0, 3.0, 3.0, 2, 7}, "krelby: 2 of 7 files  0:03 elapsed"},
  };
  for (const auto &c : cases) EXPECT_EQ(progress_text(&c.n), c.text);
}

} // namespace
