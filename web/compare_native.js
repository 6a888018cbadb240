// How often the browser build's libsoxr gives other figures than the native
// build's: each source converted by both, with the hold resampler, with
// --resampler=sinc and with --best, at a few rates, with --report and
// --plot (whose reference is band-limited by libsoxr at any rate but 100);
// prints, per file and option set, the steps whose preview level differs,
// whether the preview, the stream, the picture and the report line are
// equal.
//
//   node web/compare_native.js build-web/krelby/web/krelby.js build/krelby file.wav...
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
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'krelby-compare-'));

async function web(args, source) {
  const lines = [];
  const m = await createKrelby({ wasmBinary, print: (l) => lines.push(l), printErr: () => {}, quit: (s, e) => { throw e; } });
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
  return { out, report: lines.join('\n') };
}

function native(args, source) {
  const dir = fs.mkdtempSync(path.join(work, 'n-'));
  const report = execFileSync(nativeKrelby, [...args, '-o', dir, source], { encoding: 'utf8' }).trim();
  const out = {};
  for (const n of fs.readdirSync(dir)) out[n] = fs.readFileSync(path.join(dir, n));
  return { out, report };
}

(async () => {
  let steps = 0;
  let off = 0;
  const tally = {};
  for (const source of sources) {
    for (const rate of [50, 100, 200]) {
      for (const set of [[], ['--resampler=sinc'], ['--best']]) {
        const label = set.join(' ') || 'hold';
        const args = ['-q', '--report', '--plot', '-r', String(rate), ...set];
        const a = await web(args, source);
        const b = native(args, source);
        const kind = (suffix) => Object.keys(b.out).find((n) => n.endsWith(suffix));
        const x = a.out[kind('.wav')];
        const y = b.out[kind('.wav')];
        let d = 0;
        let worst = 0;
        for (let at = 44; at + 1 < y.length; at += 2) {
          const e = Math.abs((x.readInt16LE(at) >> 8) - (y.readInt16LE(at) >> 8));
          if (e) ++d;
          worst = Math.max(worst, e);
        }
        const n = (y.length - 44) / 2;
        const same = {
          wav: x.equals(y),
          bin: a.out[kind('.bin')].equals(b.out[kind('.bin')]),
          plot: a.out[kind('.svg')].toString().replace(/<title>[^|]*/, '') ===
            b.out[kind('.svg')].toString().replace(/<title>[^|]*/, '') || null,
          report: a.report === b.report,
        };
        // The picture names its source in its title and caption: those aside.
        if (same.plot === null) {
          const strip = (t) => t.toString().split(path.basename(source)).join('').split('speech.wav').join('');
          same.plot = strip(a.out[kind('.svg')]) === strip(b.out[kind('.svg')]);
        }
        steps += n;
        off += d;
        const t = (tally[label] = tally[label] || { runs: 0, wav: 0, bin: 0, plot: 0, report: 0 });
        t.runs += 1;
        for (const k of ['wav', 'bin', 'plot', 'report']) t[k] += same[k] ? 1 : 0;
        console.log(`${path.basename(source)}\tr${rate}\t${label}\t${n} steps\t${d} differ\tworst ${worst}\t` +
          Object.entries(same).map(([k, v]) => `${k} ${v ? 'equal' : 'differs'}`).join(' '));
      }
    }
  }
  for (const [label, t] of Object.entries(tally)) {
    console.log(`${label}: of ${t.runs} runs equal: preview ${t.wav}, stream ${t.bin}, picture ${t.plot}, ` +
      `report ${t.report}`);
  }
  console.log(`all: ${off} of ${steps} steps (${(100 * off / steps).toFixed(5)}%) at another level`);
  fs.rmSync(work, { recursive: true, force: true });
})();
