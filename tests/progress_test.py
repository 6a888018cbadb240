#!/usr/bin/env python3
"""The progress line: shown on a terminal once a run has gone on for more
than a second, rewritten in place and cleared at the end; never with -q and
never when standard error is not a terminal.

The source is a FIFO fed slowly, so the run lasts about two seconds
whatever the machine's speed.

usage: progress_test.py KRELBY
"""
import os
import pty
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


def wav_bytes(samples):
    data = struct.pack("<%dh" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def feed_slowly(path, content):
    step = len(content) // PIECES + 1
    with open(path, "wb", buffering=0) as f:
        for at in range(0, len(content), step):
            f.write(content[at:at + step])
            time.sleep(SECONDS_OF_FEED / PIECES)


def run(krelby, folder, args, on_terminal):
    """Runs krelby reading a slowly fed FIFO; returns (status, stderr bytes)."""
    fifo = os.path.join(folder, "slow.wav")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    content = wav_bytes([(i * 37) % 20000 - 10000 for i in range(RATE * 3)])
    feeder = threading.Thread(target=feed_slowly, args=(fifo, content))
    feeder.start()
    cmd = [krelby] + args + ["slow.wav", "100", "100", "7"]
    if not on_terminal:
        p = subprocess.run(cmd, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        feeder.join()
        return p.returncode, p.stderr
    main, sub = pty.openpty()
    p = subprocess.Popen(cmd, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=sub)
    os.close(sub)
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
    print("progress: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
