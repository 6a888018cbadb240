#!/usr/bin/env python3
"""Runs two krelby builds over the same WAVs and option sets and compares
every byte they write (outputs, standard output, standard error, status).

usage: bench/same_outputs.py OLD_KRELBY NEW_KRELBY SPEECH_WAV [--jobs 5]
"""
import argparse, concurrent.futures, filecmp, math, os, random, shutil, struct, subprocess, sys, tempfile


def le16(v): return struct.pack('<H', v & 0xFFFF)
def le32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def chunk(cid, body, pad=True):
    b = cid + le32(len(body)) + body
    return b + (b'\0' if pad and len(body) % 2 else b'')
def riff(chunks): return b'RIFF' + le32(4 + len(chunks)) + b'WAVE' + chunks
def fmt(tag, ch, rate, bits):
    ba = ch * ((bits + 7) // 8)
    return le16(tag) + le16(ch) + le32(rate) + le32(rate * ba) + le16(ba) + le16(bits)


def signal(n, ch, seed):
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        for c in range(ch):
            x = 0.6 * math.sin(2 * math.pi * (220 + 110 * c) * i / 8000.0) + 0.25 * math.sin(i * 0.0031) \
                + 0.1 * (rnd.random() - 0.5)
            if (i // 900) % 5 == 4:
                x *= 1.9  # loud stretches that clip
            out.append(max(-1.0, min(1.0, x)))
    return out


def pcm(vals, bits):
    b = bytearray()
    for x in vals:
        if bits == 8:
            b.append(max(0, min(255, int(round(x * 127)) + 128)))
        else:
            v = int(round(x * (2 ** (bits - 1) - 1)))
            b += v.to_bytes((bits + 7) // 8, 'little', signed=True)
    return bytes(b)


def inputs(folder, speech):
    files = {}
    shutil.copy(speech, os.path.join(folder, 'speech.wav'))
    files['speech.wav'] = None
    m = signal(12000, 1, 1)
    s = signal(7000, 2, 2)
    files['mono16.wav'] = riff(chunk(b'fmt ', fmt(1, 1, 8000, 16)) + chunk(b'data', pcm(m, 16)))
    files['stereo16.wav'] = riff(chunk(b'fmt ', fmt(1, 2, 44100, 16)) + chunk(b'data', pcm(s, 16)))
    files['mono8.wav'] = riff(chunk(b'fmt ', fmt(1, 1, 11025, 8)) + chunk(b'data', pcm(m[:5001], 8)))
    files['stereo24.wav'] = riff(chunk(b'fmt ', fmt(1, 2, 48000, 24)) + chunk(b'data', pcm(s, 24)))
    files['float32.wav'] = riff(chunk(b'fmt ', fmt(3, 1, 16000, 32)) +
                                chunk(b'data', b''.join(struct.pack('<f', x * 1.2) for x in m)))
    files['float64.wav'] = riff(chunk(b'fmt ', fmt(3, 2, 22050, 64)) +
                                chunk(b'data', b''.join(struct.pack('<d', x) for x in s[:6000])))
    guid = le16(1) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    ext = fmt(0xFFFE, 1, 32000, 16)[:16] + le16(22) + le16(16) + le32(4) + guid
    files['extensible.wav'] = riff(chunk(b'fmt ', ext) + chunk(b'LIST', b'INFOabc') +
                                   chunk(b'data', pcm(m[:9001], 16)))
    data = pcm(m[:7777], 16)
    ds64 = struct.pack('<QQQI', 0, len(data), len(data) // 2, 0)
    files['rf64.wav'] = (b'RF64' + le32(0xFFFFFFFF) + b'WAVE' + chunk(b'ds64', ds64) +
                         chunk(b'fmt ', fmt(1, 1, 8000, 16)) + b'data' + le32(0xFFFFFFFF) + data)
    files['truncated.wav'] = riff(chunk(b'fmt ', fmt(1, 1, 8000, 16)) + b'data' + le32(100000) +
                                  pcm(m[:3001], 16) + b'\x01')
    files['silent.wav'] = riff(chunk(b'fmt ', fmt(1, 1, 8000, 16)) + chunk(b'data', bytes(4000)))
    files['tiny.wav'] = riff(chunk(b'fmt ', fmt(1, 1, 8000, 16)) + chunk(b'data', pcm(m[:3], 16)))
    files['notwav.wav'] = b'fLaC' + bytes(40)
    files['adpcm.wav'] = riff(chunk(b'fmt ', fmt(2, 1, 8000, 4)) + chunk(b'data', bytes(100)))
    for name, content in files.items():
        if content is not None:
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(content)
    return list(files)


OPTION_SETS = [
    '', '-r 100', '-r 33 -a 250 -b 4', '-r 150 -b 8', '-r 1000 -b 2', '-r 1 -a 3',
    '--no-preview', '-v', '--report', '--plot', '--report --plot -v',
    '--encoder=optimal --threads=1', '--encoder=optimal --threads=3 -r 100',
    '--encoder=optimal --threads=1 -r 333 -b 5', '--encoder=optimal --threads=2 -r 450',
    '--encoder=optimal --threads=1 --start-level=7 --end-level=start --report',
    '--encoder=optimal --threads=1 --end-level=-3 -r 77', '--encoder=optimal --report --plot',
    '--resampler=sinc', '--resampler=sinc -r 100 --report', '--resampler=sinc -r 210 --plot',
    '--best --threads=1', '--best --threads=4 -r 100', '--best -r 100 --report --plot',
    '--best --threads=1 -r 60 -b 3 --start-level=-2',
    '--gain=peak', '--gain=auto', '--gain=snr --threads=1', '--gain=auto --encoder=optimal',
    '--gain=snr --resampler=sinc --report', '--gain=peak --best --report -v',
    '--start-level=-5 --report', '--start-level=3 --plot -b 3',
]


def run(krelby, cwd, args, stdin=None):
    p = subprocess.run(f'{krelby} -q -o out {args}', shell=True, cwd=cwd, input=stdin,
                       capture_output=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def outdir_same(a, b):
    la, lb = sorted(os.listdir(a)), sorted(os.listdir(b))
    if la != lb:
        return f'names differ {la} {lb}'
    for f in la:
        if not filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False):
            return f'{f} differs'
    return None


def case(old, new, root, idx, args, source, stdin_file=None):
    res = []
    for name, krelby in (('old', old), ('new', new)):
        cwd = os.path.join(root, f'{name}{idx}')
        os.makedirs(os.path.join(cwd, 'out'))
        for f in os.listdir(os.path.join(root, 'in')):
            os.symlink(os.path.join(root, 'in', f), os.path.join(cwd, f))
        stdin = open(os.path.join(root, 'in', stdin_file), 'rb').read() if stdin_file else None
        res.append((cwd,) + run(krelby, cwd, f'{args} -- {source}', stdin))
    (ca, sa, oa, ea), (cb, sb, ob, eb) = res
    why = outdir_same(os.path.join(ca, 'out'), os.path.join(cb, 'out'))
    if sa != sb: why = f'status {sa} {sb}'
    if oa != ob: why = 'stdout differs'
    if ea != eb: why = f'stderr differs: {ea[-200:]!r} / {eb[-200:]!r}'
    files = len(os.listdir(os.path.join(ca, 'out')))
    nbytes = sum(os.path.getsize(os.path.join(ca, 'out', f)) for f in os.listdir(os.path.join(ca, 'out')))
    return args, source, why, sa, files, nbytes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('old'); ap.add_argument('new'); ap.add_argument('speech')
    ap.add_argument('--jobs', type=int, default=5)
    a = ap.parse_args()
    old, new = os.path.abspath(a.old), os.path.abspath(a.new)
    root = tempfile.mkdtemp(prefix='krelby_compare_')
    try:
        os.mkdir(os.path.join(root, 'in'))
        names = inputs(os.path.join(root, 'in'), a.speech)
        cases = [(args, n, None) for args in OPTION_SETS for n in names]
        cases += [(args, '-', 'speech.wav') for args in ('', '--best --threads=1 --report', '--gain=auto --plot',
                                                          '--report --plot')]
        cases += [(args, '-', 'stereo24.wav') for args in ('--encoder=optimal --threads=2', '--report')]
        subprocess.run('sox -n -r 44100 -c 2 -b 16 long.wav synth 40 sine 200-2000 sine 330 tremolo 3 60 '
                       'vol 0.7', shell=True, cwd=os.path.join(root, 'in'), check=True)
        subprocess.run('sox -n -r 8000 -c 1 -b 16 long_mono.wav synth 200 sine 100-900 vol 0.9',
                       shell=True, cwd=os.path.join(root, 'in'), check=True)
        for src in ('long.wav', 'long_mono.wav'):
            cases += [(args, src, None) for args in (
                '--gain=auto', '--gain=snr --threads=4', '--gain=snr --threads=1', '--gain=peak --resampler=sinc',
                '--gain=auto --best --threads=2 --report', '-r 200 --gain=snr --resampler=sinc --report --plot',
                '--encoder=optimal --threads=1', '--best --threads=4 -r 100', '--report --plot')]
        cases += [('-j 3 --report', ' '.join(names), None), ('-j 2 --best --threads=2', 'mono16.wav speech.wav', None)]
        # packed streams of the base build back into WAVs
        decode_src = os.path.join(root, 'in')
        for n in ('mono16', 'speech'):
            for bits, extra in ((7, ''), (3, '-r 120 -b 3 --start-level=2')):
                subprocess.run(f'{old} -q -o . {extra} -- {n}.wav', shell=True, cwd=decode_src, check=True,
                               capture_output=True)
        bins = sorted(f for f in os.listdir(decode_src) if f.endswith('.bin'))
        for f in os.listdir(decode_src):
            if f.endswith('.wav') and '_dpcm_r' in f:
                os.remove(os.path.join(decode_src, f))
        for b in bins:
            cases += [(f'--decode --sample-rate=11025', b, None),
                      (f'--decode --sample-rate=8000 --plot -v --start-level=2', b, None),
                      (f'--decode --sample-rate=44100 --bits=5', b, None)]
        cases += [('--decode --sample-rate=8000', 'mono16.wav', None)]
        open(os.path.join(decode_src, 'empty_7b.bin'), 'wb').close()
        shutil.copy(os.path.join(decode_src, bins[0]), os.path.join(decode_src, 'noname.bin'))
        os.mkdir(os.path.join(decode_src, 'adir_7b.bin'))
        for b in ('empty_7b.bin', 'noname.bin', 'adir_7b.bin', 'missing_7b.bin'):
            cases += [('--decode --sample-rate=8000', b, None), ('--decode --sample-rate=8000 --bits=4 --plot', b, None)]
        cases += [('--decode --sample-rate=8000 --bits=3 --start-level=9', 'noname.bin', None)]
        cases += [('--decode --sample-rate=8000 --bits=6 -v', '-', bins[0])]
        bad = 0
        statuses = {}
        total_files = total_bytes = 0
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
            futs = [ex.submit(case, old, new, root, i, *c) for i, c in enumerate(cases)]
            for fu in futs:
                args, source, why, status, files, nbytes = fu.result()
                statuses[status] = statuses.get(status, 0) + 1
                total_files += files
                total_bytes += nbytes
                if why:
                    bad += 1
                    print(f'DIFFERENT: {args} -- {source}: {why}')
        print(f'{len(cases)} runs per build ({len(OPTION_SETS)} option sets x {len(names)} sources, '
              f'stdin, batches, decodes); exit statuses {statuses}; {total_files} output files, '
              f'{total_bytes} bytes per build; {bad} differ')
        return 1 if bad else 0
    finally:
        shutil.rmtree(root)


if __name__ == '__main__':
    sys.exit(main())
