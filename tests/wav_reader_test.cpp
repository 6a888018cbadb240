// WAV files: opening and walking the chunks, fetching samples of every
// kind, the little-endian fields, the output header, and other formats told
// apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/test_util.h"
#include "wav/wav.h"

namespace {

// Whether a source can be read on a thread of its own: not in a build
// without threads (the browser's), which reads in place.
#ifdef KRELBY_NO_THREADS
constexpr bool kReadsAhead = false;
#else
// Tests compare the result of wav_read_ahead_start with this constant, so one expectation serves
// both builds: true where a thread is started, false where reading stays in place.
constexpr bool kReadsAhead = true;
#endif

// The return value of an open together with its source. The source sits on the heap and stays
// readable after a failed open, so that a test can look at the refusal and the null stream.
struct opened {
  int result;
  std::unique_ptr<wave_src> src;
};

// Writes the bytes to a file and opens that file. The folder is made once and every call reuses
// the same path, so a test closes one source before it opens the next; otherwise the file would be
// rewritten under the first.
opened open_bytes(const bytes &file) {
  static std::string dir = temp_dir();
  std::string path = dir + "/in.wav";
  write_file(path, file);
  opened o{0, std::make_unique<wave_src>()};
  o.result = open_wave_src_with(o.src.get(), path.c_str(), &kWavOnlyOpen);
  return o;
}

// Fetches one sample per call. Asking for more samples than the data holds is allowed: the calls
// past the end give zeros, which the FetchCases test counts on.
std::vector<int> fetch(wave_src *src, size_t n) {
  std::vector<int> out;
  for (size_t i = 0; i < n; ++i) out.push_back(get_next_wav_sample(src));
  return out;
}

// Mono, 8000 Hz, 8 bits. These two constants stand above kOpenCases because they are built at run
// time, and objects in one source file are initialised in the order of their definitions; the
// table copies them.
const bytes kFmt8 = chunk("fmt ", fmt_body(1, 1, 8000, 8));
// Eight one-byte samples at the unsigned midpoint 0x80, which is silence. This is where the
// data_left of 8 in most accepted cases comes from.
const bytes kData8 = chunk("data", bytes(8, 0x80));

// Builds a "fmt " chunk with a 40-byte body: the 16 common bytes, the extension's length, then the
// extension. The length 22 counts what follows it: 2 bytes of valid bits, 4 of channel mask, 2 of
// sub format and the 14 of tail. Sub format and tail together form the 16-byte GUID, and good_tail
// = false alters only its last byte, so the sub format still looks known.
bytes extensible_fmt(uint16_t sub_format, uint16_t bits, bool good_tail = true) {
  bytes tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  if (!good_tail) tail[13] = 0x72;
  return chunk("fmt ", cat({fmt_body(0xFFFE, 1, 8000, bits), le16(22), le16(bits), le32(4),
                            le16(sub_format), tail}));
}

// Cuts b down to n bytes, for chunks that are too short. n must not exceed the size of b.
bytes first_bytes(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + long(n)); }

// The low half goes first, so the eight bytes run from lowest to highest.
bytes le64(uint64_t v) { return cat({le32(uint32_t(v)), le32(uint32_t(v >> 32))}); }

// An RF64 file: "ds64" (declaring data_size, with a one-entry table), the
// "fmt " chunk, then the rest.
bytes rf64_file(const bytes &fmt, const bytes &rest, uint64_t data_size) {
  // The body holds the RIFF size, the data size, the sample count, the table length and one
  // 12-byte table entry. That makes 40 bytes, more than the 28 of a ds64 without a table, so the
  // reader has to skip the rest. The RIFF size and sample count are 0 here, and the accepted cases
  // show that they do not stop an open.
  bytes ds64 = chunk("ds64", cat({le64(0), le64(data_size), le64(0), le32(1), text("junk"),
                                  le64(0x100000000)}));
  // In RF64 the 32-bit RIFF size is all ones, and the real sizes stand in ds64, which comes before
  // the other chunks.
  return cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), ds64, fmt, rest});
}

// One file and what opening it must give. Result and reason are checked separately because one
// result can have several reasons: -3 stands for both a damaged file and an unsupported format.
struct open_case {
  const char *name;
  bytes file;
  int result;
  uint64_t data_left; // checked when the result is 0
  wav_refusal why;    // the reason kept beside the result
};

// Adds nothing of its own; it ties the open_case parameter to the tests below.
class OpenCases : public testing::TestWithParam<open_case> {};

TEST_P(OpenCases, ResultAndDataLeft) {
  const open_case &c = GetParam();
  opened o = open_bytes(c.file);
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.src->refusal, c.why);
  if (c.result == 0) {
    // Checked only after a successful open, as the table gives 0 as a filler for the refused
    // files.
    EXPECT_EQ(o.src->data_left, c.data_left);
    close_wave_src(o.src.get());
  }
  // Reached by the accepted cases too. There close_wave_src has just run, and it must also leave
  // the stream null.
  EXPECT_EQ(o.src->stream, nullptr) << "a failed open leaves no file open";
}

// In this table -2 means not a WAVE file, -3 a damaged header or an unsupported format, and -4 no
// samples found. A data size is cut to what the file holds: data_larger_than_file declares 1000
// bytes with 6 behind it, so 6 are left. With RF64 the chunk's own size wins unless it is all
// ones: rf64_own_size_when_it_fits gives 6 although ds64 says 99, while rf64_size_from_ds64 takes
// the 5 from ds64 although 8 bytes follow.
const open_case kOpenCases[] = {
    {"eleven_bytes", text("RIFF\4\0\0\0WAV"), -2, 0, kWavNotAWaveFile},
    {"rifx", cat({text("RIFX"), le32(4), text("WAVE"), kFmt8, kData8}), -2, 0, kWavNotAWaveFile},
    {"avi", cat({text("RIFF"), le32(4), text("AVI "), kFmt8, kData8}), -2, 0, kWavNotAWaveFile},
    {"plain", riff(cat({kFmt8, kData8})), 0, 8, kWavAccepted},
    {"list_skipped", riff(cat({chunk("LIST", text("INFO")), kFmt8, kData8})), 0, 8, kWavAccepted},
    {"odd_chunk_pad_byte", riff(cat({chunk("LIST", text("INF")), kFmt8, kData8})), 0, 8, kWavAccepted},
    {"fmt_18", riff(cat({chunk("fmt ", cat({fmt_body(1, 1, 8000, 8), le16(0)})), kData8})), 0, 8, kWavAccepted},
    {"fmt_17_padded", riff(cat({chunk("fmt ", cat({fmt_body(1, 1, 8000, 8), {7}})), kData8})), 0, 8, kWavAccepted},
    {"fmt_14", riff(cat({chunk("fmt ", first_bytes(fmt_body(1, 1, 8000, 8), 14)), kData8})), -3, 0, kWavDamaged},
    {"data_before_fmt", riff(cat({kData8, kFmt8})), -3, 0, kWavDamaged},
    {"data_size_0", riff(cat({kFmt8, chunk_head("data", 0)})), -4, 0, kWavNoSamples},
    {"no_data", riff(kFmt8), -4, 0, kWavNoSamples},
    {"cut_in_identifier", cat({riff(kFmt8), text("da")}), -4, 0, kWavNoSamples},
    {"data_with_nothing_behind", riff(cat({kFmt8, chunk_head("data", 100)})), -4, 0, kWavNoSamples},
    {"data_larger_than_file", riff(cat({kFmt8, chunk_head("data", 1000), bytes(6, 0x80)})), 0, 6, kWavAccepted},
    {"streaming_size", riff(cat({kFmt8, chunk_head("data", 0xFFFFFFFF), bytes(5, 1)})), 0, 5, kWavAccepted},
    {"huge_chunk_ends_walk", riff(cat({kFmt8, chunk_head("junk", 0xFFFFFFFF), kData8})), -4, 0, kWavNoSamples},
    {"chunk_2_pow_31_ends_walk", riff(cat({kFmt8, chunk_head("junk", 0x80000000), kData8})), -4, 0, kWavNoSamples},
    {"fmt_tail_2_pow_31", riff(cat({chunk_head("fmt ", 0x80000010), fmt_body(1, 1, 8000, 8), kData8})),
     -4, 0, kWavNoSamples},
    {"second_fmt_replaces_first",
     riff(cat({chunk("fmt ", fmt_body(2, 1, 8000, 4)), kFmt8, kData8})), 0, 8, kWavAccepted},
    {"zero_channels", riff(cat({chunk("fmt ", fmt_body(1, 0, 8000, 8, 1)), kData8})), -3, 0, kWavDamaged},
    {"zero_rate", riff(cat({chunk("fmt ", fmt_body(1, 1, 0, 8)), kData8})), -3, 0, kWavDamaged},
    {"zero_block_align", riff(cat({chunk("fmt ", fmt_body(1, 1, 8000, 8, 0)), kData8})), -3, 0, kWavDamaged},
    {"zero_bits", riff(cat({chunk("fmt ", fmt_body(1, 1, 8000, 0, 1)), kData8})), -3, 0, kWavDamaged},
    {"adpcm", riff(cat({chunk("fmt ", fmt_body(2, 1, 8000, 4, 1)), kData8})), -3, 0, kWavUnsupportedFormat},
    {"alaw", riff(cat({chunk("fmt ", fmt_body(6, 1, 8000, 8)), kData8})), -3, 0, kWavUnsupportedFormat},
    {"mulaw", riff(cat({chunk("fmt ", fmt_body(7, 1, 8000, 8)), kData8})), -3, 0, kWavUnsupportedFormat},
    {"float_24_bits", riff(cat({chunk("fmt ", fmt_body(3, 1, 8000, 24)), kData8})), -3, 0, kWavUnsupportedFormat},
    {"float_32", riff(cat({chunk("fmt ", fmt_body(3, 1, 8000, 32)), kData8})), 0, 8, kWavAccepted},
    {"float_64", riff(cat({chunk("fmt ", fmt_body(3, 1, 8000, 64)), kData8})), 0, 8, kWavAccepted},
    {"extensible_pcm", riff(cat({extensible_fmt(1, 16), kData8})), 0, 8, kWavAccepted},
    {"extensible_float", riff(cat({extensible_fmt(3, 32), kData8})), 0, 8, kWavAccepted},
    {"extensible_float_16_bits", riff(cat({extensible_fmt(3, 16), kData8})), -3, 0, kWavUnsupportedFormat},
    {"extensible_alaw", riff(cat({extensible_fmt(6, 8), kData8})), -3, 0, kWavUnsupportedFormat},
    {"extensible_bad_guid", riff(cat({extensible_fmt(1, 16, false), kData8})), -3, 0, kWavUnsupportedFormat},
    {"extensible_short", riff(cat({chunk("fmt ", cat({fmt_body(0xFFFE, 1, 8000, 16), le16(0)})),
                                   kData8})),
     -3, 0, kWavUnsupportedFormat},
    {"rf64", rf64_file(kFmt8, chunk("data", bytes(8, 0x80)), 8), 0, 8, kWavAccepted},
    {"rf64_size_from_ds64", rf64_file(kFmt8, cat({chunk_head("data", 0xFFFFFFFF), bytes(8, 1)}), 5),
     0, 5, kWavAccepted},
    {"rf64_ds64_beyond_file",
     rf64_file(kFmt8, cat({chunk_head("data", 0xFFFFFFFF), bytes(8, 1)}), 0x100000000), 0, 8,
     kWavAccepted},
    {"rf64_own_size_when_it_fits", rf64_file(kFmt8, chunk("data", bytes(6, 1)), 99), 0, 6,
     kWavAccepted},
    {"rf64_without_ds64", cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), kFmt8, kData8}), -3, 0,
     kWavDamaged},
    {"rf64_ds64_after_data",
     cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), kFmt8, kData8, chunk("ds64", bytes(28, 0))}),
     -3, 0, kWavDamaged},
    {"rf64_short_ds64",
     cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), chunk("ds64", bytes(20, 0)), kFmt8, kData8}),
     -3, 0, kWavDamaged},
    {"ds64_in_riff_is_skipped", riff(cat({chunk("ds64", bytes(28, 0xFF)), kFmt8, kData8})), 0, 8,
     kWavAccepted},
};

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Wav, OpenCases, testing::ValuesIn(kOpenCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The refusal kWavSystemError separates a folder from a file of another format, since both give
// -2; error_number then says which system error it was. The same source is used for both opens, so
// a failed open must leave it fit for another.
TEST(WavOpen, MissingFileAndFolder) {
  auto src = std::make_unique<wave_src>();
  EXPECT_EQ(open_wave_src(src.get(), "/nonexistent/krelby/in.wav"), -1);
  EXPECT_EQ(src->refusal, kWavSystemError);
  EXPECT_EQ(src->error_number, ENOENT);
  EXPECT_EQ(open_wave_src(src.get(), temp_dir().c_str()), -2);
  EXPECT_EQ(src->refusal, kWavSystemError);
  EXPECT_EQ(src->error_number, EISDIR);
  EXPECT_EQ(src->stream, nullptr);
}

TEST(WavOpen, FmtFieldsAreRead) {
  // Stereo with 16 bits makes frames of 2 * 2 = 4 bytes, from which come the block align of 4 and
  // the byte rate of 44100 * 4.
  opened o = open_bytes(riff(cat({chunk("fmt ", fmt_body(1, 2, 44100, 16)), kData8})));
  ASSERT_EQ(o.result, 0);
  EXPECT_EQ(o.src->format_tag, 1);
  EXPECT_EQ(o.src->channels, 2);
  EXPECT_EQ(o.src->sample_rate, 44100u);
  EXPECT_EQ(o.src->byte_rate, 44100u * 4);
  EXPECT_EQ(o.src->block_align, 4);
  EXPECT_EQ(o.src->bits_per_sample, 16);
  close_wave_src(o.src.get());
}

// The data bytes of one file and the 16-bit values they must become, whatever their width in the
// file.
struct fetch_case {
  const char *name;
  uint16_t tag;
  uint16_t channels;
  uint16_t bits;
  bytes data;
  // Only the samples that come from data are listed; the test itself adds two zeros for the reads
  // past the end.
  std::vector<int> samples; // then zeros
};

class FetchCases : public testing::TestWithParam<fetch_case> {};

// Reads two samples more than the data holds. They must be 0, and data_left must stop at 0 rather
// than wrap below it.
TEST_P(FetchCases, Samples) {
  const fetch_case &c = GetParam();
  opened o = open_bytes(simple_wav(c.channels, 8000, c.bits, c.data, c.tag));
  ASSERT_EQ(o.result, 0);
  std::vector<int> want = c.samples;
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(fetch(o.src.get(), want.size()), want);
  EXPECT_EQ(o.src->data_left, 0u);
  close_wave_src(o.src.get());
}

// Copies the bit pattern through memcpy, since reading a float through an integer pointer is
// undefined in C++.
bytes f32(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return le32(u);
}

// The same for 64 bits, written as two 32-bit halves with the low one first.
bytes f64(double x) {
  uint64_t u;
  std::memcpy(&u, &x, 8);
  return cat({le32(uint32_t(u)), le32(uint32_t(u >> 32))});
}

const fetch_case kFetchCases[] = {
    {"u8", 1, 1, 8, {0x80, 0xFF, 0x00, 0x81}, {0, 127 * 256, -32768, 256}},
    {"u4_in_one_byte", 1, 1, 4, {0x80, 0x90}, {0, 0x1000}},
    {"s16", 1, 1, 16, {0x34, 0x12, 0x00, 0x80, 0xFF, 0xFF}, {0x1234, -32768, -1}},
    {"s16_last_byte_alone", 1, 1, 16, {0x34, 0x12, 0x7F}, {0x1234, 0x7F00}},
    {"s12_in_two_bytes", 1, 1, 12, {0x30, 0x12}, {0x1230}},
    {"s20_in_three_bytes", 1, 1, 20, {0x10, 0x22, 0x33}, {0x3322}},
    {"s24_drops_first_byte", 1, 1, 24, {0x11, 0x22, 0x33, 0x00, 0x00, 0x80}, {0x3322, -32768}},
    {"s24_cut_after_two", 1, 1, 24, {0x11, 0x22, 0x33, 0x44, 0x55}, {0x3322, 0x5544}},
    {"s32", 1, 1, 32, {0x11, 0x22, 0x33, 0x44}, {0x4433}},
    {"s40", 1, 1, 40, {1, 2, 3, 4, 5}, {0x0504}},
    {"stereo_in_file_order", 1, 2, 16, {1, 0, 2, 0, 3, 0, 4, 0}, {1, 2, 3, 4}},
    {"float",
     3,
     1,
     32,
     cat({f32(0.5f), f32(1.0f), f32(-1.0f), f32(2.0f), f32(-3.0f), f32(NAN), f32(0.5f / 32768),
          f32(-0.5f / 32768), f32(0.4f / 32768), f32(INFINITY)}),
     {16384, 32767, -32768, 32767, -32768, 0, 1, -1, 0, 32767}},
    {"float_cut_short", 3, 1, 32, cat({f32(0.25f), {0, 0, 0x80}}), {8192, 0}},
    {"double", 3, 1, 64, cat({f64(0.25), f64(-0.75), f64(-INFINITY), f64(NAN)}),
     {8192, -24576, -32768, 0}},
};

INSTANTIATE_TEST_SUITE_P(Wav, FetchCases, testing::ValuesIn(kFetchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The tag in the file is 0xFFFE both times, so only the sub format can tell the reader whether the
// bytes are integers or floats. -0.5 times 32768 is -16384.
TEST(WavFetch, ExtensibleFollowsItsSubFormat) {
  opened pcm = open_bytes(riff(cat({extensible_fmt(1, 16), chunk("data", {0x34, 0x12})})));
  ASSERT_EQ(pcm.result, 0);
  EXPECT_EQ(get_next_wav_sample(pcm.src.get()), 0x1234);
  close_wave_src(pcm.src.get());
  opened flt = open_bytes(riff(cat({extensible_fmt(3, 32), chunk("data", f32(-0.5f))})));
  ASSERT_EQ(flt.result, 0);
  EXPECT_EQ(get_next_wav_sample(flt.src.get()), -16384);
  close_wave_src(flt.src.get());
}

// Samples that straddle the read-ahead block, fetched one by one and in
// blocks of awkward sizes, against the rule applied by hand.
TEST(WavFetch, LongDataAcrossReadBlocks) {
  // The four widths cover unsigned bytes, samples kept whole, and samples that lose one or two low
  // bytes.
  for (uint16_t bits : {8, 16, 24, 32}) {
    size_t width = bits / 8;
    // The five extra bytes make the data end part of the way into a block.
    bytes data(3 * kWavReadBlock + 5);
    // i * 7 alone would repeat every 256 bytes. The slow term i / 251 shifts the pattern, so that
    // a block read twice or left out shows up as wrong samples.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
    size_t whole = data.size() / width, tail = data.size() % width;
    std::vector<int16_t> want;
    for (size_t i = 0; i < whole; ++i) {
      const uint8_t *p = &data[i * width];
      // The last byte of a sample is its highest. An 8-bit sample has no second byte, so its low
      // half is 0.
      int v = p[width - 1] << 8 | (width >= 2 ? p[width - 2] : 0);
      // Moves the unsigned midpoint to zero: 0x80 becomes 0x8000, and 0x8000 - 0x8000 is 0.
      if (bits == 8) v -= 0x8000;
      want.push_back(int16_t(uint16_t(v)));
    }
    // Bytes left over after the last whole sample make one more. Its highest byte is the last one
    // present, not the one at the sample's usual top position. With 8 bits there is no tail, since
    // each byte is a sample.
    if (tail) {
      const uint8_t *p = &data[whole * width];
      want.push_back(int16_t(uint16_t(p[tail - 1] << 8 | (tail >= 2 ? p[tail - 2] : 0))));
    }
    // Read in place, and by the reading thread: the same samples, also
    // where a sample is split between two blocks and the file ends before
    // the size its data chunk declares.
    for (bool ahead : {false, true}) {
      // One sample at a time, a round number, and a large odd number, so that the ends of the
      // requests fall at different places within the read blocks.
      for (size_t chunk_len : {size_t(1), size_t(1000), size_t(70001)}) {
        // The chunk declares 4096 bytes more than follow, so the end of the file has to end the
        // data, not the declared size.
        opened o = open_bytes(riff(cat({chunk("fmt ", fmt_body(1, 1, 8000, bits)),
                                        chunk_head("data", uint32_t(data.size() + 4096)), data})));
        ASSERT_EQ(o.result, 0);
        if (ahead) {
          ASSERT_EQ(wav_read_ahead_start(o.src.get()), kReadsAhead);
        }
        // Three samples of room past the end, to see them filled with zeros and left out of the
        // returned count.
        std::vector<int16_t> got(want.size() + 3);
        size_t from_data = 0;
        for (size_t at = 0; at < got.size(); at += chunk_len) {
          size_t n = std::min(chunk_len, got.size() - at);
          // The return value counts only samples that came from data, so the sum over all requests
          // must equal the size of want, however the requests are cut.
          from_data += wav_read_samples(o.src.get(), &got[at], n);
        }
        std::string what = std::to_string(bits) + " bits, blocks of " + std::to_string(chunk_len) +
                           (ahead ? ", read ahead" : "");
        EXPECT_EQ(from_data, want.size()) << what;
        EXPECT_EQ(o.src->data_left, 0u) << what;
        EXPECT_FALSE(o.src->read_error) << what;
        // Lengthens want with zeros to match the padded output. The resize after the comparison
        // takes them off again, because want is shared by all six runs of this width.
        want.resize(got.size(), 0);
        EXPECT_EQ(got, want) << what;
        want.resize(from_data);
        close_wave_src(o.src.get());
      }
    }
  }
}

// A rewind while the thread reads ahead starts again from the first sample.
TEST(WavFetch, RewindWhileReadingAhead) {
  // Two bytes per sample make this 5 * kWavReadBlock / 2 samples. The first read takes
  // kWavReadBlock of them, or two blocks of bytes, so three blocks are still to come when the
  // rewind happens.
  bytes data(5 * kWavReadBlock);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 509);
  opened o = open_bytes(simple_wav(1, 8000, 16, data));
  ASSERT_EQ(o.result, 0);
  std::vector<int16_t> first(data.size() / 2), again(data.size() / 2);
  ASSERT_EQ(wav_read_ahead_start(o.src.get()), kReadsAhead);
  wav_read_samples(o.src.get(), first.data(), kWavReadBlock); // into the third block
  ASSERT_TRUE(rewind_wave_src(o.src.get()));
  // Reading ahead is asked for again after the rewind, so that the second pass also goes through
  // the thread.
  ASSERT_EQ(wav_read_ahead_start(o.src.get()), kReadsAhead);
  EXPECT_EQ(wav_read_samples(o.src.get(), again.data(), again.size()), again.size());
  EXPECT_EQ(o.src->data_left, 0u);
  // Checks against the raw bytes, low byte first, rather than against the first pass, so an error
  // common to both passes cannot hide.
  for (size_t i = 0; i < again.size(); ++i)
    ASSERT_EQ(uint16_t(again[i]), data[2 * i] | data[2 * i + 1] << 8) << "sample " << i;
  close_wave_src(o.src.get());
}

// A pipe cannot be sought or measured: the chunk before the data is skipped
// by reading, and the end of the data is found by reading ahead.
TEST(WavFetch, SourceIsAPipe) {
  std::string path = temp_dir() + "/fifo.wav";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The data size is all ones, as a streaming writer leaves it, so only the end of the pipe tells
  // how much there is. The 5000 bytes of junk stand in front of "fmt ", where a regular file could
  // be skipped by seeking.
  bytes file = riff(cat({chunk("junk", bytes(5000, 9)), kFmt8, chunk_head("data", 0xFFFFFFFF),
                         bytes(700000, 0xFF)}));
  // Opening a FIFO waits until the other end is opened as well, so writer and reader need a
  // process each. The fork comes before the reading thread is started.
  pid_t child = fork();
  if (child == 0) {
    FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    // Leaves without the exit handlers inherited from the test program; the removal of the
    // temp_dir folders belongs to the parent.
    _exit(0);
  }
  auto src = std::make_unique<wave_src>();
  ASSERT_EQ(open_wave_src(src.get(), path.c_str()), 0);
  ASSERT_EQ(wav_read_ahead_start(src.get()), kReadsAhead) << "a pipe is read ahead to its end";
  // Exactly as many samples as there are bytes, so no request goes past the end. data_left can be
  // 0 afterwards only if the reader has looked beyond the last byte.
  std::vector<int16_t> got(700000);
  EXPECT_EQ(wav_read_samples(src.get(), got.data(), got.size()), 700000u);
  EXPECT_EQ(src->data_left, 0u) << "the last byte there ends the data";
  // The byte 0xFF is (255 - 128) * 256 = 127 * 256.
  EXPECT_EQ(got.back(), 127 * 256);
  EXPECT_FALSE(src->read_error);
  close_wave_src(src.get());
  int status;
  // Collects the child, so that no zombie process stays behind.
  waitpid(child, &status, 0);
}

TEST(WavBytes, LittleEndianHelpers) {
  std::string path = temp_dir() + "/b";
  // Seven bytes for reads of 2, 4 and 2: the last read finds only 0xAB, and the missing high byte
  // turns it into 0xFFAB.
  write_file(path, {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAB});
  FILE *f = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(fgetu16(f), 0x1234);
  EXPECT_EQ(fgetu32(f), 0x12345678u);
  EXPECT_EQ(fgetu16(f), 0xFFAB) << "a byte past the end reads as 0xFF";
  std::fclose(f);
  uint8_t out[4];
  fill_32(out, 0xA1B2C3D4);
  EXPECT_EQ(bytes(out, out + 4), (bytes{0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST(WavHeader, FieldsAndSaturation) {
  uint8_t h[kHeaderBytes];
  // Eight samples of 2 bytes give 16 data bytes. The RIFF size is 36 + 16 = 52, the whole file
  // without its first 8 bytes, and the byte rate is 400 * 2 = 800.
  wavout_params p = {8, 400, 2, 1, false};
  wavout_make_header(h, &p);
  bytes want = cat({text("RIFF"), le32(52), text("WAVEfmt "), le32(16), le16(1), le16(1),
                    le32(400), le32(800), le16(2), le16(16), text("data"), le32(16)});
  EXPECT_EQ(bytes(h, h + kHeaderBytes), want);

  // Twice 0xFFFFFFF0 does not fit 32 bits and would wrap to 0xFFFFFFE0. The RIFF size at offset 4,
  // the byte rate at 28 and the data size at 40 must stop at the largest value instead.
  wavout_params big = {0xFFFFFFF0u, 0xFFFFFFFFu, 2, 1, false};
  wavout_make_header(h, &big);
  EXPECT_EQ(bytes(h + 4, h + 8), le32(0xFFFFFFFF));
  EXPECT_EQ(bytes(h + 28, h + 32), le32(0xFFFFFFFF));
  EXPECT_EQ(bytes(h + 40, h + 44), le32(0xFFFFFFFF));
  // A size beyond 32 bits does not switch to the longer header by itself; the last field of the
  // parameters decides.
  EXPECT_EQ(wavout_header_bytes(&big), kHeaderBytes);
}

// Players refuse a rate of 0: it is declared as 1, byte rate and all.
TEST(WavHeader, RateZeroIsDeclaredAsOne) {
  uint8_t h[kMaxHeaderBytes];
  wavout_params plain = {8, 0, 2, 1, false};
  wavout_make_header(h, &plain);
  // The rate stands at offset 24 and the byte rate at 28. With a rate of 1 and 2 bytes per sample
  // they are 1 and 2.
  EXPECT_EQ(bytes(h + 24, h + 32), cat({le32(1), le32(2)}));
  wavout_params rf64 = {8, 0, 2, 1, true};
  wavout_make_header(h, &rf64);
  // The ds64 chunk takes 8 + 28 = 36 bytes in front of "fmt ", which moves the rate from offset 24
  // to 60.
  EXPECT_EQ(bytes(h + 60, h + 68), cat({le32(1), le32(2)}));
}

TEST(WavHeader, Rf64Layout) {
  uint8_t h[kMaxHeaderBytes];
  // 3000000000 samples of 2 bytes are 6000000000 bytes, more than 32 bits hold. The RIFF size in
  // ds64 adds 72, which is the 80-byte header without its first 8 bytes, and both 32-bit size
  // fields are all ones.
  wavout_params p = {3000000000u, 16000, 2, 1, true};
  ASSERT_EQ(wavout_header_bytes(&p), kRf64HeaderBytes);
  wavout_make_header(h, &p);
  bytes want = cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE"), text("ds64"), le32(28),
                    le64(6000000000u + 72), le64(6000000000u), le64(3000000000u), le32(0),
                    text("fmt "), le32(16), le16(1), le16(1), le32(16000), le32(32000), le16(2),
                    le16(16), text("data"), le32(0xFFFFFFFF)});
  EXPECT_EQ(bytes(h, h + kRf64HeaderBytes), want);
}

// What the header writer lays out, the reader takes back, 64-bit size and all.
TEST(WavHeader, Rf64ReadsBack) {
  uint8_t h[kMaxHeaderBytes];
  // 0x180000000 samples are 0x300000000 bytes. The low 32 bits of that size are all zero, so a
  // reader that dropped the high half would find no data.
  wavout_params p = {0x180000000u, 8000, 2, 1, true};
  wavout_make_header(h, &p);
  opened o = open_bytes(cat({bytes(h, h + kRf64HeaderBytes), bytes(10, 0)}));
  ASSERT_EQ(o.result, 0);
  EXPECT_EQ(o.src->data_left, 10u) << "cut at the end of the file";
  EXPECT_EQ(o.src->sample_rate, 8000u);
  close_wave_src(o.src.get());
  std::string path = temp_dir() + "/sparse.wav";
  write_file(path, bytes(h, h + kRf64HeaderBytes));
  // Lengthens the file to its full 12 GiB without writing the samples. Where the file system
  // supports sparse files this takes almost no disk space.
  ASSERT_EQ(truncate(path.c_str(), off_t(kRf64HeaderBytes + 0x300000000u)), 0);
  auto src = std::make_unique<wave_src>();
  ASSERT_EQ(open_wave_src(src.get(), path.c_str()), 0);
  EXPECT_EQ(src->data_left, 0x300000000u) << "the size from ds64, past 32 bits";
  close_wave_src(src.get());
}

} // namespace

namespace {

// A stream over bytes in memory whose reads fail (EIO) from a given offset.
struct failing_bytes {
  bytes content;
  size_t fail_at;
  size_t pos;
};

// Hands out bytes up to fail_at as short reads, so everything before that offset arrives, then
// fails on each later call. When the content ends first the count is 0, which stdio takes as the
// end of the file.
ssize_t failing_read(void *cookie, char *buf, size_t n) {
  auto *f = static_cast<failing_bytes *>(cookie);
  if (f->pos >= f->fail_at) {
    // fopencookie expects -1 for an error. errno is set here because the tests look for this very
    // number in the source.
    errno = EIO;
    return -1;
  }
  n = std::min({n, f->content.size() - f->pos, f->fail_at - f->pos});
  std::memcpy(buf, f->content.data() + f->pos, n);
  f->pos += n;
  return static_cast<ssize_t>(n);
}

FILE *open_failing(failing_bytes *f) {
  // The order is read, write, seek, close. Without a seek function the stream cannot be sought,
  // much like a pipe, and without a close function fclose leaves the failing_bytes object to its
  // owner.
  cookie_io_functions_t io = {failing_read, nullptr, nullptr, nullptr};
  return fopencookie(f, "rb", io);
}

TEST(WavFetch, ReadErrorIsRecordedAndEndsTheData) {
  auto src = std::make_unique<wave_src>();
  // The count from the first pass, which reads in place; the second pass with the thread is held
  // against it.
  size_t in_place = 0;
  for (bool ahead : {false, true}) {
    // Of the 600000 good bytes 44 are header, so 599956 bytes or 299978 samples lie before the
    // failure, just under the 300000 checked below.
    failing_bytes f = {simple_wav(1, 8000, 16, bytes(900000, 0x11)), 600000, 0};
    ASSERT_EQ(open_wave_stream(src.get(), open_failing(&f)), 0);
    if (ahead) {
      ASSERT_EQ(wav_read_ahead_start(src.get()), kReadsAhead);
    }
    std::vector<int16_t> got(450000);
    size_t from_data = wav_read_samples(src.get(), got.data(), got.size());
    // The error ends the data like an ordinary end of file, with data_left 0, so read_error is the
    // only way to tell the two apart.
    EXPECT_TRUE(src->read_error) << ahead;
    EXPECT_EQ(src->error_number, EIO) << ahead;
    EXPECT_EQ(src->data_left, 0u) << ahead;
    EXPECT_LT(from_data, 300000u) << "nothing past the failing byte";
    if (ahead) {
      EXPECT_EQ(from_data, in_place) << "the thread stops where reading in place stops";
    }
    in_place = from_data;
    close_wave_src(src.get());
  }

  // Offset 30 lies inside the byte rate field of the "fmt " chunk, so the failure comes before any
  // data chunk has been seen.
  failing_bytes header = {simple_wav(1, 8000, 16, bytes(100, 0x11)), 30, 0};
  EXPECT_EQ(open_wave_stream(src.get(), open_failing(&header)), -4)
      << "a failing header reads as 0xFF bytes, and the walk ends";
  // The result alone would say that there are no samples; the refusal names the read error as the
  // real reason.
  EXPECT_EQ(src->refusal, kWavSystemError);
  EXPECT_EQ(src->error_number, EIO);
  EXPECT_EQ(src->stream, nullptr);
}

} // namespace

namespace {

// What the first bytes of a file say it is.
TEST(WavHead, WaveFilesAndOtherFormats) {
  // Each row gives the first bytes, whether they open a WAVE file, and the name expected for
  // another format. In the two MP4 rows le32(0x18000000) writes the bytes 00 00 00 18, a
  // big-endian box size of 24.
  struct {
    bytes head;
    bool wave;
    const char *other; // nullptr: none named
  } const cases[] = {
      {cat({text("RIFF"), le32(36), text("WAVE")}), true, nullptr},
      {cat({text("RF64"), le32(0xFFFFFFFF), text("WAVE")}), true, nullptr},
      {cat({text("RIFF"), le32(36), text("AVI ")}), false, nullptr},
      {text("RIFF"), false, nullptr}, // too short to tell
      {cat({text("ID3"), bytes{3, 0, 0, 0, 0, 0, 0, 0, 0}}), false, "an MP3 file"},
      {bytes{0xFF, 0xFB, 0x90, 0x44}, false, "an MP3 file"},        // MPEG-1 layer III
      {bytes{0xFF, 0xFD, 0x90, 0x44}, false, "an MPEG audio file"}, // layer II
      {bytes{0xFF, 0xF1, 0x50, 0x80}, false, nullptr},              // layer 0: AAC's ADTS
      {bytes{0xFF, 0xFB, 0xF0, 0x44}, false, nullptr},              // bit rate index 15
      {cat({text("fLaC"), bytes(8, 0)}), false, "a FLAC file"},
      {cat({text("OggS"), bytes(8, 0)}), false, "an Ogg file"},
      {cat({text("FORM"), le32(4), text("AIFF")}), false, "an AIFF file"},
      {cat({text("FORM"), le32(4), text("AIFC")}), false, "an AIFF-C file"},
      {cat({text("FORM"), le32(4), text("8SVX")}), false, nullptr},
      {cat({text("riff"), bytes{0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB}}), false,
       "a Wave64 (W64) file"},
      {cat({text("caff"), bytes{0, 1, 0, 0, 0, 0, 0, 0}}), false, "a CAF file"},
      {cat({le32(0x18000000), text("ftypM4A ")}), false, "an M4A (MP4 audio) file"},
      {cat({le32(0x18000000), text("ftypisom")}), false, "an MP4 file"},
      {text("plain words here"), false, nullptr},
      {bytes{}, false, nullptr},
  };
  for (const auto &c : cases) {
    // Never passes more than kWavHeadBytes, while shorter heads go in at their own length. The
    // empty row tests a length of 0.
    size_t n = std::min(c.head.size(), kWavHeadBytes);
    SCOPED_TRACE(std::string(c.head.begin(), c.head.begin() + long(n)));
    EXPECT_EQ(wav_head_is_wave(c.head.data(), n), c.wave);
    const char *other = wav_other_format(c.head.data(), n);
    // Compares the text rather than the pointers, and turns a null into "(none)" first, since a
    // std::string must not be built from a null pointer.
    EXPECT_EQ(other ? std::string(other) : "(none)", c.other ? c.other : "(none)");
  }
}

} // namespace

// Channels mixed down or picked: each frame's mean, rounded half away from
// zero, or the channel alone; across read blocks, read ahead and rewound.
TEST(WavChannels, MixedDownAndPicked) {
  struct frame_case {
    std::vector<int16_t> in; // one frame
    int16_t mixed;
  };
  // Halves of both signs and the ends of the range. 1 + 2 is 3, and 1.5 rounds to 2; -32768 +
  // 32767 is -1, and -0.5 rounds to -1. 32767 + 32766 does not fit 16 bits, so the sum needs a
  // wider type.
  const frame_case kFrames2[] = {
      {{1, 2}, 2},           {{-1, -2}, -2},          {{5, -5}, 0},
      {{3, 4}, 4},           {{-3, -4}, -4},          {{32767, 32766}, 32767},
      {{-32768, -32768}, -32768}, {{-32768, 32767}, -1}, {{0, 1}, 1},
  };
  bytes data;
  std::vector<int16_t> mixed, second;
  // Enough frames to cross several read blocks.
  for (size_t rep = 0; rep < 3 * kWavReadBlock / (4 * std::size(kFrames2)) + 1; ++rep)
    for (const frame_case &c : kFrames2) {
      for (int16_t s : c.in) {
        data.push_back(uint8_t(uint16_t(s) & 0xFF));
        data.push_back(uint8_t(uint16_t(s) >> 8));
      }
      mixed.push_back(c.mixed);
      // Channels are numbered from 1 in the options, so index 1 of the frame is channel 2.
      second.push_back(c.in[1]);
    }
  std::string path = temp_dir() + "/two.wav";
  write_file(path, simple_wav(2, 8000, 16, data));
  for (int32_t channel : {kWavMixDown, 2}) {
    SCOPED_TRACE(channel);
    const std::vector<int16_t> &want = channel == kWavMixDown ? mixed : second;
    // Starts from the defaults and changes only the channel, so the other options keep their usual
    // values.
    wav_open_options how = kWavDefaultOpen;
    how.channel = channel;
    auto src = std::make_unique<wave_src>();
    ASSERT_EQ(open_wave_src_with(src.get(), path.c_str(), &how), 0);
    // Once mixed or picked, the source presents itself as mono, while source_channels keeps the
    // count from the file.
    EXPECT_EQ(src->channels, 1u);
    EXPECT_EQ(src->source_channels, 2u);
    EXPECT_EQ(src->sample_rate, 8000u);
    // data_left counts the bytes of the mono result, 2 for each frame, not the 4 that a frame
    // takes in the file.
    EXPECT_EQ(src->data_left, 2 * want.size());
    // The second pass starts from the rewind that ends the first, and must give the same samples
    // and the same count.
    for (int pass = 0; pass < 2; ++pass) {
      wav_read_ahead_start(src.get());
      std::vector<int16_t> got(want.size() + 3);
      // Asks for three samples too many; the count must still be one per frame. They are cut off
      // before the comparison.
      EXPECT_EQ(wav_read_samples(src.get(), got.data(), got.size()), want.size());
      got.resize(want.size());
      EXPECT_EQ(got, want) << "pass " << pass;
      ASSERT_TRUE(rewind_wave_src(src.get()));
    }
    close_wave_src(src.get());
  }
  wav_open_options third = kWavDefaultOpen;
  // The file has two channels, so number 3 is refused at the open and no stream stays behind.
  // source_channels is filled in all the same, so a caller can say how many there are.
  third.channel = 3;
  auto src = std::make_unique<wave_src>();
  EXPECT_LT(open_wave_src_with(src.get(), path.c_str(), &third), 0);
  EXPECT_EQ(src->refusal, kWavNoSuchChannel);
  EXPECT_EQ(src->source_channels, 2u);
  EXPECT_EQ(src->stream, nullptr);
  // Three channels: the mean of three.
  std::string three = temp_dir() + "/three.wav";
  // Two frames of three samples, (1, 1, 2) and (-1, -1, 0). An odd divisor gives thirds instead of
  // halves, which must go to the nearest whole number.
  write_file(three, simple_wav(3, 8000, 16, {1, 0, 1, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
  wav_open_options mix = kWavDefaultOpen;
  mix.channel = kWavMixDown;
  ASSERT_EQ(open_wave_src_with(src.get(), three.c_str(), &mix), 0);
  int16_t got[2];
  EXPECT_EQ(wav_read_samples(src.get(), got, 2), 2u);
  EXPECT_EQ(got[0], 1);  // 4 / 3
  EXPECT_EQ(got[1], -1); // -2 / 3
  close_wave_src(src.get());
}
