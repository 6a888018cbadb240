#!/usr/bin/env python3
"""Converts a corpus of WAV files made by other tools (sox, ffmpeg,
espeak-ng where installed, Python's wave module always) and hand-built edge
cases, under several parameter sets (rates percent and rates in Hz). Each
output must match the reference implementation byte for byte, open in
Python's wave module with the sample count its header declares, and, where
sox is installed, read without a warning."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402

PARAMS = [(100, 100, 7), (50, 100, 7), (1, 5000, 8), (1000, 2, 2), (333, 700, 5)]
# Rates in Hz (--hz), each from the source's own rate S: the lowest and
# highest it takes, and rates that are no whole percent of it; with
# --report the pipeline's hold stage makes the steps, with the same bytes.
HZ_PARAMS = [(lambda s: (s + 99) // 100, 5000, 8, []), (lambda s: 10 * s, 2, 2, []),
             (lambda s: s * 37 // 100 + 1, 100, 7, []), (lambda s: 3 * s + 7, 700, 5, []),
             (lambda s: 10 * s - 1, 100, 3, []), (lambda s: s * 37 // 100 + 1, 100, 7, ["--report"]),
             (lambda s: 3 * s + 7, 700, 5, ["--report"])]


def python_wave_sources(folder):
    made = []
    for width, channels, rate in [(1, 1, 8000), (2, 1, 22050), (2, 2, 44100), (3, 1, 16000),
                                  (4, 1, 11025)]:
        path = os.path.join(folder, f"pywave_{width * 8}bit_{channels}ch.wav")
        frames = bytearray()
        for i in range(1500 * channels):
            v = int(0.8 * (1 << (8 * width - 1)) * ((i * 37 % 200) - 100) / 100)
            if width == 1:
                frames.append((v + 128) & 0xFF)
            else:
                frames += (v & ((1 << (8 * width)) - 1)).to_bytes(width, "little")
        with wave.open(path, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(width)
            w.setframerate(rate)
            w.writeframes(bytes(frames))
        made.append(path)
    return made


def tool_sources(folder):
    made = []
    sox = [("u8", ["-b", "8", "-e", "unsigned-integer"]), ("s16", ["-b", "16"]),
           ("s24", ["-b", "24"]), ("s32", ["-b", "32"]),
           ("f32", ["-b", "32", "-e", "floating-point"]),
           ("f64", ["-b", "64", "-e", "floating-point"]),
           ("s16_stereo", ["-b", "16", "-c", "2"]), ("s16_4ch", ["-b", "16", "-c", "4"])]
    if shutil.which("sox"):
        for name, opts in sox:
            path = os.path.join(folder, f"sox_{name}.wav")
            subprocess.run(["sox", "-n", "-r", "8000"] + opts + [path, "synth", "0.15",
                            "sine", "300-900"], check=True, capture_output=True)
            made.append(path)
    if shutil.which("ffmpeg"):
        for name, codec in [("s16", "pcm_s16le"), ("u8", "pcm_u8"), ("s24", "pcm_s24le"),
                            ("f32", "pcm_f32le")]:
            path = os.path.join(folder, f"ffmpeg_{name}.wav")
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "sine=frequency=500:duration=0.1", "-ac", "3", "-c:a", codec,
                            "-metadata", "title=odd", path], check=True)
            made.append(path)
    if shutil.which("espeak-ng"):
        path = os.path.join(folder, "espeak_ng.wav")
        subprocess.run(["espeak-ng", "-w", path, "krelby"], check=True, capture_output=True)
        made.append(path)
    return made


def hand_built_sources(folder):
    def chunk(cid, body):
        return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")

    fmt8 = chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, 8000, 8000, 1, 8))
    cases = {
        "odd_list": chunk(b"LIST", b"INFOISFT\x05\0\0\0krel\0") + fmt8 + chunk(b"data", bytes(range(200))),
        "truncated_data": fmt8 + b"data" + struct.pack("<I", 5000) + bytes(range(0, 250, 3)),
        "streaming_size": fmt8 + b"data" + struct.pack("<I", 0xFFFFFFFF) + bytes(range(77)),
        "one_byte": fmt8 + chunk(b"data", b"\xff"),
    }
    made = []
    for name, body in cases.items():
        path = os.path.join(folder, f"hand_{name}.wav")
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", len(body) + 4) + b"WAVE" + body)
        made.append(path)
    return made


def main():
    krelby = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="krelby_interop_")
    failures, checks = [], 0
    try:
        sources = python_wave_sources(folder) + tool_sources(folder) + hand_built_sources(folder)
        for src in sources:
            with open(src, "rb") as f:
                source = f.read()
            got = reference.read_source(source)
            source_rate = None if isinstance(got, int) else got[0]["rate"]
            runs = [(rate, None, amp, bits, []) for rate, amp, bits in PARAMS]
            if source_rate is not None:
                runs += [(None, hz_of(source_rate), amp, bits, extra)
                         for hz_of, amp, bits, extra in HZ_PARAMS]
            for rate, hz, amp, bits, extra in runs:
                checks += 1
                if hz is None:
                    case = f"{os.path.basename(src)} {rate} {amp} {bits}"
                    args = [src, str(rate), str(amp), str(bits)]
                    stem = src[:-4] + f"_dpcm_r{rate}_a{amp}_{bits}b"
                else:
                    case = f"{os.path.basename(src)} --hz={hz} -a {amp} -b {bits} {extra}"
                    args = ["-q", f"--hz={hz}", "-a", str(amp), "-b", str(bits)] + extra + [src]
                    stem = src[:-4] + f"_dpcm_{hz}hz_a{amp}_{bits}b"
                run = subprocess.run([krelby] + args, capture_output=True, stdin=subprocess.DEVNULL)
                want = reference.convert(source, rate, amp, bits, hz)
                if isinstance(want, int):
                    if run.returncode != 1 or os.path.exists(stem + ".wav"):
                        failures.append(f"{case}: expected refusal {want}")
                    continue
                if run.returncode != 0:
                    failures.append(f"{case}: status {run.returncode}: {run.stderr[-200:]!r}")
                    continue
                with open(stem + ".wav", "rb") as f:
                    wav = f.read()
                with open(stem + ".bin", "rb") as f:
                    code = f.read()
                if (wav, code) != want:
                    failures.append(f"{case}: differs from the reference")
                with wave.open(stem + ".wav", "rb") as w:
                    if w.getnframes() != (len(wav) - 44) // 2 or len(w.readframes(1 << 30)) != len(wav) - 44:
                        failures.append(f"{case}: python wave reads a different length")
                if shutil.which("sox"):
                    stat = subprocess.run(["sox", "-V2", stem + ".wav", "-n", "stat"],
                                          capture_output=True, text=True)
                    if stat.returncode != 0 or "WARN" in stat.stderr or "FAIL" in stat.stderr:
                        failures.append(f"{case}: sox: {stat.stderr.strip()[:200]}")
                os.remove(stem + ".wav")
                os.remove(stem + ".bin")
    finally:
        shutil.rmtree(folder)
    for f in failures:
        print("FAIL", f)
    print(f"interop: {len(sources)} sources, sox {'used' if shutil.which('sox') else 'not installed'}")
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
