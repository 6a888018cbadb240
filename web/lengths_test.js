// The page's reader of a source's length (lengths.js, with wav.js), on
// small files made by the formats' own tools: sox (WAV, AIFF, AIFF-C, CAF,
// W64, AU), flac, oggenc, opusenc and lame.
//
//   node --test web/lengths_test.js
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

const page = {};
vm.createContext(page);
for (const f of ['wav.js', 'lengths.js']) vm.runInContext(fs.readFileSync(path.join(__dirname, f), 'utf8'), page);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'krelby-lengths-'));
test.after(() => fs.rmSync(work, { recursive: true, force: true }));
const at = (name) => path.join(work, name);
const run = (tool, ...args) => execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });

// What the page reads: the first and the last 64 KiB.
const [kHead, kTail] = vm.runInContext('[kLengthHeadBytes, kLengthTailBytes]', page);
function lengthOf(file) {
  const bytes = fs.readFileSync(file);
  const head = new Uint8Array(bytes.subarray(0, kHead));
  const tail = new Uint8Array(bytes.subarray(Math.max(0, bytes.length - kTail)));
  return page.soundLength(head, tail, bytes.length);
}

// 1.5 s of tones: stereo at 44.1 kHz (66150 frames), mono at 22.05 and 16 kHz.
const sources = {
  stereo: ['stereo.wav', 44100, 2],
  mono22: ['mono22.wav', 22050, 1],
  mono16: ['mono16.wav', 16000, 1],
};
test.before(() => {
  for (const [name, rate, channels] of Object.values(sources)) {
    run('sox', '-n', '-r', String(rate), '-c', String(channels), '-b', '16', at(name), 'synth', '1.5', 'sine', '440', 'sine', '660');
  }
});

// name, how it is made from its source, the source, the file's name, and
// what the reader must give: frames from low to high more than the
// source's 1.5 s (an MP3's frame count counts whole MPEG frames, with the
// encoder's delay and padding; one without a frame count is estimated from
// its bit rate), the source's channels, and its rate unless another is
// given.
const table = [
  ['WAV', (s, o) => run('sox', s, o), 'stereo', 'x.wav', 0, 0],
  ['AIFF', (s, o) => run('sox', s, o), 'stereo', 'x.aiff', 0, 0],
  ['AIFF-C', (s, o) => run('sox', s, o), 'mono22', 'x.aifc', 0, 0],
  ['CAF', (s, o) => run('sox', s, o), 'stereo', 'x.caf', 0, 0],
  ['W64', (s, o) => run('sox', s, o), 'stereo', 'x.w64', 0, 0],
  ['AU', (s, o) => run('sox', s, o), 'mono22', 'x.au', 0, 0],
  ['FLAC', (s, o) => run('flac', '-s', '-o', o, s), 'stereo', 'x.flac', 0, 0],
  ['Ogg Vorbis', (s, o) => run('oggenc', '-Q', '-o', o, s), 'stereo', 'x.ogg', 0, 0],
  // Opus decodes at 48 kHz unless the source's rate is one it has.
  ['Opus from 44.1 kHz, given at 48 kHz', (s, o) => run('opusenc', '--quiet', s, o), 'stereo', 'x.opus', 0, 0, 48000],
  ['Opus from 16 kHz', (s, o) => run('opusenc', '--quiet', s, o), 'mono16', 'y.opus', 0, 0],
  ['MP3 with an Info frame', (s, o) => run('lame', '--quiet', s, o), 'stereo', 'x.mp3', 0, 3 * 1152],
  ['MP3 at 22.05 kHz mono, VBR (Xing)', (s, o) => run('lame', '--quiet', '-V', '5', '-m', 'm', s, o), 'mono22', 'y.mp3',
    0, 3 * 576],
  ['MP3 without a frame count', (s, o) => run('lame', '--quiet', '-t', s, o), 'stereo', 'z.mp3', -3300, 3300],
];

test('lengths of each format from its first and last bytes', async (t) => {
  for (const [label, make, source, name, low, high, givenRate] of table) {
    await t.test(label, () => {
      const [file, rate, channels] = sources[source];
      make(at(file), at(name));
      const got = lengthOf(at(name));
      assert.ok(got, `${label}: no length read`);
      const wantRate = givenRate || rate;
      assert.equal(got.rate, wantRate);
      assert.equal(got.channels, channels);
      const [lo, hi] = [wantRate * 1.5 + low, wantRate * 1.5 + high];
      assert.ok(got.frames >= lo && got.frames <= hi, `${label}: ${got.frames} frames, not ${lo} to ${hi}`);
    });
  }
});

test('no length where the file does not tell it', async (t) => {
  const cases = [
    // flac writing to a pipe cannot go back to fill in the total.
    ['FLAC streamed', () => {
      const raw = execFileSync('sox', [at('stereo.wav'), '-t', 'raw', '-']);
      fs.writeFileSync(at('s.flac'), execFileSync('flac', ['-s', '--force-raw-format', '--endian=little', '--sign=signed',
        '--channels=2', '--bps=16', '--sample-rate=44100', '-c', '-'], { input: raw }));
      return at('s.flac');
    }],
    ['not a sound file', () => {
      fs.writeFileSync(at('n.bin'), Buffer.from('krelby '.repeat(100)));
      return at('n.bin');
    }],
    ['an Ogg stream cut before its last page', () => {
      const ogg = fs.readFileSync(at('x.ogg'));
      fs.writeFileSync(at('cut.ogg'), ogg.subarray(0, 200));
      return at('cut.ogg');
    }],
  ];
  for (const [label, make] of cases) {
    await t.test(label, () => assert.equal(lengthOf(make()), null));
  }
});
