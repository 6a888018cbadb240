#!/usr/bin/env python3
"""Signal-to-noise of krelby's option sets on a corpus of real recordings.

usage: bench/sound_quality.py [KRELBY] [--check-gain] [--bits N] [--jobs N] [--add FILE]...

Converts each recording of the corpus (below; the ones installed are used,
and the script says which it found and which it did not) with every option
set, reads the SNR from `--report`, and prints:

- a table of SNR (dB) per file and option set, amp 100, 7 bits, at rates
  50, 100 and 200: the default, --encoder=optimal, --resampler=sinc, --best;
- a table at rate 100 for the gain: --gain=peak, --gain=auto,
  --best --gain=auto (with the amp each chose);
- per option set, the median SNR and the median, lowest and highest of the
  per-file gains over the default output at the same rate (amp 100).

--check-gain also converts each file at every amp of the grid
peak amp * 2^(k/4) (rounded, within 2 .. 4 * peak amp; the peak amp from
--gain=peak with the same encoder and resampler) and checks that
--gain=auto's SNR is within 0.3 dB of the best amp on the grid; every miss is
listed.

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

REPORT = re.compile(r"report: snr (silent|(-?[0-9.]+) dB) .*\| amp ([0-9]+) \| steps ([0-9]+)")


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
        out = tempfile.mkdtemp(dir=self.folder)
        try:
            cmd = [self.krelby, "-q", "-o", out, "-r", str(rate), "-a", str(amp), "-b", str(self.bits),
                   "--report"] + options + ["--", path]
            run = subprocess.run(cmd, capture_output=True, text=True)
            match = REPORT.search(run.stdout)
            if run.returncode != 0 or not match:
                raise RuntimeError(f"{' '.join(cmd)}: status {run.returncode}: "
                                   f"{run.stderr.strip()}")
            snr = None if match.group(1) == "silent" else float(match.group(2))
            return snr, int(match.group(3))
        finally:
            shutil.rmtree(out)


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
    print(f"\n--gain=auto against the best amp on the grid peak * 2^(k/4), "
          f"tolerance {TOLERANCE_DB} dB\n")
    checks = [(label, options, rate) for label, options, rate, _ in sets if "--gain=auto" in options]
    misses = 0
    nw = max(len(name) for name, _, _ in files + [("file", "", "")])
    print(f"| set            | {'file':{nw}s} | peak |  auto amp | auto SNR | best amp | best SNR |"
          " grid amps | verdict |")
    print(f"|----------------|{'-' * (nw + 2)}|------|-----------|----------|----------|----------|"
          "-----------|---------|")
    for label, options, rate in checks:
        base = [o for o in options if o != "--gain=auto"]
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
            gain_labels = ["default r100", "peak r100", "auto r100", "best+auto r100"]
            print_table("rate 100, gain chosen from the source (amp used in brackets)", names,
                        gain_labels, results, amps={"peak r100", "auto r100", "best+auto r100"})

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
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
