// The C API's write callbacks, each as a stdio stream of its own.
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

} // namespace

std::FILE *lib_callback_stream(lib_callback *c, const krelby_output *o) {
  return open_callback(c, o);
}

bool lib_output_valid(const krelby_output *o) {
  return !o || (o->path != nullptr) != (o->write != nullptr);
}
