// The source room's reader. It opens a RIFF or RF64 WAVE file (or a
// stream), walks its chunks to the first sample byte, and fetches the
// samples as signed 16-bit values, read ahead on a thread of its own where
// one can be had. A source it does not take (another format by its first
// bytes, or a WAV it refuses as compressed) goes to libsndfile
// (sndfile_source.h), and a source whose channels are mixed down or picked
// is decoded first (decoded.h): either way its samples then come as 16-bit
// PCM through the same block, and nothing above this room knows which
// reader read the file.
//
// It prints nothing, exits never and reports failures as negative results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Results of open_wave_src.
enum : int {
  kWavOk = 0,
  kWavCannotOpen = -1,  // the path cannot be opened for reading
  kWavNotRiffWave = -2, // short file, or no "RIFF" ... "WAVE" at its start
  kWavBadFormat = -3,   // unusable "fmt " chunk, or "data" before "fmt "
  kWavNoData = -4,      // no "data" chunk with at least one byte behind it
};

// Why open_wave_src refused a source, beside its result.
enum wav_refusal : uint8_t {
  kWavAccepted = 0,
  kWavSystemError,       // opening or reading failed: error_number holds the errno
  kWavNotAWaveFile,      // no "RIFF" or "RF64" ... "WAVE" at the start
  kWavUnsupportedFormat, // a compressed or other sample format that is not converted
  kWavDamaged,           // a chunk that cannot be right (short "fmt ", zero fields,
                         // "data" before "fmt ", RF64 without "ds64" before "data")
  kWavNoSamples,         // no "data" chunk, or one with nothing in it
  kWavLibraryFailed,     // libsndfile knows the format but failed: library_words says why
  kWavNoSuchChannel,     // the channel asked for is beyond the source's channels
};

// How one sample's bytes become a signed 16-bit value.
enum wav_sample_kind : uint8_t {
  kWavInteger = 0, // integer PCM: the two most significant bytes
  kWavFloat32 = 1, // IEEE float, scaled by 32768
  kWavFloat64 = 2, // IEEE double, scaled by 32768
  kWavUnsupported = 3,
};

// Bytes the reader asks the file for at a time.
constexpr size_t kWavReadBlock = 256 * 1024;

// Bytes at the start of a file that tell a WAV file from other formats.
constexpr size_t kWavHeadBytes = 12;

struct wav_reader;
struct wav_producer;

// Channels of a source as the pipeline takes them.
constexpr int32_t kWavInterleave = -1; // every channel, interleaved (the default)
constexpr int32_t kWavMixDown = 0;     // each frame averaged into one sample
                                       // (1 or more: that channel alone)

// How a source is opened beyond the defaults.
struct wav_open_options {
  int32_t channel; // kWavInterleave, kWavMixDown, or a channel from 1
  // An unnamed temporary file for a stream that must be read more than
  // once (nullptr: none can be had, such a stream is refused as today).
  std::FILE *(*temp)(void *ctx);
  void *temp_ctx;
  // A WAV from a pipe is copied to the temporary file too, so that it can
  // be rewound (the gain search reads a source twice).
  bool spool_wav;
  bool wav_only; // the WAV reader alone: what it refuses stays refused
};

constexpr wav_open_options kWavDefaultOpen = {kWavInterleave, nullptr, nullptr, false, false};
constexpr wav_open_options kWavOnlyOpen = {kWavInterleave, nullptr, nullptr, false, true};

constexpr size_t kWavLibraryWordsBytes = 160;

// One open source. The caller owns it; open_wave_src fills it. It refers to
// itself: it is never copied.
struct wave_src {
  // Values of the "fmt " chunk in force.
  uint16_t format_tag;      // 1 PCM, 3 IEEE float, 0xFFFE extensible, ...
  uint16_t channels;        // interleaved channels per frame
  uint32_t sample_rate;     // frames per second
  uint32_t byte_rate;       // bytes per second, as declared (not used)
  uint16_t block_align;     // bytes per frame, all channels
  uint16_t bits_per_sample; // decides how many bytes make one sample
  uint16_t sub_format;      // first two GUID bytes of an extensible chunk, else 0
  bool has_sub_format;      // the extensible GUID was present and well-formed

  wav_sample_kind kind;   // how samples are decoded, settled at "data"
  uint32_t sample_bytes;  // bytes of one sample: ceil(bits_per_sample / 8)
  bool offset_binary;     // 8 bits or fewer: unsigned samples centred on 0x80

  std::FILE *stream;   // the open file, nullptr once closed
  uint64_t data_left;  // sample bytes not yet fetched, never more than the file holds
  bool length_known;   // a regular file: data_left is exact; else (a pipe) an upper bound
                       // that the end of the stream settles
  uint64_t data_taken; // sample bytes fetched so far
  int64_t data_start;  // offset of the first sample byte, -1 where it cannot be sought
  uint64_t data_size;  // data_left when the open settled it, for a rewind
  bool read_error;     // a read failed after the open (not the end of the file)
  wav_refusal refusal; // why the open failed, kWavAccepted after a good open
  int error_number;    // errno of the failed open or read, 0 while none failed
  uint8_t head[kWavHeadBytes]; // the file's first bytes, as many as could be read
  uint8_t head_bytes;          // how many of them there are

  // Read-ahead block: buf[pos, len) are data bytes already read from the
  // file. buf is own, or while a reading thread runs (wav_read_ahead_start)
  // the block that thread read last.
  size_t pos;
  size_t len;
  uint8_t *buf;
  wav_reader *reader; // the reading thread, nullptr while the file is read in place

  // A decoded source (libsndfile, or channels mixed down or picked): the
  // producer makes its samples, and the block holds them as 16-bit PCM.
  // nullptr for a WAV file read as it is.
  wav_producer *producer;
  uint16_t source_channels; // channels of the file itself
  bool keep_for_library;    // while opening: a refused stream stays open for libsndfile
  char library_words[kWavLibraryWordsBytes]; // kWavLibraryFailed: the library's words
  uint8_t own[kWavReadBlock];
};

// Opens path and walks its chunks up to the first sample byte. Returns 0 or
// one of the negative results above; on failure no file is left open and
// refusal (with error_number for a failed call) tells why. A "RIFF" file and
// an RF64 file (EBU Tech 3306: 64-bit sizes in a "ds64" chunk) are read alike.
int open_wave_src(wave_src *src, const char *path);

// The same on a stream already open for binary reading, which the source
// then owns (closed on failure and by close_wave_src); a null stream is a
// failed open, its reason in errno.
int open_wave_stream(wave_src *src, std::FILE *f);

// The same with options: channels mixed down or picked, and a temporary
// file for streams that libsndfile or a second reading needs sought.
int open_wave_src_with(wave_src *src, const char *path, const wav_open_options *o);
int open_wave_stream_with(wave_src *src, std::FILE *f, const wav_open_options *o);

// Reads the size and body of a "fmt " chunk whose identifier was just read.
// Returns 0, or kWavBadFormat when the size is below 16.
int get_fmt(wave_src *src, std::FILE *f);

// The next sample as a signed 16-bit value; 0 once the data is used up.
int get_next_wav_sample(wave_src *src);

// Fetches n samples into out, exactly as n calls of get_next_wav_sample
// would. Returns how many of them were fetched while data bytes were left;
// the rest are 0.
size_t wav_read_samples(wave_src *src, int16_t *out, size_t n);

// Fetches n samples as wav_read_samples does, but keeps only m of them:
// out[i] gets sample number picks[i] of the n (counted from 0; picks
// ascending, each below n). Samples that are not picked are skipped without
// being decoded. Returns how many of the n were fetched while data bytes
// were left; picked samples past them are 0.
size_t wav_read_picked(wave_src *src, size_t n, const uint32_t *picks, size_t m, int16_t *out);

// Back to the first sample byte of a source read from a regular file, as
// just opened: the same file, whatever its name now leads to. Returns false
// (with error_number) where the file cannot be sought or read again.
bool rewind_wave_src(wave_src *src);

void close_wave_src(wave_src *src);

// Reads the source's blocks on a thread of its own, a few blocks ahead of
// the samples fetched, so that reading the file overlaps their encoding.
// What is fetched stays exactly what reading in place gives, read errors
// included. False where no thread or memory could be had: the source is
// then read in place, as before. A rewind or close stops the thread first.
bool wav_read_ahead_start(wave_src *src);

// Why a source was refused, in a few words ("not a RIFF/WAVE file", or the
// failed call's strerror), for the reason line of whoever reports it.
const char *wav_refusal_words(wav_refusal why, int error_number);

// True when the first n bytes at head begin a WAV file: "RIFF" or "RF64" at
// offset 0 and "WAVE" at offset 8.
bool wav_head_is_wave(const uint8_t *head, size_t n);

// The audio format other than WAV that the first n bytes at head begin, as
// a phrase ("an MP3 file", "a FLAC file", ...), or nullptr when they name
// none of MP3 (with or without an ID3 tag), FLAC, Ogg, AIFF, AIFF-C, Wave64,
// CAF and MP4. kWavHeadBytes bytes are enough to tell.
const char *wav_other_format(const uint8_t *head, size_t n);
