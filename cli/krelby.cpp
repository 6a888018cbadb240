// krelby: runs a PCM WAV file through a simulated 1-bit delta modulator and
// writes the decoded waveform as a 16-bit mono WAV and the 1-bit code packed
// eight steps to a byte.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli/convert.h"
#include "cli/messages.h"
#include "cli/params.h"

#ifndef KRELBY_VERSION
#define KRELBY_VERSION "0.0.0"
#endif

int main(int argc, char **argv) {
  dpcm_params params = kDefaultParams;
  if (argc < 2) {
    write_banner(stderr);
    write_usage(stderr);
    return 1;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    write_banner(stdout);
    write_usage(stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("krelby %s\n", KRELBY_VERSION);
    return 0;
  }

  write_banner(stderr);
  prompt_reader reader = {stdin, false};
  settle_params(argc, argv, &reader, stdout, &params);
  write_echo(stdout, &params);

  // The source record holds its read-ahead block: keep it off the stack.
  std::unique_ptr<wave_src> src(new (std::nothrow) wave_src);
  if (!src) {
    report_source_failure(stderr, argv[1], kWavSystemError, ENOMEM);
    return 1;
  }
  if (open_wave_src(src.get(), argv[1]) < 0) {
    report_source_failure(stderr, argv[1], src->refusal, src->error_number);
    return 1;
  }
  return run_conversion(&params, src.get(), argv[1]);
}
