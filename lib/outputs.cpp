// The library's outputs: files through one safe set that leaves the
// process's signals alone, callbacks through streams of their own.
#include "lib/outputs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// ---- A callback as a stream ----

#if defined(__GLIBC__) || defined(__linux__)
ssize_t callback_write(void *cookie, const char *bytes, size_t n) {
  auto *c = static_cast<lib_callback *>(cookie);
  if (c->refused || c->write(c->ctx, reinterpret_cast<const uint8_t *>(bytes), n) != 0) {
    c->refused = true;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

std::FILE *callback_stream(lib_callback *c) {
  cookie_io_functions_t io = {nullptr, callback_write, nullptr, nullptr};
  return fopencookie(c, "w", io);
}
#else
int callback_write(void *cookie, const char *bytes, int n) {
  auto *c = static_cast<lib_callback *>(cookie);
  if (c->refused || c->write(c->ctx, reinterpret_cast<const uint8_t *>(bytes),
                             static_cast<size_t>(n)) != 0) {
    c->refused = true;
    errno = EIO;
    return -1;
  }
  return n;
}

std::FILE *callback_stream(lib_callback *c) {
  return funopen(c, nullptr, callback_write, nullptr, nullptr);
}
#endif

// The callback's stream, unbuffered: each write reaches the callback as it
// is made, in the pieces the conversion writes. nullptr with errno set.
std::FILE *open_callback(lib_callback *c, const krelby_output *o) {
  c->write = o->write;
  c->ctx = o->ctx;
  c->refused = false;
  std::FILE *f = callback_stream(c);
  if (f && setvbuf(f, nullptr, _IONBF, 0) != 0) {
    std::fclose(f);
    errno = ENOMEM;
    return nullptr;
  }
  return f;
}

bool is_file(const krelby_output *o) { return o && o->path; }

// The set's failure: the reason line the command line prints for it.
void set_failure(const lib_outputs *out, krelby_error *code, std::string *reason) {
  const safe_set *set = &out->set;
  *code = set->failed >= 0 && set->failed == out->wav_file ? KRELBY_ERR_PREVIEW_WRITE
                                                           : KRELBY_ERR_STREAM_WRITE;
  if (set->failed < 0 || static_cast<size_t>(set->failed) >= set->count) {
    *reason = krelby_error_text(*code);
    return;
  }
  const safe_output *o = &set->outputs[set->failed];
  std::string why;
  switch (set->failure) {
  case kSafeSystem:
    if (set->error == ENOMEM) {
      *code = KRELBY_ERR_NO_MEMORY;
      *reason = std::string(o->path) + ": Cannot allocate memory";
      return;
    }
    why = std::strerror(set->error);
    break;
  case kSafeIsSource: why = "is the source file"; break;
  case kSafeSameFile: why = std::string("same file as ") + set->outputs[set->other].path; break;
  case kSafeBlockDevice:
    why = "a block device; krelby writes only files, FIFOs and character devices";
    break;
  case kSafeLocked: why = "another krelby is writing these outputs"; break;
  case kSafeReplaced: why = "replaced as krelby opened it; nothing was written to it"; break;
  case kSafeExists: why = "exists"; break; // the library never asks to keep names
  case kSafeNoFailure: why = "failed"; break;
  }
  // Outputs renamed into place before the failure are already the new ones.
  bool any = false;
  for (size_t i = 0; i < set->committed; ++i) {
    if (set->outputs[i].direct)
      continue;
    why += any ? ", " : " (already replaced: ";
    why += set->outputs[i].path;
    any = true;
  }
  if (any)
    why += ")";
  *reason = std::string(o->path) + ": " + why;
}

} // namespace

lib_outputs::lib_outputs() {
  safe_init(&set);
  set.handle_signals = false; // the caller's process keeps its own signals
}

lib_outputs::~lib_outputs() {
  if (wav_own)
    std::fclose(wav_own);
  if (code_own)
    std::fclose(code_own);
}

bool lib_output_valid(const krelby_output *o) {
  return !o || (o->path != nullptr) != (o->write != nullptr);
}

bool lib_open_outputs(lib_outputs *out, const krelby_output *preview, const krelby_output *stream,
                      int source_fd, krelby_error *code, std::string *reason) {
  if (is_file(preview) && is_file(stream) && std::strcmp(preview->path, stream->path) == 0) {
    *code = KRELBY_ERR_ARGUMENT;
    *reason = std::string(preview->path) + ": named for both the preview and the stream";
    return false;
  }
  // Added in the command line's order: the stream is renamed into place
  // first, then the preview.
  if (is_file(stream))
    out->code_file = safe_add(&out->set, stream->path);
  if (is_file(preview))
    out->wav_file = safe_add(&out->set, preview->path);
  if (out->set.count > 0) {
    if (!safe_check(&out->set, source_fd) || !safe_create(&out->set)) {
      set_failure(out, code, reason);
      return false;
    }
    out->created = true;
    out->wav = safe_stream(&out->set, out->wav_file);
    out->code = safe_stream(&out->set, out->code_file);
    out->wav_seekable = out->wav != nullptr;
  }
  if (preview && !preview->path) {
    out->wav = out->wav_own = open_callback(&out->wav_callback, preview);
    if (!out->wav) {
      *code = KRELBY_ERR_NO_MEMORY;
      *reason = "preview: Cannot allocate memory";
      lib_abandon_outputs(out);
      return false;
    }
  }
  if (stream && !stream->path) {
    out->code = out->code_own = open_callback(&out->code_callback, stream);
    if (!out->code) {
      *code = KRELBY_ERR_NO_MEMORY;
      *reason = "stream: Cannot allocate memory";
      lib_abandon_outputs(out);
      return false;
    }
  }
  return true;
}

bool lib_commit_outputs(lib_outputs *out, krelby_error *code, std::string *reason) {
  if (!out->created)
    return true;
  out->created = false;
  if (safe_commit(&out->set))
    return true;
  set_failure(out, code, reason);
  return false;
}

void lib_abandon_outputs(lib_outputs *out) {
  if (!out->created)
    return;
  out->created = false;
  safe_abort(&out->set);
}

void lib_write_failure(lib_outputs *out, bool wav, int error, krelby_error *code,
                       std::string *reason) {
  const lib_callback &c = wav ? out->wav_callback : out->code_callback;
  const bool callback = (wav ? out->wav_own : out->code_own) != nullptr;
  *code = wav ? KRELBY_ERR_PREVIEW_WRITE : KRELBY_ERR_STREAM_WRITE;
  if (callback) {
    *reason = std::string(wav ? "preview" : "stream") +
              (c.refused ? ": the write callback refused its bytes" : std::string(": ") +
                                                                          std::strerror(error));
    lib_abandon_outputs(out);
    return;
  }
  safe_note_failure(&out->set, wav ? out->wav_file : out->code_file, error);
  lib_abandon_outputs(out);
  set_failure(out, code, reason);
}

