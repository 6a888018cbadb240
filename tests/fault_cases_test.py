#!/usr/bin/env python3
"""The cases beside the stress test: devices, pipes and streamed headers,
lists, the folder's lock and abandoned hidden files, one row each.

usage: fault_cases_test.py KRELBY
"""

import fcntl
import math
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

KRELBY = os.path.abspath(sys.argv[1])
N = 44100 * 2  # two seconds of mono samples
DATA = b''.join(struct.pack('<h', int(12000 * math.sin(i * 0.031) + 3000 * math.sin(i * 0.57)))
                for i in range(N))
FMT = b'fmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 44100, 88200, 2, 16)


def riff(riff_size, data_size):
    return b'RIFF' + struct.pack('<I', riff_size) + b'WAVE' + FMT + b'data' + \
        struct.pack('<I', data_size) + DATA


def rf64(ds64_data):
    ds64 = b'ds64' + struct.pack('<I', 28) + struct.pack('<QQQI', 0, ds64_data, 0, 0)
    return b'RF64' + struct.pack('<I', 0xFFFFFFFF) + b'WAVE' + ds64 + FMT + b'data' + \
        struct.pack('<I', 0xFFFFFFFF) + DATA


PROPER = riff(36 + len(DATA), len(DATA))
# Past the reader's first block (256 KiB), so that the end is not known at the start.
LONG_STREAMED = b'RIFF' + struct.pack('<I', 0xFFFFFFFF) + b'WAVE' + FMT + b'data' + \
    struct.pack('<I', 0xFFFFFFFF) + DATA * 3
STREAMED = riff(0xFFFFFFFF, 0xFFFFFFFF)
FFMPEG_RF64 = rf64(0)        # ffmpeg's RF64 on a pipe: ds64 data size 0
HUGE_RF64 = rf64(1 << 63)    # declares far more than the pipe holds


def run(args, cwd, stdin=None):
    return subprocess.run([KRELBY] + args, cwd=cwd, input=stdin, capture_output=True)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def header_sizes(wav):
    return struct.unpack('<I', wav[4:8])[0], struct.unpack('<I', wav[40:44])[0]


def through_fifo(d, name, blob, args):
    """Converts blob read from a FIFO called name."""
    path = os.path.join(d, name)
    os.mkfifo(path)

    def feed():
        with open(path, 'wb') as f:
            f.write(blob)
    t = threading.Thread(target=feed)
    t.start()
    r = run(args + [name], d)
    t.join()
    os.unlink(path)
    return r


def temporaries(d):
    return [n for n in os.listdir(d) if '.krelby-' in n]


# ---- the cases: each returns None when it holds, else what went wrong ----

def block_device_refused(d):
    try:
        os.mknod(os.path.join(d, 'disk'), stat.S_IFBLK | 0o600, os.makedev(7, 200))
    except OSError as e:
        return 'skip: cannot make a block device here (%s)' % e.strerror
    with open(os.path.join(d, 'in.wav'), 'wb') as f:
        f.write(PROPER)
    os.symlink('disk', os.path.join(d, 'in_dpcm_r50_a100_7b.wav'))
    r = run(['-q', 'in.wav', '50', '100', '7'], d)
    want = ("couldn't write to output wave file\nkrelby: in_dpcm_r50_a100_7b.wav: a block device; "
            'krelby writes only files, FIFOs and character devices\n')
    if r.returncode != 1 or r.stderr.decode() != want:
        return 'status %d, %r' % (r.returncode, r.stderr.decode())
    if sorted(os.listdir(d)) != ['disk', 'in.wav', 'in_dpcm_r50_a100_7b.wav']:
        return 'something was written: %s' % os.listdir(d)


def character_device_written_in_place(d):
    with open(os.path.join(d, 'in.wav'), 'wb') as f:
        f.write(PROPER)
    os.symlink('/dev/null', os.path.join(d, 'in_dpcm_r50_a100_7b.wav'))
    r = run(['-q', 'in.wav', '50', '100', '7'], d)
    if r.returncode != 0 or not os.path.islink(os.path.join(d, 'in_dpcm_r50_a100_7b.wav')):
        return 'status %d, %r' % (r.returncode, r.stderr.decode())


def piped_sources_match_the_file(d):
    long_proper = b'RIFF' + struct.pack('<I', 36 + 6 * N) + b'WAVE' + FMT + b'data' + \
        struct.pack('<I', 6 * N) + DATA * 3
    rows = [('proper', PROPER, PROPER), ('streamed RIFF', STREAMED, PROPER),
            ('ffmpeg RF64', FFMPEG_RF64, PROPER), ('RF64 of 2^63 bytes', HUGE_RF64, PROPER),
            ('streamed RIFF past the first block', LONG_STREAMED, long_proper)]
    args = ['-q', '--report', '-r', '100']
    for label, blob, as_file in rows:
        with open(os.path.join(d, 'file.wav'), 'wb') as f:
            f.write(as_file)
        ref = run(args + ['file.wav'], d)
        want_wav = read(os.path.join(d, 'file_dpcm_r100_a100_7b.wav'))
        want_bin = read(os.path.join(d, 'file_dpcm_r100_a100_7b.bin'))
        size = len(as_file) - 44
        if want_wav[:4] != b'RIFF' or header_sizes(want_wav) != (36 + size, size):
            return '%s: the file gave an unexpected header' % label
        r = through_fifo(d, 'pipe.wav', blob, args)
        if r.returncode != 0 or r.stdout != ref.stdout:
            return '%s: status %d, %r, %r' % (label, r.returncode, r.stdout, r.stderr)
        if read(os.path.join(d, 'pipe_dpcm_r100_a100_7b.wav')) != want_wav or \
                read(os.path.join(d, 'pipe_dpcm_r100_a100_7b.bin')) != want_bin:
            return "%s: outputs differ from the file's" % label


def piped_picture_spans_the_source(d):
    r = through_fifo(d, 'pipe.wav', STREAMED, ['-q', '--plot', '-r', '50'])
    if r.returncode != 0:
        return 'status %d, %r' % (r.returncode, r.stderr)
    svg = read(os.path.join(d, 'pipe_dpcm_r50_a100_7b_plot.svg')).decode()
    ticks = [float(t) for t in re.findall(r'text-anchor="middle">(\d+(?:\.\d+)?)</text>', svg)]
    seconds = N / 44100
    if not ticks or not (seconds / 2 < max(ticks) <= seconds + 1e-9):
        return 'the time axis runs to %s for a %.1f s source' % (max(ticks or [0]), seconds)


def piped_decode_true_header(d):
    with open(os.path.join(d, 'a_7b.bin'), 'wb') as f:
        f.write(bytes(range(256)) * 64)
    r = run(['-q', '--decode', '--sample-rate=8000', 'a_7b.bin'], d)
    want = read(os.path.join(d, 'a_7b_decoded.wav'))
    os.mkfifo(os.path.join(d, 'p_7b.bin'))
    t = threading.Thread(target=lambda: open(os.path.join(d, 'p_7b.bin'), 'wb').write(
        bytes(range(256)) * 64))
    t.start()
    r = run(['-q', '--decode', '--sample-rate=8000', 'p_7b.bin'], d)
    t.join()
    got = read(os.path.join(d, 'p_7b_decoded.wav'))
    if r.returncode != 0 or got != want or header_sizes(got) != (36 + 16 * 256 * 64, 16 * 256 * 64):
        return 'status %d, header %s' % (r.returncode, header_sizes(got))


def fifo_output_keeps_first_header(d):
    os.mkfifo(os.path.join(d, 'pipe_dpcm_r100_a100_7b.wav'))
    got = []
    t = threading.Thread(target=lambda: got.append(
        read(os.path.join(d, 'pipe_dpcm_r100_a100_7b.wav'))))
    t.start()
    r = through_fifo(d, 'pipe.wav', LONG_STREAMED, ['-q', '-r', '100'])
    t.join()
    if r.returncode != 0 or got[0][:4] != b'RIFF' or header_sizes(got[0]) != (0xFFFFFFFF,) * 2:
        return 'status %d, header %s' % (r.returncode, header_sizes(got[0]) if got else None)
    if len(got[0]) != 44 + 6 * N:
        return 'the FIFO got %d bytes' % len(got[0])


def list_rows(d):
    for n in ['a.wav', 'b.wav']:
        with open(os.path.join(d, n), 'wb') as f:
            f.write(PROPER[:44 + 2000])
    rows = [
        # list bytes, extra options, status, message, files written
        (b'a.wav\0b.wav\0', [], 1,
         'krelby: L:1: a NUL byte in the list (use --null for lists that find -print0 writes)\n',
         False),
        (b'a.wav\0b.wav\0', ['--null'], 0, '', True),
        (b'a.wav\0b.wav\0', ['-0'], 0, '', True),
        (b'a.wav\r\nb.wav\n\n', [], 0, '', True),
        (b'a.wav\n' + b'x' * 5000 + b'\n', [], 1, 'krelby: L:2: line longer than the path limit\n',
         False),
        (b'', [], 0, 'krelby: L: the list names no source files\n', False),
        (b'\n\n', [], 0, 'krelby: L: the list names no source files\n', False),
        (b'a.wav\nb.wav\na_dpcm_r50_a100_7b.wav\n', [], 1,
         'krelby: a_dpcm_r50_a100_7b.wav is both a source and the output of a.wav; leave earlier '
         'outputs out of the list\n', False),
    ]
    for blob, extra, status, message, written in rows:
        for n in os.listdir(d):
            if '_dpcm_' in n:
                os.unlink(os.path.join(d, n))
        with open(os.path.join(d, 'L'), 'wb') as f:
            f.write(blob)
        if b'a_dpcm' in blob:
            with open(os.path.join(d, 'a_dpcm_r50_a100_7b.wav'), 'wb') as f:
                f.write(PROPER[:44 + 2000])
        r = run(['-q', '-r', '50'] + extra + ['--files-from=L'], d)
        outs = sorted(n for n in os.listdir(d) if n.endswith('.bin'))
        if (r.returncode, r.stderr.decode(), bool(outs)) != (status, message, written):
            return '%r %s: status %d, %r, written %s' % (blob[:40], extra, r.returncode,
                                                         r.stderr.decode(), outs)
    # A list without end (yes |): the repeated entry stops the reading at once.
    p = subprocess.Popen(['sh', '-c', 'yes a.wav | "$0" -q -r 50 --files-from=-', KRELBY], cwd=d,
                         stderr=subprocess.PIPE)
    _, err = p.communicate(timeout=20)
    if p.returncode != 1 or 'would write the same output' not in err.decode():
        return 'yes |: status %d, %r' % (p.returncode, err)
    # /dev/zero: refused on its first byte.
    r = run(['-q', '--files-from=/dev/zero'], d)
    if r.returncode != 1 or ':1: a NUL byte' not in r.stderr.decode():
        return '/dev/zero: status %d, %r' % (r.returncode, r.stderr)


NOBODY = 65534


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def setpriv(args):
    """The command run as the other user, nobody."""
    return ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups'] + args


def hold_lock_file(folder, owner):
    """Holds the folder's lock file, made by owner (0 for root)."""
    path = os.path.join(folder, '.krelby-lock')
    fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    os.fchown(fd, owner, owner)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return [(fd, path)]


def hold_folder_as_reader(folder, owner):
    """Another user, who may read the folder and not write it, holds
    the folder itself and tries for its lock file."""
    p = subprocess.Popen(setpriv(['flock', '-s', folder, 'sh', '-c',
                                  'flock -n "$1/.krelby-lock" true; echo held; exec sleep 60',
                                  'sh', folder]),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    if p.stdout.readline() != b'held\n':
        raise RuntimeError('the other user could not hold the folder')
    return [p]


def let_go(held):
    for h in held:
        if isinstance(h, tuple):  # as a holder does: removed, then let go
            os.unlink(h[1])
            os.close(h[0])
        else:  # the holder's whole group: flock's shell would outlive flock
            os.killpg(h.pid, signal.SIGKILL)
            h.wait()


LOCKED = ("couldn't write to output delta file\n"
          'krelby: in_dpcm_r50_a100_7b.bin: another krelby is writing these outputs%s\n')


def lock_rows(d):
    """The folder's lock: who holds what, and what a run there meets. The
    rows run side by side, each in a folder of its own."""
    if os.geteuid() != 0:
        return 'skip: needs root, to hold locks as two users'
    rows = [
        # label, folder mode, folder owner, runs as nobody, hold, status, message
        ('the lock file held', 0o755, 0, False, hold_lock_file, 1, LOCKED % ''),
        ('the lock file held, in a folder its writer may not list', 0o300, NOBODY, True,
         hold_lock_file, 1,
         LOCKED % ' (its lock file .krelby-lock is another user\'s)'),
        ('a reader holding the folder itself', 0o755, 0, False, hold_folder_as_reader, 0, ''),
    ]
    os.chmod(d, 0o755)
    results = {}

    def one(label, mode, owner, unprivileged, hold, status, message):
        f = os.path.join(d, str(len(label)))
        os.mkdir(f)
        with open(os.path.join(f, 'in.wav'), 'wb') as out:
            out.write(PROPER)
        os.chown(os.path.join(f, 'in.wav'), owner, owner)
        os.chown(f, owner, owner)
        os.chmod(f, mode)
        held = hold(f, 0)
        try:
            r = subprocess.run([KRELBY, '-q', 'in.wav', '50', '100', '7'], cwd=f, capture_output=True,
                               preexec_fn=as_nobody if unprivileged else None)
        finally:
            let_go(held)
        os.chmod(f, 0o755)
        left = sorted(os.listdir(f))
        want = ['in.wav'] + (['in_dpcm_r50_a100_7b.bin', 'in_dpcm_r50_a100_7b.wav'] if status == 0 else [])
        if (r.returncode, r.stderr.decode(), left) != (status, message, want):
            results[label] = 'status %d, %r, left %s' % (r.returncode, r.stderr.decode(), left)

    threads = [threading.Thread(target=one, args=row) for row in rows]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if results:
        return '; '.join('%s: %s' % kv for kv in sorted(results.items()))


def shared_folder_rows(d):
    """What another user puts at an output's name in a folder both may
    write, met by root's run: another user's link is replaced, never
    followed; a FIFO the open finds is written in place."""
    if os.geteuid() != 0:
        return 'skip: needs root, to run beside another user'
    secret = os.path.join(d, 'secret')
    with open(secret, 'wb') as f:
        f.write(b'root\'s own file')
    os.mkdir(os.path.join(d, 'ref'))
    with open(os.path.join(d, 'ref', 'in.wav'), 'wb') as f:
        f.write(PROPER)
    run(['-q', 'in.wav', '50', '100', '7'], os.path.join(d, 'ref'))
    run(['-q', '--decode', '--sample-rate=8000', 'in_dpcm_r50_a100_7b.bin'], os.path.join(d, 'ref'))
    encode = ['-q', 'in.wav', '50', '100', '7']
    decode = ['-q', '--decode', '--sample-rate=8000', 'in_dpcm_r50_a100_7b.bin']
    rows = [
        # label, the other user's command at NAME, run, the output named, written in place
        ('a link to root\'s file', ['ln', '-s', secret, 'NAME'], encode, 'in_dpcm_r50_a100_7b.bin',
         False),
        ('a link to a FIFO', ['sh', '-c', 'mkfifo fifo && ln -s fifo NAME'], encode,
         'in_dpcm_r50_a100_7b.bin', False),
        ('a link to a character device', ['ln', '-s', '/dev/null', 'NAME'], encode,
         'in_dpcm_r50_a100_7b.wav', False),
        ('a link at the decoded name', ['ln', '-s', secret, 'NAME'], decode,
         'in_dpcm_r50_a100_7b_decoded.wav', False),
        ('a FIFO', ['mkfifo', 'NAME'], encode, 'in_dpcm_r50_a100_7b.bin', True),
    ]
    for label, plant, args, name, in_place in rows:
        f = os.path.join(d, 'shared')
        shutil.rmtree(f, ignore_errors=True)
        os.mkdir(f)
        os.chmod(f, 0o777)
        for n in ('in.wav', 'in_dpcm_r50_a100_7b.bin'):
            shutil.copyfile(os.path.join(d, 'ref', n), os.path.join(f, n))
        if name == 'in_dpcm_r50_a100_7b.bin':
            os.unlink(os.path.join(f, name))
        subprocess.run(setpriv([a.replace('NAME', name) for a in plant]), cwd=f, check=True)
        got = []
        reader = None
        if in_place:
            reader = threading.Thread(target=lambda: got.append(read(os.path.join(f, name))))
            reader.start()
        try:
            r = subprocess.run([KRELBY] + args, cwd=f, capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            return '%s: the run opened what the link leads to, and waited there' % label
        finally:
            if reader:  # a run that never opened the FIFO leaves the reader waiting
                try:
                    os.close(os.open(os.path.join(f, name), os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
                reader.join()
        want = read(os.path.join(d, 'ref', name))
        if r.returncode != 0 or r.stderr:
            return '%s: status %d, %r' % (label, r.returncode, r.stderr)
        if read(secret) != b'root\'s own file':
            return '%s: root\'s file was written' % label
        if in_place and got != [want]:
            return '%s: the FIFO did not get the output' % label
        if not in_place and (os.path.islink(os.path.join(f, name)) or
                             read(os.path.join(f, name)) != want):
            return '%s: the link was not replaced by the output' % label


def abandoned_temporaries_removed(d):
    with open(os.path.join(d, 'in.wav'), 'wb') as f:
        f.write(PROPER)
    gone = os.path.join(d, '.in_dpcm_r50_a100_7b.wav.krelby-abc123')
    alive = os.path.join(d, '.in_dpcm_r50_a100_7b.bin.krelby-xyz789')
    other = os.path.join(d, '.other.wav.krelby-abc123')
    for p in (gone, alive, other):
        open(p, 'wb').close()
    held = os.open(alive, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)  # its writer is still at work
    try:
        r = run(['-q', 'in.wav', '50', '100', '7'], d)
    finally:
        os.close(held)
    left = sorted(temporaries(d))
    want = sorted(os.path.basename(p) for p in (alive, other))
    if r.returncode != 0 or left != want:
        return 'status %d, left %s, expected %s' % (r.returncode, left, want)


def gain_second_pass_reads_the_file_it_opened(d):
    quiet = b'RIFF' + struct.pack('<I', 36 + 12 * N) + b'WAVE' + FMT + b'data' + \
        struct.pack('<I', 12 * N) + DATA * 6
    loud = quiet[:44] + b''.join(struct.pack('<h', int(20000 * math.sin(i * 0.2)))
                                 for i in range(6 * N))
    os.mkdir(os.path.join(d, 'ref'))
    for path in (os.path.join(d, 'src.wav'), os.path.join(d, 'ref', 'src.wav')):
        with open(path, 'wb') as f:
            f.write(quiet)
    with open(os.path.join(d, 'other.wav'), 'wb') as f:
        f.write(loud)
    args = ['-q', '--gain=auto', '-r', '50']
    ref = run(args + ['src.wav'], os.path.join(d, 'ref'))
    p = subprocess.Popen([KRELBY] + args + ['src.wav'], cwd=d, stderr=subprocess.PIPE)
    time.sleep(0.03)  # the search under way: another file renamed over the name
    os.rename(os.path.join(d, 'other.wav'), os.path.join(d, 'src.wav'))
    _, err = p.communicate()
    want = sorted(n for n in os.listdir(os.path.join(d, 'ref')) if n != 'src.wav')
    got = sorted(n for n in os.listdir(d) if n.startswith('src_'))
    if p.returncode != 0 or ref.returncode != 0 or got != want:
        return 'status %d, %r, outputs %s, expected %s' % (p.returncode, err, got, want)
    for n in want:
        if read(os.path.join(d, n)) != read(os.path.join(d, 'ref', n)):
            return '%s is not the conversion of the file first opened' % n


CASES = [block_device_refused, character_device_written_in_place, piped_sources_match_the_file,
         piped_picture_spans_the_source, piped_decode_true_header,
         fifo_output_keeps_first_header, list_rows, lock_rows, shared_folder_rows,
         abandoned_temporaries_removed, gain_second_pass_reads_the_file_it_opened]


def main():
    passed = failed = skipped = 0
    for case in CASES:
        d = tempfile.mkdtemp(prefix='krelby-faults-')
        try:
            problem = case(d)
        finally:
            shutil.rmtree(d, ignore_errors=True)
        if problem and problem.startswith('skip:'):
            skipped += 1
            print('SKIP %s: %s' % (case.__name__, problem[5:].strip()))
        elif problem:
            failed += 1
            print('FAIL %s: %s' % (case.__name__, problem))
        else:
            passed += 1
    print('%d passed, %d failed, %d skipped' % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
