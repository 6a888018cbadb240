// Command-line options: one table behind the parser, --help, the man page
// and the bash completion.
//
// Options come before the positional arguments (file, rate, amp, bits) and
// are recognised only there, so "krelby in.wav -5 100 7" keeps its meaning;
// "--" ends them. Long options take "--name=value" or "--name value", and
// any unique beginning of their name; short ones "-x value" or "-xvalue",
// and several flags group behind one dash ("-qj0").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum option_id : uint8_t {
  kOptRate,
  kOptAmp,
  kOptBits,
  kOptOutputDir,
  kOptJobs,
  kOptFilesFrom,
  kOptQuiet,
  kOptVerbose,
  kOptNoPreview,
  kOptHelp,
  kOptVersion,
  kOptEncoder,
  kOptResampler,
  kOptBest,
  kOptGain,
  kOptStartLevel,
  kOptEndLevel,
  kOptReport,
  kOptPlot,
  kOptDecode,
  kOptSampleRate,
  kOptThreads,
  kOptNull,
  kOptMono,
  kOptChannel,
  kOptHz,
  kOptMsbFirst,
  kOptPad,
  kOptCArray,
  kOptNoClobber,
  kOptTag,
  kOptOutputName,
  kOptPreview,
  kOptCount,
};

struct option_spec {
  option_id id;
  const char *long_name;  // without the leading "--"
  char short_name;        // 0 when there is none
  const char *value_name; // nullptr for a flag; else what the value looks like
  const char *help;       // one line for --help and the man page
};

// Every option, in the order --help lists them.
extern const option_spec kOptions[];
extern const size_t kOptionCount;

// Threads of the optimal encoder, at most: each holds about 4 MiB.
constexpr int32_t kMaxThreads = 256;

enum encoder_kind : uint8_t { kEncoderGreedy, kEncoderOptimal };
enum resampler_kind : uint8_t { kResamplerHold, kResamplerSinc };
enum gain_mode : uint8_t { kGainGiven, kGainPeak, kGainAuto, kGainSnr };
enum end_level_mode : uint8_t { kEndFree, kEndAtLevel, kEndAtStart };

// What the options ask for. The defaults give the plain conversion.
struct run_options {
  bool help;
  bool version;
  encoder_kind encoder;
  resampler_kind resampler;
  gain_mode gain;
  int32_t start_level;
  end_level_mode end_mode;
  int32_t end_level; // with kEndAtLevel
  bool report;
  // The named form: any of these makes every argument a source file, with
  // defaults for the parameters not given and no prompt.
  bool named;
  bool rate_given, amp_given, bits_given;
  int32_t rate, amp, bits; // as given, clamped later like the positional ones
  std::string output_dir;  // empty: beside each source
  int32_t jobs;            // files converted at a time; 0 means one per core
  std::vector<std::string> files_from; // lists of sources, "-" for standard input
  bool list_null;                      // the lists' entries end with NUL bytes, not newlines
  bool quiet;              // no banner, no echo line
  bool verbose;            // a line for each output written
  bool no_preview;         // only the packed stream: no preview WAV
  bool plot;               // a picture of each conversion beside its outputs
  bool decode;             // the arguments are packed streams to decode
  int32_t sample_rate;     // the decoded WAV's rate; 0 when not given (each name tells it)
  int32_t threads;         // threads of the optimal encoder, 1 .. kMaxThreads; 0 when not given
  bool spare_core;         // each job has a core beyond its encoder threads' own share
  bool mono;               // the channels mixed down before the modulator
  int32_t channel;         // that channel alone (from 1); 0 when not given
  int32_t hz;              // the output rate in steps per second; 0 when not given
  bool preview_full;       // the preview at full scale: level * 2^(16 - bits)
  bool given[kOptCount];   // which options the command line named
  bool msb_first;          // the first step of each byte in its most significant bit
  int32_t pad;             // the stream lengthened to a multiple of these bytes; 0 when not given
  bool c_array;            // the stream also as a C include (NAME.h)
  bool no_clobber;         // an output whose name is taken is refused, not replaced
  bool tag;                // the outputs' names tell the options (name_tag)
  std::string output_name; // the packed stream's file, the others named after it; "-" for
                           // standard output; empty when not given
};

run_options default_run_options();

// Parses the options in argv[1..]. *first_positional gets the index of the
// first argument that is not an option (argc when there is none). Returns
// false with *error set to one line naming the option and what it accepts.
bool parse_options(int argc, char **argv, run_options *o, int *first_positional,
                   std::string *error);

// Checks the values that depend on the bit depth once it is settled.
// Returns false with *error set.
bool check_levels(const run_options *o, int32_t bits, std::string *error);

// The usage forms and the option lines of --help, each line within 80
// columns.
std::string options_help();

// The long option nearest to name (len characters): the least edit
// distance, at most 2, counting a swap of two neighbours as one edit.
// nullptr when none is that near.
const option_spec *nearest_option(const char *name, size_t len);
