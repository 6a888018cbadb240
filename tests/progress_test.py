#!/usr/bin/env python3
"""The progress line: shown on a terminal once a run has gone on for more
than a second, rewritten in place and cleared at the end; never with -q and
never when standard error is not a terminal. It shows the share done with
the time elapsed and left, the bytes read when a pipe's size is unknown,
and in a batch the files done.

The source is a FIFO or a pipe fed slowly, so the run lasts about two
seconds whatever the machine's speed.

usage: progress_test.py KRELBY
"""
import os
import pty
import re
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 8000
SECONDS_OF_FEED = 2.2
PIECES = 22


def wav_bytes(samples, declared=None):
    data = struct.pack("<%dh" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    size = len(data) if declared is None else declared
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", size) + data
    return b"RIFF" + struct.pack("<I", min(len(body), 0xFFFFFFFF)) + body


def feed_slowly(f, content, at_once=0):
    """Writes the first at_once bytes at once, the rest in pieces over
    SECONDS_OF_FEED seconds."""
    f.write(content[:at_once])
    rest = content[at_once:]
    step = len(rest) // PIECES + 1
    for at in range(0, len(rest), step):
        f.write(rest[at:at + step])
        time.sleep(SECONDS_OF_FEED / PIECES)


def feed_fifo(path, content):
    with open(path, "wb", buffering=0) as f:
        feed_slowly(f, content)


def on_pty(cmd, folder, stdin=subprocess.DEVNULL):
    """Runs cmd with standard error on a terminal; returns the process and
    what it wrote there."""
    main, sub = pty.openpty()
    p = subprocess.Popen(cmd, cwd=folder, stdin=stdin, stdout=subprocess.DEVNULL, stderr=sub)
    os.close(sub)
    return p, main


def read_all(p, main):
    err = b""
    while True:
        ready, _, _ = select.select([main], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(main, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            err += chunk
        elif p.poll() is not None:
            break
    p.wait()
    os.close(main)
    return err


def shown_lines(err):
    """The texts the progress line took, in order."""
    return [t.decode() for t in re.findall(rb"\r\x1b\[K([^\r\n]+)", err)]


def run(krelby, folder, args, on_terminal, content=None, sources=("slow.wav",),
        params=("100", "100", "7")):
    """Runs krelby reading a slowly fed FIFO; returns (status, stderr bytes)."""
    fifo = os.path.join(folder, "slow.wav")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    if content is None:
        content = wav_bytes([(i * 37) % 20000 - 10000 for i in range(RATE * 3)])
    feeder = threading.Thread(target=feed_fifo, args=(fifo, content))
    feeder.start()
    cmd = [krelby] + args + list(sources) + list(params)
    if not on_terminal:
        p = subprocess.run(cmd, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        feeder.join()
        return p.returncode, p.stderr
    p, main = on_pty(cmd, folder)
    err = read_all(p, main)
    feeder.join()
    return p.returncode, err


def run_piped(krelby, folder, args, content, at_once):
    """Runs krelby reading its source from a pipe on standard input."""
    p, main = on_pty([krelby] + args, folder, stdin=subprocess.PIPE)
    feeder = threading.Thread(target=lambda: (feed_slowly(p.stdin, content, at_once),
                                              p.stdin.close()))
    feeder.start()
    err = read_all(p, main)
    feeder.join()
    return p.returncode, err


def main():
    krelby = os.path.abspath(sys.argv[1])
    passed = failed = 0

    def check(name, ok, detail):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL: %s: %r" % (name, detail))

    with tempfile.TemporaryDirectory() as folder:
        status, err = run(krelby, folder, [], True)
        check("terminal run succeeds", status == 0, err[-200:])
        check("progress shown in place", b"\r\x1b[Kkrelby: " in err and b"%" in err, err[-300:])
        check("line cleared at the end", err.endswith(b"\r\x1b[K"), err[-40:])
        status, err = run(krelby, folder, ["-q"], True)
        check("quiet: nothing at all", status == 0 and err == b"", err[-200:])
        status, err = run(krelby, folder, [], False)
        check("not a terminal: no progress", status == 0 and b"\r" not in err, err[-200:])

        # A source of many read blocks: the share grows, with the times.
        big = wav_bytes([(i * 37) % 20000 - 10000 for i in range(RATE * 300)])
        status, err = run(krelby, folder, [], True, big)
        lines = shown_lines(err)
        timed = [t for t in lines
                 if re.fullmatch(r"krelby: \d+%  \d+:\d\d elapsed, \d+:\d\d left", t)]
        check("share, elapsed and left", status == 0 and timed, lines)
        shares = [int(t.split()[1][:-1]) for t in lines if re.match(r"krelby: \d+%", t)]
        check("the share grows", shares == sorted(shares) and len(set(shares)) > 1, lines)

        # A pipe whose header does not know the size: the bytes read.
        unsized = wav_bytes([(i * 37) % 20000 - 10000 for i in range(RATE * 300)], 0xFFFFFFFF)
        status, err = run_piped(krelby, folder, ["-r", "100", "-"], unsized, 300000)
        lines = shown_lines(err)
        read = [t for t in lines
                if re.fullmatch(r"krelby: [\d.]+ (bytes|KiB|MiB) read  \d+:\d\d elapsed", t)]
        check("unknown size: bytes read and elapsed", status == 0 and read, lines)
        check("unknown size: no time left", not any("left" in t for t in read), lines)

        # A batch: the files done.
        with open(os.path.join(folder, "quick.wav"), "wb") as f:
            f.write(wav_bytes([0] * 400))
        status, err = run(krelby, folder, ["-r", "100"], True, None, ("slow.wav", "quick.wav"),
                          ())
        lines = shown_lines(err)
        check("batch: the files done",
              status == 0 and any(re.search(r"0 of 2 files  \d+:\d\d elapsed", t) for t in lines),
              lines)
    print("progress: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
