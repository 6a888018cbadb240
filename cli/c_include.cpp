// The C include's name.
#include "cli/c_include.h"

#include <cstring>


namespace {

constexpr const char *kCodeExtension = ".bin";
constexpr const char *kIncludeExtension = ".h";

// Only a suffix at the very end goes: "a.bin.bin" becomes "a.bin", while "tone" stays whole, so
// c_include_name makes "tone.h" of it. The match is case-sensitive.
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
