#!/usr/bin/env python3
"""The Python module over libkrelby against the command line's outputs.

usage: lib_python_test.py KRELBY MODULE_DIR SPEECH_WAV

MODULE_DIR holds the build's krelby.py, which finds the build's library by
the path configured into it. For default settings, --best, --gain=auto
--report and a stereo file with --mono, the module's stream equals the
command line's .bin and its preview the command line's WAV after its
44-byte header; the report's figures print as the command line's report
line. Samples in memory give what the same samples in a WAV file give; a
bad source and a bad setting raise krelby.Error with the reason's text.
"""

import array
import os
import shutil
import subprocess
import sys
import tempfile
import wave


def main():
    krelby_bin, module_dir, speech = sys.argv[1:4]
    os.environ.pop("KRELBY_LIBRARY", None)  # the configured path, as installed
    sys.path.insert(0, module_dir)
    import krelby

    failures = []
    passes = 0

    def check(ok, what):
        nonlocal passes
        if ok:
            passes += 1
        else:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    work = tempfile.mkdtemp(prefix="krelby-python-")
    try:
        run_cases(krelby, krelby_bin, speech, work, check)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passes} passed, {len(failures)} failed")
    return 1 if failures else 0


def run_cases(krelby, krelby_bin, speech, work, check):
    def cli(options, source):
        """The command line's outputs and standard output for a source."""
        out = tempfile.mkdtemp(dir=work)
        p = subprocess.run([krelby_bin, "-q", *options, "-o", out, "-r", "50", source],
                           capture_output=True, text=True, check=True)
        stem = os.path.splitext(os.path.basename(source))[0]
        return out, stem, p.stdout

    def outputs(out, stem, amp):
        base = os.path.join(out, f"{stem}_dpcm_r50_a{amp}_7b")
        with open(base + ".wav", "rb") as f:
            wav = f.read()
        with open(base + ".bin", "rb") as f:
            code = f.read()
        return wav, code

    def same(what, r, wav, code):
        check(r.stream == code, f"{what}: the stream differs")
        check(r.preview == wav[44:], f"{what}: the preview's samples differ")
        check(r.rate == int.from_bytes(wav[24:28], "little"), f"{what}: rate {r.rate}")

    # Default settings, --best.
    for what, options, kw in (("defaults", [], {}), ("--best", ["--best"], {"best": True})):
        out, stem, _ = cli(options, speech)
        wav, code = outputs(out, stem, 100)
        same(what, krelby.convert(speech, **kw), wav, code)
    check(krelby.convert(speech).report is None, "a report without report=True")

    # --gain=auto --report: the figures as the command line prints them.
    out, stem, line = cli(["--gain=auto", "--report"], speech)
    r = krelby.convert(speech, gain="auto", report=True)
    wav, code = outputs(out, stem, r.amp)
    same("--gain=auto --report", r, wav, code)
    f = r.report
    mine = (f"report: snr {f['snr']:.2f} dB | segsnr {f['segsnr']:.2f} dB | "
            f"overload {f['overload']:.1f}% | clipped {f['clipped']:.1f}% | "
            f"amp {f['amp']} | steps {f['steps']}\n")
    check(mine == line, f"report {mine!r}, the command line's {line!r}")

    # A stereo file with --mono; the same samples in memory.
    frames = 24007
    samples = array.array("h")
    a, b = 1, 5
    for i in range(frames):
        a = (a * 1103 + 12345 + i) % 20011
        b = (b + 157 * (i % 311)) % 30011
        samples.append(a - 10005)
        samples.append((b - 15005) // 2 + i % 3)
    stereo = os.path.join(work, "st.wav")
    with wave.open(stereo, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(samples.tobytes())
    out, stem, _ = cli(["--mono"], stereo)
    wav, code = outputs(out, stem, 100)
    same("--mono", krelby.convert(stereo, mono=True), wav, code)
    same("--mono, samples in memory",
         krelby.convert(samples, sample_rate=16000, channels=2, mono=True), wav, code)
    same("--mono, samples as a list",
         krelby.convert(list(samples), sample_rate=16000, channels=2, mono=True), wav, code)

    # Memory against the file: interleaved, --channel=2, --best with a report.
    for kw in ({}, {"channel": 2}, {"best": True, "report": True, "end_level": "start"}):
        m = krelby.convert(samples, sample_rate=16000, channels=2, **kw)
        fl = krelby.convert(stereo, **kw)
        check((m.stream, m.preview, m.rate, m.report) == (fl.stream, fl.preview, fl.rate, fl.report),
              f"samples in memory and the file differ with {kw}")

    # A silent source: no SNR.
    r = krelby.convert([0] * 4000, sample_rate=8000, report=True)
    check(r.report["snr"] is None and r.report["segsnr"] is None, f"silence: {r.report}")

    # Errors: a bad source, a bad setting, a setting not supported yet.
    # A rate in Hz: the command line's --hz outputs.
    out = tempfile.mkdtemp(dir=work)
    subprocess.run([krelby_bin, "-q", "--hz=16574", "-o", out, speech], check=True)
    stem = os.path.splitext(os.path.basename(speech))[0]
    r = krelby.convert(speech, hz=16574)
    with open(os.path.join(out, f"{stem}_dpcm_16574hz_a100_7b.bin"), "rb") as f:
        check(r.stream == f.read(), "hz=16574: the stream")
    with open(os.path.join(out, f"{stem}_dpcm_16574hz_a100_7b.wav"), "rb") as f:
        check(r.preview == f.read()[44:], "hz=16574: the preview")
    check(r.rate == 16574, f"hz=16574: rate {r.rate}")

    # The stream's layouts: the command line's --msb-first --pad outputs.
    for best in (False, True):
        out = tempfile.mkdtemp(dir=work)
        subprocess.run([krelby_bin, "-q", "--msb-first", "--pad=64", "-r", "50", "-o", out,
                        *(["--best"] if best else []), speech], check=True)
        r = krelby.convert(speech, rate=50, msb_first=True, pad=64, best=best)
        with open(os.path.join(out, f"{stem}_dpcm_r50_a100_7b.bin"), "rb") as f:
            check(r.stream == f.read() and len(r.stream) % 64 == 0,
                  f"msb_first, pad=64, best={best}: the stream")
        with open(os.path.join(out, f"{stem}_dpcm_r50_a100_7b.wav"), "rb") as f:
            check(r.preview == f.read()[44:], f"msb_first, pad=64, best={best}: the preview")

    # The full-scale preview: the command line's --preview=full.
    out = tempfile.mkdtemp(dir=work)
    subprocess.run([krelby_bin, "-q", "--preview=full", "-r", "50", "-o", out, speech], check=True)
    r = krelby.convert(speech, rate=50, preview="full")
    with open(os.path.join(out, f"{stem}_dpcm_r50_a100_7b.wav"), "rb") as f:
        check(r.preview == f.read()[44:], "preview=full: the preview")

    notes = os.path.join(work, "notes.txt")
    with open(notes, "w") as f:
        f.write("only some words, no sound\n")
    for what, call, text in (
            ("a text file", lambda: krelby.convert(notes), "not a RIFF/WAVE file"),
            ("a missing file", lambda: krelby.convert(os.path.join(work, "none.wav")),
             "No such file or directory"),
            ("start level 99", lambda: krelby.convert(speech, start_level=99),
             "--start-level accepts a level from -64 to 63 at 7 bits, not 99"),
            ("an encoder", lambda: krelby.convert(speech, encoder="fast"), "--encoder accepts"),
            ("--end-level, greedy", lambda: krelby.convert(speech, end_level=0),
             "--end-level needs --encoder=optimal"),
            ("--hz out of range", lambda: krelby.convert(speech, hz=300000),
             "--hz=300000 is outside 1-1000 % of its 22050 Hz (221 to 220500)")):
        try:
            call()
            check(False, f"{what}: no error")
        except krelby.Error as e:
            check(text in str(e), f"{what}: {e}")


if __name__ == "__main__":
    sys.exit(main())
