#!/usr/bin/env python3
"""Sources in other formats, against the WAV they were made from.

A lossless copy of a WAV (FLAC at 16 and 24 bits, AIFF, AIFF-C, Wave64, CAF,
AU, big-endian RIFX) gives that WAV's outputs byte for byte, from a file and
from a pipe; a mu-law or A-law WAV gives the outputs of the same samples
written as PCM; MP3, Ogg Vorbis and Opus convert with a report whose SNR is
close to the WAV's. Then --mono and --channel against the mix and the channel
made by sox, and the note a source of several channels gets.

usage: formats_test.py KRELBY
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

KRELBY = os.path.abspath(sys.argv[1])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(args, cwd, stdin=None):
    return subprocess.run([KRELBY] + args, cwd=cwd, input=stdin, capture_output=True)


def sh(*cmd):
    subprocess.run(list(cmd), check=True, capture_output=True)


def outputs(cwd, stem, rate_part="r50_a100_7b"):
    base = os.path.join(cwd, f"{stem}_dpcm_{rate_part}")
    with open(base + ".bin", "rb") as b, open(base + ".wav", "rb") as w:
        return b.read(), w.read()


def converted(cwd, name, args=("50", "100", "7"), opts=()):
    r = run(["-q"] + list(opts) + [name] + list(args), cwd)
    check(r.returncode == 0, f"{name}: status {r.returncode}: {r.stderr.decode(errors='replace')}")
    return r


def snr_of(report):
    m = re.search(rb"snr (-?[0-9.]+) dB", report)
    return float(m.group(1)) if m else None


def lossless(work, channels):
    src = f"s{channels}.wav"
    # A tone and a sweep at 22050 Hz, loud enough to use the levels.
    sh("sox", "-n", "-r", "22050", "-c", str(channels), "-b", "16", os.path.join(work, src),
       "synth", "1.2", "sine", "300-2000", "sine", "450", "gain", "-4")
    sh("sox", "-n", "-r", "22050", "-c", str(channels), "-b", "24",
       os.path.join(work, f"s{channels}_24.wav"), "synth", "1.2", "sine", "300-2000", "gain", "-4")
    converted(work, src)
    converted(work, f"s{channels}_24.wav")
    want16 = outputs(work, f"s{channels}")
    want24 = outputs(work, f"s{channels}_24")
    copies = [  # name, sox arguments before the name, made from the 24-bit WAV
        (f"c{channels}.flac", [], False),
        (f"c{channels}_24.flac", [], True),
        (f"c{channels}.aiff", [], False),
        (f"c{channels}.aifc", [], False),
        (f"c{channels}.w64", [], False),
        (f"c{channels}.caf", [], False),
        (f"c{channels}.au", [], False),
        (f"c{channels}_rifx.wav", ["-B"], False),
    ]
    for name, flags, deep in copies:
        from_wav = f"s{channels}_24.wav" if deep else src
        sh("sox", os.path.join(work, from_wav), *flags, os.path.join(work, name))
        converted(work, name)
        stem = os.path.splitext(name)[0]
        check(outputs(work, stem) == (want24 if deep else want16), f"{name}: the WAV's outputs")
        with open(os.path.join(work, name), "rb") as f:
            r = run(["-q", "-r", "50", "-"], work, stdin=f.read())
        check(r.returncode == 0, f"{name} from a pipe: {r.stderr.decode(errors='replace')}")
        check(r.returncode == 0 and outputs(work, "stdin") == (want24 if deep else want16),
              f"{name} from a pipe: the WAV's outputs")

    # mu-law and A-law: the outputs of their own samples written as PCM.
    for law in ("u-law", "a-law"):
        name, pcm = f"c{channels}_{law[0]}law.wav", f"c{channels}_{law[0]}law_pcm.wav"
        sh("sox", os.path.join(work, src), "-e", law, os.path.join(work, name))
        sh("sox", os.path.join(work, name), "-e", "signed", "-b", "16", os.path.join(work, pcm))
        converted(work, name)
        converted(work, pcm)
        check(outputs(work, name[:-4]) == outputs(work, pcm[:-4]), f"{name}: its samples' outputs")


def lossy(work):
    src = "l.wav"
    sh("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", os.path.join(work, src), "synth", "2",
       "sine", "220", "sine", "330", "gain", "-6")
    base = snr_of(converted(work, src, ["100", "100", "7"], ["--report"]).stdout)
    makers = {
        "l.mp3": ["lame", "--quiet", "-b", "192", src, "l.mp3"],
        "l.ogg": ["sox", src, "-C", "6", "l.ogg"],
        "l.opus": ["opusenc", "--quiet", "--bitrate", "160", src, "l.opus"],
    }
    for name, cmd in makers.items():
        subprocess.run(cmd, cwd=work, check=True, capture_output=True)
        snr = snr_of(converted(work, name, ["100", "100", "7"], ["--report"]).stdout)
        check(snr is not None and base is not None and abs(snr - base) < 1.0,
              f"{name}: SNR {snr} against the WAV's {base}")


def channels(work):
    sh("sox", "-n", "-r", "16000", "-c", "1", "-b", "16", os.path.join(work, "left.wav"), "synth", "1", "sine",
       "500", "gain", "-3")
    sh("sox", "-n", "-r", "16000", "-c", "1", "-b", "16", os.path.join(work, "right.wav"), "synth", "1",
       "square", "120", "gain", "-9")
    sh("sox", "-M", os.path.join(work, "left.wav"), os.path.join(work, "right.wav"),
       os.path.join(work, "both.wav"))
    sh("sox", os.path.join(work, "both.wav"), os.path.join(work, "both.flac"))

    # --channel=2 is the right channel alone, from a WAV and from a FLAC.
    converted(work, "right.wav", [], ["-r", "50"])
    os.mkdir(os.path.join(work, "ch"))
    for name in ("both.wav", "both.flac"):
        r = run(["-q", "--channel=2", "-r", "50", "-o", "ch", name], work)
        check(r.returncode == 0, f"--channel=2 {name}: {r.stderr.decode(errors='replace')}")
        check(outputs(os.path.join(work, "ch"), name.split(".")[0]) == outputs(work, "right"),
              f"--channel=2 {name}: the right channel's outputs")

    # --mono: each frame's mean, rounded half away from zero.
    with wave.open(os.path.join(work, "both.wav")) as w:
        frames = w.readframes(w.getnframes())
    pairs = struct.unpack("<%dh" % (len(frames) // 2), frames)
    mixed = []
    for a, b in zip(pairs[0::2], pairs[1::2]):
        s = a + b
        mixed.append((2 * s + 2) // 4 if s >= 0 else -((-2 * s + 2) // 4))
    with wave.open(os.path.join(work, "mix.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack("<%dh" % len(mixed), *mixed))
    converted(work, "mix.wav", [], ["-r", "50"])
    os.mkdir(os.path.join(work, "mono"))
    r = run(["-q", "--mono", "--best", "-r", "50", "-o", "mono", "both.wav"], work)
    r2 = run(["-q", "--best", "-r", "50", "mix.wav"], work)
    check(r.returncode == 0 and r2.returncode == 0, "--mono --best runs")
    check(outputs(os.path.join(work, "mono"), "both") == outputs(work, "mix"),
          "--mono: the outputs of the mixed samples")

    # Refusals and the note, each in one line.
    cases = [
        (["--channel=3", "-r", "50", "both.wav"], 1,
         "krelby: both.wav: --channel=3, but it has 2 channels\n"),
        (["--mono", "--channel=1", "both.wav"], 1,
         "krelby: --mono and --channel together: give one of them\n"),
        (["-q", "-r", "50", "both.flac"], 0, ""),
    ]
    for args, status, err in cases:
        r = run(args, work)
        check(r.returncode == status and r.stderr.decode().endswith(err),
              f"krelby {' '.join(args)}: {r.returncode} {r.stderr.decode()!r}")
    r = run(["-r", "50", "both.wav"], work)
    check(b"krelby: both.wav: 2 channels interleaved into one stream at 2x the rate "
          b"(--mono mixes them down)\n" in r.stderr, f"the note for two channels: {r.stderr!r}")
    for args in (["-r", "50", "right.wav"], ["-r", "50", "--mono", "both.wav"]):
        r = run(args, work)
        check(b"interleaved" not in r.stderr, f"no note for {' '.join(args)}")


def main():
    work = tempfile.mkdtemp(prefix="krelby-formats-")
    try:
        lossless(work, 1)
        lossless(work, 2)
        lossy(work)
        channels(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"formats: {'0 failed' if not failures else str(len(failures)) + ' failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
