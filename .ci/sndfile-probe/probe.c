/* Opens each file named with libsndfile and prints, one line each, its
 * format, channels, sample rate and frames, and the sum of the samples of
 * its first 1000 frames as read by sf_readf_int: the same on every platform
 * for what it reads. Exits 1 if a file could not be opened or read. */
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *format_name(int format) {
  static char name[64];
  SF_FORMAT_INFO info;
  memset(&info, 0, sizeof info);
  info.format = format;
  if (sf_command(NULL, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == NULL) {
    snprintf(name, sizeof name, "0x%x", format);
    return name;
  }
  return info.name;
}

int main(int argc, char **argv) {
  int status = 0;
  printf("%s\n", sf_version_string());
  for (int i = 1; i < argc; i++) {
    const char *base = argv[i];
    for (const char *p = argv[i]; *p; p++) {
      if (*p == '/' || *p == '\\') base = p + 1;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *file = sf_open(argv[i], SFM_READ, &info);
    if (file == NULL) {
      printf("%s: not opened: %s\n", base, sf_strerror(NULL));
      status = 1;
      continue;
    }
    int *samples = calloc((size_t)1000 * (size_t)info.channels, sizeof *samples);
    sf_count_t frames = samples ? sf_readf_int(file, samples, 1000) : -1;
    long long sum = 0;
    for (sf_count_t k = 0; k < frames * info.channels; k++) sum += samples[k];
    printf("%s: format 0x%06x %s", base, (unsigned)info.format,
           format_name(info.format & SF_FORMAT_TYPEMASK));
    printf(" / %s, channels %d, samplerate %d, frames %lld, read %lld, sum %lld\n",
           format_name(info.format & SF_FORMAT_SUBMASK), info.channels, info.samplerate,
           (long long)info.frames, (long long)frames, sum);
    if (frames <= 0) {
      printf("%s: not read: %s\n", base, sf_strerror(file));
      status = 1;
    }
    free(samples);
    sf_close(file);
  }
  return status;
}
