#!/usr/bin/env python3
"""Runs krelby on a few hundred seeded mutants of real WAV files (flipped
bytes, cut files, rewritten chunk sizes), and of a FLAC and an MP3 file
that the sound library reads, and checks each run: it ends in time with
status 0 and both outputs, or with status 1, one message (with the line
naming the source and the reason) and no output; a WAV's outputs grow no
faster than the source's bytes; the source is never changed."""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

MESSAGES = {"couldn't open wave file", "couldn't read wave file"}


def real_sources(folder):
    paths = []
    if shutil.which("sox"):
        for name, opts in [("s16", ["-b", "16"]), ("u8_stereo", ["-b", "8", "-e", "unsigned-integer", "-c", "2"]),
                           ("s24", ["-b", "24"]), ("f32", ["-b", "32", "-e", "floating-point"])]:
            path = os.path.join(folder, f"sox_{name}.wav")
            subprocess.run(["sox", "-n", "-r", "8000"] + opts + [path, "synth", "0.05", "sine", "440"],
                           check=True, capture_output=True)
            paths.append(path)
        # Compressed: their samples come through the sound library.
        flac = os.path.join(folder, "sox_s16.flac")
        subprocess.run(["sox", paths[0], flac], check=True, capture_output=True)
        paths.append(flac)
        if shutil.which("lame"):
            mp3 = os.path.join(folder, "lame_s16.mp3")
            subprocess.run(["lame", "--quiet", "-b", "32", paths[0], mp3], check=True,
                           capture_output=True)
            paths.append(mp3)
    path = os.path.join(folder, "pywave_s16.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(11025)
        w.writeframes(bytes((i * 37) & 0xFF for i in range(1200)))
    paths.append(path)
    return [(os.path.splitext(p)[1], open(p, "rb").read()) for p in paths]


def mutate(rng, src):
    b = bytearray(src)
    kind = rng.randrange(5)
    if kind == 0:  # flip bytes, mostly in the header
        for _ in range(rng.randint(1, 6)):
            at = rng.randrange(min(len(b), 80)) if rng.random() < 0.8 else rng.randrange(len(b))
            b[at] = rng.randrange(256)
    elif kind == 1:  # cut the file short
        del b[rng.randrange(len(b)):]
    elif kind == 2:  # rewrite a 32-bit field (a chunk size, the rate, ...)
        at = rng.randrange(0, min(len(b), 64) - 3)
        b[at:at + 4] = struct.pack("<I", rng.choice([0, 1, 15, 16, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                                      rng.randrange(1 << 32)]))
    elif kind == 3:  # insert a chunk before the data
        at = 12
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(9)))
        b[at:at] = rng.choice([b"LIST", b"junk", b"fmt ", b"data"]) + struct.pack("<I", len(body)) + body
    else:  # rewrite a 16-bit field (format tag, channels, block align, bits)
        at = rng.randrange(20, 36)
        b[at:at + 2] = struct.pack("<H", rng.choice([0, 1, 2, 3, 6, 7, 8, 12, 24, 33, 64, 0xFFFE, 0xFFFF]))
    return bytes(b)


def main():
    krelby = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(20261231)
    folder = tempfile.mkdtemp(prefix="krelby_mutants_")
    failures = []
    try:
        sources = real_sources(folder)
        for n in range(count):
            ext, original = rng.choice(sources)
            src = mutate(rng, original)
            name = "in" + ext
            rate, amp, bits = rng.choice([(100, 100, 7), (1000, 2, 8), (1, 50000, 2), (333, 7, 5)])
            case = os.path.join(folder, f"case{n}")
            os.mkdir(case)
            with open(os.path.join(case, name), "wb") as f:
                f.write(src)
            try:
                run = subprocess.run([krelby, name, str(rate), str(amp), str(bits)], cwd=case,
                                     capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
            except subprocess.TimeoutExpired:
                failures.append(f"mutant {n}: no end within 60 s")
                continue
            left = sorted(os.listdir(case))
            with open(os.path.join(case, name), "rb") as f:
                if f.read() != src:
                    failures.append(f"mutant {n}: the source changed")
            stem = f"in_dpcm_r{rate}_a{amp}_{bits}b"
            if run.returncode == 0:
                if left != sorted([name, stem + ".wav", stem + ".bin"]):
                    failures.append(f"mutant {n}: outputs {left}")
                elif ext == ".wav":
                    out = sum(os.path.getsize(os.path.join(case, p)) for p in left if p != name)
                    if out > 44 + 17 + 22 * len(src):
                        failures.append(f"mutant {n}: {out} output bytes from {len(src)}")
            elif run.returncode == 1:
                lines = run.stderr.strip().splitlines()
                message, reason = lines[-2:] if len(lines) >= 2 else ("", "")
                if message not in MESSAGES or not reason.startswith(f"krelby: {name}: ") \
                        or left != [name]:
                    failures.append(f"mutant {n}: status 1, {message!r} {reason!r}, left {left}")
            else:
                failures.append(f"mutant {n}: status {run.returncode}: {run.stderr[-300:]}")
            shutil.rmtree(case)
    finally:
        shutil.rmtree(folder)
    for f in failures:
        print("FAIL", f)
    print(f"mutants: {count} runs")
    print(f"{count - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
