// The option table and its parser, the check of levels against the bit
// depth, and --help drawn from the same table.
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstring>

// Turns the command line into a run_options, or into one error line, with a single table behind
// the parsing, the guesses at misspelt names and the help text. parse_options walks the arguments
// from left to right, finds each option by its long or short name and hands it to apply, which
// checks the value and stores it. Rules between options are tested after the walk, so they hold in
// whatever order the options came. The caller starts from default_run_options and calls
// check_levels separately, with the bit depth. A new option needs a row here and a case in apply.
const option_spec kOptions[] = {
    {kOptRate, "rate", 'r', "RATE", "output rate in percent of the source's, 1-1000 (default 50)"},
    {kOptAmp, "amp", 'a', "AMP", "gain from samples to levels, 2 or more (default 100)"},
    {kOptBits, "bits", 'b', "BITS", "bit depth of the decoded level, 2-8 (default 7)"},
    {kOptHz, "hz", 0, "HZ",
     "output rate in steps per second (per channel), in place of a rate percent: from 1 % to "
     "1000 % of the source's rate"},
    {kOptMono, "mono", 0, nullptr,
     "mix the channels down to one before the modulator (each frame's mean)"},
    {kOptChannel, "channel", 0, "N", "convert channel N alone (1 is the first)"},
    {kOptOutputDir, "output-dir", 'o', "DIR", "write the outputs into DIR (which must exist)"},
    {kOptJobs, "jobs", 'j', "N",
     "convert up to N files at a time (0: one per core; default 1); at most 1024 and the "
     "number of sources"},
    {kOptFilesFrom, "files-from", 0, "FILE",
     "read source paths from FILE, one per line (- for standard input)"},
    {kOptNull, "null", '0', nullptr,
     "with --files-from: entries end with NUL bytes, as find -print0 writes them"},
    {kOptQuiet, "quiet", 'q', nullptr, "no banner and no echo line"},
    {kOptVerbose, "verbose", 'v', nullptr,
     "after each file, a line on standard error for each output written"},
    {kOptNoPreview, "no-preview", 0, nullptr,
     "write only the packed stream (.bin), not the preview WAV"},
    {kOptEncoder, "encoder", 0, "greedy|optimal",
     "how directions are chosen: greedy (one step ahead, the default) or optimal (least squared "
     "error over the whole stream)"},
    {kOptResampler, "resampler", 0, "hold|sinc",
     "how the source meets the output rate: hold (phase accumulator, the default) or sinc "
     "(band-limited)"},
    {kOptBest, "best", 0, nullptr, "the best sound: --encoder=optimal --resampler=sinc"},
    {kOptGain, "gain", 0, "auto|snr|peak",
     "choose the amp from the source: auto (highest segmental SNR, up to the peak amp), snr "
     "(highest SNR, up to 4x the peak amp) or peak (largest amp that never clips: the report "
     "then says clipped 0.0%); no amp is asked for"},
    {kOptThreads, "threads", 0, "N",
     "threads of the optimal encoder, 1-256 (default: one per core, at most 16, shared "
     "among the -j jobs; 2 on 2 or 3 cores, 1 on one); jobs times threads at most 256, "
     "threads per job lowered to fit; the same output for any N; --gain=auto and --gain=snr "
     "score their amps on as many threads, with the greedy encoder too"},
    {kOptStartLevel, "start-level", 0, "L", "level before the first step (default 0)"},
    {kOptEndLevel, "end-level", 0, "L|start",
     "level after the last step, for loops (optimal encoder only)"},
    {kOptReport, "report", 0, nullptr,
     "print the signal-to-noise figures of the conversion on standard output"},
    {kOptPlot, "plot", 0, nullptr,
     "also write an SVG picture of the source and the decoded levels (NAME_plot.svg)"},
    {kOptDecode, "decode", 0, nullptr,
     "decode packed streams (.bin) into 16-bit WAVs; needs --sample-rate unless each name "
     "tells the rate (_16574hz_)"},
    {kOptSampleRate, "sample-rate", 0, "HZ",
     "with --decode: the decoded WAV's sample rate (default: the _<HZ>hz_ in the name)"},
    {kOptPreview, "preview", 0, "classic|full",
     "how the preview renders a level: classic (level * 256, the default) or full (level * "
     "2^(16 - bits): one step size for every level, the whole 16-bit range at every bit depth); "
     "the .bin is the same; with --decode, as the conversion rendered it"},
    {kOptHelp, "help", 'h', nullptr, "show this help and exit"},
    {kOptVersion, "version", 0, nullptr, "show the version and exit"},
    {kOptMsbFirst, "msb-first", 0, nullptr,
     "the first step of each byte of the .bin in its most significant bit (default: in its "
     "least); with --decode, the stream is read so"},
    {kOptPad, "pad", 0, "N",
     "lengthen the .bin to a whole multiple of N bytes, 1-65536, with steps that hold the "
     "last level (the preview carries them too)"},
    {kOptCArray, "c-array", 0, nullptr,
     "also write the .bin's bytes as a C89 include, NAME.h beside it"},
    {kOptNoClobber, "no-clobber", 'n', nullptr,
     "refuse a file whose outputs' names are taken, writing none of them (FIFOs and devices "
     "are written as ever); the others of a batch go on"},
    {kOptTag, "tag", 0, nullptr,
     "name the outputs after the options too, before the bits: _best, _optimal or _sinc, _msb, "
     "_padN, _mono or _chN, _sL and _eL (start and end levels)"},
    {kOptOutputName, "output-name", 0, "FILE",
     "one source only: write the packed stream to FILE, the others beside it named after FILE "
     "up to its last dot (.wav, _plot.svg, .h); - writes the stream to standard output alone"},
};
// Taken from the array itself, so a new row needs no count changed.
const size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

namespace {

// Rows without a short name hold 0 there and are skipped.
const option_spec *find_short(char c) {
  for (const option_spec &o : kOptions)
    if (o.short_name != 0 && o.short_name == c) return &o;
  return nullptr;
}

// A whole decimal number with an optional sign, within 32 bits.
bool parse_number(const char *text, int32_t *value) {
  const char *p = text;
  bool negative = false;
  // Takes one sign at most; a sign with nothing after it is refused by the next test.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return false;
  int64_t magnitude = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    magnitude = magnitude * 10 + (*p - '0');
    // Stopping here keeps the next multiplication by ten far inside 64 bits, however many digits
    // follow. The limit lies above the 32-bit range so that the exact test, which depends on the
    // sign, can wait until the end.
    if (magnitude > int64_t{1} << 32) return false;
  }
  int64_t v = negative ? -magnitude : magnitude;
  // The range is tested with the sign applied: -2147483648 passes and 2147483648 does not. *value
  // is left alone on failure.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// A whole decimal number with an optional sign, saturated to 32 bits, as
// the positional parameters are read.
bool parse_saturating(const char *text, int32_t *value) {
  const char *p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return false;
  int64_t magnitude = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Past the limit further digits are still checked but no longer added, so 99999999999 becomes
    // INT32_MAX while 99999999999x is refused. The magnitude is by then outside the 32-bit range,
    // so the clamp below gives the right end.
    if (magnitude <= int64_t{1} << 32) magnitude = magnitude * 10 + (*p - '0');
  }
  int64_t v = negative ? -magnitude : magnitude;
  *value = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
  return true;
}

std::string spelled(const option_spec *spec) { return std::string("--") + spec->long_name; }

// Returns false in every case, so a caller can set the error and fail in one return statement.
bool bad_value(const option_spec *spec, const char *value, const char *accepts,
               std::string *error) {
  *error = "krelby: " + spelled(spec) + " accepts " + accepts + ", not '" + value + "'";
  return false;
}

// A value that must be one of two words: *choice gets a or b, else the
// option's one line.
template <typename T>
bool one_of(const option_spec *spec, const char *value, const char *first, T a,
            const char *second, T b, T *choice, std::string *error) {
  if (std::strcmp(value, first) == 0) {
    *choice = a;
    return true;
  }
  if (std::strcmp(value, second) == 0) {
    *choice = b;
    return true;
  }
  return bad_value(spec, value, (std::string(first) + " or " + second).c_str(), error);
}

// value is non-null exactly for the options with a value_name in the table; parse_options sees to
// that, and the cases below use it without a test. Unless noted, a repeated option overwrites the
// earlier one.
bool apply(const option_spec *spec, const char *value, run_options *o, std::string *error) {
  switch (spec->id) {
  case kOptHelp: o->help = true; return true;
  case kOptVersion: o->version = true; return true;
  // Only sets the two fields, so a later --encoder or --resampler still changes its half: --best
  // --resampler=hold keeps the optimal encoder with the hold resampler.
  case kOptBest:
    o->encoder = kEncoderOptimal;
    o->resampler = kResamplerSinc;
    return true;
  case kOptReport: o->report = true; return true;
  case kOptEncoder:
    return one_of(spec, value, "greedy", kEncoderGreedy, "optimal", kEncoderOptimal, &o->encoder,
                  error);
  case kOptResampler:
    return one_of(spec, value, "hold", kResamplerHold, "sinc", kResamplerSinc, &o->resampler,
                  error);
  case kOptGain:
    if (std::strcmp(value, "snr") == 0) {
      o->gain = kGainSnr;
      return true;
    }
    // one_of knows two words and its error would leave out snr, so on failure bad_value replaces
    // that line with one naming all three.
    return one_of(spec, value, "auto", kGainAuto, "peak", kGainPeak, &o->gain, error) ||
           bad_value(spec, value, "auto, snr or peak", error);
  case kOptStartLevel:
    // Only the number's form is checked here, since the bit depth may come later on the command
    // line; check_levels tests the range.
    if (!parse_number(value, &o->start_level))
      return bad_value(spec, value, "a whole level, such as 0 or -12", error);
    return true;
  case kOptEndLevel:
    if (std::strcmp(value, "start") == 0) {
      // Stores the mode and not a number, because --start-level may still follow.
      o->end_mode = kEndAtStart;
      return true;
    }
    if (!parse_number(value, &o->end_level))
      return bad_value(spec, value, "a whole level or 'start'", error);
    o->end_mode = kEndAtLevel;
    return true;
  case kOptRate:
  case kOptAmp:
  case kOptBits: {
    int32_t v;
    // Saturates where the other numeric options refuse: a huge rate, amp or bits is taken as the
    // largest 32-bit number, and no range is checked here.
    if (!parse_saturating(value, &v)) return bad_value(spec, value, "a whole number", error);
    // Any option that sets named makes main treat every remaining argument as a source file and
    // ask for no parameters.
    o->named = true;
    if (spec->id == kOptRate) o->rate_given = true, o->rate = v;
    if (spec->id == kOptAmp) o->amp_given = true, o->amp = v;
    if (spec->id == kOptBits) o->bits_given = true, o->bits = v;
    return true;
  }
  case kOptOutputDir:
    // Refused here because an empty string could not be told from a folder that was never given.
    if (*value == '\0') return bad_value(spec, value, "a folder", error);
    o->named = true;
    o->output_dir = value;
    return true;
  case kOptJobs:
    // 0 is a real value here, one job per core, which is why the default is 1 and not 0.
    if (!parse_number(value, &o->jobs) || o->jobs < 0)
      return bad_value(spec, value, "a count of files, 0 for one per core", error);
    o->named = true;
    return true;
  case kOptFilesFrom:
    if (*value == '\0') return bad_value(spec, value, "a file, or - for standard input", error);
    o->named = true;
    // Lists add up: each --files-from appends one, and main reads them in this order.
    o->files_from.push_back(value);
    return true;
  case kOptQuiet: o->quiet = true; return true;
  case kOptNull: o->list_null = true; return true;
  case kOptVerbose: o->verbose = true; return true;
  case kOptNoPreview: o->no_preview = true; return true;
  case kOptPlot: o->plot = true; return true;
  case kOptDecode: o->decode = true; return true;
  case kOptSampleRate:
    // 0 must be refused, as it stands for a rate not given and sends the decoder to the file's
    // name.
    if (!parse_number(value, &o->sample_rate) || o->sample_rate <= 0)
      return bad_value(spec, value, "a sample rate in Hz, such as 22050", error);
    return true;
  case kOptMono: o->mono = true; return true;
  case kOptChannel:
    // Channels count from 1, which leaves 0 to mean that none was picked.
    if (!parse_number(value, &o->channel) || o->channel < 1 || o->channel > 65535)
      return bad_value(spec, value, "a channel from 1 (the first)", error);
    return true;
  case kOptHz:
    if (!parse_number(value, &o->hz) || o->hz < 1)
      return bad_value(spec, value, "an output rate in Hz, such as 16574", error);
    o->named = true;
    return true;
  case kOptPreview:
    return one_of(spec, value, "classic", false, "full", true, &o->preview_full, error);
  case kOptThreads:
    // 0 is refused, so a value of 0 later on can only mean that the option was not given.
    if (!parse_number(value, &o->threads) || o->threads < 1 || o->threads > kMaxThreads)
      return bad_value(spec, value, "a count of threads from 1 to 256", error);
    return true;
  case kOptMsbFirst: o->msb_first = true; return true;
  case kOptPad:
    if (!parse_number(value, &o->pad) || o->pad < 1 || o->pad > 65536)
      return bad_value(spec, value, "a count of bytes from 1 to 65536", error);
    return true;
  case kOptCArray: o->c_array = true; return true;
  case kOptNoClobber: o->no_clobber = true; return true;
  case kOptTag: o->tag = true; return true;
  case kOptOutputName:
    // An empty output_name means that the option is absent, so an empty value must not get
    // through.
    if (*value == '\0') return bad_value(spec, value, "a file, or - for standard output", error);
    o->output_name = value;
    return true;
  case kOptCount: break;
  }
  return true;
}

// Ignores case in s alone, so end must be in lower case: "OUT.WAV" ends with ".wav".
bool ends_with(const std::string &s, const char *end) {
  size_t n = std::strlen(end);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != end[i]) return false;
  return true;
}

// --output-name against the options beside it.
bool check_output_name(run_options *o, std::string *error) {
  const std::string &file = o->output_name;
  // The preview's name is FILE's stem and ".wav", so such a FILE would give the stream and the
  // preview one name.
  if (ends_with(file, ".wav")) {
    *error = "krelby: --output-name names the .bin; the preview takes its name with .wav";
    return false;
  }
  // The same clash with the include's name, which arises only when one is written.
  if (o->c_array && ends_with(file, ".h")) {
    *error = "krelby: --output-name names the .bin; the C include takes its name with .h";
    return false;
  }
  // Asks given and not output_dir, as the table's id tells directly whether the option was used.
  if (o->given[kOptOutputDir]) {
    *error = "krelby: --output-name and -o together: give one of them (the name may hold a "
             "folder)";
    return false;
  }
  // Standard output can carry one stream, so outputs that need a file of their own are refused.
  if (file == "-") {
    if (o->plot || o->c_array) {
      *error = "krelby: --output-name=- writes the packed stream alone to standard output: "
               "--plot and --c-array need --output-name=FILE";
      return false;
    }
    // The preview is on by default, so it is turned off quietly where --plot and --c-array, which
    // the user asked for, are errors.
    o->no_preview = true;
  }
  return true;
}

} // namespace

// Zero, false or an empty string mostly stand for "not given", and the parser refuses the same
// value where it would confuse the two. jobs is the exception, at 1.
run_options default_run_options() {
  run_options o;
  o.help = false;
  o.version = false;
  o.encoder = kEncoderGreedy;
  o.resampler = kResamplerHold;
  o.gain = kGainGiven;
  o.start_level = 0;
  o.end_mode = kEndFree;
  o.end_level = 0;
  o.report = false;
  o.named = false;
  o.rate_given = o.amp_given = o.bits_given = false;
  o.rate = o.amp = o.bits = 0;
  o.mono = false;
  o.channel = 0;
  o.hz = 0;
  o.preview_full = false;
  o.jobs = 1;
  o.list_null = false;
  o.quiet = false;
  o.verbose = false;
  o.no_preview = false;
  o.plot = false;
  o.decode = false;
  o.sample_rate = 0;
  o.threads = 0;
  o.spare_core = false;
  for (bool &g : o.given) g = false;
  o.msb_first = false;
  o.pad = 0;
  o.c_array = false;
  o.no_clobber = false;
  o.tag = false;
  o.output_name.clear();
  return o;
}

namespace {

// Edit distance between a and b where swapping two neighbouring characters
// is one edit (the optimal string alignment distance).
size_t edit_distance(const std::string &a, const std::string &b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for an empty prefix, whose distance is the other's length.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The swap looks two rows and columns back, so it needs i and j above 1. It makes "bist" one
      // edit from "bits" instead of two.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string unknown_line(const std::string &spelled_arg, const option_spec *near) {
  if (near)
    return "krelby: unknown option '" + spelled_arg + "'; did you mean '--" + near->long_name +
           "'?";
  return "krelby: unknown option '" + spelled_arg + "' (krelby --help lists the options)";
}

// The long option that name (len characters) spells out, or begins
// uniquely, as getopt_long finds it. nullptr with *error set otherwise.
const option_spec *find_long(const char *name, size_t len, std::string *error) {
  const option_spec *begun = nullptr;
  std::string candidates;
  size_t begun_count = 0;
  for (const option_spec &o : kOptions) {
    // Compares len characters only, because name may run on into "=value".
    if (std::strncmp(o.long_name, name, len) != 0) continue;
    // An exact name wins at once, even if it also begins a longer one or others were already
    // collected.
    if (std::strlen(o.long_name) == len) return &o;
    begun = &o;
    ++begun_count;
    candidates += std::string(candidates.empty() ? "" : ", ") + "--" + o.long_name;
  }
  // One match is enough: --pre finds --preview, while --out fits both --output-dir and
  // --output-name and is refused with the two listed. A length of 0 begins every name and is
  // treated as unknown.
  if (begun_count == 1 && len > 0) return begun;
  std::string given = "--" + std::string(name, len);
  if (begun_count > 1 && len > 0)
    *error = "krelby: option '" + given + "' is ambiguous: " + candidates;
  else
    *error = unknown_line(given, nearest_option(name, len));
  return nullptr;
}

} // namespace

// Returns nullptr when nothing is within two edits. name need not end at len.
const option_spec *nearest_option(const char *name, size_t len) {
  const std::string given(name, len);
  const option_spec *best = nullptr;
  size_t best_distance = 3; // nothing further than two edits
  for (const option_spec &o : kOptions) {
    size_t d = edit_distance(given, o.long_name);
    // Strictly less, so the earlier row wins a tie: "bist" is one edit from both "bits" and
    // "best", and "bits" comes first in the table.
    if (d < best_distance) {
      best_distance = d;
      best = &o;
    }
  }
  return best;
}

// On success first_positional is the index of the first argument that is no option, or argc when
// there is none. On failure it may be unset and o half filled, so the caller should use only
// *error.
bool parse_options(int argc, char **argv, run_options *o, int *first_positional,
                   std::string *error) {
  int i = 1;
  for (; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      // Steps over the "--" itself, so what follows is positional even if it starts with a dash.
      ++i;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') break; // a positional ("-" alone included)
    if (arg[1] == '-') {
      const char *name = arg + 2;
      const char *eq = std::strchr(name, '=');
      // With --rate=50 the name's length is 4 and the value starts after the "=". Only the first
      // "=" splits, so a value may hold more of them.
      size_t len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
      const option_spec *spec = find_long(name, len, error);
      if (!spec) return false;
      const char *value = nullptr;
      if (eq) {
        if (!spec->value_name) {
          *error = "krelby: " + spelled(spec) + " takes no value";
          return false;
        }
        value = eq + 1;
      } else if (spec->value_name) {
        if (i + 1 >= argc) {
          *error = "krelby: " + spelled(spec) + " needs a value: " + spec->value_name;
          return false;
        }
        // The next argument is taken whatever it starts with, so --start-level -12 works. Moving i
        // on keeps the loop from reading the value as an option.
        value = argv[++i];
      }
      if (!apply(spec, value, o, error)) return false;
      // Records that the option was used even when its value equals the default, as with
      // --preview=classic; the checks after the loop depend on that.
      o->given[spec->id] = true;
      continue;
    }
    // Short options, grouped: flags one after another, and the first that
    // takes a value takes the rest of the argument, or the next one.
    for (const char *p = arg + 1; *p != '\0'; ++p) {
      const option_spec *spec = find_short(*p);
      if (!spec) {
        *error =
            std::string("krelby: unknown option '-") + *p + "' (krelby --help lists the options)";
        return false;
      }
      const char *value = nullptr;
      if (spec->value_name) {
        // In -qj0 the j takes "0" as its value; the same 0 after a flag, as in -q0, is the short
        // form of --null.
        if (p[1] != '\0') {
          value = p + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          *error =
              std::string("krelby: -") + spec->short_name + " needs a value: " + spec->value_name;
          return false;
        }
      }
      if (!apply(spec, value, o, error)) return false;
      o->given[spec->id] = true;
      // The value used up the rest of this argument or the next one, so no more letters are to be
      // read here.
      if (value) break;
    }
  }
  *first_positional = i;
#ifdef KRELBY_NO_THREADS
  // A build without threads converts one file at a time on one thread.
  o->threads = 1;
  // Set after the walk, so a bad count is still refused, and a good one is then replaced.
  o->jobs = 1;
#endif
  // Decoding has its own list of accepted options and returns before the conversion's rules, some
  // of which, such as the one on --sample-rate, would refuse it.
  if (o->decode) {
    // Decoding takes only what a packed stream needs.
    static const option_id kDecodeTakes[] = {
        kOptDecode, kOptBits,    kOptStartLevel, kOptSampleRate, kOptPlot,
        kOptQuiet,  kOptVerbose, kOptOutputDir,  kOptJobs,       kOptFilesFrom, kOptNull,
        kOptMsbFirst, kOptNoClobber, kOptPreview};
    for (const option_spec &spec : kOptions) {
      // Goes by what was typed and not by values, so an option that repeats a default is refused
      // as well.
      if (!o->given[spec.id]) continue;
      bool taken = false;
      for (option_id t : kDecodeTakes) taken = taken || t == spec.id;
      if (!taken) {
        *error = "krelby: --decode does not take " + spelled(&spec) +
                 " (it takes --bits, --start-level, --sample-rate, --msb-first, --preview, "
                 "--plot, -n, -q, -v, -o, -j and --files-from)";
        return false;
      }
    }
    return true;
  }
  if (o->given[kOptSampleRate]) {
    *error = "krelby: --sample-rate goes with --decode only";
    return false;
  }
  // Runs before check_output_name, which may set no_preview itself, so here no_preview can only
  // come from --no-preview.
  if (o->given[kOptPreview] && o->no_preview) {
    *error = "krelby: --preview goes with a preview; --no-preview writes none";
    return false;
  }
  if (o->mono && o->channel != 0) {
    *error = "krelby: --mono and --channel together: give one of them";
    return false;
  }
  // Tests rate_given and not the rate, since 0 is also what -r 0 stores.
  if (o->hz != 0 && o->rate_given) {
    *error = "krelby: --hz and a rate percent together: give one of them";
    return false;
  }
  if (!o->output_name.empty() && !check_output_name(o, error)) return false;
  // Looks at the encoder as it finally stands, so --end-level may come before --best, and a later
  // --encoder=greedy brings the refusal back.
  if (o->end_mode != kEndFree && o->encoder != kEncoderOptimal) {
    *error = "krelby: --end-level needs --encoder=optimal (or --best): the greedy rule "
             "cannot promise where it ends";
    return false;
  }
  return true;
}

// bits must already be a settled depth, as it is used as a shift count without a test.
bool check_levels(const run_options *o, int32_t bits, std::string *error) {
  // The signed range of that many bits: at 7 bits 128 levels, from -64 to 63.
  int32_t lowest = -(1 << bits) / 2, highest = (1 << bits) / 2 - 1;
  auto outside = [&](const char *name, int32_t level) {
    *error = std::string("krelby: --") + name + " accepts a level from " +
             std::to_string(lowest) + " to " + std::to_string(highest) + " at " +
             std::to_string(bits) + " bits, not " + std::to_string(level);
    return false;
  };
  if (o->start_level < lowest || o->start_level > highest)
    return outside("start-level", o->start_level);
  // An end at the start level needs no test of its own, because the start level was checked just
  // above.
  if (o->end_mode == kEndAtLevel && (o->end_level < lowest || o->end_level > highest))
    return outside("end-level", o->end_level);
  return true;
}

namespace {

constexpr size_t kHelpColumns = 80;
constexpr size_t kHelpIndent = 24; // where each option's text starts

// text broken at spaces into lines of at most kHelpColumns - indent
// characters, every line but the first indented; each line ends in a
// newline.
std::string wrapped(const std::string &text, size_t indent) {
  // With the help's indent of 24 this leaves 56 characters for text. indent must stay below
  // kHelpColumns, or the unsigned difference wraps round.
  const size_t width = kHelpColumns - indent;
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t space = text.find(' ', at);
    // The last word has no space after it and ends with the text; at then passes the end and stops
    // the loop.
    if (space == std::string::npos) space = text.size();
    std::string word = text.substr(at, space - at);
    at = space + 1;
    // The 1 counts the space that joins the word on. A word wider than the column is not split but
    // gets a line to itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    // The first word of a line goes in without a leading space, so the text starts exactly at the
    // indent.
    line += (line.empty() ? "" : " ") + word;
  }
  // Adds the line still being filled, which the loop writes out only when another word overflows
  // it.
  return out + line + "\n";
}

} // namespace

std::string options_help() {
  // The positional form's usage lines above come first, worded as krelby
  // has always printed them; then every form with the options.
  std::string text = "\n"
                     "FORMS:\n"
                     "  krelby [OPTIONS] FILE [RATE [AMP [BITS]]]\n"
                     "      one WAV file; a parameter not given is asked for on standard input\n"
                     "  krelby [OPTIONS] -r RATE | -a AMP | -b BITS | -o DIR | -j N |\n"
                     "                   --files-from=FILE ... [FILE...]\n"
                     "      the named form: every argument is a source file, and a parameter not\n"
                     "      given takes its default\n"
                     "  krelby --decode --sample-rate=HZ [OPTIONS] FILE.bin...\n"
                     "      packed streams back into 16-bit WAV files\n"
                     "A source FILE of - reads the WAV from standard input.\n"
                     "\n"
                     "OPTIONS (before the file):\n";
  for (size_t k = 0; k < kOptionCount; ++k) {
    const option_spec &o = kOptions[k];
    std::string left = "  ";
    if (o.short_name) left += std::string("-") + o.short_name + ", ";
    left += spelled(&o);
    if (o.value_name) left += std::string("=") + o.value_name;
    // Strictly less, so at least one space parts the option from its text. "
    // --resampler=hold|sinc" has 23 characters and stays on one line; "  --encoder=greedy|optimal"
    // has 26, so its text starts on the next line.
    if (left.size() < kHelpIndent)
      left.resize(kHelpIndent, ' ');
    else
      left.append(1, '\n').append(kHelpIndent, ' ');
    std::string help = o.help;
#ifdef KRELBY_NO_THREADS
    // Tells the user that the parser replaces these two counts in such a build.
    if (o.id == kOptThreads || o.id == kOptJobs) help += " (held at 1: this build has no threads)";
#endif
    text += left + wrapped(help, kHelpIndent);
  }
  // "--" is handled by the parser and has no row in the table, so its line is made by hand: 4
  // characters and 20 spaces reach the same column of 24.
  text += std::string("  --").append(kHelpIndent - 4, ' ') + "end of the options\n";
  text += "\nShort options group (-qj0); a long option may be shortened to any unique\n"
          "beginning of its name (--rat=50).\n";
  return text;
}
