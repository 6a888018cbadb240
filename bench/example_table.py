#!/usr/bin/env python3
"""What each option buys and costs on one file (by default examples/speech.wav).

usage: bench/example_table.py [KRELBY] [--file WAV] [--runs N]

For each option set, at amp 100 and 7 bits: the SNR from --report at rate 50
(the default rate) and 100, the amp used, and the wall time at rate 50
(median of N alternating runs, default 21, after a warm-up; run without
--report except in the --report row) in ms and as a ratio to the default's
time in the same round. Prints a Markdown table.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPORT = re.compile(r"report: snr (silent|(-?[0-9.]+) dB) .*\| amp ([0-9]+) \|")

SETS = [
    ("(none)", []),
    ("--encoder=optimal", ["--encoder=optimal"]),
    ("--resampler=sinc", ["--resampler=sinc"]),
    ("--best", ["--best"]),
    ("--gain=peak", ["--gain=peak"]),
    ("--gain=auto", ["--gain=auto"]),
    ("--gain=auto --encoder=optimal", ["--gain=auto", "--encoder=optimal"]),
    ("--best --gain=auto", ["--best", "--gain=auto"]),
    ("--gain=snr", ["--gain=snr"]),
    ("--best --gain=snr", ["--best", "--gain=snr"]),
    ("--report", ["--report"]),
]


def command(krelby, out, source, options, rate):
    return [krelby, "-q", "-o", out, "-r", str(rate), "-a", "100", "-b", "7"] + options + [
        "--", source]


def report(cmd):
    run = subprocess.run(cmd, capture_output=True, text=True, check=True)
    match = REPORT.search(run.stdout)
    snr = match.group(1) if match.group(1) == "silent" else f"{float(match.group(2)):.2f}"
    return snr, match.group(3)


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("krelby", nargs="?", default=os.path.join(REPO, "build", "krelby"))
    parser.add_argument("--file", default=os.path.join(REPO, "examples", "speech.wav"))
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()
    krelby = os.path.abspath(args.krelby)
    out = tempfile.mkdtemp(prefix="krelby_example_")
    try:
        rows = []
        for label, options in SETS:
            with_report = options if "--report" in options else options + ["--report"]
            snr50, amp = report(command(krelby, out, args.file, with_report, 50))
            snr100, _ = report(command(krelby, out, args.file, with_report, 100))
            rows.append((label, snr50, snr100, amp))
        cmds = [command(krelby, out, args.file, options, 50) for _, options in SETS]
        for cmd in cmds:
            timed(cmd)  # warm-up
        times = [[] for _ in SETS]
        for _ in range(args.runs):
            for i, cmd in enumerate(cmds):
                times[i].append(timed(cmd))
        print(f"{os.path.basename(args.file)}, amp 100 unless chosen, 7 bits; time at rate 50, "
              f"median of {args.runs} alternating runs\n")
        print("| options | SNR rate 50 | SNR rate 100 | amp at rate 50 | time (ms) | time / default |")
        print("|---|---:|---:|---:|---:|---:|")
        for (label, snr50, snr100, amp), t in zip(rows, times):
            ratio = statistics.median(a / b for a, b in zip(t, times[0]))
            print(f"| `{label}` | {snr50} dB | {snr100} dB | {amp} | "
                  f"{statistics.median(t) * 1000:.1f} | {ratio:.2f}x |")
    finally:
        shutil.rmtree(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
