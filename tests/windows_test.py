#!/usr/bin/env python3
"""Runs the Windows build under wine beside the Linux build and compares them.

usage: tests/windows_test.py LINUX_KRELBY KRELBY_EXE [--wine CMD]
                             [--set ARGS]... [--near-set ARGS]...

Every case runs both programs, each in a fresh folder holding the same source,
and compares the exit status, standard output and standard error (line ends
aside: the .exe writes CR LF to the console) and every file the folder holds
afterwards, byte for byte. A case also names the status it expects, so that
two programs failing alike do not pass as a conversion.

The cases: a table of sources (the bundled speech and small WAVs of several
sample formats) under a table of parameter sets; source paths given with
backslashes, with a drive letter (wine's Z: is /) and with non-ASCII names;
runs that must be refused, with the folder left as it was.

--set ARGS adds a parameter set, compared byte for byte; --near-set ARGS one
whose preview levels may differ by one level between the two C libraries (the
headers and the sizes still agree). In ARGS, {src} stands for the source path,
e.g. --set '--encoder=optimal {src} 100 100 7'. Each set runs on every source.

WINEPREFIX defaults to a folder beside KRELBY_EXE, made on first use.
Prints one line per failed case and a last line 'windows: N passed, N failed'.
"""

import argparse
import math
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SPEECH = os.path.join(HERE, "..", "examples", "speech.wav")

# Parameter sets run on every source: the defaults, rate 100, a high rate
# with a large gain at 8 bits, a low rate at 2 bits, and every parameter
# from the prompts.
SETS = [
    ("defaults", "{src} 50 100 7", ""),
    ("rate_100", "{src} 100 100 7", ""),
    ("rate_300_amp_2000_8b", "{src} 300 2000 8", ""),
    ("rate_7_amp_40_2b", "{src} 7 40 2", ""),
    ("prompted", "{src}", "100\n60\n5\n"),
]


def wav_bytes(tag, channels, rate, bits, data):
    """A canonical WAV file: "fmt " of 16 bytes, then "data"."""
    align = channels * ((bits + 7) // 8)
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    return b"RIFF" + struct.pack("<I", len(body)) + body


def signal(n, seed):
    """n values in -1 ... 1: two tones and a little deterministic noise."""
    out = []
    state = seed
    for i in range(n):
        state = (state * 1103515245 + 12345) % 2**31
        noise = (state / 2**31 - 0.5) * 0.1
        out.append(0.6 * math.sin(i * 0.031) + 0.3 * math.sin(i * 0.377) + noise)
    return out


def make_sources():
    """Name -> bytes of each source WAV."""
    with open(SPEECH, "rb") as f:
        sources = {"speech": f.read()}
    x = signal(6000, 1)
    sources["u8_mono"] = wav_bytes(1, 1, 8000, 8, bytes(int(128 + 127 * v) for v in x))
    stereo = signal(2 * 5000, 2)
    sources["s16_stereo"] = wav_bytes(
        1, 2, 11025, 16, b"".join(struct.pack("<h", int(32767 * v)) for v in stereo))
    sources["s24_mono"] = wav_bytes(
        1, 1, 16000, 24, b"".join(struct.pack("<i", int(8388607 * v))[:3] for v in x))
    # Float beyond full scale, at exact halves and NaN: the rounding and the
    # limits of the conversion to 16 bits.
    floats = x[:5000] + [1.5, -1.5, 0.5 / 32768, -0.5 / 32768, 1.5 / 32768, math.nan] * 50
    sources["f32_mono"] = wav_bytes(
        3, 1, 22050, 32, b"".join(struct.pack("<f", v) for v in floats))
    # Other formats, read through the sound library: lossless ones give the
    # same outputs on both systems (named in.wav: the library goes by the
    # bytes, not the name).
    if shutil.which("sox"):
        with tempfile.TemporaryDirectory() as tmp:
            for name, base, args in [("flac_stereo", "s16_stereo", ["-t", "flac"]),
                                     ("aiff_24", "s24_mono", ["-t", "aiff"]),
                                     ("mulaw", "s16_stereo", ["-t", "wav", "-e", "u-law"])]:
                src, out = os.path.join(tmp, base + ".wav"), os.path.join(tmp, name)
                with open(src, "wb") as f:
                    f.write(sources[base])
                subprocess.run(["sox", src] + args + [out], check=True, capture_output=True)
                with open(out, "rb") as f:
                    sources[name] = f.read()
    return sources


def windows_path(path):
    """The same absolute path as wine's drive Z: shows it."""
    return "Z:" + path.replace("/", "\\")


def tree(folder):
    """Relative path -> bytes of every file under folder (links as links)."""
    files = {}
    for base, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                files[rel] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    files[rel] = f.read()
            else:
                files[rel] = ("folder",)
    return files


def levels(wav):
    """The preview's levels: the high byte of each 16-bit sample, signed."""
    n = (len(wav) - 44) // 2
    return [s >> 8 for s in struct.unpack_from("<%dh" % n, wav, 44)]


def near(a, b):
    """Whether two outputs agree within one level (previews) or in size."""
    if isinstance(a, tuple) or isinstance(b, tuple):
        return a == b
    if len(a) != len(b):
        return False
    if not (len(a) >= 44 and a[:4] == b"RIFF"):
        return True  # a packed stream: its bits follow the levels
    return a[:44] == b[:44] and all(abs(x - y) <= 1 for x, y in zip(levels(a), levels(b)))


class Case:
    """One run of both programs.

    files: relative path -> bytes laid into each folder before the run.
    args_linux, args_windows: the arguments, each with its own path style.
    prepare: called with each folder after the files are laid, or None.
    sources: the files that must come out unchanged (default: all of them).
    """

    def __init__(self, name, files, args_linux, args_windows, status, stdin="", prepare=None,
                 exact=True, sources=None):
        self.name = name
        self.files = files
        self.sources = list(files) if sources is None else sources
        self.args_linux = args_linux
        self.args_windows = args_windows
        self.status = status
        self.stdin = stdin
        self.prepare = prepare
        self.exact = exact


def lay(folder, case):
    os.makedirs(folder)
    for rel, content in case.files.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    if case.prepare:
        case.prepare(folder)


def run(command, folder, stdin):
    # Files rather than pipes: a wineserver started by the run keeps its
    # copies of the handles open for a while after the program ends.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(command, cwd=folder, input=stdin.encode(), stdout=out, stderr=err,
                           timeout=300)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().replace(b"\r\n", b"\n"), err.read().replace(b"\r\n", b"\n")


def check(case, work, linux, windows):
    """Runs one case; returns a list of differences (empty when it passed).

    Both programs run in the same folder, laid anew for each, so that any
    path in a message is the same on both sides (wine's Z: form aside)."""
    folder = os.path.join(work, case.name)
    results, trees = {}, {}
    for side, command, args in (("linux", linux, case.args_linux),
                                ("windows", windows, case.args_windows)):
        lay(folder, case)
        expand = [a.replace("{dir}", folder).replace("{wdir}", windows_path(folder)) for a in args]
        status, out, err = run(command + expand, folder, case.stdin)
        if side == "windows":
            out = out.replace(windows_path(folder).encode(), folder.encode())
            err = err.replace(windows_path(folder).encode(), folder.encode())
        results[side] = status, out, err
        trees[side] = tree(folder)
        shutil.rmtree(folder)
    problems = []
    (ls, lo, le), (ws, wo, we) = results["linux"], results["windows"]
    if ls != case.status:
        problems.append("linux status %d, expected %d: %r" % (ls, case.status, le[-200:]))
    if ws != ls:
        problems.append("status %d against %d" % (ws, ls))
    if wo != lo:
        problems.append("standard output %r against %r" % (wo[-200:], lo[-200:]))
    if we != le:
        problems.append("standard error %r against %r" % (we[-200:], le[-200:]))
    lt, wt = trees["linux"], trees["windows"]
    if sorted(lt) != sorted(wt):
        problems.append("files %s against %s" % (sorted(wt), sorted(lt)))
    for rel in sorted(set(lt) & set(wt)):
        same = lt[rel] == wt[rel] if case.exact else near(lt[rel], wt[rel])
        if not same:
            problems.append("%s differs" % rel)
    for rel in case.sources:
        if lt.get(rel) != case.files[rel] or wt.get(rel) != case.files[rel]:
            problems.append("source %s changed" % rel)
    if case.status == 0 and all(lt.get(rel) == case.files.get(rel) for rel in lt):
        problems.append("no output written")
    return problems


# Sources read through the sound library: converted with the table's own
# parameter sets. The sets given on the command line add the band-limited
# resampler's reference (--plot, --report), whose last bits libsoxr on
# Windows has given differently from one run to another for the mu-law
# source; the WAV sources cover those sets.
LIBRARY_SOURCES = ("flac_stereo", "aiff_24", "mulaw")


def conversion_cases(sources, sets):
    cases = []
    for set_name, args, stdin, exact in sets:
        for src_name, content in sources.items():
            if src_name in LIBRARY_SOURCES and "set" in set_name:
                continue
            argv = shlex.split(args.replace("{src}", "in.wav"))
            cases.append(Case("%s.%s" % (set_name, src_name), {"in.wav": content}, argv, argv, 0,
                              stdin, exact=exact))
    return cases


def path_cases(source):
    """Source paths of each form on each system: the outputs land beside them."""
    name = "sprache_\u00e4\u00df_\u97f3.wav"  # a Latin-1 and a CJK character
    rows = [
        ("backslash_folder", "sub/in.wav", "sub/in.wav", "sub\\in.wav"),
        ("drive_letter", "sub/in.wav", "{dir}/sub/in.wav", "{wdir}\\sub\\in.wav"),
        ("drive_letter_forward_slashes", "in.wav", "{dir}/in.wav", "{wdir}/in.wav"),
        ("dotted_folder_no_extension", "a.b/in", "a.b/in", "a.b\\in"),
        ("non_ascii_name", name, name, name),
        ("non_ascii_folder_drive_letter", "\u00f6rdner/" + name, "{dir}/\u00f6rdner/" + name,
         "{wdir}\\\u00f6rdner\\" + name),
    ]
    return [Case("path." + n, {rel: source}, [lsrc, "100", "100", "7"], [wsrc, "100", "100", "7"], 0)
            for n, rel, lsrc, wsrc in rows]


def failure_cases(source):
    """Runs that end with status 1: same message, the folder as it was."""
    wav, code = "in_dpcm_r50_a100_7b.wav", "in_dpcm_r50_a100_7b.bin"
    argv = ["in.wav", "50", "100", "7"]

    def folder_at(rel):
        return lambda d: os.mkdir(os.path.join(d, rel))

    def symlink_to_source(rel):
        return lambda d: os.symlink("in.wav", os.path.join(d, rel))

    def hard_link_to_source(rel):
        return lambda d: os.link(os.path.join(d, "in.wav"), os.path.join(d, rel))

    rows = [
        ("missing_source", {}, ["nosuch.wav", "50", "100", "7"], None),
        ("not_riff", {"in.wav": b"RIFX" + source[4:]}, argv, None),
        ("no_file_given", {}, [], None),
        ("wav_name_is_a_folder", {"in.wav": source}, argv, folder_at(wav)),
        ("bin_name_is_a_folder", {"in.wav": source}, argv, folder_at(code)),
        ("wav_name_links_to_the_source", {"in.wav": source}, argv, symlink_to_source(wav)),
        ("bin_name_is_a_hard_link_to_the_source", {"in.wav": source}, argv,
         hard_link_to_source(code)),
        # Refused before anything is made: the earlier .bin stays as it was.
        ("earlier_bin_kept_when_the_wav_is_refused", {"in.wav": source, code: b"earlier"}, argv,
         folder_at(wav)),
    ]
    return [Case("refused." + n, files, a, a, 1, prepare=p) for n, files, a, p in rows]


def batch_cases(source):
    """Two sources of one name in two folders are two outputs, not a collision;
    the same file named twice is refused before anything is written."""
    files = {"a/in.wav": source, "b/in.wav": source}
    return [Case("batch.same_name_two_folders", files, ["-q", "-r", "100", "a/in.wav", "b/in.wav"],
                 ["-q", "-r", "100", "a\\in.wav", "b\\in.wav"], 0),
            Case("batch.one_file_twice", files, ["-q", "-r", "100", "a/in.wav", "a/in.wav"],
                 ["-q", "-r", "100", "a/in.wav", "a/in.wav"], 1)]


def rerun_case(source):
    """Outputs already there from an earlier run are replaced."""
    stale = {"in.wav": source, "in_dpcm_r50_a100_7b.wav": b"stale" * 1000,
             "in_dpcm_r50_a100_7b.bin": b"stale"}
    # A hidden file that a writer now gone left for one of the names goes;
    # one for another name stays.
    left = {"in.wav": source, ".in_dpcm_r50_a100_7b.bin.krelby-abc123": b"left",
            ".other.wav.krelby-abc123": b"other"}
    return [Case("rerun_over_old_outputs", stale, ["in.wav", "50", "100", "7"],
                 ["in.wav", "50", "100", "7"], 0, sources=["in.wav"]),
            Case("rerun_removes_abandoned_hidden_files", left, ["in.wav", "50", "100", "7"],
                 ["in.wav", "50", "100", "7"], 0, sources=["in.wav", ".other.wav.krelby-abc123"])]


def wine_command(args):
    wine = shlex.split(args.wine) if args.wine else [shutil.which("wine") or "wine64"]
    env = os.environ
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(os.path.abspath(args.exe)), "wine"))
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")  # no installer dialogs
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    if not os.path.exists(os.path.join(env["WINEPREFIX"], "system.reg")):
        subprocess.run(["wineboot", "-i"], check=True, **quiet)
    # One wineserver for all the runs: one that a run starts stops 3 s after
    # the last program ends, and a program that starts just then loses it.
    subprocess.run(["wineserver", "-p"], **quiet)
    return wine + [os.path.abspath(args.exe)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("linux")
    parser.add_argument("exe")
    parser.add_argument("--wine", help="command that runs a Windows program (default: wine)")
    parser.add_argument("--set", action="append", default=[], dest="sets")
    parser.add_argument("--near-set", action="append", default=[], dest="near_sets")
    args = parser.parse_args()

    linux = [os.path.abspath(args.linux)]
    windows = wine_command(args)
    sets = [(n, a, i, True) for n, a, i in SETS]
    sets += [("set%d" % k, a, "", True) for k, a in enumerate(args.sets, 1)]
    sets += [("near_set%d" % k, a, "", False) for k, a in enumerate(args.near_sets, 1)]
    sources = make_sources()
    small = sources["u8_mono"]
    cases = (conversion_cases(sources, sets) + path_cases(small) + failure_cases(small) +
             batch_cases(small) + rerun_case(small))

    passed = failed = 0
    work = tempfile.mkdtemp(prefix="krelby_windows_")
    try:
        for case in cases:
            problems = check(case, work, linux, windows)
            if problems:
                failed += 1
                print("FAIL %s: %s" % (case.name, "; ".join(problems)))
            else:
                passed += 1
    finally:
        shutil.rmtree(work)
        subprocess.run(["wineserver", "-k"])
    print("windows: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
