/* The C API of libkrelby, from a C program linked to the shared library,
 * against the command line's outputs byte for byte: default settings,
 * --best, --gain=auto --report, a stereo file with --mono; samples in
 * memory against the same samples in a WAV file; the errors for a bad file
 * and a bad setting; a run cancelled from its progress callback leaves no
 * file, and the caller's signal handlers stay as they were throughout.
 *
 * usage: lib_api_test KRELBY SPEECH_WAV SCRATCH_DIR
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "krelby/krelby.h"

/* Runs the krelby program and the library on the same input and compares the two results in
   memory. Each case first empties its own folder under the scratch folder, so no case depends on
   another's files; run_cli starts the program, cli_outputs loads the two files it wrote, and
   lib_convert gathers the library's two outputs through callbacks. same_as_cli then compares both
   sides. A failed CHECK is counted and printed but does not stop the case, and main turns the
   counters into the exit status. A folder that cannot be made, or memory running out, ends the
   process with status 2. */
static int failures = 0;
static int passes = 0;

/* The do/while makes the macro one statement, usable after an if without braces. The message
   arguments are evaluated only when the condition fails, and at least a format string must be
   given. The condition's text is printed through %s, so a percent sign in it is harmless. */
#define CHECK(cond, ...)                                                                          \
  do {                                                                                            \
    if (cond) {                                                                                   \
      ++passes;                                                                                   \
    } else {                                                                                      \
      ++failures;                                                                                 \
      fprintf(stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond);                         \
      fprintf(stderr, __VA_ARGS__);                                                               \
      fputc('\n', stderr);                                                                        \
    }                                                                                             \
  } while (0)

static const char *krelby_bin;
static char scratch[4096];

/* ---- Bytes in memory ---- */

typedef struct bytes {
  /* Owned by the struct and released by bytes_free. A zeroed struct is a valid empty buffer, which
     is how the cases start one. */
  uint8_t *p;
  /* n bytes are in use out of cap allocated, so n never exceeds cap. */
  size_t n, cap;
} bytes;

static void bytes_add(bytes *b, const uint8_t *p, size_t n) {
  if (b->n + n > b->cap) {
    /* Doubling keeps the copying low over many small appends. An empty buffer given 65536 bytes
       starts at 4096 and doubles four times to fit them exactly. */
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < b->n + n) cap *= 2;
    b->p = realloc(b->p, cap);
    if (!b->p) {
      fprintf(stderr, "out of memory\n");
      exit(2);
    }
    b->cap = cap;
  }
  memcpy(b->p + b->n, p, n);
  b->n += n;
}

static void bytes_free(bytes *b) {
  free(b->p);
  b->p = NULL;
  /* Back to the empty state, so the buffer can be filled or freed again. */
  b->n = b->cap = 0;
}

/* Output callback that appends each piece to the bytes passed as ctx. It has no failure to return,
   since bytes_add ends the process when memory runs out. */
static int32_t into_bytes(void *ctx, const uint8_t *p, size_t n) {
  bytes_add(ctx, p, n);
  return 0;
}

/* Replaces b's contents but keeps its allocation for reuse. Returns 0 and leaves b as it was if
   the file cannot be opened; an empty file counts as read, with n at 0. */
static int read_file(const char *path, bytes *b) {
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  uint8_t buf[65536];
  size_t n;
  b->n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes_add(b, buf, n);
  fclose(f);
  return 1;
}

static int exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Callers size their buffers in steps, 4096 for scratch, 4200 for a folder in it and 4300 for a
   file in that, so each level has room for the name it adds. */
static void path_in(char *out, size_t size, const char *dir, const char *name) {
  snprintf(out, size, "%s/%s", dir, name);
}

/* A fresh folder under the scratch folder. */
static void fresh_dir(char *out, size_t size, const char *name) {
  /* Removing the old folder matters: a file left by an earlier run could otherwise pass for one
     this run wrote, or make an absence check fail. */
  path_in(out, size, scratch, name);
  char cmd[8192];
  snprintf(cmd, sizeof cmd, "rm -rf '%s' && mkdir -p '%s'", out, out);
  if (system(cmd) != 0) {
    fprintf(stderr, "cannot make %s\n", out);
    exit(2);
  }
}

/* ---- The command line ---- */

/* Runs krelby with args (null-ended), its standard output into out (may be
 * null). Returns its exit status. */
static int run_cli(const char *const *args, bytes *out) {
  char out_path[4200];
  /* Every run shares this one file. O_TRUNC below empties it, so it holds the output of the latest
     run alone. */
  path_in(out_path, sizeof out_path, scratch, "cli-stdout.txt");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    /* _exit, not exit: the child has a copy of the parent's unflushed stdio buffers, and exit
       would print them a second time. */
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    const char *argv[32];
    int n = 0;
    argv[n++] = krelby_bin;
    /* Room for the program's name, up to 30 arguments and the closing null; arguments beyond that
       are dropped. */
    for (const char *const *a = args; *a && n < 31; ++a) argv[n++] = *a;
    argv[n] = NULL;
    execv(krelby_bin, (char *const *)argv);
    /* Reached only if execv fails. The parent then sees 127, which the callers' test for 0 reports
       as a failure. */
    _exit(127);
  }
  int status = 0;
  /* Waiting comes before reading, so the output file is complete when it is loaded. */
  waitpid(pid, &status, 0);
  if (out) read_file(out_path, out);
  /* A run ended by a signal has no exit status of its own and gives 128, so it can't be taken for
     success. */
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/* The command line's outputs in dir for a source named stem, at rate 50,
 * bits 7 and this amp. */
static void cli_outputs(const char *dir, const char *stem, int amp, bytes *wav, bytes *bin) {
  char name[4300];
  /* The amp is part of the name: stem speech at amp 100 gives speech_dpcm_r50_a100_7b.wav. A run
     at another amp is therefore reported as a file not written. */
  snprintf(name, sizeof name, "%s/%s_dpcm_r50_a%d_7b.wav", dir, stem, amp);
  CHECK(read_file(name, wav), "%s not written", name);
  snprintf(name, sizeof name, "%s/%s_dpcm_r50_a%d_7b.bin", dir, stem, amp);
  CHECK(read_file(name, bin), "%s not written", name);
}

/* ---- The library's outputs ---- */

typedef struct lib_outputs {
  bytes preview, stream;
  krelby_result result;
  krelby_error code;
} lib_outputs;

static void lib_convert(const char *path, const krelby_settings *s, lib_outputs *o) {
  /* Clears the buffers without freeing them, so an o that was used before must go through lib_free
     first. */
  memset(o, 0, sizeof *o);
  /* No path, but a callback with its context: the output is collected in memory. The output
     structs are local, while the buffers they point to belong to o. */
  krelby_output preview = {NULL, into_bytes, &o->preview};
  krelby_output stream = {NULL, into_bytes, &o->stream};
  o->code = krelby_convert_file(path, s, &preview, &stream, &o->result);
}

static void lib_free(lib_outputs *o) {
  bytes_free(&o->preview);
  bytes_free(&o->stream);
}

/* The library's outputs equal the command line's: the stream whole, the
 * preview's samples those after the command line's 44-byte header, and
 * the header the callback got first, and the one the result holds, that
 * header itself. */
static void same_as_cli(const char *what, const lib_outputs *o, const bytes *wav,
                        const bytes *bin) {
  CHECK(o->code == KRELBY_OK, "%s: %s", what, o->result.reason);
  /* The comparisons below read 44 bytes from wav, and subtract 44 from its length, which would
     wrap around if it were shorter. */
  if (o->code != KRELBY_OK || wav->n < 44) return;
  CHECK(o->stream.n == bin->n && memcmp(o->stream.p, bin->p, bin->n) == 0,
        "%s: the stream differs (%zu bytes, the command line's %zu)", what, o->stream.n, bin->n);
  /* The lengths are compared first, so memcmp runs only when both sides hold the bytes it reads. */
  CHECK(o->preview.n == wav->n &&
            memcmp(o->preview.p + 44, wav->p + 44, wav->n - 44) == 0,
        "%s: the preview's samples differ (%zu bytes, the command line's %zu)", what,
        o->preview.n, wav->n);
  CHECK(o->preview.n >= 44 && memcmp(o->preview.p, wav->p, 44) == 0,
        "%s: the first header differs", what);
  CHECK(o->result.preview_header_bytes == 44 && memcmp(o->result.preview_header, wav->p, 44) == 0,
        "%s: the result's header differs", what);
  /* Each stream byte packs eight steps, so 100 bytes must mean 800 steps. */
  CHECK(o->result.steps == 8 * bin->n, "%s: %llu steps for %zu bytes", what,
        (unsigned long long)o->result.steps, bin->n);
}

/* ---- A stereo source ---- */

static void put16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

/* Low half first, which makes the four bytes little-endian as WAV needs: 22050 is 0x5622 and is
   stored as 22 56 00 00. */
static void put32(uint8_t *p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

enum { kStereoFrames = 30011, kStereoRate = 22050 };

/* Two channels that differ, their sums often odd (the mean's rounding). */
static void stereo_samples(int16_t *s) {
  /* Fixed starting values and no outside input, so each call gives the same samples. The first
     frame is 2340 and -7499, whose sum of -5159 is odd and makes the mean round. */
  int32_t a = 0, b = 7;
  for (int i = 0; i < kStereoFrames; ++i) {
    a = (a * 1103 + 12345 + i) % 20011;
    b = (b + 157 * (i % 311)) % 30011;
    /* a stays within 0 to 20010, so the left channel spans at most -10005 to 10005. The right one,
       from b within 0 to 30010, stays inside -7502 to 7504, so neither cast loses bits. */
    s[2 * i] = (int16_t)(a - 10005);
    s[2 * i + 1] = (int16_t)((b - 15005) / 2 + (i % 3));
  }
}

static void write_stereo_wav(const char *path, const int16_t *s) {
  uint8_t h[44];
  /* Four bytes a frame, two channels of two bytes: 30011 frames make 120044. */
  uint32_t data = kStereoFrames * 4;
  memcpy(h, "RIFF", 4);
  /* The RIFF size leaves out the first 8 bytes of the file, so it is the other 36 header bytes
     plus the data. */
  put32(h + 4, 36 + data);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 2);
  put32(h + 24, kStereoRate);
  put32(h + 28, kStereoRate * 4);
  put16(h + 32, 4);
  put16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  FILE *f = fopen(path, "wb");
  if (!f) exit(2);
  fwrite(h, 1, 44, f);
  for (int i = 0; i < 2 * kStereoFrames; ++i) {
    uint8_t b[2];
    /* Written through put16 and not straight from the array, so the file is little-endian whatever
       the host's byte order. */
    put16(b, (uint16_t)s[i]);
    fwrite(b, 1, 2, f);
  }
  fclose(f);
}

/* ---- The cases ---- */

static void defaults(const char *speech) {
  char dir[4200];
  fresh_dir(dir, sizeof dir, "defaults");
  /* Only the rate is given here, while the library gets null settings below. The match therefore
     also shows that the library's own defaults mean rate 50, amp 100 and 7 bits. */
  const char *args[] = {"-q", "-o", dir, "-r", "50", speech, NULL};
  CHECK(run_cli(args, NULL) == 0, "the command line failed");
  bytes wav = {0}, bin = {0};
  cli_outputs(dir, "speech", 100, &wav, &bin);

  lib_outputs o;
  lib_convert(speech, NULL, &o); /* null settings: the defaults */
  same_as_cli("defaults", &o, &wav, &bin);
  CHECK(o.result.preview_rate == 11025, "rate %u", o.result.preview_rate);
  CHECK(o.result.amp == 100 && !o.result.has_report, "amp %d", o.result.amp);
  lib_free(&o);

  /* To files: both whole, byte for byte the command line's. */
  char p[4300], s[4300];
  path_in(p, sizeof p, dir, "lib.wav");
  path_in(s, sizeof s, dir, "lib.bin");
  krelby_output preview = {p, NULL, NULL}, stream = {s, NULL, NULL};
  krelby_result r;
  krelby_error code = krelby_convert_file(speech, NULL, &preview, &stream, &r);
  CHECK(code == KRELBY_OK, "to files: %s", r.reason);
  bytes fw = {0}, fb = {0};
  CHECK(read_file(p, &fw) && fw.n == wav.n && memcmp(fw.p, wav.p, wav.n) == 0,
        "the preview file differs");
  CHECK(read_file(s, &fb) && fb.n == bin.n && memcmp(fb.p, bin.p, bin.n) == 0,
        "the stream file differs");
  bytes_free(&fw);
  bytes_free(&fb);
  bytes_free(&wav);
  bytes_free(&bin);
}

static void best(const char *speech) {
  char dir[4200];
  fresh_dir(dir, sizeof dir, "best");
  const char *args[] = {"-q", "--best", "-o", dir, "-r", "50", speech, NULL};
  CHECK(run_cli(args, NULL) == 0, "the command line failed");
  bytes wav = {0}, bin = {0};
  cli_outputs(dir, "speech", 100, &wav, &bin);
  krelby_settings s;
  krelby_default_settings(&s);
  /* These two settings together are what --best stands for on the command line; setting just one
     would compare different conversions. */
  s.encoder = KRELBY_ENCODER_OPTIMAL;
  s.resampler = KRELBY_RESAMPLER_SINC;
  lib_outputs o;
  lib_convert(speech, &s, &o);
  same_as_cli("--best", &o, &wav, &bin);
  lib_free(&o);
  bytes_free(&wav);
  bytes_free(&bin);
}

static void gain_auto_report(const char *speech) {
  char dir[4200];
  fresh_dir(dir, sizeof dir, "gain");
  bytes line = {0};
  const char *args[] = {"-q", "--gain=auto", "--report", "-o", dir, "-r", "50", speech, NULL};
  CHECK(run_cli(args, &line) == 0, "the command line failed");
  krelby_settings s;
  krelby_default_settings(&s);
  s.gain = KRELBY_GAIN_AUTO;
  s.report = 1;
  lib_outputs o;
  lib_convert(speech, &s, &o);
  CHECK(o.code == KRELBY_OK && o.result.has_report, "%s", o.result.reason);
  bytes wav = {0}, bin = {0};
  /* The amp is not known beforehand, so the library runs first and its choice names the files to
     look for. They are found only if the command line settled on the same amp. */
  cli_outputs(dir, "speech", o.result.amp, &wav, &bin);
  same_as_cli("--gain=auto --report", &o, &wav, &bin);
  char mine[256];
  krelby_report_line(&o.result.report, mine, sizeof mine);
  size_t n = strlen(mine);
  /* Standard output must hold the report line and a newline, nothing else. The buffer has no
     closing null, hence the explicit length in the message. */
  CHECK(line.n == n + 1 && memcmp(line.p, mine, n) == 0 && line.p[n] == '\n',
        "the report line \"%s\", the command line's \"%.*s\"", mine, (int)line.n, line.p);
  CHECK(o.result.report.amp == o.result.amp && o.result.report.silent == 0, "report's amp");
  lib_free(&o);
  bytes_free(&wav);
  bytes_free(&bin);
  bytes_free(&line);
}

static void stereo_mono(void) {
  char dir[4200], st[4300];
  fresh_dir(dir, sizeof dir, "stereo");
  path_in(st, sizeof st, dir, "st.wav");
  /* Static, to keep some 120 KB off the stack. */
  static int16_t samples[2 * kStereoFrames];
  stereo_samples(samples);
  write_stereo_wav(st, samples);
  const char *args[] = {"-q", "--mono", "-o", dir, "-r", "50", st, NULL};
  CHECK(run_cli(args, NULL) == 0, "the command line failed");
  bytes wav = {0}, bin = {0};
  cli_outputs(dir, "st", 100, &wav, &bin);

  krelby_settings s;
  krelby_default_settings(&s);
  s.mono = 1;
  lib_outputs o;
  lib_convert(st, &s, &o);
  same_as_cli("--mono, a file", &o, &wav, &bin);
  lib_free(&o);

  /* The same samples in memory, mixed down by the library. */
  memset(&o, 0, sizeof o);
  krelby_output preview = {NULL, into_bytes, &o.preview};
  krelby_output stream = {NULL, into_bytes, &o.stream};
  /* The length counts single samples over both channels, 60022, not the 30011 frames. */
  o.code = krelby_convert_samples(samples, 2 * kStereoFrames, kStereoRate, 2, &s, &preview,
                                  &stream, &o.result);
  same_as_cli("--mono, samples in memory", &o, &wav, &bin);
  lib_free(&o);
  bytes_free(&wav);
  bytes_free(&bin);

  /* Interleaved, --best with the report: memory and file alike. */
  krelby_default_settings(&s);
  s.encoder = KRELBY_ENCODER_OPTIMAL;
  s.resampler = KRELBY_RESAMPLER_SINC;
  s.report = 1;
  lib_outputs file;
  lib_convert(st, &s, &file);
  CHECK(file.code == KRELBY_OK, "%s", file.result.reason);
  /* preview and stream still point at o's buffers, so clearing o after lib_free is enough to
     collect a second run through them. */
  memset(&o, 0, sizeof o);
  o.code = krelby_convert_samples(samples, 2 * kStereoFrames, kStereoRate, 2, &s, &preview,
                                  &stream, &o.result);
  CHECK(o.code == KRELBY_OK, "%s", o.result.reason);
  CHECK(o.stream.n == file.stream.n && memcmp(o.stream.p, file.stream.p, o.stream.n) == 0,
        "memory and file: the streams differ");
  CHECK(o.preview.n == file.preview.n && memcmp(o.preview.p, file.preview.p, o.preview.n) == 0,
        "memory and file: the previews differ");
  /* Compared exactly, with no tolerance: both ways must do the same arithmetic on the same
     samples. */
  CHECK(o.result.report.snr == file.result.report.snr &&
            o.result.report.steps == file.result.report.steps,
        "memory and file: the reports differ");
  /* Two channels interleaved at rate 50: the source's rate. */
  CHECK(o.result.preview_rate == kStereoRate, "rate %u", o.result.preview_rate);
  lib_free(&o);
  lib_free(&file);
}

static void errors(const char *speech) {
  char dir[4200], text[4300];
  fresh_dir(dir, sizeof dir, "errors");
  path_in(text, sizeof text, dir, "notes.txt");
  FILE *f = fopen(text, "w");
  fputs("not a sound at all, only some words\n", f);
  fclose(f);

  krelby_result r;
  /* Null outputs ask for no data, leaving just the code and the reason to check. */
  krelby_error code = krelby_convert_file(text, NULL, NULL, NULL, &r);
  CHECK(code == KRELBY_ERR_OPEN, "a text file: code %d", code);
  CHECK(strstr(r.reason, "not a RIFF/WAVE file") != NULL, "reason \"%s\"", r.reason);
  CHECK(strcmp(krelby_error_text(code), "couldn't open wave file") == 0, "%s",
        krelby_error_text(code));

  krelby_settings s;
  krelby_default_settings(&s);
  /* At 7 bits the levels run from -64 to 63, so 99 is out of range. The reason names the command
     line's option although the library was called. */
  s.start_level = 99;
  code = krelby_convert_file(speech, &s, NULL, NULL, &r);
  CHECK(code == KRELBY_ERR_SETTING, "start level 99: code %d", code);
  CHECK(strcmp(r.reason, "--start-level accepts a level from -64 to 63 at 7 bits, not 99") == 0,
        "reason \"%s\"", r.reason);

  krelby_default_settings(&s);
  s.amp = 1;
  code = krelby_convert_file(speech, &s, NULL, NULL, &r);
  CHECK(code == KRELBY_ERR_SETTING && strstr(r.reason, "--amp") != NULL, "amp 1: %d %s", code,
        r.reason);

  krelby_default_settings(&s);
  s.hz = 300000;
  code = krelby_convert_file(speech, &s, NULL, NULL, &r);
  CHECK(code == KRELBY_ERR_SETTING && strstr(r.reason, "--hz=300000 is outside") != NULL,
        "--hz out of range: %d %s", code, r.reason);

  /* A run that failed leaves the files it would have written absent. */
  char p[4300];
  path_in(p, sizeof p, dir, "out.wav");
  krelby_output preview = {p, NULL, NULL};
  code = krelby_convert_file(text, NULL, &preview, NULL, &r);
  CHECK(code == KRELBY_ERR_OPEN && !exists(p), "%s written after a failure", p);
}

/* ---- Cancelling, and the caller's signals ---- */

static void caller_handler(int sig) { (void)sig; }

typedef struct progress_seen {
  int calls;
  /* Starts at 1 and is only ever cleared, so one call with another handler in place is enough to
     fail the check. */
  int handler_kept; /* the caller's SIGINT handler was in place at every call */
} progress_seen;

static int32_t stop_at_once(void *ctx, int32_t phase, uint64_t done, uint64_t total) {
  (void)phase;
  (void)done;
  (void)total;
  progress_seen *seen = ctx;
  struct sigaction now;
  sigaction(SIGINT, NULL, &now);
  if (now.sa_handler != caller_handler) seen->handler_kept = 0;
  ++seen->calls;
  /* Nonzero asks for the run to stop, here at the very first call. */
  return 1;
}

static void cancel(const char *speech) {
  struct sigaction mine, before;
  memset(&mine, 0, sizeof mine);
  mine.sa_handler = caller_handler;
  sigemptyset(&mine.sa_mask);
  /* The previous action is kept in before and put back at the end, so the rest of the program sees
     SIGINT as it was. */
  sigaction(SIGINT, &mine, &before);

  char dir[4200], p[4300], s[4300];
  fresh_dir(dir, sizeof dir, "cancel");
  path_in(p, sizeof p, dir, "lib.wav");
  path_in(s, sizeof s, dir, "lib.bin");
  krelby_output preview = {p, NULL, NULL}, stream = {s, NULL, NULL};
  const int32_t gains[] = {KRELBY_GAIN_GIVEN, KRELBY_GAIN_SNR};
  for (int i = 0; i < 2; ++i) {
    /* Fresh for each gain, so calls from the first run can't hide a second run that made none. */
    progress_seen seen = {0, 1};
    krelby_settings set;
    krelby_default_settings(&set);
    set.gain = gains[i];
    set.progress = stop_at_once;
    set.progress_ctx = &seen;
    krelby_result r;
    krelby_error code = krelby_convert_file(speech, &set, &preview, &stream, &r);
    CHECK(code == KRELBY_ERR_CANCELLED, "gain %d: code %d (%s)", gains[i], code, r.reason);
    CHECK(seen.calls >= 1 && seen.handler_kept, "gain %d: %d calls, handler kept %d", gains[i],
          seen.calls, seen.handler_kept);
    /* The folder started empty and neither run may leave a file, so the check holds for the second
       gain as well as the first. */
    CHECK(!exists(p) && !exists(s), "gain %d: an output written by a cancelled run", gains[i]);
  }
  struct sigaction after;
  sigaction(SIGINT, NULL, &after);
  CHECK(after.sa_handler == caller_handler, "the caller's handler replaced");
  sigaction(SIGINT, &before, NULL);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: lib_api_test KRELBY SPEECH_WAV SCRATCH_DIR\n");
    return 2;
  }
  krelby_bin = argv[1];
  const char *speech = argv[2];
  snprintf(scratch, sizeof scratch, "%s", argv[3]);
  char cmd[8200];
  snprintf(cmd, sizeof cmd, "mkdir -p '%s'", scratch);
  if (system(cmd) != 0) return 2;
  CHECK(strcmp(krelby_version(), "1.0.0") == 0, "version %s", krelby_version());

  defaults(speech);
  best(speech);
  gain_auto_report(speech);
  stereo_mono();
  errors(speech);
  cancel(speech);

  printf("%d passed, %d failed\n", passes, failures);
  /* 1 means failed checks; 2 is kept for a wrong command line or a setup that could not be made. */
  return failures == 0 ? 0 : 1;
}
