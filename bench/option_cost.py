#!/usr/bin/env python3
"""Time and peak memory of krelby's option sets against the I/O floor.

usage: bench/option_cost.py [KRELBY] [--minutes M] [--runs N] [--memory-minutes 1,10,30]

Makes an M-minute (default 10) 44.1 kHz 16-bit mono WAV of real speech in a
temporary folder: the bundled examples/speech.wav, espeak-ng speech, the
alsa-utils test voices and the first telephone prompts of
asterisk-core-sounds-en-wav (those installed), each resampled to 44.1 kHz
mono by sox, joined, and repeated to length. Then, after one warm-up run of
every command, N (default 5) alternating rounds of:

- the I/O floor: `dd bs=1M` reading the source, then `dd bs=1M` writing as
  many bytes as krelby's two outputs at rate 100;
- krelby at rate 100, amp 100, 7 bits with each option set below.

Prints each set's median time and the median of its per-round ratio to the
floor, --gain=auto's per-round ratio to one encode with the same encoder
and resampler, and the peak resident memory (/usr/bin/time -f %M) of every
set on sources of each length in --memory-minutes, with --threads=1 (the
times are with the default threads).
"""

import argparse
import glob
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 44100

# (label, options, bits)
SETS = [
    ("default", [], 7),
    ("--encoder=optimal", ["--encoder=optimal"], 7),
    ("--encoder=optimal -b 8", ["--encoder=optimal"], 8),
    ("--resampler=sinc", ["--resampler=sinc"], 7),
    ("--best", ["--best"], 7),
    ("--gain=auto", ["--gain=auto"], 7),
    ("--gain=auto --encoder=optimal", ["--gain=auto", "--encoder=optimal"], 7),
    ("--best --gain=auto", ["--best", "--gain=auto"], 7),
    ("--report", ["--report"], 7),
]

# --gain=auto set: the set of one encode with the same encoder and resampler.
ONE_ENCODE = {
    "--gain=auto": "default",
    "--gain=auto --encoder=optimal": "--encoder=optimal",
    "--best --gain=auto": "--best",
}

TARGETS = {  # label: (what, limit)
    "--encoder=optimal": ("floor", 8.0),
    "--encoder=optimal -b 8": ("floor", 14.0),
    "--gain=auto": ("encode", 4.0),
    "--gain=auto --encoder=optimal": ("encode", 4.0),
    "--best --gain=auto": ("encode", 4.0),
}
MEMORY_LIMIT_MIB = 16.0

ESPEAK_TEXT = (
    "Delta modulation sends one bit for every step: up or down. The decoder follows the bits "
    "and climbs or falls one level at a time, so a loud sound that changes fast asks more of "
    "the code than a quiet one. Speech is mostly quiet, with short loud vowels; music holds "
    "its level longer. This paragraph is only here to give the benchmark some real speech to "
    "chew on, read at a steady pace, with numbers: one hundred and twenty, three thousand, "
    "forty two, and seven.")


def run_quiet(cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def speech_parts(folder):
    """Returns the speech files found (after making the espeak-ng one)."""
    parts = [os.path.join(REPO, "examples", "speech.wav")]
    if shutil.which("espeak-ng"):
        path = os.path.join(folder, "espeak.wav")
        run_quiet(["espeak-ng", "-w", path, ESPEAK_TEXT])
        parts.append(path)
    parts += [p for p in sorted(glob.glob("/usr/share/sounds/alsa/*.wav"))
              if not p.endswith("Noise.wav")]
    parts += sorted(glob.glob("/usr/share/asterisk/sounds/en_US_f_Allison/*.wav"))[:40]
    return [p for p in parts if os.path.exists(p)]


def make_source(folder, parts, minutes, name):
    """Joins the parts at 44.1 kHz mono 16-bit, repeated to MINUTES."""
    seed = os.path.join(folder, "seed.wav")
    if not os.path.exists(seed):
        converted = []
        for i, part in enumerate(parts):
            out = os.path.join(folder, f"part{i:03d}.wav")
            run_quiet(["sox", part, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                       out])
            converted.append(out)
        run_quiet(["sox"] + converted + [seed])
        for out in converted:
            os.remove(out)
    seconds = float(subprocess.run(["soxi", "-D", seed], capture_output=True, text=True,
                                   check=True).stdout)
    path = os.path.join(folder, name)
    repeats = max(0, math.ceil(minutes * 60 / seconds) - 1)
    frames = round(minutes * 60 * RATE)
    run_quiet(["sox", seed, path, "repeat", str(repeats), "trim", "0", f"{frames}s"])
    return path


def krelby_cmd(krelby, out, source, options, bits):
    return [krelby, "-q", "-o", out, "-r", "100", "-a", "100", "-b", str(bits)] + options + [
        "--", source]


def timed(cmds):
    """Wall time of the commands run one after the other (no shell between them)."""
    start = time.perf_counter()
    for cmd in cmds:
        run_quiet(cmd)
    return time.perf_counter() - start


def peak_mib(cmd):
    run = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, capture_output=True, text=True,
                         check=True)
    return int(run.stderr.strip().splitlines()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("krelby", nargs="?", default=os.path.join(REPO, "build", "krelby"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--memory-minutes", default="1,10,30")
    args = parser.parse_args()
    krelby = os.path.abspath(args.krelby)
    for tool in ("sox", "soxi", "dd", "/usr/bin/time"):
        if not shutil.which(tool):
            print(f"{tool} is needed (see bench/README.md)")
            return 1
    folder = tempfile.mkdtemp(prefix="krelby_cost_")
    try:
        out = os.path.join(folder, "out")
        os.mkdir(out)
        parts = speech_parts(folder)
        print(f"speech: {len(parts)} files joined and repeated: "
              + ", ".join(os.path.basename(p) for p in parts[:8])
              + (f", ... ({len(parts) - 8} more)" if len(parts) > 8 else ""))
        source = make_source(folder, parts, args.minutes, "source.wav")
        size = os.path.getsize(source)

        # The floor writes the byte counts of the default conversion's outputs.
        run_quiet(krelby_cmd(krelby, out, source, [], 7))
        written = {os.path.splitext(p)[1]: os.path.getsize(p)
                   for p in glob.glob(os.path.join(out, "*"))}
        floor = [["dd", f"if={source}", "of=/dev/null", "bs=1M"]]
        for ext in (".wav", ".bin"):
            floor.append(["dd", "if=/dev/zero", f"of={out}/floor{ext}", "bs=1M",
                          f"count={written[ext]}", "iflag=count_bytes"])
        commands = {"floor": floor}
        for label, options, bits in SETS:
            commands[label] = [krelby_cmd(krelby, out, source, options, bits)]
        for cmd in commands.values():
            timed(cmd)  # warm-up
        times = {name: [] for name in commands}
        for _ in range(args.runs):
            for name, cmd in commands.items():
                times[name].append(timed(cmd))

        cpu = platform.processor() or platform.machine()
        try:
            with open("/proc/cpuinfo") as f:
                cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
        except (OSError, StopIteration):
            pass
        print(f"source: {args.minutes:g} min, 44.1 kHz 16-bit mono, {size / 1e6:.1f} MB; outputs "
              f"{written['.wav'] / 1e6:.1f} + {written['.bin'] / 1e6:.1f} MB; {cpu}, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; "
              f"{args.runs} alternating rounds after a warm-up; rate 100, amp 100, 7 bits "
              f"unless -b 8\n")
        print("| command | median time | ratio to floor | ratio to one encode | target |")
        print("|---|---|---|---|---|")
        missed = []
        for name, t in times.items():
            to_floor = statistics.median(a / b for a, b in zip(t, times["floor"]))
            line = f"| {name} | {statistics.median(t):.3f} s | {to_floor:.2f}x |"
            to_encode = None
            if name in ONE_ENCODE:
                to_encode = statistics.median(
                    a / b for a, b in zip(t, times[ONE_ENCODE[name]]))
                line += f" {to_encode:.2f}x ({ONE_ENCODE[name]}) |"
            else:
                line += " |"
            if name in TARGETS:
                what, limit = TARGETS[name]
                value = to_floor if what == "floor" else to_encode
                ok = value <= limit
                line += f" within {limit:g}x the {what}: {'met' if ok else 'MISSED'} |"
                if not ok:
                    missed.append(f"{name}: {value:.2f}x against {limit:g}x the {what}")
            else:
                line += " |"
            print(line)

        lengths = [float(m) for m in args.memory_minutes.split(",") if m]
        sources = {m: make_source(folder, parts, m, f"memory{m:g}.wav") for m in lengths}
        print("\npeak resident memory (MiB, /usr/bin/time -f %M)\n")
        print("| command | " + " | ".join(f"{m:g} min" for m in lengths) + " | target |")
        print("|---|" + "---|" * len(lengths) + "---|")
        for label, options, bits in SETS:
            # One encoder thread: the flat 16 MiB is the one-thread figure; each
            # further thread adds its own (bench/threads measures them).
            mib = [peak_mib(krelby_cmd(krelby, out, sources[m], options + ["--threads=1"], bits))
                   for m in lengths]
            flat = max(mib) - min(mib) <= 1.0
            ok = max(mib) < MEMORY_LIMIT_MIB and flat
            if not ok:
                missed.append(f"{label}: memory {', '.join(f'{x:.1f}' for x in mib)} MiB")
            print(f"| {label} | " + " | ".join(f"{x:.1f}" for x in mib)
                  + f" | flat, under {MEMORY_LIMIT_MIB:g} MiB: {'met' if ok else 'MISSED'} |")
        print("\ntargets missed: " + ("; ".join(missed) if missed else "none"))
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
