// What is settled only at the end of a stream: the rewound second pass,
// the header that grows into RF64, a picture and a report whose length was
// not known at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quality/plot.h"
#include "quality/quality.h"
#include "tests/test_util.h"
#include "wav/wav.h"

namespace {

bytes ramp_wav(uint32_t samples, int step) {
  bytes data;
  for (uint32_t i = 0; i < samples; ++i) {
    bytes s = le16(static_cast<uint16_t>(static_cast<int16_t>((i * step) % 30000 - 15000)));
    data.insert(data.end(), s.begin(), s.end());
  }
  return simple_wav(1, 8000, 16, data);
}

std::vector<int16_t> read_all(wave_src *src) {
  std::vector<int16_t> out(src->data_left / 2);
  EXPECT_EQ(wav_read_samples(src, out.data(), out.size()), out.size());
  return out;
}

// The second pass reads the file the first one read, whatever is renamed
// over its name in between.
TEST(StreamEnds, RewoundSourceIsTheFileFirstOpened) {
  std::string dir = temp_dir();
  std::string path = dir + "/src.wav";
  write_file(path, ramp_wav(300000, 7)); // past the reader's first block
  write_file(dir + "/other.wav", ramp_wav(1000, 3));
  std::unique_ptr<wave_src> src(new wave_src);
  ASSERT_EQ(open_wave_src(src.get(), path.c_str()), 0);
  EXPECT_TRUE(src->length_known);
  std::vector<int16_t> first = read_all(src.get());
  ASSERT_EQ(std::rename((dir + "/other.wav").c_str(), path.c_str()), 0);
  ASSERT_TRUE(rewind_wave_src(src.get()));
  EXPECT_EQ(read_all(src.get()), first);
  EXPECT_EQ(src->data_taken, first.size() * 2);
  close_wave_src(src.get());
}

// Past 4 GiB the 44-byte header cannot size the data: the data moves in by
// 36 bytes and the header becomes RF64, declaring every byte.
TEST(StreamEnds, HeaderGrowsIntoRf64) {
  std::string path = temp_dir() + "/grow.wav";
  std::FILE *f = std::fopen(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  wavout_params p = {0, 22050, 2, 1, false};
  uint8_t header[kMaxHeaderBytes];
  wavout_make_header(header, &p);
  ASSERT_EQ(std::fwrite(header, 1, kHeaderBytes, f), kHeaderBytes);
  bytes data;
  for (size_t i = 0; i < (size_t{3} << 20) + 5; ++i)
    data.push_back(static_cast<uint8_t>(i * 31));
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  ASSERT_TRUE(wavout_make_room_for_rf64(f, &p, data.size()));
  EXPECT_TRUE(p.rf64);
  p.frames = data.size() / 2;
  wavout_make_header(header, &p);
  ASSERT_EQ(std::fseek(f, 0, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(header, 1, kRf64HeaderBytes, f), kRf64HeaderBytes);
  std::fclose(f);
  bytes got = read_file(path);
  ASSERT_EQ(got.size(), kRf64HeaderBytes + data.size());
  EXPECT_EQ(std::memcmp(got.data(), "RF64", 4), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + kRf64HeaderBytes));
  // And the reader takes it back whole.
  std::unique_ptr<wave_src> src(new wave_src);
  ASSERT_EQ(open_wave_src(src.get(), path.c_str()), 0);
  EXPECT_EQ(src->data_left, data.size() / 2 * 2);
  close_wave_src(src.get());
}

// A picture of unknown length spans the steps added, whatever their count:
// an open plot and one told the count beforehand put the same levels at
// the same places while their columns hold the same steps.
TEST(StreamEnds, OpenPictureSpansTheStepsMade) {
  for (uint64_t steps :
       {uint64_t{1}, uint64_t{500}, uint64_t{kPlotColumns}, uint64_t{kPlotColumns} * 4,
        uint64_t{kPlotColumns} * 4 + 3, uint64_t{123457}}) {
    SCOPED_TRACE(steps);
    std::vector<int8_t> levels(steps);
    for (uint64_t i = 0; i < steps; ++i)
      levels[i] = static_cast<int8_t>(i % 50 - 25);
    std::unique_ptr<q_plot> open(new q_plot);
    q_plot_init_open(open.get(), 1000, -64, 63, false);
    for (uint64_t at = 0; at < steps; at += 777)
      q_plot_add(open.get(), nullptr, levels.data() + at, std::min<uint64_t>(777, steps - at));
    EXPECT_EQ(open->steps_added, steps);
    uint64_t total = 0;
    for (uint32_t c = 0; c < kPlotColumns; ++c)
      total += open->col[c].steps;
    EXPECT_EQ(total, steps);
    std::string svg = q_plot_svg(open.get(), "t");
    // The axis ends at the last step: steps / 1000 seconds, not at a column count.
    std::unique_ptr<q_plot> known(new q_plot);
    q_plot_init(known.get(), steps, 1000, -64, 63, false);
    q_plot_add(known.get(), nullptr, levels.data(), steps);
    std::string want = q_plot_svg(known.get(), "t");
    // The time axis: its ticks' path, drawn over the steps the picture spans.
    auto axis = [](const std::string &s) {
      size_t begin = s.find("id=\"time-ticks\""), end = s.find("/>", begin);
      return begin == std::string::npos ? std::string() : s.substr(begin, end - begin);
    };
    EXPECT_FALSE(axis(svg).empty());
    EXPECT_EQ(axis(svg), axis(want));
  }
}

// A report whose span is settled at the end equals one told it at the start.
TEST(StreamEnds, OpenReportSettlesItsSpanAtTheEnd) {
  std::vector<double> ref(50000);
  std::vector<int8_t> levels(ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    ref[i] = 9000 * std::sin(i * 0.01);
    levels[i] = static_cast<int8_t>(static_cast<int>(ref[i] / 400) + (i % 3) - 1);
  }
  for (uint64_t covered : {uint64_t{49990}, uint64_t{50000}, uint64_t{60000}}) {
    SCOPED_TRACE(covered);
    std::unique_ptr<q_report_acc> known(new q_report_acc), open(new q_report_acc);
    q_report_init(known.get(), 1 / 400.0, -64, 63, covered, 160);
    q_report_init(open.get(), 1 / 400.0, -64, 63, 0, 160);
    q_report_open(open.get());
    for (size_t at = 0; at < ref.size(); at += 3001) {
      size_t n = std::min<size_t>(3001, ref.size() - at);
      q_report_add(known.get(), ref.data() + at, levels.data() + at, n);
      q_report_add(open.get(), ref.data() + at, levels.data() + at, n);
    }
    q_report_close(open.get(), covered);
    q_report a, b;
    q_report_finish(known.get(), &a);
    q_report_finish(open.get(), &b);
    EXPECT_EQ(a.steps, b.steps);
    EXPECT_EQ(a.snr_db, b.snr_db);
    EXPECT_EQ(a.segsnr_db, b.segsnr_db);
    EXPECT_EQ(a.overload_pct, b.overload_pct);
    EXPECT_EQ(a.clipped_pct, b.clipped_pct);
  }
}

} // namespace
