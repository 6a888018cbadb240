// The modulator: targets, the step rule at the bounds and past the data,
// the phase accumulator's reads, and the block encoder against single steps.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "dpcm/dpcm.h"
#include "tests/test_util.h"

namespace {

std::unique_ptr<wave_src> open_source(const bytes &file) {
  static std::string dir = temp_dir();
  static int serial = 0;
  std::string path = dir + "/src" + std::to_string(serial++) + ".wav";
  write_file(path, file);
  auto src = std::make_unique<wave_src>();
  if (open_wave_src(src.get(), path.c_str()) != 0) return nullptr;
  return src;
}

struct stepped {
  std::vector<int> levels;
  std::vector<int> ups;
  bytes samples; // the rendered 16-bit samples, in file order
};

// Runs n single steps on a fresh state.
stepped step_n(const bytes &file, dpcm_params params, size_t n) {
  auto src = open_source(file);
  dpcm_state st;
  dpcm_init(&st, &params);
  stepped out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t s[2];
    out.ups.push_back(dpcm_step(&st, src.get(), s));
    out.levels.push_back(st.level);
    out.samples.push_back(s[0]);
    out.samples.push_back(s[1]);
  }
  close_wave_src(src.get());
  return out;
}

constexpr dpcm_params k100_100_7 = {100, 100, 7};

TEST(DpcmStep, EightBitSources) {
  stepped loud = step_n(simple_wav(1, 8000, 8, bytes(8, 0xFF)), k100_100_7, 8);
  EXPECT_EQ(loud.levels, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(loud.ups, std::vector<int>(8, 1));
  EXPECT_EQ(loud.samples, (bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}));

  stepped silence = step_n(simple_wav(1, 8000, 8, bytes(8, 0x80)), k100_100_7, 8);
  EXPECT_EQ(silence.levels, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(silence.ups, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0}));

  stepped quiet = step_n(simple_wav(1, 8000, 8, bytes(8, 0x00)), k100_100_7, 8);
  EXPECT_EQ(quiet.levels, (std::vector<int>{-1, -2, -3, -4, -5, -6, -7, -8}));
  EXPECT_EQ(quiet.ups, std::vector<int>(8, 0));
  EXPECT_EQ(quiet.samples, (bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFD, 0xFF, 0xFC, 0xFF, 0xFB,
                                  0xFF, 0xFA, 0xFF, 0xF9, 0xFF, 0xF8}));
}

TEST(DpcmTarget, LoudestSampleByBitDepth) {
  const int want[] = {43, 46, 50, 55, 60, 67, 75};
  for (int bits = 2; bits <= 8; ++bits) {
    dpcm_params p = {100, 100, bits};
    EXPECT_EQ(dpcm_target(0x7FFF, &p), want[bits - 2]) << bits << " bits";
    EXPECT_EQ(dpcm_target(-32768, &p), -want[bits - 2]) << bits << " bits";
  }
}

TEST(DpcmTarget, LargeAmplitudesAreExact) {
  // 32767 * 2147483647 * 12 / 16 = 52774947495936 (exact);
  // (52774947495936 + 16384) >> 15 = 1610563583.
  dpcm_params p = {100, 2147483647, 8};
  EXPECT_EQ(dpcm_target(32767, &p), 1610563583);
  EXPECT_EQ(dpcm_target(-32768, &p), -1610612735);
  // 32767 * 6000 * 12 overflows 32 bits; / 18 = 131068000, + 16384 >> 15 = 4000.
  dpcm_params q = {100, 6000, 7};
  EXPECT_EQ(dpcm_target(32767, &q), 4000);
}

TEST(DpcmStep, LevelsAreHeldAtTheBounds) {
  stepped at7 = step_n(simple_wav(1, 8000, 8, bytes(200, 0xFF)), k100_100_7, 200);
  EXPECT_EQ(at7.levels[62], 63);
  EXPECT_EQ(at7.levels.back(), 63);
  EXPECT_EQ(at7.ups.back(), 1) << "up, also when the bound holds the level";
  EXPECT_EQ(at7.samples[398], 0x00);
  EXPECT_EQ(at7.samples[399], 0x3F);

  stepped at8 = step_n(simple_wav(1, 8000, 8, bytes(200, 0xFF)), {100, 100, 8}, 200);
  EXPECT_EQ(at8.levels[74], 75);
  EXPECT_EQ(at8.levels[75], 74);
  EXPECT_EQ(at8.levels[76], 75) << "a target equal to the level steps up";

  stepped at2 = step_n(simple_wav(1, 8000, 8, bytes(20, 0x00)), {100, 100, 2}, 20);
  EXPECT_EQ(at2.levels[0], -1);
  EXPECT_EQ(at2.levels[1], -2);
  EXPECT_EQ(at2.levels.back(), -2);
  EXPECT_EQ(at2.samples[38], 0xFF);
  EXPECT_EQ(at2.samples[39], 0xFE);
}

TEST(DpcmStep, PastTheDataTheLevelWalksBackToZero) {
  stepped s = step_n(simple_wav(1, 8000, 8, bytes(5, 0xFF)), k100_100_7, 14);
  EXPECT_EQ(s.levels, (std::vector<int>{1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 1, 0, 1, 0}));
}

TEST(DpcmStep, RateTwoHundredReusesEachSample) {
  stepped s = step_n(simple_wav(1, 8000, 8, bytes(8, 0x80)), {200, 100, 7}, 16);
  for (size_t i = 0; i < s.levels.size(); ++i) EXPECT_EQ(s.levels[i], i % 2 == 0 ? 1 : 0);
}

TEST(DpcmPhase, SamplesReadUpToEachStep) {
  for (int32_t rate : {1, 3, 37, 50, 99, 100, 101, 200, 333, 999, 1000}) {
    int32_t phase = kPhaseStart;
    int64_t read = 0;
    for (int64_t k = 1; k <= 3000; ++k) {
      read += dpcm_reads_for_step(&phase, rate);
      // The smallest R with 99 + R * rate >= 100 * k.
      int64_t want = (100 * k - 99 + rate - 1) / rate;
      ASSERT_EQ(read, want) << "rate " << rate << ", step " << k;
    }
  }
}

// At a rate in Hz the accumulator starts at S - 1, adds HZ for each sample
// and takes S for each step: up to step k it has read the smallest R with
// (S - 1) + R * HZ >= S * k, and a run makes groups while a sample is left
// before them, as at a rate percent.
TEST(DpcmPhase, RatesInHz) {
  const struct {
    uint64_t hz, source;
  } rates[] = {{16574, 44100}, {441, 44100}, {441000, 44100}, {44101, 44100}, {7, 601},
               {6009, 601},    {22049, 22050}, {1, 1},        {2147483647, 4294967295u}};
  for (const auto &r : rates) {
    uint64_t phase = r.source - 1, read = 0;
    std::vector<uint64_t> read_before_group = {0};
    for (uint64_t k = 1; k <= 3000; ++k) {
      read += dpcm_reads_for_step_hz(&phase, r.hz, r.source);
      uint64_t want = (r.source * k - (r.source - 1) + r.hz - 1) / r.hz;
      ASSERT_EQ(read, want) << r.hz << " Hz of " << r.source << ", step " << k;
      if (k % 8 == 0) read_before_group.push_back(read);
    }
    dpcm_params p = {0, 100, 7, int32_t(r.hz), uint32_t(r.source)};
    for (uint64_t samples = 0; read_before_group.back() >= samples; ++samples) {
      uint64_t groups = 0;
      while (read_before_group[groups] < samples) ++groups;
      ASSERT_EQ(dpcm_groups_at(samples, &p), groups) << r.hz << " Hz of " << r.source;
    }
  }
}

// A rate in Hz that is a whole percent of the source's runs as that
// percent; another runs in Hz; one outside 1 % to 1000 % is refused.
TEST(DpcmPhase, RatesInHzSettle) {
  const struct {
    int32_t hz;
    uint32_t source;
    bool ok;
    int32_t percent;
    uint32_t source_hz;
  } cases[] = {
      {16317, 44100, true, 37, 0},     {22050, 44100, true, 50, 0}, {441000, 44100, true, 1000, 0},
      {441, 44100, true, 1, 0},        {16574, 44100, true, 0, 44100},
      {440, 44100, false, 0, 0},       {441001, 44100, false, 0, 0}, {80, 8000, true, 1, 0},
      {11, 1001, true, 0, 1001},       {10, 1001, false, 0, 0},      {1, 1, true, 100, 0},
      {2, 7, true, 0, 7},              {70, 7, true, 1000, 0},        {71, 7, false, 0, 0},
  };
  for (const auto &c : cases) {
    dpcm_params p = {0, 100, 7, c.hz};
    EXPECT_EQ(dpcm_settle_hz(&p, c.source), c.ok) << c.hz << " Hz of " << c.source;
    EXPECT_EQ(p.rate_percent, c.percent) << c.hz << " Hz of " << c.source;
    EXPECT_EQ(p.source_hz, c.source_hz) << c.hz << " Hz of " << c.source;
  }
}

// The closed form of the group count against the phase walk: a group runs
// while fewer than all samples were read before it.
TEST(DpcmPhase, GroupsForASourceLength) {
  for (int32_t rate : {1, 3, 50, 99, 100, 101, 200, 333, 1000}) {
    std::vector<uint64_t> read_before_group = {0}; // samples read before each group
    int32_t phase = kPhaseStart;
    uint64_t read = 0;
    while (read_before_group.back() < 3000) {
      for (int i = 0; i < 8; ++i) read += dpcm_reads_for_step(&phase, rate);
      read_before_group.push_back(read);
    }
    for (uint64_t samples = 0; samples <= 3000; ++samples) {
      uint64_t groups = 0;
      while (read_before_group[groups] < samples) ++groups;
      ASSERT_EQ(dpcm_groups_for(samples, rate), groups) << "rate " << rate << ", " << samples;
    }
  }
  EXPECT_EQ(dpcm_groups_for(UINT64_MAX, 1000), UINT64_MAX / 8) << "saturates";
}

// The block encoder against the single step, group by group, with the data
// left tested before each group, over sources and parameters that cover
// every rate regime, bit depth, sample width and ragged end.
TEST(DpcmEncode, MatchesSingleSteps) {
  struct source {
    uint16_t channels, bits;
    size_t bytes_long;
  };
  const source sources[] = {{1, 8, 1},  {1, 8, 37},   {1, 16, 40001}, {2, 16, 9},
                            {1, 24, 301}, {1, 16, 70000}, {1, 8, 131072}, {1, 32, 4099}};
  const dpcm_params param_sets[] = {{100, 100, 7},  {50, 100, 7},   {1, 100, 2},
                                    {3, 5000, 8},   {99, 2, 4},     {101, 300, 6},
                                    {400, 100, 7},  {1000, 100, 3}, {100, 2147483647, 8},
                                    {333, 7000, 5}, {100, 100, 2},  {100, 100, 8},
                                    // Rates in Hz that are no whole percent of the source's.
                                    {0, 100, 7, 16574, 44100}, {0, 300, 6, 44101, 44100},
                                    {0, 100, 3, 3331, 8000},   {0, 5000, 8, 79999, 8000},
                                    {0, 2, 4, 81, 8001},       {0, 100, 2, 29, 1000}};
  std::mt19937 rng(12345);
  for (const source &s : sources) {
    bytes data(s.bytes_long);
    // A slow sine with noise, so that levels both climb and hit the bounds.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(128 + (i / 97 % 2 ? 100 : -100) + rng() % 40);
    bytes file = simple_wav(s.channels, 8000, s.bits, data);
    for (const dpcm_params &p : param_sets) {
      SCOPED_TRACE(testing::Message() << s.bits << "-bit x" << s.channels << ", " << s.bytes_long
                                      << " bytes, rate " << p.rate_percent << " (" << p.rate_hz
                                      << " Hz of " << p.source_hz << ") amp " << p.max_amp
                                      << " bits " << p.out_bits);
      // Single steps.
      auto a = open_source(file);
      dpcm_state sa;
      dpcm_init(&sa, &p);
      bytes want_wav, want_code;
      while (a->data_left != 0) {
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) {
          uint8_t sample[2];
          if (dpcm_step(&sa, a.get(), sample)) byte |= uint8_t(1u << i);
          want_wav.push_back(sample[0]);
          want_wav.push_back(sample[1]);
        }
        want_code.push_back(byte);
      }
      close_wave_src(a.get());
      uint64_t samples = (s.bytes_long + s.bits / 8 - 1) / (s.bits / 8);
      EXPECT_EQ(want_code.size(), dpcm_groups_at(samples, &p))
          << "groups known before the first step";

      // Blocks, of the full size and of a few odd sizes.
      for (size_t max_groups : {kBlockGroups, size_t(1), size_t(3), size_t(1000)}) {
        auto b = open_source(file);
        dpcm_state sb;
        dpcm_init(&sb, &p);
        auto blk = std::make_unique<dpcm_block>();
        dpcm_block_init(blk.get(), &p);
        std::vector<uint8_t> wav(kBlockSteps * 2), code(kBlockGroups);
        bytes got_wav, got_code;
        while (b->data_left != 0) {
          size_t n = dpcm_encode(&sb, blk.get(), b.get(), max_groups, wav.data(), code.data());
          ASSERT_GT(n, 0u);
          got_wav.insert(got_wav.end(), wav.begin(), wav.begin() + long(16 * n));
          got_code.insert(got_code.end(), code.begin(), code.begin() + long(n));
        }
        close_wave_src(b.get());
        ASSERT_EQ(got_code, want_code) << "blocks of " << max_groups;
        ASSERT_EQ(got_wav, want_wav) << "blocks of " << max_groups;
        EXPECT_EQ(sb.level, sa.level);
        EXPECT_EQ(sb.phase, sa.phase);
        EXPECT_EQ(sb.hz_phase, sa.hz_phase);
        EXPECT_EQ(sb.target, sa.target);
      }
    }
  }
}

} // namespace
