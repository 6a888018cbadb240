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

std::string make_output_name(const char *source_path, int32_t rate_percent, int32_t max_amp,
                             int32_t out_bits) {
  // Standard input, by "-" or by its device's name, is named "stdin" in
  // the current folder, not after the folder of devices.
  bool from_stdin = is_stdin_source(source_path) || std::strcmp(source_path, "/dev/stdin") == 0;
  std::string name = path_stem(from_stdin ? "stdin" : source_path);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%d_a%d_%db%s", rate_percent, max_amp, out_bits,
                kWavExtension);
  return name + kNameMarker + suffix;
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
