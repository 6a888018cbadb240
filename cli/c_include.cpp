// The C include's name, its array's name and its comment line.
#include "cli/c_include.h"

#include <cstring>

#include "cli/platform.h"
#include "convert/c_array.h"

#ifndef KRELBY_VERSION
#define KRELBY_VERSION "0.0.0"
#endif

namespace {

constexpr const char *kCodeExtension = ".bin";
constexpr const char *kIncludeExtension = ".h";

std::string without_extension(const std::string &code_name) {
  size_t n = std::strlen(kCodeExtension);
  if (code_name.size() >= n && code_name.compare(code_name.size() - n, n, kCodeExtension) == 0)
    return code_name.substr(0, code_name.size() - n);
  return code_name;
}

} // namespace

std::string c_include_name(const std::string &code_name) {
  return without_extension(code_name) + kIncludeExtension;
}

std::string c_include_ident(const std::string &code_name) {
  std::string stem = without_extension(code_name);
  return cv_c_identifier(stem.substr(own_name_start(stem)));
}

std::string c_include_comment(const char *source_path, const dpcm_params *params,
                              const run_options *o) {
  run_options defaults = default_run_options();
  if (!o)
    o = &defaults;
  std::string text = std::string("krelby ") + KRELBY_VERSION + " | source " + source_path +
                     " | rate " + std::to_string(params->rate_percent) + "% | amp " +
                     std::to_string(params->max_amp) + " | " + std::to_string(params->out_bits) +
                     " bits | " + (o->encoder == kEncoderOptimal ? "optimal" : "greedy") +
                     " encoder | " + (o->resampler == kResamplerSinc ? "sinc" : "hold") +
                     " resampler | start level " + std::to_string(o->start_level);
  if (o->mono)
    text += " | channels mixed down";
  else if (o->channel > 0)
    text += " | channel " + std::to_string(o->channel);
  if (o->end_mode == kEndAtStart)
    text += " | end level " + std::to_string(o->start_level);
  else if (o->end_mode == kEndAtLevel)
    text += " | end level " + std::to_string(o->end_level);
  text += o->msb_first ? " | first step in the most significant bit"
                       : " | first step in the least significant bit";
  if (o->pad > 0)
    text += " | padded to a multiple of " + std::to_string(o->pad) + " bytes";
  return text;
}
