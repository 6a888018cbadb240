// The packed stream's decoder: it gives back the preview, follows the step
// rule from any start level, and packs only whole bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>

#include "dpcm/decode.h"
#include "dpcm/dpcm.h"
#include "tests/test_util.h"

namespace {

struct encoded {
  bytes wav;  // the preview's samples, as the conversion writes them
  bytes code; // the packed stream
};

// The conversion's two outputs (without the header) for a source file.
encoded encode(const bytes &file, dpcm_params params) {
  static std::string dir = temp_dir();
  static int serial = 0;
  std::string path = dir + "/src" + std::to_string(serial++) + ".wav";
  write_file(path, file);
  auto src = std::make_unique<wave_src>();
  EXPECT_EQ(open_wave_src(src.get(), path.c_str()), 0);
  dpcm_state st;
  dpcm_init(&st, &params);
  auto blk = std::make_unique<dpcm_block>();
  dpcm_block_init(blk.get(), &params);
  std::vector<uint8_t> wav(kBlockSteps * 2), code(kBlockGroups);
  encoded out;
  while (src->data_left != 0) {
    size_t n = dpcm_encode(&st, blk.get(), src.get(), kBlockGroups, wav.data(), code.data());
    out.wav.insert(out.wav.end(), wav.begin(), wav.begin() + long(16 * n));
    out.code.insert(out.code.end(), code.begin(), code.begin() + long(n));
  }
  close_wave_src(src.get());
  return out;
}

// A 16-bit mono source: a full-scale sine sweeping from slow to fast, with
// noise. Loud enough, its slow start takes the level to both bounds; fast,
// it leaves the level behind.
bytes sweep_source(size_t samples) {
  std::mt19937 rng(7);
  bytes data;
  for (size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / static_cast<double>(samples);
    double v =
        30000 * std::sin(2 * std::numbers::pi * (0.5 + 60 * t) * t) + double(rng() % 2001) - 1000;
    auto s =
        static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
    data.push_back(static_cast<uint8_t>(s & 0xFF));
    data.push_back(static_cast<uint8_t>(s >> 8));
  }
  return simple_wav(1, 8000, 16, data);
}

int32_t lowest_of(int32_t bits) { return -(1 << bits) / 2; }
int32_t highest_of(int32_t bits) { return (1 << bits) / 2 - 1; }

// Decodes code whole, and also in pieces of odd sizes with either output
// alone, checking that every way gives the same; returns the whole-call result.
void decode_every_way(const bytes &code, int32_t bits, int32_t start, std::vector<int8_t> *levels,
                      bytes *wav) {
  levels->assign(8 * code.size(), 0);
  wav->assign(16 * code.size(), 0);
  dpcm_decoder d;
  dpcm_decoder_init(&d, bits, start);
  dpcm_decode_bytes(&d, code.data(), code.size(), levels->data(), wav->data());
  for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
    std::vector<int8_t> got_levels(levels->size());
    bytes got_wav(wav->size());
    dpcm_decoder a, b, c;
    dpcm_decoder_init(&a, bits, start);
    dpcm_decoder_init(&b, bits, start);
    dpcm_decoder_init(&c, bits, start);
    for (size_t at = 0; at < code.size(); at += piece) {
      size_t n = std::min(piece, code.size() - at);
      dpcm_decode_bytes(&a, code.data() + at, n, got_levels.data() + 8 * at, nullptr);
      dpcm_decode_bytes(&b, code.data() + at, n, nullptr, got_wav.data() + 16 * at);
      dpcm_decode_bytes(&c, code.data() + at, n, nullptr, nullptr);
    }
    EXPECT_EQ(got_levels, *levels) << "levels alone, pieces of " << piece;
    EXPECT_EQ(got_wav, *wav) << "samples alone, pieces of " << piece;
    EXPECT_EQ(a.level, d.level);
    EXPECT_EQ(b.level, d.level);
    EXPECT_EQ(c.level, d.level) << "no output at all, pieces of " << piece;
  }
}

// The preview of a conversion decoded back from its stream, at every depth
// and at rates below, at and above 100, loud enough to be held at the bounds.
TEST(DpcmDecode, StreamGivesBackThePreview) {
  const bytes source = sweep_source(40009);
  for (int32_t bits = 2; bits <= 8; ++bits) {
    for (int32_t rate : {37, 100, 250}) {
      for (int32_t amp : {100, 3000}) {
        SCOPED_TRACE(testing::Message() << "bits " << bits << " rate " << rate << " amp " << amp);
        encoded e = encode(source, {rate, amp, bits});
        ASSERT_FALSE(e.code.empty());
        std::vector<int8_t> levels;
        bytes wav;
        decode_every_way(e.code, bits, 0, &levels, &wav);
        EXPECT_EQ(wav, e.wav);
        bytes repacked(e.code.size());
        dpcm_pack_levels(0, highest_of(bits), levels.data(), levels.size(), repacked.data());
        EXPECT_EQ(repacked, e.code);
        if (amp < 3000)
          continue;
        // Both bounds were reached, so the holds were decoded too.
        EXPECT_EQ(*std::min_element(levels.begin(), levels.end()), lowest_of(bits));
        EXPECT_EQ(*std::max_element(levels.begin(), levels.end()), highest_of(bits));
      }
    }
  }
}

// From any start level, against the rule spelled out step by step: a 1
// moves up and a 0 down, a bound holds the level; a level renders as
// level * 256 (levels of 0 and above) or level * 256 + 255 (below 0), as a
// 16-bit little-endian sample.
TEST(DpcmDecode, EveryStartLevelFollowsTheStepRule) {
  std::mt19937 rng(99);
  bytes code;
  // Long climbs to each bound and back, then noise and slow drifts.
  code.insert(code.end(), 40, 0xFF);
  code.insert(code.end(), 40, 0x00);
  code.insert(code.end(), 40, 0xFF);
  for (int i = 0; i < 3000; ++i)
    code.push_back(static_cast<uint8_t>(rng()));
  for (int i = 0; i < 3000; ++i)
    code.push_back(static_cast<uint8_t>(rng() | rng() | rng()));
  for (int i = 0; i < 3000; ++i)
    code.push_back(static_cast<uint8_t>(rng() & rng() & rng()));
  for (int32_t bits = 2; bits <= 8; ++bits) {
    const int32_t lo = lowest_of(bits), hi = highest_of(bits);
    for (int32_t start : {lo, lo + 1, lo + 7, lo + 8, -1, 0, hi - 8, hi - 7, hi - 1, hi}) {
      if (start < lo || start > hi)
        continue;
      SCOPED_TRACE(testing::Message() << "bits " << bits << " start " << start);
      std::vector<int8_t> want_levels;
      bytes want_wav;
      int32_t level = start;
      for (uint8_t byte : code) {
        for (int i = 0; i < 8; ++i) {
          level = (byte >> i & 1) ? std::min(level + 1, hi) : std::max(level - 1, lo);
          want_levels.push_back(static_cast<int8_t>(level));
          auto sample = static_cast<uint16_t>(level * 256 + (level < 0 ? 255 : 0));
          want_wav.push_back(static_cast<uint8_t>(sample & 0xFF));
          want_wav.push_back(static_cast<uint8_t>(sample >> 8));
        }
      }
      std::vector<int8_t> levels;
      bytes wav;
      decode_every_way(code, bits, start, &levels, &wav);
      ASSERT_EQ(levels, want_levels);
      ASSERT_EQ(wav, want_wav);
      bytes repacked(code.size());
      dpcm_pack_levels(start, hi, levels.data(), levels.size(), repacked.data());
      EXPECT_EQ(repacked, code);
    }
  }
}

TEST(DpcmDecode, OutOfRangeSettingsAreHeld) {
  struct row {
    int32_t bits, start;
    int32_t want_bits, want_level;
  };
  const row rows[] = {
      {7, 1000, 7, 63}, {7, -65, 7, -64}, {1, 0, 2, 0}, {9, -300, 8, -128}, {-5, 5, 2, 1}};
  for (const row &r : rows) {
    dpcm_decoder d;
    dpcm_decoder_init(&d, r.bits, r.start);
    EXPECT_EQ(d.bits, r.want_bits) << r.bits << " bits";
    EXPECT_EQ(d.level, r.want_level) << r.bits << " bits, start " << r.start;
    EXPECT_EQ(d.lowest, lowest_of(d.bits));
    EXPECT_EQ(d.highest, highest_of(d.bits));
  }
}

TEST(DpcmPackLevels, OnlyWholeBytesAreWritten) {
  // At 2 bits: up to 1, held there twice, down to -2, held there, up;
  // then three steps that fill no byte.
  const int8_t levels[] = {1, 1, 1, 0, -1, -2, -2, -1, 0, 1, 1};
  bytes code = {0xAA, 0xAA};
  dpcm_pack_levels(0, 1, levels, sizeof levels, code.data());
  EXPECT_EQ(code[0], 0x87); // 1110 0001 from the first step on
  EXPECT_EQ(code[1], 0xAA);
}

} // namespace
