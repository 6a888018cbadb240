// How often the browser build's band-limited resampler gives a level other
// than the native build's: each source converted by both with
// --resampler=sinc (and with --best) at a few rates; prints, per file and
// option set, the steps whose preview level differs (never by more than one
// is allowed) and whether the outputs are byte for byte equal.
//
//   node web/measure_sinc.js build-web/krelby/web/krelby.js build/krelby file.wav...
//
// The module runs under node: the same WebAssembly as in the page, whose
// floating-point results the format fixes exactly, whatever engine runs it.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [modulePath, nativeKrelby, ...sources] = process.argv.slice(2);
const createKrelby = require(path.resolve(modulePath));
const wasmBinary = fs.readFileSync(path.resolve(modulePath).replace(/\.js$/, '.wasm'));
process.setMaxListeners(0);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'krelby-sinc-'));

async function web(args, source) {
  const m = await createKrelby({ wasmBinary, print: () => {}, printErr: () => {}, quit: (s, e) => { throw e; } });
  m.FS.mkdir('/in');
  m.FS.mkdir('/out');
  m.FS.writeFile('/in/' + path.basename(source), fs.readFileSync(source));
  try {
    m.callMain([...args, '-o', '/out', '/in/' + path.basename(source)]);
  } catch (e) {
    if (e.name !== 'ExitStatus') throw e;
  }
  const out = {};
  for (const n of m.FS.readdir('/out')) if (!n.startsWith('.')) out[n] = Buffer.from(m.FS.readFile('/out/' + n));
  return out;
}

function native(args, source) {
  const dir = fs.mkdtempSync(path.join(work, 'n-'));
  execFileSync(nativeKrelby, [...args, '-o', dir, source], { stdio: 'ignore' });
  const out = {};
  for (const n of fs.readdirSync(dir)) out[n] = fs.readFileSync(path.join(dir, n));
  return out;
}

(async () => {
  let steps = 0;
  let off = 0;
  let runs = 0;
  let equalRuns = 0;
  for (const source of sources) {
    for (const rate of [50, 100, 200]) {
      for (const set of [['--resampler=sinc'], ['--best']]) {
        const args = ['-q', '-r', String(rate), ...set];
        const a = await web(args, source);
        const b = native(args, source);
        const name = Object.keys(b).find((n) => n.endsWith('.wav'));
        const x = a[name];
        const y = b[name];
        let d = 0;
        let worst = 0;
        for (let at = 44; at + 1 < y.length; at += 2) {
          const e = Math.abs((x.readInt16LE(at) >> 8) - (y.readInt16LE(at) >> 8));
          if (e) ++d;
          worst = Math.max(worst, e);
        }
        const n = (y.length - 44) / 2;
        const equal = Object.keys(b).every((k) => a[k] && a[k].equals(b[k]));
        steps += n;
        off += d;
        runs += 1;
        equalRuns += equal ? 1 : 0;
        console.log(`${path.basename(source)}\tr${rate}\t${set.join(' ')}\t${n} steps\t${d} differ` +
          `\tworst ${worst}\t${equal ? 'equal' : 'differs'}`);
      }
    }
  }
  console.log(`all: ${equalRuns} of ${runs} runs byte for byte equal; ${off} of ${steps} steps ` +
    `(${(100 * off / steps).toFixed(5)}%) at another level`);
  fs.rmSync(work, { recursive: true, force: true });
})();
