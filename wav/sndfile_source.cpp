// Sources read through libsndfile: see sndfile_source.h.
#include "wav/sndfile_source.h"

#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

struct snd_source {
  SNDFILE *file;
  std::FILE *stream; // the caller's, read through the library's virtual calls
  bool reals;        // floating-point or lossy: read as reals, else as 32-bit integers
  uint16_t channels;
  int error; // errno of the last failed read or seek on the stream, 0 while none
  int32_t ints[4096];
  double doubles[4096];
};

namespace {

constexpr size_t kChunk = 4096;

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

// The float WAV rule.
int16_t real_to_sample(double x) {
  if (std::isnan(x)) return 0;
  double v = x * 32768.0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(std::lround(v));
}

} // namespace

int snd_open(snd_source **out, std::FILE *f, snd_info *info, char *why, size_t why_bytes) {
  *out = nullptr;
  if (why_bytes) why[0] = '\0';
  snd_source *s = new (std::nothrow) snd_source;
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
  s->file = sf_open_virtual(&io, SFM_READ, &sf, s);
  if (s->file == nullptr) {
    int code = sf_error(nullptr);
    if (code != SF_ERR_UNRECOGNISED_FORMAT)
      std::snprintf(why, why_bytes, "%s", s->error ? std::strerror(s->error) : sf_strerror(nullptr));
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
  // Reals as stored (a float file's values beyond +-1 are held by the rule,
  // not scaled down).
  sf_command(s->file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  info->channels = s->channels;
  info->sample_rate = static_cast<uint32_t>(sf.samplerate);
  info->length_known = sf.frames >= 0 && sf.frames < SF_COUNT_MAX;
  info->frames = info->length_known ? static_cast<uint64_t>(sf.frames) : 0;
  *out = s;
  return kSndOk;
}

size_t snd_read(snd_source *s, int16_t *out, size_t n, bool *failed, int *error) {
  *failed = false;
  *error = 0;
  size_t done = 0;
  size_t per_chunk = kChunk / s->channels * s->channels;
  while (done < n) {
    size_t want = n - done < per_chunk ? n - done : per_chunk;
    sf_count_t frames = static_cast<sf_count_t>(want / s->channels);
    if (frames == 0) break;
    sf_count_t got = s->reals ? sf_readf_double(s->file, s->doubles, frames)
                              : sf_readf_int(s->file, s->ints, frames);
    size_t m = got > 0 ? static_cast<size_t>(got) * s->channels : 0;
    if (s->reals)
      for (size_t i = 0; i < m; ++i) out[done + i] = real_to_sample(s->doubles[i]);
    else
      for (size_t i = 0; i < m; ++i) out[done + i] = static_cast<int16_t>(s->ints[i] >> 16);
    done += m;
    if (got < frames) {
      if (s->error != 0 || sf_error(s->file) != SF_ERR_NO_ERROR) {
        *failed = true;
        *error = s->error;
      }
      break;
    }
  }
  return done;
}

bool snd_rewind(snd_source *s) {
  s->error = 0;
  return sf_seek(s->file, 0, SEEK_SET) == 0;
}

void snd_close(snd_source *s) {
  if (s == nullptr) return;
  if (s->file) sf_close(s->file);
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

const char *snd_library_version() { return sf_version_string(); }
