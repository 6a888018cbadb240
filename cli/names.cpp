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

} // namespace

namespace {

// Standard input, by "-" or by its device's name, is named "stdin" in the
// current folder, not after the folder of devices.
std::string output_stem(const char *source_path) {
  bool from_stdin = is_stdin_source(source_path) || std::strcmp(source_path, "/dev/stdin") == 0;
  return path_stem(from_stdin ? "stdin" : source_path);
}

} // namespace

std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%d_a%d_%db%s", rate_percent, max_amp, out_bits,
                kWavExtension);
  return output_stem(source_path) + kNameMarker + suffix;
}

std::string make_output_name_hz(const char *source_path, int32_t rate_hz, int32_t max_amp,
                                int32_t out_bits) {
  char suffix[56];
  std::snprintf(suffix, sizeof suffix, "_dpcm_%dhz_a%d_%db%s", rate_hz, max_amp, out_bits,
                kWavExtension);
  return output_stem(source_path) + suffix;
}

std::string output_name_for(const char *source_path, const dpcm_params *params, int32_t max_amp) {
  if (params->rate_hz != 0)
    return make_output_name_hz(source_path, params->rate_hz, max_amp, params->out_bits);
  return make_output_name(source_path, params->rate_percent, max_amp, params->out_bits);
}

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

std::string decoded_name(const char *path) { return path_stem(path) + kDecodedSuffix; }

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
