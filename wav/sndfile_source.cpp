// Sources read through libsndfile: see sndfile_source.h.
#include "wav/sndfile_source.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#if defined(KRELBY_SNDFILE_LIBRARY) && defined(_WIN32)
#include <windows.h>
#elif defined(KRELBY_SNDFILE_LIBRARY)
#include <dlfcn.h>
#endif

struct snd_source {
  SNDFILE *file;
  std::FILE *stream; // the caller's, read through the library's virtual calls
  bool reals;        // floating-point or lossy: read as reals, else as 32-bit integers
  uint16_t channels;
  int error;      // errno of the last failed read or seek on the stream, 0 while none
  bool ended;     // the library gave fewer frames than asked: nothing more comes
  bool failed;    // ... and that was a failure, not the end
  size_t frames;  // frames read at a time
  int32_t *ints;  // frames * channels of them
  double *reals_read;
  int16_t *held;  // samples read and not yet taken: held[pos, len)
  size_t pos, len;
};

namespace {

// The library's calls. Where it is a shared library (KRELBY_SNDFILE_LIBRARY
// names it), it is loaded on the first source that needs it: a WAV file's
// conversion, most runs, neither pays for loading it and its codecs nor
// needs the address space they take. Elsewhere (the browser's build) it is
// linked in.
struct sndfile_calls {
  decltype(&::sf_open_virtual) open_virtual;
  decltype(&::sf_error) error;
  decltype(&::sf_strerror) strerror;
  decltype(&::sf_command) command;
  decltype(&::sf_readf_double) readf_double;
  decltype(&::sf_readf_int) readf_int;
  decltype(&::sf_seek) seek;
  decltype(&::sf_close) close;
  decltype(&::sf_version_string) version_string;
  bool loaded;
};

#ifdef KRELBY_SNDFILE_LIBRARY
#ifdef _WIN32
void *library_handle() { return reinterpret_cast<void *>(LoadLibraryA(KRELBY_SNDFILE_LIBRARY)); }
void *symbol(void *h, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(h), name));
}
#else
void *library_handle() { return dlopen(KRELBY_SNDFILE_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
void *symbol(void *h, const char *name) { return dlsym(h, name); }
#endif

template <typename F> bool take(void *h, const char *name, F *f) {
  *f = reinterpret_cast<F>(symbol(h, name));
  return *f != nullptr;
}

void load(sndfile_calls *c) {
  void *h = library_handle();
  c->loaded = h && take(h, "sf_open_virtual", &c->open_virtual) &&
              take(h, "sf_error", &c->error) && take(h, "sf_strerror", &c->strerror) &&
              take(h, "sf_command", &c->command) &&
              take(h, "sf_readf_double", &c->readf_double) &&
              take(h, "sf_readf_int", &c->readf_int) && take(h, "sf_seek", &c->seek) &&
              take(h, "sf_close", &c->close) &&
              take(h, "sf_version_string", &c->version_string);
}
#else
void load(sndfile_calls *c) {
  *c = {::sf_open_virtual, ::sf_error,  ::sf_strerror, ::sf_command,        ::sf_readf_double,
        ::sf_readf_int,    ::sf_seek,   ::sf_close,    ::sf_version_string, true};
}
#endif

// The calls, loaded once for the process; nullptr where the library cannot
// be had.
const sndfile_calls *calls() {
  static sndfile_calls c{};
  static std::once_flag once;
  std::call_once(once, [] { load(&c); });
  return c.loaded ? &c : nullptr;
}

// Samples read from the library at a time (whole frames, at least one).
constexpr size_t kChunkSamples = 4096;

sf_count_t v_length(void *user) {
  snd_source *s = static_cast<snd_source *>(user);
  off_t here = ftello(s->stream);
  if (here < 0 || fseeko(s->stream, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(s->stream);
  fseeko(s->stream, here, SEEK_SET);
  return end;
}

sf_count_t v_seek(sf_count_t offset, int whence, void *user) {
  snd_source *s = static_cast<snd_source *>(user);
  if (fseeko(s->stream, static_cast<off_t>(offset), whence) != 0) {
    s->error = errno;
    return -1;
  }
  std::clearerr(s->stream);
  return ftello(s->stream);
}

sf_count_t v_read(void *ptr, sf_count_t count, void *user) {
  snd_source *s = static_cast<snd_source *>(user);
  size_t got = std::fread(ptr, 1, static_cast<size_t>(count), s->stream);
  if (got < static_cast<size_t>(count) && std::ferror(s->stream)) s->error = errno;
  return static_cast<sf_count_t>(got);
}

sf_count_t v_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t v_tell(void *user) { return ftello(static_cast<snd_source *>(user)->stream); }

// Encodings whose samples are reals: read through the float rule.
bool is_real(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
  case SF_FORMAT_FLOAT:
  case SF_FORMAT_DOUBLE:
  case SF_FORMAT_VORBIS:
  case SF_FORMAT_OPUS:
  case SF_FORMAT_MPEG_LAYER_I:
  case SF_FORMAT_MPEG_LAYER_II:
  case SF_FORMAT_MPEG_LAYER_III: return true;
  default: return false;
  }
}

// The float WAV rule. Rounded half away from zero without a call: the
// truncated value and the exact remainder beside it (|v| < 2^15, so both
// are exact).
inline int16_t real_to_sample(double x) {
  if (std::isnan(x)) return 0;
  double v = x * 32768.0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  int32_t t = static_cast<int32_t>(v);
  double rest = v - t;
  t += (rest >= 0.5) - (rest <= -0.5);
  return static_cast<int16_t>(t);
}

} // namespace

int snd_open(snd_source **out, std::FILE *f, snd_info *info, char *why, size_t why_bytes) {
  *out = nullptr;
  if (why_bytes) why[0] = '\0';
  if (calls() == nullptr) return kSndUnknown; // no library: the WAV reader's refusal stands
  snd_source *s = new (std::nothrow) snd_source{};
  if (s == nullptr) {
    std::snprintf(why, why_bytes, "%s", std::strerror(ENOMEM));
    return kSndFailed;
  }
  s->stream = f;
  s->error = 0;
  if (fseeko(f, 0, SEEK_SET) != 0) {
    std::snprintf(why, why_bytes, "%s", std::strerror(errno));
    delete s;
    return kSndFailed;
  }
  std::clearerr(f);
  SF_VIRTUAL_IO io = {v_length, v_seek, v_read, v_write, v_tell};
  SF_INFO sf = {};
  // A failed open leaves its reason in one place for the whole process:
  // opens are one at a time, so that a batch's jobs each read their own.
  static std::mutex opening;
  std::lock_guard<std::mutex> hold(opening);
  s->file = calls()->open_virtual(&io, SFM_READ, &sf, s);
  if (s->file == nullptr) {
    int code = calls()->error(nullptr);
    // The library reports a decoder that found nothing it could read as a
    // system error ("not a regular file (possibly a pipe?)") even where the
    // stream read well: say what it means.
    const char *words = s->error ? std::strerror(s->error) : calls()->strerror(nullptr);
    if (s->error == 0 && (code == SF_ERR_SYSTEM || std::strstr(words, "possibly a pipe")))
      words = "damaged or unreadable sound data";
    if (code != SF_ERR_UNRECOGNISED_FORMAT) std::snprintf(why, why_bytes, "%s", words);
    delete s;
    return code == SF_ERR_UNRECOGNISED_FORMAT ? kSndUnknown : kSndFailed;
  }
  if (sf.channels < 1 || sf.channels > 0xFFFF || sf.samplerate < 1) {
    std::snprintf(why, why_bytes, "%d channels at %d Hz", sf.channels, sf.samplerate);
    snd_close(s);
    return kSndFailed;
  }
  s->reals = is_real(sf.format);
  s->channels = static_cast<uint16_t>(sf.channels);
  s->frames = kChunkSamples / s->channels ? kChunkSamples / s->channels : 1;
  size_t n = s->frames * s->channels;
  s->ints = new (std::nothrow) int32_t[n];
  s->reals_read = new (std::nothrow) double[n];
  s->held = new (std::nothrow) int16_t[n];
  if (!s->ints || !s->reals_read || !s->held) {
    std::snprintf(why, why_bytes, "%s", std::strerror(ENOMEM));
    snd_close(s);
    return kSndFailed;
  }
  // Reals as stored (a float file's values beyond +-1 are held by the rule,
  // not scaled down).
  calls()->command(s->file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  info->channels = s->channels;
  info->sample_rate = static_cast<uint32_t>(sf.samplerate);
  info->length_known = sf.frames >= 0 && sf.frames < SF_COUNT_MAX;
  info->frames = info->length_known ? static_cast<uint64_t>(sf.frames) : 0;
  *out = s;
  return kSndOk;
}

// Reads the next frames into held. False when none came.
static bool read_frames(snd_source *s) {
  sf_count_t want = static_cast<sf_count_t>(s->frames);
  sf_count_t got = s->reals ? calls()->readf_double(s->file, s->reals_read, want)
                            : calls()->readf_int(s->file, s->ints, want);
  size_t m = got > 0 ? static_cast<size_t>(got) * s->channels : 0;
  if (s->reals)
    for (size_t i = 0; i < m; ++i) s->held[i] = real_to_sample(s->reals_read[i]);
  else
    for (size_t i = 0; i < m; ++i) s->held[i] = static_cast<int16_t>(s->ints[i] >> 16);
  s->pos = 0;
  s->len = m;
  if (got < want) {
    s->ended = true;
    s->failed = s->error != 0 || calls()->error(s->file) != SF_ERR_NO_ERROR;
  }
  return m > 0;
}

size_t snd_read(snd_source *s, int16_t *out, size_t n, bool *failed, int *error) {
  size_t done = 0;
  while (done < n) {
    if (s->pos == s->len && (s->ended || !read_frames(s))) break;
    size_t take = s->len - s->pos < n - done ? s->len - s->pos : n - done;
    std::memcpy(out + done, s->held + s->pos, take * sizeof *out);
    s->pos += take;
    done += take;
  }
  *failed = done < n && s->failed;
  *error = *failed ? s->error : 0;
  return done;
}

bool snd_rewind(snd_source *s) {
  s->error = 0;
  s->ended = s->failed = false;
  s->pos = s->len = 0;
  return calls()->seek(s->file, 0, SEEK_SET) == 0;
}

void snd_close(snd_source *s) {
  if (s == nullptr) return;
  if (s->file) calls()->close(s->file);
  delete[] s->ints;
  delete[] s->reals_read;
  delete[] s->held;
  delete s;
}

bool snd_spool(std::FILE *in, const uint8_t *head, size_t head_bytes, std::FILE *temp) {
  if (head_bytes && std::fwrite(head, 1, head_bytes, temp) != head_bytes) return false;
  static thread_local uint8_t block[1 << 16];
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, in);
    if (got && std::fwrite(block, 1, got, temp) != got) return false;
    if (got < sizeof block) {
      if (std::ferror(in)) return false;
      break;
    }
  }
  return std::fflush(temp) == 0 && fseeko(temp, 0, SEEK_SET) == 0;
}

const char *snd_library_version() { return calls() ? calls()->version_string() : ""; }
