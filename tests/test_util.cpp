// Helpers of the tests: WAV files built byte by byte, scratch folders, and
// runs of the built program.
#include "tests/test_util.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Builds the inputs of the tests and runs the program on them. Integers and text are joined into
// chunks, and chunks into a WAV file, so a test can bend any layer on its own. Scratch folders are
// noted in one shared list that is emptied from disk at exit. Runs of the program go through the
// shell, with its streams kept in files inside the folder given.
bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes text(const char *s) { return bytes(s, s + std::strlen(s)); }

// The size is written as given, so a header can declare more or less than the bytes that follow
// it.
bytes chunk_head(const char *id, uint32_t size) { return cat({text(id), le32(size)}); }

bytes chunk(const char *id, const bytes &body, bool pad) {
  bytes out = cat({chunk_head(id, static_cast<uint32_t>(body.size())), body});
  // The pad byte stays out of the declared size: a body of 3 bytes declares 3 and takes 12 with
  // its head.
  if (pad && body.size() % 2) out.push_back(0);
  return out;
}

bytes riff(const bytes &chunks) {
  // The 4 counts "WAVE"; the first 8 bytes are left out. With 100 bytes of data from simple_wav,
  // the chunks take 132, the field says 136 and the file has 144.
  return cat({text("RIFF"), le32(static_cast<uint32_t>(chunks.size() + 4)), text("WAVE"), chunks});
}

bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, int block_align) {
  // A negative block_align asks for the computed one, bits rounded up to bytes: 2 channels of 12
  // bits give 4. Zero is written as it is.
  uint32_t align = block_align >= 0 ? uint32_t(block_align) : channels * ((bits + 7u) / 8u);
  return cat({le16(tag), le16(channels), le32(rate), le32(rate * align), le16(align), le16(bits)});
}

bytes simple_wav(uint16_t channels, uint32_t rate, uint16_t bits, const bytes &data,
                 uint16_t tag) {
  return riff(cat({chunk("fmt ", fmt_body(tag, channels, rate, bits)), chunk("data", data)}));
}

bytes ramp(size_t n) {
  bytes data;
  for (size_t i = 0; i < n; ++i) {
    auto v = int16_t(std::lround(9000 * std::sin(double(i) / 7)));
    data.push_back(uint8_t(v & 0xFF));
    data.push_back(uint8_t((v >> 8) & 0xFF));
  }
  return data;
}

bytes wobble(size_t n) {
  bytes data;
  for (size_t i = 0; i < n; ++i) {
    // The slow sine swells and fades the fast one; the peak stays below 0.9 of full scale, so the
    // cast cannot overflow.
    double x = 0.9 * std::sin(double(i) / 9.0) * std::sin(double(i) / 301.0);
    auto v = int16_t(std::lround(32767 * x));
    data.push_back(uint8_t(v & 0xFF));
    data.push_back(uint8_t(uint16_t(v) >> 8));
  }
  return data;
}

namespace {
std::vector<std::string> &dirs_to_remove() {
  static std::vector<std::string> dirs;
  return dirs;
}
// Write permission comes back first, because rm cannot empty a folder its owner may not write to.
void remove_dirs() {
  for (const std::string &d : dirs_to_remove())
    std::system(("chmod -R u+w '" + d + "' 2>/dev/null; rm -rf '" + d + "'").c_str());
}
} // namespace

std::string temp_dir() {
  char tmpl[] = "/tmp/krelby_test_XXXXXX";
  char *dir = mkdtemp(tmpl);
  if (!dir) std::abort();
  // The call to dirs_to_remove() builds the static list before the handler is registered, so at
  // exit the handler runs before the list is destroyed.
  if (dirs_to_remove().empty()) std::atexit(remove_dirs);
  dirs_to_remove().push_back(dir);
  return dir;
}

void write_file(const std::string &path, const bytes &content) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
}

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool can_run_unprivileged() {
  return geteuid() != 0 || std::system("command -v setpriv > /dev/null 2>&1") == 0;
}

std::string public_copy() {
  static std::string path;
  if (path.empty()) {
    std::string dir = temp_dir();
    // mkdtemp makes the folder for its owner alone; another user must be able to enter it to run
    // the copy.
    chmod(dir.c_str(), 0755);
    path = dir + "/krelby";
    write_file(path, read_file(KRELBY_BIN));
    chmod(path.c_str(), 0755);
  }
  return path;
}

run_result run_krelby(const std::string &dir, const std::string &args, const std::string &input,
                      bool as_nobody) {
  std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
  write_file(in, bytes(input.begin(), input.end()));
  std::string program = "'" KRELBY_BIN "'";
  if (as_nobody && geteuid() == 0)
    program = "setpriv --reuid=65534 --regid=65534 --clear-groups '" + public_copy() + "'";
  // The shell opens the three files before setpriv changes the user, so the program needs no
  // rights to them. args is parsed by the shell, so callers quote it themselves.
  std::string cmd = "cd '" + dir + "' && " + program + " " + args + " < .stdin > .stdout 2> .stderr";
  int raw = std::system(cmd.c_str());
  run_result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  bytes o = read_file(out), e = read_file(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

std::set<std::string> listing(const std::string &dir, bool hidden) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && (hidden || n[0] != '.')) names.insert(n);
  }
  closedir(d);
  return names;
}

namespace {

ssize_t read_then_fail(void *cookie, char *buf, size_t n) {
  auto *left = static_cast<bytes *>(cookie);
  if (left->empty()) {
    // Returning 0 would mean a normal end of file; -1 with errno makes the stream report a read
    // error once the bytes are used up.
    errno = EIO;
    return -1;
  }
  n = std::min(n, left->size());
  std::memcpy(buf, left->data(), n);
  left->erase(left->begin(), left->begin() + long(n));
  return static_cast<ssize_t>(n);
}

} // namespace

std::FILE *failing_stream(bytes *readable) {
  // The stream consumes the caller's vector, which must outlive it; without a close function,
  // fclose leaves the vector alone.
  cookie_io_functions_t io = {read_then_fail, nullptr, nullptr, nullptr};
  return fopencookie(readable, "rb", io);
}

std::vector<int32_t> make_aims(const std::string &kind, int bits, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const double range = 1 << (bits - 1);
  std::vector<int32_t> a(n);
  int32_t guard_aim = 0;
  for (size_t k = 0; k < n; ++k) {
    double x = 0;
    if (kind == "random") {
      x = std::uniform_real_distribution<double>(-range, range)(rng);
    } else if (kind == "beyond") {
      x = std::uniform_real_distribution<double>(-2 * range, 2 * range)(rng);
    } else if (kind == "sine") {
      x = 1.3 * range * std::sin(k * 0.05) + std::normal_distribution<double>(0, 1)(rng);
    } else if (kind == "quiet") {
      x = 0.2 * range * std::sin(k * 0.013) + std::normal_distribution<double>(0, 0.7)(rng);
    } else if (kind == "huge") {
      // These aims lie within 6 of the 32-bit limits and skip the scaling below, which they could
      // not survive.
      a[k] = (rng() & 1) ? INT32_MAX - static_cast<int32_t>(rng() % 7)
                         : INT32_MIN + static_cast<int32_t>(rng() % 7);
      continue;
    } else if (kind == "guard") {
      // Stretches of 256 steps (the forward loops' runs) of one loud aim,
      // each near the loudness at which a run's costs, and the sums of
      // aims the fast loops fold into them, stop fitting 32 bits.
      if (k % 256 == 0) {
        const double half = range, square = 128 * half * half;
        // For 7 bits, half is 64 and edge about 30652, so the factor spreads the aims from about
        // 26054 to 35249, on both sides of the limit.
        const double edge = (2147483647.0 - 257 * square) / (2 * half * 256 + 256.0 * 257 / 2);
        const double f = std::uniform_real_distribution<double>(0.85, 1.15)(rng);
        guard_aim = static_cast<int32_t>(edge * f) * ((rng() & 1) ? 1 : -1);
      }
      a[k] = guard_aim + static_cast<int32_t>(rng() % 512) - 256;
      continue;
    } else if (kind == "steady") {
      // Three plateaus of 500 steps repeat; 0.5 becomes aim 128, exactly midway between two
      // levels.
      x = (k / 500) % 3 == 0 ? 0 : ((k / 500) % 3 == 1 ? 0.5 : -range / 3);
    }
    // Aims carry 8 fraction bits, so one level is 256. An unknown kind leaves x at 0 and gives all
    // zeros.
    a[k] = static_cast<int32_t>(std::lround(x * 256));
  }
  return a;
}
