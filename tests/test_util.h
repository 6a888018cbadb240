// Small helpers for building WAV files byte by byte and running the program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

bytes le16(uint32_t v);
bytes le32(uint32_t v);
bytes cat(std::initializer_list<bytes> parts);
bytes text(const char *s); // the characters of s, without the terminator

// One chunk: identifier, u32 size, body (and a pad byte when padded and odd).
bytes chunk(const char *id, const bytes &body, bool pad = true);
// A chunk header only, declaring size, with the body left to the caller.
bytes chunk_head(const char *id, uint32_t size);
// "RIFF", a size, "WAVE", then the chunks.
bytes riff(const bytes &chunks);
// The 16-byte body of a "fmt " chunk; block align defaults to the packed size.
bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
               int block_align = -1);
// A whole file: "fmt " chunk and "data" chunk.
bytes simple_wav(uint16_t channels, uint32_t rate, uint16_t bits, const bytes &data,
                 uint16_t tag = 1);

// n 16-bit little-endian samples of a quiet sine (amplitude 9000, a cycle
// in 44 samples), and of a loud sine that swells and fades (0.9 of full
// scale, a slow sine over a fast one): sources whose steps move.
bytes ramp(size_t n);
bytes wobble(size_t n);

// A fresh empty folder, removed with everything in it at exit.
std::string temp_dir();
void write_file(const std::string &path, const bytes &content);
bytes read_file(const std::string &path);
bool file_exists(const std::string &path);

// The names in dir, without "." and ".."; hidden ones (a leading dot) only
// when asked for.
std::set<std::string> listing(const std::string &dir, bool hidden = false);

// A stream that reads the bytes of *readable (taking them out as it goes),
// then fails with EIO.
std::FILE *failing_stream(bytes *readable);

struct run_result {
  int status;
  std::string out; // standard output
  std::string err; // standard error
};

// Runs the built krelby in dir with the given argument string (already
// quoted for the shell) and standard input text. With as_nobody, a root
// test run drops to user nobody (through setpriv), so that file modes bind.
run_result run_krelby(const std::string &dir, const std::string &args,
                      const std::string &input = "", bool as_nobody = false);

// Whether run_krelby can run the program as a user that file modes bind.
bool can_run_unprivileged();

// A copy of the built program that any user may run, whatever the modes of
// the folders above the build.
std::string public_copy();

// Aims for the optimal encoder, in levels times 256, of one kind: "random"
// within the level range, "beyond" (twice the range: both bounds reached),
// "sine" (a sine past the bounds with noise), "quiet" (never near a bound),
// "huge" (far past the aims' limit, both ways), "steady" (long runs of one
// aim with silence among them, where many paths cost the same), "guard"
// (runs of one loud aim, about as loud as 32-bit costs allow: the fast
// loops take 32 bits for some runs, split or fall back to 64 for others).
std::vector<int32_t> make_aims(const std::string &kind, int bits, size_t n, uint32_t seed);
