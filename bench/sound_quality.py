#!/usr/bin/env python3
"""Signal-to-noise of krelby's option sets on a corpus of real recordings.

usage: bench/sound_quality.py [KRELBY] [--check-gain] [--gain-rules] [--bits N] [--jobs N]
                              [--add FILE]...

Converts each recording of the corpus (below; the ones installed are used,
and the script says which it found and which it did not) with every option
set, reads the SNR from `--report`, and prints:

- a table of SNR (dB) per file and option set, amp 100, 7 bits, at rates
  50, 100 and 200: the default, --encoder=optimal, --resampler=sinc, --best;
- a table at rate 100 for the gain: --gain=peak, --gain=auto, --gain=snr,
  --best --gain=auto (with the amp each chose);
- per option set, the median SNR and the median, lowest and highest of the
  per-file gains over the default output at the same rate (amp 100).

--check-gain also converts each file at every amp of the grid
peak amp * 2^(k/4) (rounded, within 2 .. 4 * peak amp; the peak amp from
--gain=peak with the same encoder and resampler) and checks that
--gain=snr's SNR is within 0.3 dB of the best amp on the grid; every miss
is listed.

--gain-rules prints, for --gain=auto, --gain=snr and --gain=peak with --best
at 7 bits and rates 100 and 50, per recording and as medians: the amp, the
report's snr and segsnr, and the preview's loudness (ITU-R BS.1770
integrated, LUFS, on the preview as the mono stream it is at its own rate;
one block for a file under 400 ms), and the differences of auto from snr.

--bits N converts at N bits instead of 7.
--add FILE adds a WAV file (or anything sox reads) to the corpus.
Nothing is installed: bench/README.md names the Debian packages.
"""

import argparse
import concurrent.futures
import glob
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BITS = 7
AMP = 100
RATES = (50, 100, 200)
TOLERANCE_DB = 0.3

# (name, kind, Debian package, candidate paths; the first that exists is used).
# Files that are not WAV are converted with sox to 16-bit WAV at their own
# rate and channel count.
CORPUS = [
    ("speech", "espeak-ng speech, bundled", "(repository)",
     [os.path.join(REPO, "examples", "speech.wav")]),
    ("espeak_f", "espeak-ng speech synthesised here, female voice", "espeak-ng", ["@espeak"]),
    ("front_center", "recorded test voice, 48 kHz", "alsa-utils",
     ["/usr/share/sounds/alsa/Front_Center.wav"]),
    ("phone_prompt", "recorded telephone prompt, 8 kHz", "asterisk-core-sounds-en-wav",
     ["/usr/share/asterisk/sounds/en_US_f_Allison/all-circuits-busy-now.wav",
      "/usr/share/asterisk/sounds/en/all-circuits-busy-now.wav"]),
    ("music", "music on hold, 8 kHz, 73 s", "asterisk-moh-opsound-wav",
     ["/usr/share/asterisk/moh/manolo_camp-morning_coffee.wav"]),
    ("pluck", "plucked string, 11 kHz stereo", "libpython3.11-testsuite",
     sorted(glob.glob("/usr/lib/python3*/test/audiodata/pluck-pcm16.wav"))
     + sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/*/lib/python3*/test/audiodata/"
                                           "pluck-pcm16.wav")))),
    ("shutter", "camera shutter, 96 kHz stereo", "sound-theme-freedesktop",
     ["/usr/share/sounds/freedesktop/stereo/camera-shutter.oga"]),
    ("chime", "completion chime, 44.1 kHz stereo", "sound-theme-freedesktop",
     ["/usr/share/sounds/freedesktop/stereo/complete.oga"]),
    ("jingle", "login jingle, 44.1 kHz stereo", "yaru-theme-sound",
     ["/usr/share/sounds/Yaru/stereo/desktop-login.oga"]),
]

ESPEAK_TEXT = ("The quick brown fox jumps over the lazy dog. "
               "Pack my box with five dozen liquor jugs, then read the numbers "
               "one, two, three, four, five, six, seven, eight, nine, ten.")

REPORT = re.compile(r"report: snr (silent|(-?[0-9.]+) dB) \| segsnr (silent|(-?[0-9.]+) dB) .*"
                    r"\| amp ([0-9]+) \| steps ([0-9]+)")


def option_sets():
    """(label, extra options, rate, label of the set it is compared with)."""
    sets = []
    for rate in RATES:
        base = f"default r{rate}"
        sets.append((base, [], rate, None))
        sets.append((f"optimal r{rate}", ["--encoder=optimal"], rate, base))
        sets.append((f"sinc r{rate}", ["--resampler=sinc"], rate, base))
        sets.append((f"best r{rate}", ["--best"], rate, base))
    sets.append(("peak r100", ["--gain=peak"], 100, "default r100"))
    sets.append(("auto r100", ["--gain=auto"], 100, "default r100"))
    sets.append(("snr r100", ["--gain=snr"], 100, "default r100"))
    sets.append(("best+auto r100", ["--best", "--gain=auto"], 100, "default r100"))
    return sets


def prepare_corpus(folder, extra):
    """Returns [(name, kind, path)] of the recordings found, and prints which."""
    found, missing = [], []
    entries = list(CORPUS) + [(os.path.splitext(os.path.basename(p))[0], "added", "", [p])
                              for p in extra]
    for name, kind, package, candidates in entries:
        path = next((c for c in candidates if c == "@espeak" or os.path.exists(c)), None)
        if path == "@espeak":
            path = None
            if shutil.which("espeak-ng"):
                path = os.path.join(folder, name + ".wav")
                subprocess.run(["espeak-ng", "-v", "en-us+f3", "-w", path, ESPEAK_TEXT],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif path is not None and not path.endswith(".wav"):
            if not shutil.which("sox"):
                path = None
            else:
                wav = os.path.join(folder, name + ".wav")
                subprocess.run(["sox", path, "-b", "16", "-e", "signed-integer", wav], check=True)
                path = wav
        if path is None:
            missing.append(f"{name} ({package})")
        else:
            found.append((name, kind, path))
    print(f"corpus: {len(found)} recordings")
    for name, kind, path in found:
        print(f"  {name:13s} {kind}: {path}")
    if missing:
        print("not found: " + ", ".join(missing))
    return found


class Runner:
    def __init__(self, krelby, folder, bits):
        self.krelby = krelby
        self.folder = folder
        self.bits = bits

    def report(self, path, options, rate, amp=AMP):
        """Returns (snr or None when silent, amp used) from one conversion."""
        figures = self.figures(path, options, rate, amp)
        return figures["snr"], figures["amp"]

    def figures(self, path, options, rate, amp=AMP, loudness=False):
        """The report's snr and segsnr (None when silent), the amp used and, when
        asked, the preview's integrated loudness, from one conversion."""
        out = tempfile.mkdtemp(dir=self.folder)
        try:
            cmd = [self.krelby, "-q", "-o", out, "-r", str(rate), "-a", str(amp), "-b", str(self.bits),
                   "--report"] + options + ["--", path]
            run = subprocess.run(cmd, capture_output=True, text=True)
            match = REPORT.search(run.stdout)
            if run.returncode != 0 or not match:
                raise RuntimeError(f"{' '.join(cmd)}: status {run.returncode}: "
                                   f"{run.stderr.strip()}")
            figures = {"snr": None if match.group(1) == "silent" else float(match.group(2)),
                       "segsnr": None if match.group(3) == "silent" else float(match.group(4)),
                       "amp": int(match.group(5))}
            if loudness:
                preview = [f for f in os.listdir(out) if f.endswith(".wav")]
                figures["lufs"] = integrated_loudness(os.path.join(out, preview[0]))
            return figures
        finally:
            shutil.rmtree(out)


def biquad(samples, b, a):
    """Direct form I; a[0] is 1."""
    out = []
    x1 = x2 = y1 = y2 = 0.0
    b0, b1, b2 = b
    _, a1, a2 = a
    for x in samples:
        y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, x, y1, y
        out.append(y)
    return out


def k_weighting(rate):
    """ITU-R BS.1770's two K-weighting stages (the high shelf of the head, then
    the high-pass) for any sample rate, from their analogue prototypes by the
    bilinear transform; at 48 kHz they are the recommendation's coefficients."""
    f0, gain_db, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = math.tan(math.pi * f0 / rate)
    vh = 10 ** (gain_db / 20)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    shelf = ((vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0), \
        (1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0)
    f0, q = 38.13547087602444, 0.5003270373238773
    k = math.tan(math.pi * f0 / rate)
    a0 = 1 + k / q + k * k
    high_pass = (1.0, -2.0, 1.0), (1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0)
    return shelf, high_pass


def integrated_loudness(path):
    """Integrated loudness (LUFS) of a 16-bit mono WAV: K-weighted mean square
    over 400 ms blocks with 75 % overlap, gated at -70 LUFS and then 10 LU
    below the mean of the blocks above it; a file shorter than one block is one
    block. None for silence."""
    import wave
    with wave.open(path, "rb") as w:
        rate, n = w.getframerate(), w.getnframes()
        raw = w.readframes(n)
    samples = [v / 32768.0 for v in memoryview(raw).cast("h")]
    if not samples:
        return None
    for b, a in k_weighting(rate):
        samples = biquad(samples, b, a)
    block = max(1, int(round(0.4 * rate)))
    hop = max(1, block // 4)
    squares = [0.0]
    for v in samples:
        squares.append(squares[-1] + v * v)
    starts = range(0, len(samples) - block + 1, hop) if len(samples) >= block else [0]
    blocks = []
    for s in starts:
        e = min(len(samples), s + block)
        blocks.append((squares[e] - squares[s]) / (e - s))
    loud = lambda z: -0.691 + 10 * math.log10(z) if z > 0 else -math.inf
    above = [z for z in blocks if loud(z) > -70]
    if not above:
        return None
    gate = loud(sum(above) / len(above)) - 10
    gated = [z for z in above if loud(z) > gate]
    return loud(sum(gated) / len(gated))


def gain_rules(runner, pool, files):
    """The three rules of --gain side by side: amp, snr, segsnr, loudness."""
    rules = ("auto", "snr", "peak")
    names = [name for name, _, _ in files]
    for rate in (100, 50):
        jobs = {(name, rule): pool.submit(runner.figures, path, ["--best", f"--gain={rule}"], rate,
                                          AMP, True)
                for name, _, path in files for rule in rules}
        got = {key: f.result() for key, f in jobs.items()}
        print(f"\n--best --gain=RULE at rate {rate}, {runner.bits} bits: amp, snr and segsnr "
              "(dB, from --report), loudness of the preview (LUFS, BS.1770 integrated)\n")
        head = "".join(f" {r + ' amp':>8s} | {r + ' snr':>8s} | {r + ' seg':>8s} | {r + ' LUFS':>9s} |"
                       for r in rules)
        nw = max(len(n) for n in names + ["file"])
        print(f"| {'file':{nw}s} |" + head)
        print(f"|{'-' * (nw + 2)}|" + "----------|----------|----------|-----------|" * len(rules))
        for name in names:
            cells = ""
            for r in rules:
                g = got[(name, r)]
                cells += (f" {g['amp']:8d} | {fmt(g['snr'], 8)} | {fmt(g['segsnr'], 8)} | "
                          f"{fmt(g['lufs'], 9)} |")
            print(f"| {name:{nw}s} |" + cells)

        def median(rule, key):
            values = [got[(n, rule)][key] for n in names if got[(n, rule)][key] is not None]
            return statistics.median(values) if values else None

        def median_diff(key):
            values = [got[(n, "auto")][key] - got[(n, "snr")][key] for n in names
                      if got[(n, "auto")][key] is not None and got[(n, "snr")][key] is not None]
            return statistics.median(values) if values else None

        print(f"\nmedians over {len(names)} recordings at rate {rate}\n")
        print("| rule |      snr |   segsnr |    LUFS |")
        print("|------|----------|----------|---------|")
        for r in rules:
            print(f"| {r:4s} | {fmt(median(r, 'snr'), 8)} | {fmt(median(r, 'segsnr'), 8)} | "
                  f"{fmt(median(r, 'lufs'), 7)} |")
        print(f"\nauto against snr, median per recording: snr {fmt(median_diff('snr'), 0, True)} dB, "
              f"segsnr {fmt(median_diff('segsnr'), 0, True)} dB, loudness "
              f"{fmt(median_diff('lufs'), 0, True)} LU")


def fmt(value, width=7, sign=False):
    if value is None:
        return "silent".rjust(width)
    return (f"{value:+.2f}" if sign else f"{value:.2f}").rjust(width)


def print_table(title, files, labels, results, amps=()):
    print(f"\n{title}\n")
    rows = []
    for name in files:
        cells = []
        for label in labels:
            snr, amp = results[(name, label)]
            cells.append(fmt(snr).strip() + (f" (a{amp})" if label in amps else ""))
        rows.append(cells)
    widths = [max([len(label)] + [len(row[i]) for row in rows]) for i, label in enumerate(labels)]
    nw = max(len(name) for name in files + ["file"])
    print(f"| {'file':{nw}s} | " + " | ".join(l.rjust(w) for l, w in zip(labels, widths)) + " |")
    print(f"|{'-' * (nw + 2)}|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for name, cells in zip(files, rows):
        print(f"| {name:{nw}s} | " + " | ".join(c.rjust(w) for c, w in zip(cells, widths)) + " |")


def grid_amps(peak):
    amps = set()
    k = 8
    while True:
        amp = math.floor(peak * 2 ** (k / 4) + 0.5)
        if amp < 2:
            break
        if amp <= 4 * peak:
            amps.add(amp)
        k -= 1
    return sorted(amps)


def check_gain(runner, pool, files, sets):
    """Compares --gain=auto's SNR with the best amp on the grid, per file and set."""
    print(f"\n--gain=snr against the best amp on the grid peak * 2^(k/4), "
          f"tolerance {TOLERANCE_DB} dB\n")
    checks = [(label, options, rate) for label, options, rate, _ in sets
              if "--gain=snr" in options]
    misses = 0
    nw = max(len(name) for name, _, _ in files + [("file", "", "")])
    print(f"| set            | {'file':{nw}s} | peak |  auto amp | auto SNR | best amp | best SNR |"
          " grid amps | verdict |")
    print(f"|----------------|{'-' * (nw + 2)}|------|-----------|----------|----------|----------|"
          "-----------|---------|")
    for label, options, rate in checks:
        base = [o for o in options if o != "--gain=snr"]
        jobs = {}
        for name, _, path in files:
            jobs[name] = (pool.submit(runner.report, path, base + ["--gain=peak"], rate),
                          pool.submit(runner.report, path, options, rate))
        for name, _, path in files:
            (_, peak), (auto_snr, auto_amp) = (f.result() for f in jobs[name])
            grid = grid_amps(peak)
            snrs = list(pool.map(lambda a: runner.report(path, base, rate, amp=a)[0], grid))
            if auto_snr is None or all(s is None for s in snrs):
                print(f"| {label:14s} | {name:{nw}s} | {peak:4d} | {auto_amp:9d} |   silent | "
                      f"         |          | {len(grid):9d} |    --   |")
                continue
            best_snr, best_amp = max((s, a) for s, a in zip(snrs, grid) if s is not None)
            ok = auto_snr >= best_snr - TOLERANCE_DB and 2 <= auto_amp <= 4 * peak
            misses += not ok
            print(f"| {label:14s} | {name:{nw}s} | {peak:4d} | {auto_amp:9d} | {auto_snr:8.2f} | "
                  f"{best_amp:8d} | {best_snr:8.2f} | {len(grid):9d} | "
                  f"{'ok' if ok else 'MISS':>7s} |")
    print(f"\n--check-gain: {misses} miss(es)")
    return misses


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("krelby", nargs="?", default=os.path.join(REPO, "build", "krelby"))
    parser.add_argument("--check-gain", action="store_true")
    parser.add_argument("--gain-rules", action="store_true")
    parser.add_argument("--bits", type=int, default=BITS)
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--add", action="append", default=[], metavar="FILE")
    args = parser.parse_args()
    krelby = os.path.abspath(args.krelby)
    folder = tempfile.mkdtemp(prefix="krelby_quality_")
    try:
        files = prepare_corpus(folder, args.add)
        if not files:
            return 1
        runner = Runner(krelby, folder, args.bits)
        sets = option_sets()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {(name, label): pool.submit(runner.report, path, options, rate)
                       for label, options, rate, _ in sets for name, _, path in files}
            results = {key: f.result() for key, f in futures.items()}
            names = [name for name, _, _ in files]
            print(f"\nSNR in dB from --report, amp {AMP}, {args.bits} bits")
            for rate in RATES:
                labels = [label for label, options, r, _ in sets
                          if r == rate and not any(o.startswith("--gain") for o in options)]
                print_table(f"rate {rate}", names, labels, results)
            gain_labels = ["default r100", "peak r100", "auto r100", "snr r100", "best+auto r100"]
            print_table("rate 100, gain chosen from the source (amp used in brackets)", names,
                        gain_labels, results,
                        amps={"peak r100", "auto r100", "snr r100", "best+auto r100"})

            print(f"\nmedians over {len(names)} files; gain = SNR minus the default's "
                  f"(amp {AMP}, same rate) per file; silent files left out\n")
            print("| option set     | median SNR | median gain | lowest gain | highest gain |")
            print("|----------------|------------|-------------|-------------|--------------|")
            for label, _, _, base in sets:
                snrs = [results[(n, label)][0] for n in names if results[(n, label)][0] is not None]
                gains = [results[(n, label)][0] - results[(n, base)][0] for n in names
                         if base and results[(n, label)][0] is not None
                         and results[(n, base)][0] is not None]
                line = f"| {label:14s} | {statistics.median(snrs):10.2f} |"
                if gains:
                    line += (f" {statistics.median(gains):+11.2f} | {min(gains):+11.2f} |"
                             f" {max(gains):+12.2f} |")
                else:
                    line += "             |             |              |"
                print(line)
            if args.check_gain:
                check_gain(runner, pool, files, sets)
            if args.gain_rules:
                gain_rules(runner, pool, files)
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
