// Output names built from the source's own name and the parameters, and
// the parameters read back from a name.
#include "cli/names.h"

#include <cstdio>
#include <cstring>

#include "cli/platform.h"

namespace {

constexpr const char *kWavExtension = ".wav";
constexpr const char *kCodeExtension = ".bin";
constexpr const char *kDecodedSuffix = "_decoded.wav";
constexpr const char *kPlotSuffix = "_plot.svg";

// Bytes of the well-formed UTF-8 character that starts at s[i] (2 to 4),
// or 0 when the bytes there are not one: a stray or missing continuation
// byte, an overlong form, a surrogate, or a value past U+10FFFF.
size_t utf8_length(const char *s, size_t n, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t len;
  uint32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07u;
  } else {
    return 0;
  }
  if (n - i < len)
    return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    value = value << 6 | (byte(i + k) & 0x3Fu);
  }
  const bool overlong = (len == 3 && value < 0x800) || (len == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  return overlong || surrogate || value > 0x10FFFF ? 0 : len;
}

// The bytes at s[i] that print as they are (*plain) or are escaped: a
// control byte or DEL, a C1 control (C2 80 to C2 9F) and each byte that is
// not part of a UTF-8 character are escaped. Returns how many bytes.
size_t next_unit(const char *s, size_t n, size_t i, bool *plain) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *plain = c >= 0x20 && c != 0x7F;
    return 1;
  }
  size_t len = utf8_length(s, n, i);
  *plain = len != 0 && !(c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F);
  return len == 0 ? 1 : len;
}

bool needs_quoting(const char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    bool plain;
    i += next_unit(s, n, i, &plain);
    if (!plain)
      return true;
  }
  return false;
}

// One escaped byte as the shell's $'...' writes it.
void escape_byte(unsigned char c, char out[5]) {
  static const char kNamed[] = "abtnvfr"; // 7 to 13
  if (c >= 7 && c <= 13) {
    out[0] = '\\';
    out[1] = kNamed[c - 7];
    out[2] = '\0';
    return;
  }
  out[0] = '\\';
  out[1] = static_cast<char>('0' + (c >> 6));
  out[2] = static_cast<char>('0' + ((c >> 3) & 7));
  out[3] = static_cast<char>('0' + (c & 7));
  out[4] = '\0';
}

// The quoted form of a name that needs it, in pieces handed to put(text,
// bytes): single quotes around it, runs of escaped bytes closed out of
// them as $'...', each single quote as '\''.
template <typename Put> void put_quoted(const char *s, size_t n, Put put) {
  put("'", 1);
  bool escaping = false; // inside a $'...' run
  for (size_t i = 0; i < n;) {
    bool plain;
    size_t len = next_unit(s, n, i, &plain);
    if (!plain) {
      if (!escaping)
        put("'$'", 3);
      escaping = true;
      for (size_t k = 0; k < len; ++k) {
        char e[5];
        escape_byte(static_cast<unsigned char>(s[i + k]), e);
        put(e, std::strlen(e));
      }
    } else if (s[i] == '\'') {
      // Closes either kind of quote, and opens the plain kind again.
      put("'\\''", 4);
      escaping = false;
    } else {
      if (escaping)
        put("''", 2);
      escaping = false;
      put(s + i, len);
    }
    i += len;
  }
  put("'", 1);
}

} // namespace

std::string quoted_name(const std::string &name) {
  if (!needs_quoting(name.data(), name.size()))
    return name;
  std::string out;
  put_quoted(name.data(), name.size(), [&](const char *text, size_t n) { out.append(text, n); });
  return out;
}

void print_quoted_name(std::FILE *f, const char *name) {
  size_t n = std::strlen(name);
  if (!needs_quoting(name, n)) {
    std::fputs(name, f);
    return;
  }
  put_quoted(name, n, [&](const char *text, size_t len) { std::fwrite(text, 1, len, f); });
}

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

std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits, const std::string &tag) {
  char rate[32], bits[24];
  std::snprintf(rate, sizeof rate, "%d_a%d", rate_percent, max_amp);
  std::snprintf(bits, sizeof bits, "_%db%s", out_bits, kWavExtension);
  return output_stem(source_path) + kNameMarker + rate + tag + bits;
}

std::string make_output_name_hz(const char *source_path, int32_t rate_hz, int32_t max_amp,
                                int32_t out_bits, const std::string &tag) {
  char rate[40], bits[24];
  std::snprintf(rate, sizeof rate, "_dpcm_%dhz_a%d", rate_hz, max_amp);
  std::snprintf(bits, sizeof bits, "_%db%s", out_bits, kWavExtension);
  return output_stem(source_path) + rate + tag + bits;
}

std::string output_name_for(const char *source_path, const dpcm_params *params, int32_t max_amp,
                            const std::string &tag) {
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
  if (o->end_mode == kEndAtStart) tag += "_e" + std::to_string(o->start_level);
  else if (o->end_mode == kEndAtLevel) tag += "_e" + std::to_string(o->end_level);
  return tag;
}

std::string preview_name_for(const std::string &file) { return path_stem(file) + kWavExtension; }

std::string c_include_name_for(const std::string &file) { return path_stem(file) + ".h"; }

std::string in_folder(const std::string &dir, const std::string &name) {
  bool ends_in_slash = !dir.empty() && own_name_start(dir) == dir.size();
  std::string own = name.substr(own_name_start(name));
  return ends_in_slash ? dir + own : dir + "/" + own;
}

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
  return bits >= 2 && bits <= 8 ? bits : 0;
}

int32_t hz_from_name(const char *path) {
  std::string stem = path_stem(path).substr(own_name_start(path));
  for (size_t at = stem.rfind("hz_"); at != std::string::npos && at > 0;
       at = stem.rfind("hz_", at - 1)) {
    size_t digits = at;
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
    if (digits == at || digits == 0 || stem[digits - 1] != '_' || at - digits > 10) continue;
    int64_t hz = 0;
    for (size_t i = digits; i < at; ++i) hz = hz * 10 + (stem[i] - '0');
    if (hz > 0 && hz <= INT32_MAX) return static_cast<int32_t>(hz);
  }
  return 0;
}
