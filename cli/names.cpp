// Output names built from the source's own name and the parameters, and
// the parameters read back from a name.
#include "cli/names.h"

#include <cstdio>
#include <cstring>

#include "lib/platform.h"
#include "lib/quote.h"

namespace {

// make_code_name and plot_name cut this many characters off a WAV name without looking at them, so
// the output names built here must end in exactly this extension.
constexpr const char *kWavExtension = ".wav";
constexpr const char *kCodeExtension = ".bin";
constexpr const char *kDecodedSuffix = "_decoded.wav";
constexpr const char *kPlotSuffix = "_plot.svg";

} // namespace

// Wider than is_stdin_source, which knows "-" alone: the check for standard input named twice must
// count the device path too.
bool names_stdin(const char *path) {
  return is_stdin_source(path) || std::strcmp(path, "/dev/stdin") == 0;
}

namespace {

// Standard input, by "-" or by its device's name, is named "stdin" in the
// current folder, not after the folder of devices.
std::string output_stem(const char *source_path) {
  return path_stem(names_stdin(source_path) ? "stdin" : source_path);
}

} // namespace

// For song.wav at 50 percent, amp 100, 7 bits and no tag this gives song_dpcm_r50_a100_7b.wav. The
// tag goes before the bits so that bits_from_name still finds the depth at the end of the stem.
std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits, const std::string &tag) {
  char rate[32], bits[24];
  // Two numbers of up to 11 characters, "_a" and the NUL take 25 bytes at most.
  std::snprintf(rate, sizeof rate, "%d_a%d", rate_percent, max_amp);
  std::snprintf(bits, sizeof bits, "_%db%s", out_bits, kWavExtension);
  return output_stem(source_path) + kNameMarker + rate + tag + bits;
}

std::string make_output_name_hz(const char *source_path, int32_t rate_hz, int32_t max_amp,
                                int32_t out_bits, const std::string &tag) {
  char rate[40], bits[24];
  // The underscore before the rate and the "hz_" after it are the pattern hz_from_name looks for,
  // so both must change together.
  std::snprintf(rate, sizeof rate, "_dpcm_%dhz_a%d", rate_hz, max_amp);
  std::snprintf(bits, sizeof bits, "_%db%s", out_bits, kWavExtension);
  return output_stem(source_path) + rate + tag + bits;
}

std::string output_name_for(const char *source_path, const cli_params *params, int32_t max_amp,
                            const std::string &tag) {
  // A rate in Hz wins over the percent; 0 means none was given.
  if (params->rate_hz != 0)
    return make_output_name_hz(source_path, params->rate_hz, max_amp, params->out_bits, tag);
  return make_output_name(source_path, params->rate_percent, max_amp, params->out_bits, tag);
}

std::string name_tag(const run_options *o) {
  if (!o || !o->tag) return "";
  std::string tag;
  const bool optimal = o->encoder == kEncoderOptimal, sinc = o->resampler == kResamplerSinc;
  if (optimal && sinc) tag += "_best";
  else if (optimal) tag += "_optimal";
  else if (sinc) tag += "_sinc";
  if (o->msb_first) tag += "_msb";
  if (o->pad > 0) tag += "_pad" + std::to_string(o->pad);
  if (o->mono) tag += "_mono";
  else if (o->channel > 0) tag += "_ch" + std::to_string(o->channel);
  if (o->preview_full) tag += "_full";
  if (o->start_level != 0) tag += "_s" + std::to_string(o->start_level);
  // Written even for level 0: --end-level=start with the default start gives "_e0" and no "_s"
  // part.
  if (o->end_mode == kEndAtStart) tag += "_e" + std::to_string(o->start_level);
  else if (o->end_mode == kEndAtLevel) tag += "_e" + std::to_string(o->end_level);
  return tag;
}

std::string preview_name_for(const std::string &file) { return path_stem(file) + kWavExtension; }

std::string c_include_name_for(const std::string &file) { return path_stem(file) + ".h"; }

std::string in_folder(const std::string &dir, const std::string &name) {
  // True when dir ends in a separator, so "out" and "out/" both turn a/b.wav into out/b.wav. An
  // empty dir would name the root folder; the option parser refuses one.
  bool ends_in_slash = !dir.empty() && own_name_start(dir) == dir.size();
  std::string own = name.substr(own_name_start(name));
  return ends_in_slash ? dir + own : dir + "/" + own;
}

// wav_name must hold at least the extension's four characters, or the unsigned length wraps round
// and nothing is cut.
std::string make_code_name(const std::string &wav_name) {
  return wav_name.substr(0, wav_name.size() - std::strlen(kWavExtension)) + kCodeExtension;
}

std::string plot_name(const std::string &wav_name) {
  return wav_name.substr(0, wav_name.size() - std::strlen(kWavExtension)) + kPlotSuffix;
}

std::string decoded_name(const char *path) {
  return path_stem(names_stdin(path) ? "stdin" : path) + kDecodedSuffix;
}

int32_t bits_from_name(const char *path) {
  std::string stem = path_stem(path).substr(own_name_start(path));
  size_t n = stem.size();
  if (n < 3 || stem[n - 1] != 'b' || stem[n - 3] != '_')
    return 0;
  int32_t bits = stem[n - 2] - '0';
  // A character that is no digit falls outside 2 to 8 as well, so this one test covers both.
  return bits >= 2 && bits <= 8 ? bits : 0;
}

int32_t hz_from_name(const char *path) {
  std::string stem = path_stem(path).substr(own_name_start(path));
  // Searches from the end and falls back to an earlier "hz_" when the text before a later one is
  // not "_" and digits.
  for (size_t at = stem.rfind("hz_"); at != std::string::npos && at > 0;
       at = stem.rfind("hz_", at - 1)) {
    size_t digits = at;
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
    // At most ten digits go on, so the sum below cannot overflow 64 bits; values past 32 bits are
    // dropped after it.
    if (digits == at || digits == 0 || stem[digits - 1] != '_' || at - digits > 10) continue;
    int64_t hz = 0;
    for (size_t i = digits; i < at; ++i) hz = hz * 10 + (stem[i] - '0');
    if (hz > 0 && hz <= INT32_MAX) return static_cast<int32_t>(hz);
  }
  return 0;
}

void print_quoted_name(std::FILE *f, const char *name) {
  size_t n = std::strlen(name);
  if (!name_needs_quoting(name, n)) {
    std::fputs(name, f);
    return;
  }
  // The quoted text goes out piece by piece through a lambda without captures, f travelling as its
  // context pointer, so no string is built.
  quote_name_in_pieces(
      name, n,
      [](void *ctx, const char *text, size_t len) {
        std::fwrite(text, 1, len, static_cast<std::FILE *>(ctx));
      },
      f);
}
