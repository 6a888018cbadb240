// Arbitrary argument strings and prompt answers: up to the first NUL byte
// is the rate argument, the rest answers the two prompts that follow.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *begin = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(std::memchr(begin, 0, size));
  std::string arg(begin, nul ? nul : begin + size);
  std::string answers = nul ? std::string(nul + 1, begin + size) : std::string();

  // The argument reads as strtoll in base 10 would, saturated to 32 bits.
  long long wide = std::strtoll(arg.c_str(), nullptr, 10);
  long long want = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : wide;
  if (parse_arg_int(arg.c_str()) != want) std::abort();

  std::FILE *in = fmemopen(answers.empty() ? nullptr : answers.data(), answers.size(), "rb");
  std::FILE *out = std::fopen("/dev/null", "wb");
  if (!in || !out) std::abort();
  char prog[] = "krelby", file[] = "in.wav";
  char *argv[] = {prog, file, arg.data(), nullptr};
  prompt_reader reader = {in, false};
  cli_params params = kCliDefaults;
  settle_params(3, argv, &reader, out, &params);
  std::fclose(in);
  std::fclose(out);
  if (params.rate_percent < 1 || params.rate_percent > 1000 || params.max_amp < 2 ||
      params.out_bits < 2 || params.out_bits > 8)
    std::abort();
  return 0;
}
