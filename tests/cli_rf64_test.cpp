// End to end: a preview past 4 GiB is written as RF64 and read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cli/convert.h"
#include "convert/convert.h"
#include "tests/test_util.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

bytes read_range(const std::string &path, uint64_t at, size_t n) {
  bytes out(n);
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = pread(fd, out.data(), n, off_t(at));
  close(fd);
  out.resize(got > 0 ? size_t(got) : 0);
  return out;
}

uint64_t size_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bytes le64(uint64_t v) { return cat({le32(uint32_t(v)), le32(uint32_t(v >> 32))}); }

// A folder beside the build, on its disk, removed with what it holds.
struct scratch_folder {
  std::string path;
  ~scratch_folder() {
    if (!path.empty())
      std::system(("rm -rf '" + path + "'").c_str());
  }
};

// A 3 GiB data chunk of 24-bit silence (sparse: it costs no disk) at rate
// 200: 2^31 steps, a preview whose data is 4 GiB, just past what a 32-bit
// size holds.
TEST(CliRf64, PreviewPastFourGiBRoundTrip) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "4 GiB through the sanitizers takes minutes: run by the release build";
#endif
  struct statvfs fs;
  ASSERT_EQ(statvfs(KRELBY_SCRATCH, &fs), 0);
  uint64_t free_bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
  if (free_bytes < 12 * kGiB)
    GTEST_SKIP() << "needs 12 GiB free beside the build (" << KRELBY_SCRATCH << "), has "
                 << free_bytes / kGiB << " GiB";
  scratch_folder dir;
  std::string tmpl = std::string(KRELBY_SCRATCH) + "/rf64_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir.path = tmpl;

  const uint64_t data_bytes = 3 * kGiB;
  bytes head =
      cat({text("RIFF"), le32(0xFFFFFFFF), text("WAVE"), chunk("fmt ", fmt_body(1, 1, 8000, 24)),
           chunk_head("data", uint32_t(data_bytes))});
  std::string source = dir.path + "/in.wav";
  write_file(source, head);
  ASSERT_EQ(truncate(source.c_str(), off_t(head.size() + data_bytes)), 0);

  run_result r = run_krelby(dir.path, "in.wav 200 100 7");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string wav = dir.path + "/in_dpcm_r200_a100_7b.wav";
  std::string bin = dir.path + "/in_dpcm_r200_a100_7b.bin";

  const uint64_t groups = 268435456; // (200 * (2^30 samples - 1) + 99) / 800 + 1
  const uint64_t preview_data = 16 * groups;
  ASSERT_EQ(size_of(bin), groups);
  ASSERT_EQ(size_of(wav), kRf64HeaderBytes + preview_data);
  bytes want = cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), text("ds64"), le32(28),
                    le64(preview_data + 72), le64(preview_data), le64(8 * groups), le32(0),
                    text("fmt "), le32(16), le16(1), le16(1), le32(16000), le32(32000), le16(2),
                    le16(16), text("data"), le32(0xFFFFFFFF)});
  EXPECT_EQ(read_range(wav, 0, kRf64HeaderBytes), want);
  // Silence: the level steps 1, 0, 1, 0, ... to the last step.
  EXPECT_EQ(read_range(wav, kRf64HeaderBytes, 8), (bytes{0, 1, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(read_range(wav, kRf64HeaderBytes + preview_data - 4, 8), (bytes{0, 1, 0, 0}));
  EXPECT_EQ(read_range(bin, groups - 1, 1), bytes{0x55});

  // krelby reads what it writes.
  auto src = std::make_unique<wave_src>();
  ASSERT_EQ(open_wave_src(src.get(), wav.c_str()), 0);
  EXPECT_EQ(src->data_left, preview_data);
  EXPECT_EQ(src->sample_rate, 16000u);
  close_wave_src(src.get());
}

bool have_sox() { return std::system("command -v sox > /dev/null 2>&1") == 0; }

// sox reads the RF64 layout: the sample count from "ds64", the samples
// after the header. (A small file: sox reads a large one through, slowly.)
TEST(CliRf64, SoxReadsTheLayout) {
  if (!have_sox())
    GTEST_SKIP() << "sox is not installed";
  std::string dir = temp_dir();
  uint8_t h[kMaxHeaderBytes];
  wavout_params p = {1000, 16000, 2, 1, true};
  wavout_make_header(h, &p);
  bytes samples(2000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = uint8_t(i * 7);
  write_file(dir + "/small.wav", cat({bytes(h, h + kRf64HeaderBytes), samples}));
  std::string cmd =
      "cd '" + dir + "' && sox --i -s small.wav > count.txt && sox small.wav -t raw raw.bin";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(dir + "/count.txt"), text("1000\n"));
  EXPECT_EQ(read_file(dir + "/raw.bin"), samples);
}

} // namespace
