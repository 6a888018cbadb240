#!/usr/bin/env python3
"""Faults at random moments, and what must hold after each.

usage: stress_faults.py KRELBY [--rounds N] [--seed S] [--work DIR]

Each round converts one source, or four with -j 4, with a random option
set over a set of earlier outputs of the same names, and meets it at a
random moment with one fault:

  signal   INT, TERM, HUP or PIPE sent once, twice or three times within a
           millisecond (now and then KILL, followed by a clean run that must
           remove what KILL left);
  second   another krelby writing the same names with other options;
  memory   an address-space limit (ulimit -v) low enough to fail part-way;
  full     the outputs on a small tmpfs with little room left (skipped, with
           a line, where mounting is refused);
  planted  another user (nobody, through setpriv) who may write the output
           folder puts a FIFO at a packed stream's name and swaps it for a
           link to a file of root's at a random moment;
  reader   another user who may only read the output folder holds a lock
           on it (and tries for its lock file) throughout;
  moved    the output folder renamed part-way, or, with the run as nobody
           in a folder of nobody's, made read-only part-way.
The last three need root, to run beside another user: skipped, with a
line, otherwise.

Then: no hidden temporary is left; each source's packed stream and preview
are, byte for byte, the earlier pair or the pair that a clean run of one of
the runs involved writes (so a .bin always decodes to the .wav beside it,
which --decode checks as well); a picture is the earlier one or a clean
run's; the status and every message line are among those documented; no
file outside the outputs is written (root's file behind the planted link
and the sources keep their bytes); a moved folder holds the outputs under
its new name and nothing is made at the old; a hidden file left behind is
one that a "left NAME" line names.

The seed is printed first: --seed replays a failing run exactly (the
moments are random too, so a replay meets the same faults, nearly at the
same moments).
"""

import argparse
import math
import os
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE]
NOBODY = 65534


def wav_bytes(rng, seconds, rate, channels, bits):
    """A PCM WAV of a few tones and noise."""
    frames = int(seconds * rate)
    width = bits // 8
    f1, f2 = rng.uniform(100, 900), rng.uniform(1000, 4000)
    amp = rng.uniform(0.2, 0.9)
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            x = amp * (0.7 * math.sin(2 * math.pi * f1 * i / rate + c) +
                       0.3 * math.sin(2 * math.pi * f2 * i / rate)) + rng.uniform(-0.05, 0.05)
            x = max(-1.0, min(1.0, x))
            if width == 1:
                out.append(int(128 + x * 127))
            else:
                v = int(x * (2 ** (bits - 1) - 1))
                out += v.to_bytes(width, 'little', signed=True)
    fmt = struct.pack('<HHIIHH', 1, channels, rate, rate * channels * width, channels * width, bits)
    return (b'RIFF' + struct.pack('<I', 36 + len(out)) + b'WAVE' + b'fmt ' +
            struct.pack('<I', 16) + fmt + b'data' + struct.pack('<I', len(out)) + bytes(out))


class Failure(Exception):
    pass


class Stress:
    def __init__(self, krelby, work, rng):
        self.krelby = krelby
        self.work = work
        self.rng = rng
        self.src = os.path.join(work, 'src')
        self.out = os.path.join(work, 'out')
        self.refs = [os.path.join(work, 'ref0'), os.path.join(work, 'ref1')]
        self.tmp = os.path.join(work, 'tmp')
        for d in [self.src, self.out, self.tmp] + self.refs:
            os.makedirs(d, exist_ok=True)
        self.sources = []
        kinds = [(1.0, 44100, 1, 16), (0.8, 22050, 2, 16), (1.2, 16000, 1, 8), (0.6, 48000, 1, 24)]
        for k, (sec, rate, ch, bits) in enumerate(kinds):
            path = os.path.join(self.src, 's%d.wav' % k)
            with open(path, 'wb') as f:
                f.write(wav_bytes(rng, sec, rate, ch, bits))
            self.sources.append((path, rate * ch))
        self.mnt = None
        self.faults = ['signal', 'second', 'memory', 'full']
        self.outcomes = {}
        self.env = dict(os.environ, TMPDIR=self.tmp)
        # Root's own file, outside the outputs: a planted link leads to it.
        self.bystander = os.path.join(work, 'bystander')
        with open(self.bystander, 'wb') as f:
            f.write(b"root's own file, never an output")

    # ---- another user ----

    def share(self):
        """Rounds beside another user, where root runs this."""
        if os.geteuid() != 0 or not shutil.which('setpriv'):
            print('stress: shared-folder rounds skipped: they need root and setpriv, to run '
                  'beside another user')
            return
        for d in (self.work, self.src, self.out, self.refs[0], self.refs[1]):
            os.chmod(d, 0o755)
        os.chmod(self.tmp, 0o1777)
        # The work folder must be reachable by the other user: under a
        # folder of root's alone (a checkout in /root) it is not.
        reach = subprocess.run(['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups',
                                'test', '-x', self.out], capture_output=True)
        if reach.returncode != 0:
            print('stress: shared-folder rounds skipped: nobody cannot reach %s' % self.work)
            return
        self.faults += ['planted', 'reader', 'moved']

    @staticmethod
    def other_user(args, **kw):
        """Starts args as nobody."""
        return subprocess.Popen(['setpriv', '--reuid=nobody', '--regid=nogroup',
                                 '--clear-groups'] + args, **kw)

    @staticmethod
    def as_nobody():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    # ---- the tmpfs ----

    def mount(self):
        mnt = os.path.join(self.work, 'mnt')
        os.makedirs(mnt, exist_ok=True)
        r = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', mnt],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print('stress: full-disk rounds skipped: mounting a tmpfs is refused here (%s)' %
                  (r.stderr.strip() or 'status %d' % r.returncode))
            self.faults.remove('full')
            return
        self.mnt = mnt

    def unmount(self):
        if self.mnt:
            subprocess.run(['umount', self.mnt])
            self.mnt = None

    # ---- runs ----

    def options(self):
        """The options that the names do not carry."""
        rng = self.rng
        o = []
        if rng.random() < 0.4:
            o.append('--encoder=optimal')
            o.append('--threads=%d' % rng.choice([1, 2, 4]))
        if rng.random() < 0.3:
            o.append('--resampler=sinc')
        if rng.random() < 0.3:
            o.append('--start-level=%d' % rng.choice([1, -2, 3]))
        if rng.random() < 0.3:
            o.append('--plot')
        if rng.random() < 0.3:
            o.append('--report')
        return o

    def command(self, named, opts, sources, outdir, batch):
        cmd = [self.krelby, '-q'] + named + opts + ['-o', outdir]
        if batch:
            cmd += ['-j', '4']
        return cmd + sources

    def clean_run(self, cmd):
        r = subprocess.run(cmd, capture_output=True, env=self.env)
        if r.returncode != 0:
            raise Failure('clean run failed (%d): %s\n%s' % (r.returncode, ' '.join(cmd),
                                                             r.stderr.decode(errors='replace')))
        return r

    @staticmethod
    def names(source, rate, amp, bits):
        stem = os.path.basename(source)[:-4]
        base = '%s_dpcm_r%d_a%d_%db' % (stem, rate, amp, bits)
        return base + '.bin', base + '.wav', base + '_plot.svg'

    @staticmethod
    def read(path):
        try:
            with open(path, 'rb') as f:
                return f.read()
        except FileNotFoundError:
            return None

    def snapshot(self, folder, chosen, rate, amp, bits):
        """Each source's (bin, wav, plot) bytes in folder."""
        return [tuple(self.read(os.path.join(folder, n)) for n in self.names(s, rate, amp, bits))
                for s, _ in chosen]

    @staticmethod
    def wipe(folder):
        for n in os.listdir(folder):
            p = os.path.join(folder, n)
            if os.path.isdir(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)

    # ---- one round ----

    def round(self, k):
        rng = self.rng
        fault = rng.choice(self.faults)
        batch = rng.random() < 0.4 and fault != 'moved'
        chosen = self.sources if batch else [rng.choice(self.sources)]
        rate = rng.choice([10, 50, 100, 200, 1000])
        amp = rng.choice([50, 100, 300])
        bits = rng.choice([4, 7, 8])
        named = ['-r', str(rate), '-a', str(amp), '-b', str(bits)]
        paths = [s for s, _ in chosen]
        outdir = self.mnt if fault == 'full' else self.out
        old_opts, new_opts, other_opts = self.options(), self.options(), self.options()
        if fault == 'second' and rng.random() < 0.5:
            # The same work but for the start level: the two runs take as long
            # and finish together, their renames meeting.
            other_opts = [o for o in new_opts if not o.startswith('--start-level')]
            if len(other_opts) == len(new_opts):
                other_opts.append('--start-level=2')
        runs = [new_opts] + ([other_opts] if fault == 'second' else [])

        self.wipe(outdir)
        self.clean_run(self.command(named, old_opts, paths, outdir, batch))
        old = self.snapshot(outdir, chosen, rate, amp, bits)
        clean = []
        took = 0.0
        for ref, opts in zip(self.refs, runs):
            self.wipe(ref)
            t = time.monotonic()
            self.clean_run(self.command(named, opts, paths, ref, batch))
            took = max(took, time.monotonic() - t)
            clean.append(self.snapshot(ref, chosen, rate, amp, bits))

        cmd = self.command(named, new_opts, paths, outdir, batch)
        shared = self.beside_another_user(fault, outdir, chosen, rate, amp, bits)
        if shared.get('as_nobody'):
            cmd = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups'] + cmd
        # The band-limited resampler (libsoxr) runs for these.
        self.soxr = any(o in new_opts for o in ('--resampler=sinc', '--report', '--plot'))
        moment = rng.uniform(0, took * 1.2)
        what = '%s: %s' % (fault, ' '.join(cmd[1:]))
        filler = None
        preexec = None
        if fault == 'memory':
            limit = rng.randint(6, 40) << 20
            what += ' (ulimit -v %d KiB)' % (limit >> 10)
            preexec = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if fault == 'full':
            st = os.statvfs(outdir)
            free = st.f_bavail * st.f_frsize
            need = sum(len(b or b'') for files in clean[0] for b in files)
            leave = rng.randint(0, int(need * 1.2) + 4096)
            filler = os.path.join(outdir, 'filler')
            with open(filler, 'wb') as f:
                if free > leave:
                    os.posix_fallocate(f.fileno(), 0, free - leave)
            what += ' (%d bytes left of %d needed)' % (leave, need)

        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=preexec, env=self.env)
        second = None
        sent = []
        if fault == 'second':
            # Half the time at once, as `krelby c.wav & krelby c.bak` does.
            if rng.random() < 0.5:
                moment = rng.uniform(0, 0.002)
            time.sleep(moment)
            second = subprocess.Popen(self.command(named, other_opts, paths, outdir, batch),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=self.env)
        elif fault == 'moved':
            time.sleep(moment)
            if shared['as_nobody']:
                os.chmod(outdir, 0o555)
                what += ' (made read-only after %.1f ms)' % (moment * 1000)
            else:
                os.rename(outdir, shared['moved'])
                what += ' (moved after %.1f ms)' % (moment * 1000)
        elif fault == 'planted' and shared.get('swapped'):
            what += ' (the FIFO at %s swapped for a link before the run)' % (
                os.path.basename(shared['victim']))
        elif fault == 'planted':
            # Now and then about when the run looks at the names and opens them.
            if rng.random() < 0.3:
                moment = rng.uniform(0, 0.002)
            shared['swap'] = self.other_user(
                ['sh', '-c', 'sleep "$1"; ln -s "$2" "$3.swap" && mv -fT "$3.swap" "$3"', 'sh',
                 '%.4f' % moment, self.bystander, shared['victim']])
            what += ' (the FIFO at %s swapped for a link after %.1f ms)' % (
                os.path.basename(shared['victim']), moment * 1000)
        elif fault == 'signal':
            time.sleep(moment)
            if rng.random() < 0.1:
                sent = [signal.SIGKILL]
            else:
                sent = [rng.choice(SIGNALS) for _ in range(rng.randint(1, 3))]
            for s in sent:
                try:
                    os.kill(p.pid, s)
                except ProcessLookupError:
                    pass
            what += ' (%s after %.1f ms)' % (' '.join(signal.Signals(s).name for s in sent),
                                             moment * 1000)
        out, err = p.communicate()
        results = [(p.returncode, err.decode(errors='replace'))]
        if second:
            o2, e2 = second.communicate()
            results.append((second.returncode, e2.decode(errors='replace')))
        if filler:
            os.unlink(filler)
        try:
            outdir = self.after_another_user(fault, shared, outdir, results)
        except Failure as e:
            raise Failure('round %d, %s\n%s' % (k, what, e))

        status = results[0][0]
        outcome = 'ended' if status == 0 else 'failed' if status > 0 else 'stopped'
        key = '%s %s' % (fault, outcome)
        self.outcomes[key] = self.outcomes.get(key, 0) + 1
        try:
            self.check(fault, sent, results, outdir, chosen, rate, amp, bits, old, clean, runs)
            if shared.get('moved') and not shared['as_nobody']:
                os.rename(outdir, self.out)
            if sent == [signal.SIGKILL]:
                # What SIGKILL left goes with the next run that writes these names.
                self.clean_run(cmd)
                self.check('clean', [], [(0, '')], outdir, chosen, rate, amp, bits, old,
                           clean[:1], runs[:1], replaced=True)
        except Failure as e:
            raise Failure('round %d, %s\n%s' % (k, what, e))

    # ---- beside another user ----

    def beside_another_user(self, fault, outdir, chosen, rate, amp, bits):
        """Sets up a round beside another user; returns what its end needs."""
        shared = {}
        os.chown(outdir, 0, 0)
        os.chmod(outdir, 0o755)
        if fault == 'planted':
            # A folder both may write; the FIFO read by root, who then sees
            # what went down it.
            os.chmod(outdir, 0o777)
            victim = os.path.join(outdir, self.names(self.rng.choice(chosen)[0], rate, amp, bits)[0])
            self.other_user(['sh', '-c', 'rm -f "$1" && mkfifo "$1"', 'sh', victim]).wait()
            shared.update(victim=victim, fd=os.open(victim, os.O_RDONLY | os.O_NONBLOCK),
                          drained=bytearray(), stop=threading.Event())
            if self.rng.random() < 0.2:  # swapped before the run starts
                self.other_user(['sh', '-c', 'ln -s "$1" "$2.swap" && mv -fT "$2.swap" "$2"', 'sh',
                                 self.bystander, victim]).wait()
                shared['swapped'] = True

            def drain():
                while True:
                    try:
                        b = os.read(shared['fd'], 1 << 16)
                    except BlockingIOError:
                        b = b''
                    if b:
                        shared['drained'] += b
                    elif shared['stop'].is_set():
                        return
                    else:
                        time.sleep(0.0005)
            shared['drainer'] = threading.Thread(target=drain)
            shared['drainer'].start()
        elif fault == 'reader':
            holder = self.other_user(
                ['flock', '-s', outdir, 'sh', '-c',
                 'flock -n "$1/.krelby-lock" true 2>/dev/null; echo held; exec sleep 600', 'sh',
                 outdir], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                start_new_session=True)
            if holder.stdout.readline() != b'held\n':
                raise Failure('the other user could not hold the folder')
            shared['holder'] = holder
        elif fault == 'moved':
            shared['as_nobody'] = self.rng.random() < 0.5
            shared['moved'] = outdir + '.moved'
            if shared['as_nobody']:
                for n in os.listdir(outdir) + ['.']:
                    os.chown(os.path.join(outdir, n), NOBODY, NOBODY)
        return shared

    def after_another_user(self, fault, shared, outdir, results):
        """Ends a round beside another user, checks what is its own, and
        returns the folder that holds the outputs now."""
        if fault == 'reader':
            # The holder's whole group: flock's shell would outlive flock.
            os.killpg(shared['holder'].pid, signal.SIGKILL)
            shared['holder'].wait()
        if fault == 'planted':
            if 'swap' in shared:
                shared['swap'].wait()
            shared['stop'].set()
            shared['drainer'].join()
            os.close(shared['fd'])
            os.chmod(outdir, 0o755)
            if self.read(self.bystander) != b"root's own file, never an output":
                raise Failure("root's file behind the planted link was written")
            victim, drained = shared['victim'], bytes(shared['drained'])
            st = os.lstat(victim)
            how = 'replaced' if stat.S_ISREG(st.st_mode) else 'written in place'
            self.outcomes['planted: ' + how] = self.outcomes.get('planted: ' + how, 0) + 1
            if stat.S_ISREG(st.st_mode):
                if drained:
                    raise Failure('the FIFO got bytes, and its name a file too')
            elif stat.S_ISLNK(st.st_mode) or stat.S_ISFIFO(st.st_mode):
                # Written in place: what went down the FIFO goes where the
                # invariants look for the packed stream.
                os.unlink(victim)
                with open(victim, 'wb') as f:
                    f.write(drained)
            else:
                raise Failure('%s is neither the FIFO, the link nor a file' % victim)
        if fault != 'moved':
            return outdir
        if shared['as_nobody']:
            os.chmod(outdir, 0o755)
            # Every hidden file left is named, once.
            named = sorted(os.path.basename(m) for m in
                           re.findall(r'^krelby: left (\S+) \(remove it by hand\)$', results[0][1], re.M))
            left = sorted(n for n in os.listdir(outdir) if '.krelby-' in n)
            if named != left:
                raise Failure('hidden files left %s, named %s' % (left, named))
            for n in left:
                os.unlink(os.path.join(outdir, n))
            return outdir
        if results[0][0] == 0 or os.path.exists(shared['moved']):
            if os.path.exists(outdir):
                raise Failure('something was made at the moved folder\'s old name')
            return shared['moved']
        return outdir

    # ---- the invariants ----

    def check(self, fault, sent, results, outdir, chosen, rate, amp, bits, old, clean, runs,
              replaced=False):
        if sent == [signal.SIGKILL]:
            # Nothing is promised: hidden files may stay, and KILL between the
            # renames leaves a new .bin beside the earlier .wav. The clean run
            # that follows must put all of it right.
            return
        left = [n for n in os.listdir(outdir) if '.krelby-' in n]
        if left:
            raise Failure('hidden temporaries left: %s' % left)
        now = self.snapshot(outdir, chosen, rate, amp, bits)
        for i, (s, steps_per_second) in enumerate(chosen):
            pair = now[i][:2]
            if fault == 'moved' and 'already replaced' in results[0][1]:
                continue  # made read-only between two renames: said so, nothing to help it
            allowed = [c[i][:2] for c in clean] + ([] if replaced else [old[i][:2]])
            if pair not in allowed:
                raise Failure('%s: the .bin and .wav are neither the earlier pair nor a clean '
                              "run's (bin %s, wav %s); status %d, %r" % (
                                  s, self.which(now[i][0], 0, i, old, clean),
                                  self.which(now[i][1], 1, i, old, clean), results[0][0],
                                  results[0][1]))
            pictures = [c[i][2] for c in clean] + [old[i][2]]
            if now[i][2] is not None and now[i][2] not in pictures:
                raise Failure('%s: the picture is neither the earlier one nor a clean run\'s' % s)
            if pair in [c[i][:2] for c in clean] and pair[0] is not None:
                opts = runs[[c[i][:2] for c in clean].index(pair)]
                self.decodes(outdir, s, rate, amp, bits, opts, steps_per_second, pair[1])

        for status, err in results:
            self.messages(fault, sent, status, err, chosen, len(results) > 1)
        if fault in ('second', 'clean', 'planted', 'reader') or \
                (fault in ('signal', 'memory', 'full', 'moved') and results[0][0] == 0):
            # Every run finished: every set is one of theirs.
            for i in range(len(chosen)):
                if now[i][:2] not in [c[i][:2] for c in clean]:
                    raise Failure('%s: a finished run left the earlier pair' % chosen[i][0])

    def which(self, data, k, i, old, clean):
        if data is None:
            return 'absent'
        if data == old[i][k]:
            return 'earlier'
        for n, c in enumerate(clean):
            if data == c[i][k]:
                return 'clean run %d' % n
        return 'unknown'

    def decodes(self, outdir, source, rate, amp, bits, opts, steps_per_second, wav):
        """The packed stream decodes to the preview's samples."""
        bin_name, wav_name, _ = self.names(source, rate, amp, bits)
        start = [o.split('=')[1] for o in opts if o.startswith('--start-level=')]
        ref = self.refs[0]
        shutil.copyfile(os.path.join(outdir, bin_name), os.path.join(ref, 'check.bin'))
        cmd = [self.krelby, '-q', '--decode', '--sample-rate=8000', '--bits=%d' % bits,
               '--start-level=%s' % (start[0] if start else '0'), os.path.join(ref, 'check.bin')]
        self.clean_run(cmd)
        decoded = self.read(os.path.join(ref, 'check_decoded.wav'))
        head = 80 if wav[:4] == b'RF64' else 44
        if decoded[44:] != wav[head:]:
            raise Failure('%s: the .bin does not decode to the .wav beside it' % source)

    def messages(self, fault, sent, status, err, chosen, two):
        lines = err.splitlines()
        srcs = '|'.join(re.escape(s) for s, _ in chosen)
        prefix = r'(?:(?:%s): )?' % srcs
        if fault in ('signal', 'second', 'clean', 'planted', 'reader'):
            allowed = {0} | {-s for s in sent}
            if status not in allowed:
                raise Failure('status %d, expected one of %s' % (status, sorted(allowed)))
            if lines:
                raise Failure('unexpected messages:\n%s' % err)
            return
        if status == 0:
            # Made read-only once the renames were done: the lock file stays, named.
            quiet = [l for l in lines if not (fault == 'moved' and re.fullmatch(
                r'krelby: left \S+/\.krelby-lock \(remove it by hand\)', l))]
            if quiet:
                raise Failure('status 0 with messages:\n%s' % err)
            return
        if fault == 'memory' and status in (-signal.SIGSEGV, -signal.SIGBUS) and self.soxr:
            # libsoxr does not check every allocation: out of memory inside it
            # is a crash, which krelby survives only so far as to leave
            # nothing behind (checked above).
            return
        if status != 1:
            raise Failure('status %d, expected 0 or 1:\n%s' % (status, err))
        if fault == 'memory':
            pats = [r'krelby: (?:%s): Cannot allocate memory' % srcs]
            needed = 'Cannot allocate memory'
        elif fault == 'moved':
            pats = [prefix + r"couldn't write to output (?:delta|wave) file",
                    prefix + r'krelby: couldn\'t write the plot',
                    r'krelby: (?:--output-dir: )?\S+: (?:No such file or directory|Permission denied)'
                    r'(?: \(already replaced: [^)]*\))?',
                    r'krelby: left \S+ \(remove it by hand\)']
            needed = ''
        else:
            pats = [prefix + r"couldn't write to output (?:delta|wave) file",
                    prefix + r'krelby: couldn\'t write the plot',
                    r'krelby: \S+: No space left on device']
            needed = 'No space left on device'
        pats.append(r'krelby: \d+ of \d+ files failed')
        for line in lines:
            if not any(re.fullmatch(p, line) for p in pats):
                raise Failure('unexpected message line %r in:\n%s' % (line, err))
        if needed not in err:
            raise Failure('status 1 without saying why:\n%s' % err)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('krelby')
    ap.add_argument('--rounds', type=int, default=200)
    ap.add_argument('--seed', type=int)
    ap.add_argument('--work')
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 32)
    print('stress: seed %d (replay: %s %s --rounds %d --seed %d)' %
          (seed, sys.argv[0], a.krelby, a.rounds, seed), flush=True)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix='krelby-stress-', dir=a.work)
    s = Stress(os.path.abspath(a.krelby), work, rng)
    started = time.monotonic()
    failed = 0
    try:
        s.mount()
        s.share()
        for k in range(a.rounds):
            s.round(k)
    except Failure as e:
        print('stress: FAILED, seed %d, %s' % (seed, e))
        failed = 1
    finally:
        s.unmount()
        shutil.rmtree(work, ignore_errors=True)
    done = a.rounds if not failed else k
    print('stress: %d rounds in %.1f s (%s)' % (done, time.monotonic() - started,
          ', '.join('%s %d' % kv for kv in sorted(s.outcomes.items()))))
    print('%d passed, %d failed' % (done, failed))
    return failed


if __name__ == '__main__':
    sys.exit(main())
