/* libkrelby: the krelby conversion as a C library.
 *
 * A sound runs through a simulated 1-bit delta modulator, as the krelby
 * command line runs it: the same settings, the same outputs byte for byte.
 * Two outputs come of one conversion:
 *   - the preview: a 16-bit mono WAV of the decoded levels, at the source's
 *     rate x rate% / 100 x channels;
 *   - the stream: the 1-bit code, eight steps to a byte, the first step in
 *     the least significant bit (the command line's .bin).
 * Each goes to a file (written whole or not at all: a failed run leaves
 * no partial file and earlier files of that name as they were) or to a
 * write callback that gets the bytes as they are made, so that memory does
 * not grow with the source.
 *
 * The source is a sound file by name (WAV, or any format libsndfile reads)
 * or interleaved 16-bit samples in memory.
 *
 * Every call is independent: no global state, nothing printed, no exit, no
 * signal handler installed; calls may run on several threads at once. Every
 * failure is a krelby_error code, with the reason's text in the result.
 */
#ifndef KRELBY_KRELBY_H
#define KRELBY_KRELBY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KRELBY_API __attribute__((visibility("default")))
#else
#define KRELBY_API
#endif

#define KRELBY_VERSION_MAJOR 1
#define KRELBY_VERSION_MINOR 0
#define KRELBY_VERSION_PATCH 0

/* How a call ended. */
typedef enum krelby_error {
  KRELBY_OK = 0,
  KRELBY_ERR_ARGUMENT = 1,         /* a null pointer, or a record of another size */
  KRELBY_ERR_SETTING = 2,          /* a setting out of range, or one this source cannot take */
  KRELBY_ERR_NOT_SUPPORTED = 3,    /* a setting this version does not support yet */
  KRELBY_ERR_OPEN = 4,             /* the source could not be opened, or was refused */
  KRELBY_ERR_READ = 5,             /* the source could not be read part-way */
  KRELBY_ERR_PREVIEW_WRITE = 6,    /* the preview could not be written */
  KRELBY_ERR_STREAM_WRITE = 7,     /* the stream could not be written */
  KRELBY_ERR_NO_MEMORY = 8,        /* memory or a thread could not be had */
  KRELBY_ERR_RESAMPLER = 9,        /* the resampler cannot convert between these rates */
  KRELBY_ERR_END_UNREACHABLE = 10, /* the end level cannot be reached in this source's steps */
  KRELBY_ERR_TEMP = 11,            /* a temporary file could not be made, written or read */
  KRELBY_ERR_CANCELLED = 12        /* the progress callback asked the run to stop */
} krelby_error;

/* The code's fixed text ("couldn't open wave file", "out of memory", ...):
 * the first of the two lines the command line prints for that failure.
 * Never null. */
KRELBY_API const char *krelby_error_text(krelby_error code);

/* The library's version, "1.0.0". */
KRELBY_API const char *krelby_version(void);

enum krelby_encoder { KRELBY_ENCODER_GREEDY = 0, KRELBY_ENCODER_OPTIMAL = 1 };
enum krelby_resampler { KRELBY_RESAMPLER_HOLD = 0, KRELBY_RESAMPLER_SINC = 1 };
/* How the amp is settled: as given; the largest that never clips (peak);
 * the highest segmental SNR up to the peak amp (auto); the highest SNR up
 * to 4 times the peak amp (snr). */
enum krelby_gain {
  KRELBY_GAIN_GIVEN = 0,
  KRELBY_GAIN_PEAK = 1,
  KRELBY_GAIN_AUTO = 2,
  KRELBY_GAIN_SNR = 3
};
/* Where the optimal encoder ends: anywhere, at end_level, or at the start level. */
enum krelby_end { KRELBY_END_NONE = 0, KRELBY_END_LEVEL = 1, KRELBY_END_START = 2 };

/* How the preview renders a level. */
enum krelby_preview {
  KRELBY_PREVIEW_CLASSIC = 0, /* level * 256, and level * 256 + 255 below 0 */
  KRELBY_PREVIEW_FULL = 1,    /* level * 2^(16 - bits): the whole 16-bit range */
};
/* What the run has done so far: phase KRELBY_PHASE_CONVERT counts the
 * source's data bytes read (total 0 when its size is unknown, as from a
 * pipe); KRELBY_PHASE_GAIN counts the gain search's work. */
enum krelby_phase { KRELBY_PHASE_CONVERT = 0, KRELBY_PHASE_GAIN = 1 };

/* Called now and then on the calling thread; return 0 to go on, nonzero to
 * stop the run, which then ends with KRELBY_ERR_CANCELLED. */
typedef int32_t (*krelby_progress_fn)(void *ctx, int32_t phase, uint64_t done, uint64_t total);

/* The settings of one conversion: krelby_default_settings fills them with
 * the command line's defaults; each field is named after its option. */
typedef struct krelby_settings {
  uint32_t size;       /* sizeof(krelby_settings): set by krelby_default_settings */
  int32_t rate;        /* --rate: output rate in percent of the source's, 1-1000 (50) */
  int32_t amp;         /* --amp: gain from samples to levels, 2 or more (100) */
  int32_t bits;        /* --bits: bit depth of the decoded level, 2-8 (7) */
  int32_t gain;        /* --gain: enum krelby_gain (GIVEN: amp as given) */
  int32_t encoder;     /* --encoder: enum krelby_encoder (GREEDY) */
  int32_t resampler;   /* --resampler: enum krelby_resampler (HOLD) */
  int32_t start_level; /* --start-level: the level before the first step (0) */
  int32_t end_mode;    /* --end-level: enum krelby_end (NONE); the optimal encoder only */
  int32_t end_level;   /* with KRELBY_END_LEVEL: the level after the last step */
  int32_t mono;        /* --mono: nonzero mixes the channels down (each frame's mean) */
  int32_t channel;     /* --channel: that channel alone, from 1; 0 for none */
  int32_t threads;     /* --threads: the optimal encoder's threads, 1-256; 0: one per
                          core, at most 16. The same outputs for any count */
  int32_t report;      /* --report: nonzero fills result->report */
  int32_t hz;          /* --hz: output rate in steps per second (per channel), in place
                          of rate; 0 for none */
  int32_t msb_first;   /* --msb-first: nonzero puts each byte's first step in its most
                          significant bit */
  int32_t pad;         /* --pad: the stream lengthened to a multiple of this many bytes,
                          1-65536; 0 for none */
  int32_t preview;     /* --preview: enum krelby_preview (CLASSIC, the default: level * 256;
                          FULL: level * 2^(16 - bits)) */
  krelby_progress_fn progress; /* null: none */
  void *progress_ctx;
} krelby_settings;

/* The command line's defaults: rate 50, amp 100, bits 7, the greedy
 * encoder, the hold resampler, start level 0, no end level, every channel
 * interleaved, no report, no progress. */
KRELBY_API void krelby_default_settings(krelby_settings *settings);

/* Takes n bytes of an output as they are made; returns 0 when they are
 * taken, nonzero to fail the run (KRELBY_ERR_PREVIEW_WRITE or
 * KRELBY_ERR_STREAM_WRITE). May be called on a thread of the library's
 * own, but never twice at once, and always in the outputs' byte order. */
typedef int32_t (*krelby_write_fn)(void *ctx, const uint8_t *bytes, size_t n);

/* Where an output goes: a file (path), or the write callback; an output
 * passed as null is not made at all. Files are written to hidden files
 * beside their names and renamed into place once both outputs are whole;
 * a FIFO or a device is written in place. */
typedef struct krelby_output {
  const char *path;      /* a file name, or null for the callback */
  krelby_write_fn write; /* with path null: gets the output's bytes */
  void *ctx;             /* handed to write */
} krelby_output;

/* The report's figures (the command line's --report line). */
typedef struct krelby_report {
  double snr;         /* dB; NaN for a silent source */
  double segsnr;      /* segmental SNR, dB; NaN when no 20 ms piece has sound */
  double overload;    /* percent of the steps whose level lags its aim by more than 2 */
  double clipped;     /* percent of the steps whose aim lies outside the level range */
  int32_t silent;     /* nonzero: the source is silent (snr is NaN) */
  int32_t seg_silent; /* nonzero: no piece had sound (segsnr is NaN) */
  int32_t amp;        /* the amp of the conversion */
  uint64_t steps;     /* the steps the figures cover */
} krelby_report;

#define KRELBY_REASON_BYTES 512
#define KRELBY_MAX_HEADER_BYTES 80

/* What a conversion gives back besides its outputs. */
typedef struct krelby_result {
  int32_t amp;              /* the amp used: as given, or as the gain rule chose it */
  uint64_t steps;           /* steps made, eight per stream byte */
  uint64_t stream_bytes;    /* bytes of the stream */
  uint32_t preview_rate;    /* the preview's sample rate, Hz */
  int32_t has_report;       /* settings.report was set: report holds the figures */
  krelby_report report;
  /* The preview's header as it stands at the end (44 bytes, or 80 for
   * RF64). A write callback got a header first, before the samples: for a
   * source whose length is known it is this one; from a pipe its sizes were
   * guesses, and a caller that can seek writes this one over it. */
  uint32_t preview_header_bytes;
  uint8_t preview_header[KRELBY_MAX_HEADER_BYTES];
  /* Why the call failed: the reason line the command line prints, without
   * its "krelby: " ("in.txt: not a RIFF/WAVE file", "--start-level accepts
   * a level from -64 to 63 at 7 bits, not 99"). Empty on success. */
  char reason[KRELBY_REASON_BYTES];
} krelby_result;

/* Converts the sound file at path. settings null: the defaults. preview,
 * stream: null for an output not made. result may be null. */
KRELBY_API krelby_error krelby_convert_file(const char *path, const krelby_settings *settings,
                                            const krelby_output *preview,
                                            const krelby_output *stream, krelby_result *result);

/* Converts count interleaved samples (all channels: a whole number of
 * frames) at sample_rate frames per second, as the same samples in a
 * 16-bit WAV file would convert. The samples are only read. */
KRELBY_API krelby_error krelby_convert_samples(const int16_t *samples, size_t count,
                                               uint32_t sample_rate, uint16_t channels,
                                               const krelby_settings *settings,
                                               const krelby_output *preview,
                                               const krelby_output *stream,
                                               krelby_result *result);

/* The command line's report line for these figures, without a newline:
 * "report: snr 5.93 dB | segsnr 3.06 dB | overload 35.9% | clipped 0.0% |
 * amp 23 | steps 26280". Returns what snprintf returns. */
KRELBY_API int32_t krelby_report_line(const krelby_report *report, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KRELBY_KRELBY_H */
