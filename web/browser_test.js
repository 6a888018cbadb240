// The browser test: the unpacked krelby-web.zip served by python3's
// http.server on 127.0.0.1, and opened from its folder (file://), driven in
// Debian's chromium (or Firefox ESR) through the page's own controls, every
// output compared with the native build's.
//
//   node web/browser_test.js [--browser chromium|firefox] --zip build-web/krelby-web.zip \
//     --krelby build/krelby [--only REGEXP]
//
// --only runs the cases whose line matches REGEXP alone (while working on
// one).
//
// Prints one line a case, the timings of the web module against the native
// build and the browser's peak memory on a long source (printed, never
// asserted as times), and ends with status 1 on the first failure.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const puppeteer = require('puppeteer-core');

const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf('--' + name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const repo = path.resolve(__dirname, '..');
const zipPath = path.resolve(arg('zip', path.join(repo, 'build-web/krelby-web.zip')));
const nativeKrelby = path.resolve(arg('krelby', path.join(repo, 'build/krelby')));
// chromium (the default) or firefox: Debian's, driven through WebDriver BiDi.
const browserName = arg('browser', 'chromium');
const browserPath = arg('executable', browserName === 'firefox' ? '/usr/bin/firefox-esr' : '/usr/bin/chromium');

// For the encoder's time per step beside the native benchmark's (both optional).
const kernelTime = path.resolve(arg('kernel-time', path.join(repo, 'build-web/krelby/web/krelby_kernel_time.js')));
const nativeBench = path.resolve(arg('bench', path.join(repo, 'build/bench/optimal_bench')));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'krelby-web-test-'));
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// ---- fixtures ----------------------------------------------------------------

// A 16-bit PCM WAV from interleaved samples.
function wav(rate, channels, samples) {
  const b = Buffer.alloc(44 + samples.length * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples.length * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * 2, 28);
  b.writeUInt16LE(channels * 2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((s, i) => b.writeInt16LE(s, 44 + 2 * i));
  return b;
}

// A stereo chord that rises, with a little noise from a fixed seed: the two
// channels differ, so that the time-division stream is not one channel twice.
function stereoChord(rate, seconds) {
  const n = Math.floor(rate * seconds);
  const out = [];
  let seed = 12345;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5) * 600;
  for (let i = 0; i < n; ++i) {
    const t = i / rate;
    const f = 220 + 200 * t;
    out.push(Math.round(9000 * Math.sin(2 * Math.PI * f * t) + noise()));
    out.push(Math.round(7000 * Math.sin(2 * Math.PI * 1.5 * f * t + 1) + noise()));
  }
  return wav(rate, 2, out);
}

// A long stereo 16-bit WAV written a second at a time: two tones whose
// pitch steps every second, through seven pitches (each second starts at
// phase 0, its tones being whole hertz, so seven seconds made once are
// written over and over: an hour takes a second or two); or digital
// silence, where the optimal encoder decides nothing for long stretches and
// what waits on it goes to its temporary files.
function longWav(name, rate, seconds, silent = false) {
  const p = path.join(work, 'fixtures', name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  const fd = fs.openSync(p, 'w');
  const header = wav(rate, 2, []);
  header.writeUInt32LE(36 + rate * seconds * 4, 4);
  header.writeUInt32LE(rate * seconds * 4, 40);
  fs.writeSync(fd, header);
  if (silent) {
    fs.ftruncateSync(fd, header.length + rate * seconds * 4);
    fs.closeSync(fd);
    return p;
  }
  const blocks = [];
  for (let k = 0; k < 7; ++k) {
    const f = 220 + 30 * k;
    const block = Buffer.alloc(rate * 4);
    for (let i = 0; i < rate; ++i) {
      const t = i / rate;
      block.writeInt16LE(Math.round(9000 * Math.sin(2 * Math.PI * f * t)), 4 * i);
      block.writeInt16LE(Math.round(6000 * Math.sin(2 * Math.PI * 1.5 * f * t)), 4 * i + 2);
    }
    blocks.push(block);
  }
  for (let s = 0; s < seconds; ++s) fs.writeSync(fd, blocks[s % 7]);
  fs.closeSync(fd);
  return p;
}

// The resident memory of the browser's processes (by /proc, on Linux):
// sampled until stop() is called, it gives the peak of the largest page
// (renderer or tab) process, the most any page process rose above what it
// held when sampling began (the loaded page), and the peak of all of them
// together.
function memorySampler(rootPid) {
  const rss = (pid) => {
    try {
      return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
    } catch (e) {
      return 0;
    }
  };
  const isPage = (pid) => {
    try {
      return /--type=renderer|-contentproc.*\btab\b/.test(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '));
    } catch (e) {
      return false;
    }
  };
  const descendants = () => {
    const children = {};
    for (const d of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
        const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        (children[parent] ||= []).push(Number(d));
      } catch (e) { /* gone */ }
    }
    const out = [];
    for (const todo = [rootPid]; todo.length;) {
      const pid = todo.pop();
      out.push(pid);
      todo.push(...(children[pid] || []));
    }
    return out;
  };
  const loaded = new Map(); // page process -> its memory when sampling began
  let page = 0;
  let above = 0;
  let all = 0;
  const sample = (first) => {
    let sum = 0;
    for (const pid of descendants()) {
      const r = rss(pid);
      sum += r;
      if (!isPage(pid)) continue;
      if (first) loaded.set(pid, r);
      page = Math.max(page, r);
      above = Math.max(above, r - (loaded.get(pid) || 0));
    }
    all = Math.max(all, sum);
  };
  sample(true);
  const timer = setInterval(sample, 100);
  return { stop() { clearInterval(timer); sample(); return { page, above, all }; } };
}

function writeFixture(name, bytes) {
  const p = path.join(work, 'fixtures', name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return p;
}

// ---- the native build ----------------------------------------------------------

function optionArgs(options) {
  // The page's "mixed to one" channels are krelby's --mono.
  return Object.entries(options).map(([k, v]) => (k === 'channels' && v === 'mono' ? '--mono' : `--${k}=${v}`));
}

// Runs the native krelby on the sources; gives its outputs by name and its
// standard output.
// The page renders the preview at full scale unless told otherwise.
function native(options, sources, extra = ['--report', '--plot']) {
  options = { preview: 'full', ...options };
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  const started = process.hrtime.bigint();
  let stdout = '';
  try {
    stdout = execFileSync(nativeKrelby, ['-q', ...extra, '-o', dir, ...optionArgs(options), ...sources],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    stdout = e.stdout;
  }
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const files = {};
  for (const name of fs.readdirSync(dir)) files[name] = fs.readFileSync(path.join(dir, name));
  return { files, stdout, ms };
}

// ---- the page ------------------------------------------------------------------

async function serve(root) {
  const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', root],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      const m = /port (\d+)/.exec(text);
      if (m) resolve(Number(m[1]));
    });
    server.on('exit', (code) => reject(new Error('http.server ended with ' + code)));
  });
  server.stderr.resume();
  return { server, url: `http://127.0.0.1:${port}/` };
}

async function openPage(browser, url) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => console.log('page error:', e.message));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Ready.');
  return page;
}

// Sets the controls by their option names, chooses the files, presses
// Convert and waits for the run to end.
// Earlier results are removed first, unless keep is set.
async function convertOnPage(page, options, files, keep = false) {
  await page.evaluate((keep) => {
    if (!keep) for (const b of document.querySelectorAll('button.remove')) b.click();
    for (const e of document.querySelectorAll('#settings input:not([type=file])')) e.value = '';
    document.querySelector('[name=encoder]').value = 'greedy';
    document.querySelector('[name=resampler]').value = 'hold';
    document.querySelector('[name=preview]').value = 'full';
    document.querySelector('[name=rate-unit]').value = 'percent';
    document.querySelector('[name=rate-unit]').dispatchEvent(new Event('change'));
    document.querySelector('[name=gain]').value = '';
    document.querySelector('[name=gain]').dispatchEvent(new Event('change'));
    document.querySelector('[name=channels]').value = '';
    document.querySelector('[name=channels]').dispatchEvent(new Event('change'));
  }, keep);
  for (const [name, v] of Object.entries(options)) {
    const control = await page.$(`[name="${name}"]`);
    assert.ok(control, `no control named ${name}`);
    const tag = await control.evaluate((e) => e.tagName);
    if (tag === 'SELECT') {
      await page.select(`[name="${name}"]`, String(v));
      await control.evaluate((e) => e.dispatchEvent(new Event('change')));
    }
    else await control.type(String(v));
  }
  const input = await page.$$('input[type=file]');
  assert.equal(input.length, 1, 'the page has one file input');
  await input[0].uploadFile(...files);
  const started = Date.now();
  const button = await page.waitForSelector('button::-p-text(Convert)');
  await button.click();
  await page.waitForFunction(() => !document.getElementById('convert').disabled &&
    /^(Done|Nothing|Cancelled|krelby|This)/.test(document.getElementById('status').textContent), { timeout: 600000 });
  return Date.now() - started;
}

// The outputs the page offers: download name -> bytes.
async function downloads(page) {
  const list = await page.$$eval('a[download]', (links) => Promise.all(links.map(async (a) => {
    const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return [a.download, btoa(s)];
  })));
  return Object.fromEntries(list.map(([n, b]) => [n, Buffer.from(b, 'base64')]));
}

// ---- comparing -----------------------------------------------------------------

// The preview's levels: each 16-bit sample over the step of its rendering
// (256 classic; 2^(16 - bits) full scale, read from the name).
function levels(w, name, full) {
  const bits = Number((/_(\d)b(_decoded)?\.wav$/.exec(name) || [0, 7])[1]);
  const shift = full ? 16 - bits : 8;
  const out = [];
  for (let at = 44; at + 1 < w.length; at += 2) out.push(w.readInt16LE(at) >> shift);
  return out;
}

// Outputs equal byte for byte; with the band-limited resampler, where
// libsoxr may round differently, a preview within one level a step (and the
// stream of the same size). Gives the steps whose levels differ and the
// pictures that differ.
// The picture and the report measure against the source band-limited by
// libsoxr at any rate but 100, whichever resampler made the levels: there a
// picture may differ in a few coordinates too, as long as it is whole.
function compare(label, web, nat, sinc, rate = 50, full = true) {
  assert.deepEqual(Object.keys(web).sort(), Object.keys(nat).sort(), `${label}: the same outputs`);
  let differing = 0;
  let pictures = 0;
  for (const name of Object.keys(nat)) {
    if (sha256(web[name]) === sha256(nat[name])) continue;
    if (name.endsWith('.svg')) {
      comparePictures(label, { [name]: web[name] }, { [name]: nat[name] }, rate);
      ++pictures;
      continue;
    }
    assert.ok(sinc, `${label}: ${name} differs from the native build's`);
    if (name.endsWith('.wav')) {
      assert.equal(web[name].length, nat[name].length, `${label}: ${name}: size`);
      assert.ok(web[name].subarray(0, 44).equals(nat[name].subarray(0, 44)), `${label}: ${name}: header`);
      const a = levels(web[name], name, full);
      const b = levels(nat[name], name, full);
      for (let i = 0; i < a.length; ++i) {
        const d = Math.abs(a[i] - b[i]);
        assert.ok(d <= 1, `${label}: ${name}: step ${i} is ${d} levels off`);
        if (d) ++differing;
      }
    } else if (name.endsWith('.bin')) {
      assert.equal(web[name].length, nat[name].length, `${label}: ${name}: size`);
    }
  }
  return { differing, pictures };
}

function comparePictures(label, web, nat, rate) {
  for (const name of Object.keys(nat)) {
    if (!name.endsWith('.svg') || web[name].equals(nat[name])) continue;
    assert.notEqual(rate, 100, `${label}: ${name} differs at rate 100`);
    const a = web[name].toString();
    assert.ok(a.endsWith('</svg>\n') && Math.abs(a.length - nat[name].length) < nat[name].length / 50,
      `${label}: ${name} is not a whole picture of the same size`);
  }
}

// ---- the picture in a screenshot -----------------------------------------------

// RGBA pixels of a PNG as chromium writes it (8-bit RGB or RGBA, not interlaced).
function decodePng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 4;
  const idat = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'PNG: 8 bits a channel');
      channels = { 2: 3, 6: 4 }[data[9]];
      assert.ok(channels, 'PNG: RGB or RGBA');
    } else if (type === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(b - c);
        const pb = Math.abs(a - c);
        const pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + p) & 255;
    }
    for (let x = 0; x < width; ++x) {
      for (let k = 0; k < 4; ++k) px[(y * width + x) * 4 + k] = k < channels ? line[x * channels + k] : 255;
    }
    prev = line;
  }
  return { width, height, px };
}

// Pixels within a box that a test says yes to (r, g, b).
function countPixels(img, box, test) {
  let n = 0;
  for (let y = Math.max(0, Math.floor(box.y)); y < Math.min(img.height, box.y + box.height); ++y) {
    for (let x = Math.max(0, Math.floor(box.x)); x < Math.min(img.width, box.x + box.width); ++x) {
      const i = (y * img.width + x) * 4;
      if (test(img.px[i], img.px[i + 1], img.px[i + 2])) ++n;
    }
  }
  return n;
}

// ---- the cases -----------------------------------------------------------------

async function main() {
  const site = path.join(work, 'site');
  execFileSync('unzip', ['-q', zipPath, '-d', site]);
  const root = path.join(site, 'krelby-web');
  const { server, url } = await serve(root);
  const profile = fs.mkdtempSync(path.join(work, 'profile-'));
  let browser;
  if (browserName === 'firefox') {
    browser = await puppeteer.launch({ browser: 'firefox', executablePath: browserPath, headless: true,
      userDataDir: profile, extraPrefsFirefox: { 'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0 } });
  } else {
    const browserArgs = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      `--user-data-dir=${profile}`];
    if (process.getuid?.() === 0) browserArgs.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: browserPath, args: browserArgs, headless: true });
  }
  let failed = false;
  const only = arg('only') ? new RegExp(arg('only')) : null;
  const step = async (label, fn) => {
    if (only && !only.test(label)) return;
    try {
      const note = await fn();
      console.log(`ok   ${label}${note ? ': ' + note : ''}`);
    } catch (e) {
      failed = true;
      console.log(`FAIL ${label}: ${e.message}`);
    }
  };
  try {
    const speech = path.join(repo, 'examples/speech.wav');
    const chord = writeFixture('chord.wav', stereoChord(11025, 1.5));
    await step('opened from its folder (file://), the page converts the example', async () => {
      const local = await openPage(browser, 'file://' + path.join(root, 'index.html'));
      await local.setViewport({ width: 1280, height: 900 });
      const ms = await convertOnPage(local, {}, [speech]);
      const web = await downloads(local);
      const nat = native({}, [speech]);
      compare('file://', web, nat.files, false);
      await local.close();
      return `${Object.keys(web).length} outputs as natively, in ${ms} ms`;
    });

    const page = await openPage(browser, url);
    await page.setViewport({ width: 400, height: 900 });

    // Files and option sets through the page's controls, against native.
    const table = [
      ['plain conversion', {}, [speech]],
      ['--preview=classic, krelby\'s default WAV', { preview: 'classic' }, [speech]],
      ['--best at rate 50', { rate: 50, encoder: 'optimal', resampler: 'sinc' }, [speech]],
      ['stereo, optimal at 4 bits, levels set', { rate: 100, bits: 4, encoder: 'optimal',
        'start-level': -3, 'end-level': 'start' }, [chord]],
      ['gain auto, rate 200, 8 bits', { rate: 200, bits: 8, gain: 'auto' }, [speech]],
      ['gain snr, stereo, optimal', { gain: 'snr', encoder: 'optimal' }, [chord]],
      ['stereo mixed to one (--mono)', { channels: 'mono' }, [chord]],
      // The second name starts with the first's stem: each output listed once, under its own source.
      ['two files, sinc at rate 150, amp 60', { rate: 150, amp: 60, resampler: 'sinc' },
        [speech, writeFixture('speech_chord.wav', fs.readFileSync(chord))]],
    ];
    for (const [label, options, files] of table) {
      await step(label, async () => {
        await convertOnPage(page, options, files);
        const web = await downloads(page);
        const nat = native(options, files);
        assert.equal((await page.$$('a[download]')).length, Object.keys(nat.files).length, 'one link an output');
        const titles = await page.$$eval('.result', (r) => r.map((e) => [e.querySelector('h2').textContent.replace(/^\d+\. /, ''),
          [...e.querySelectorAll('a[download]')].map((a) => a.download)]));
        for (const [source, names] of titles) {
          for (const n of names) assert.ok(n.startsWith(source.replace(/\.wav$/, '_dpcm_')), `${n} under ${source}`);
        }
        const { differing, pictures } = compare(label, web, nat.files, options.resampler === 'sinc', options.rate,
          options.preview !== 'classic');
        const reports = await page.$$eval('.report', (r) => r.map((e) => e.textContent));
        const nativeReports = nat.stdout.split('\n').filter((l) => l.includes('report: '))
          .map((l) => l.slice(l.indexOf('report: ')));
        if (!differing && !pictures) assert.deepEqual(reports, nativeReports, 'the report lines');
        return `${Object.keys(web).length} outputs equal` + (differing ? ` (${differing} steps one level off)` : '') +
          (pictures ? ` (${pictures} pictures near)` : '');
      });
    }

    await step('a rate in Hz: as natively with --hz, and out of range in the page\'s words', async () => {
      await convertOnPage(page, { 'rate-unit': 'hz', rate: 16574 }, [speech]);
      compare('--hz=16574', await downloads(page), native({ hz: 16574 }, [speech]).files, false, 75);
      const settings = await page.$eval('.result .settings', (e) => e.textContent);
      assert.match(settings, /output 16574 Hz/);
      await convertOnPage(page, { 'rate-unit': 'hz', rate: 100 }, [speech]);
      const message = await page.$eval('.error[data-for=rate]', (e) => e.textContent);
      assert.equal(message, 'speech.wav: Output rate: 100 Hz is outside what this source allows, 221 to 220500 Hz ' +
        '(1 to 1000 % of its 22050 Hz)');
      return `${settings}; "${message}"`;
    });

    await step('audio elements and their durations', async () => {
      await convertOnPage(page, { rate: 50 }, [speech]);
      const durations = await page.$$eval('audio', (all) => Promise.all(all.map((a) => new Promise((resolve) => {
        const done = () => resolve([a.dataset.role, a.duration]);
        if (a.readyState >= 1) done();
        else a.addEventListener('loadedmetadata', done, { once: true });
      }))));
      const src = fs.readFileSync(speech);
      const seconds = (src.readUInt32LE(40) / 2) / src.readUInt32LE(24);
      assert.equal(durations.length, 2);
      for (const [role, d] of durations) assert.ok(Math.abs(d - seconds) < 0.05, `${role}: ${d} s, not ${seconds}`);
      // Switching (key 2: the newest result) keeps the position.
      await page.$eval('audio[data-role=source]', (a) => new Promise((resolve) => {
        a.addEventListener('seeked', resolve, { once: true });
        a.currentTime = 0.8;
      }));
      await page.focus('body');
      await page.keyboard.press('2');
      const at = await page.$eval('audio[data-role=preview]', (a) => a.currentTime);
      assert.ok(Math.abs(at - 0.8) < 0.05, `the preview is at ${at} s`);
      return durations.map(([r, d]) => `${r} ${d.toFixed(3)} s`).join(', ');
    });

    await step('decode round trip', async () => {
      await convertOnPage(page, { rate: 50, encoder: 'optimal' }, [speech]);
      const made = await downloads(page);
      const binName = Object.keys(made).find((n) => n.endsWith('.bin'));
      const wavName = Object.keys(made).find((n) => n.endsWith('.wav'));
      const bin = writeFixture(binName, made[binName]);
      // Dropped on the page, as a user would, once the conversion's result is removed.
      await page.evaluate(() => { for (const b of document.querySelectorAll('button.remove')) b.click(); });
      await page.$eval('[name="sample-rate"]', (e) => { e.value = '11025'; });
      await page.evaluate((name, b64) => {
        const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([data], name));
        document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, binName, made[binName].toString('base64'));
      await page.click('button::-p-text(Convert)');
      await page.waitForFunction(() => !document.getElementById('convert').disabled &&
        /^(Done|Nothing|krelby)/.test(document.getElementById('status').textContent));
      const decoded = await downloads(page);
      const name = binName.replace(/\.bin$/, '_decoded.wav');
      assert.ok(decoded[name], `no ${name} among ${Object.keys(decoded)}`);
      assert.ok(decoded[name].subarray(44).equals(made[wavName].subarray(44)), 'the decoded samples are the preview');
      const nat = native({ 'sample-rate': 11025 }, [bin], ['--decode', '--plot']);
      compare('decode', decoded, nat.files, false);
      const audios = await page.$$('audio');
      assert.equal(audios.length, 1, 'the decoded WAV can be heard');
      return name;
    });

    await step('a preview below 3 kHz or above 96 kHz plays resampled, the download is krelby\'s', async () => {
      const options = { rate: 10 };
      await convertOnPage(page, options, [speech]);
      compare('rate 10', await downloads(page), native(options, [speech]).files, false, 10);
      const note = await page.$eval('.result', (e) => e.textContent);
      assert.match(note, /2205 Hz is outside what a browser plays: played at \d+ Hz for listening only/);
      const d = await page.$eval('audio[data-role=preview]', (a) => new Promise((resolve) => {
        if (a.readyState >= 1) resolve(a.duration);
        else a.addEventListener('loadedmetadata', () => resolve(a.duration), { once: true });
      }));
      assert.ok(Math.abs(d - 3.753) < 0.05, `the preview plays ${d} s`);
      // A stereo source at rate 1000: a stream of 220500 steps a second.
      await convertOnPage(page, { rate: 1000 }, [chord]);
      const near = compare('rate 1000', await downloads(page), native({ rate: 1000 }, [chord]).files, false, 1000);
      const high = await page.$eval('.result', (e) => e.textContent);
      assert.match(high, /220500 Hz is outside what a browser plays: played at 73500 Hz for listening only/);
      return `plays ${d.toFixed(3)} s; 220500 Hz played at 73500 Hz` +
        (near.pictures ? ' (its picture near the native one)' : '');
    });

    await step('a run the browser cannot store is refused in one line before it starts', async () => {
      // The browser's offer made small for this page alone.
      await page.evaluate(() => {
        window.realEstimate = navigator.storage && navigator.storage.estimate;
        Object.defineProperty(navigator, 'storage', { configurable: true,
          value: { estimate: async () => ({ quota: 1048576, usage: 0 }) } });
      });
      // The sizes from a WAV's header, and from a FLAC's (its lengths
      // in other formats: web/lengths_test.js).
      const flac = path.join(work, 'fixtures', 'chord.flac');
      execFileSync('flac', ['-s', '-f', '-o', flac, chord]);
      const messages = [];
      for (const source of [chord, flac]) {
        await convertOnPage(page, { rate: 1000 }, [source]);
        const message = await page.$eval('.error[data-for=files]', (e) => e.textContent);
        assert.match(message, /^This conversion needs about \d+ MiB; the browser offers 1 MiB here$/, path.basename(source));
        assert.equal((await page.$$('.result')).length, 0, 'nothing ran');
        messages.push(message);
      }
      assert.equal(messages[1], messages[0], 'the FLAC needs what the WAV needs');
      await page.evaluate(() => { delete navigator.storage; });
      return messages[0];
    });

    await step('--help of the browser build holds threads at 1', async () => {
      const help = (await page.evaluate(async () => (await window.krelbyRun(['--help'], [])).out.join('\n')))
        .replace(/\s+/g, ' ');
      assert.match(help, /--threads=N .*\(held at 1: this build has no threads\)/s);
      assert.match(help, /--jobs=N .*\(held at 1: this build has no threads\)/s);
      return 'held at 1';
    });

    await step('a real MP3 converts as natively; a damaged one says so; messages in the page\'s words', async () => {
      let mp3Note = 'no lame here: no real MP3';
      try {
        const real = path.join(work, 'fixtures', 'speech.mp3');
        execFileSync('lame', ['--quiet', speech, real]);
        await convertOnPage(page, {}, [real]);
        const web = await downloads(page);
        const nat = native({}, [real]);
        const same = compare('mp3', web, nat.files, true);
        mp3Note = `speech.mp3: ${Object.keys(web).length} outputs` + (same.differing ? ` (${same.differing} steps one level off)` : ' equal');
      } catch (e) {
        if (e.code !== 'ENOENT') throw e;
      }
      const mp3 = writeFixture('song.mp3', Buffer.concat([Buffer.from('ID3\x03\x00\x00\x00\x00\x00\x00'),
        Buffer.from([0xff, 0xfb, 0x90, 0x64]), Buffer.alloc(400)]));
      await convertOnPage(page, {}, [mp3]);
      const fileError = await page.$eval('.error[data-for=files]', (e) => e.textContent);
      assert.match(fileError, /^song\.mp3: this looks like an MP3 file but could not be read/);
      assert.equal((await page.$$('a[download]')).length, 0, 'nothing to download');
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 400, `with the message shown the page is ${wide} px wide`);
      await convertOnPage(page, { 'start-level': 99 }, [speech]);
      const levelError = await page.$eval('.error[data-for="start-level"]', (e) => e.textContent);
      assert.equal(levelError, 'Start level accepts a level from -64 to 63 at 7 bits, not 99');
      const shown = await page.$eval('main', (e) => e.innerText);
      assert.ok(!/\/in\/|\/out\/|--start-level/.test(shown), 'no module path or option name shown');
      await convertOnPage(page, {}, [speech]);
      assert.equal((await page.$$('a[download]')).length, 3);
      return `${mp3Note}; "${fileError.trim()}"; "${levelError}"`;
    });

    await step('krelby\'s banner is left out of the messages, whatever its words', async () => {
      // krelby's own standard error when not quiet: the banner, then its
      // messages (each "name: words").
      const dir = fs.mkdtempSync(path.join(work, 'banner-'));
      const said = spawnSync(nativeKrelby, ['-v', '-o', dir, chord], { encoding: 'utf8' }).stderr;
      const lines = said.replace(/\n$/, '').split('\n');
      const messages = lines.filter((l) => /: /.test(l));
      assert.ok(messages.length >= 1 && messages.length < lines.length, said);
      const first = lines.findIndex((l) => /^=+$/.test(l));
      const reworded = lines.map((l, i) => (i > first && i < first + 3 ? 'other words ' + i : l));
      const note = 'krelby: a note before the banner';
      const table = [
        ['as krelby prints it', lines, messages],
        ['with other words between the rules', reworded, messages],
        ['a message before it', [note, ...lines], [note, ...messages]],
        ['no banner', messages, messages],
        ['a rule alone', ['=====', ...messages], ['=====', ...messages]],
      ];
      for (const [label, given, want] of table) {
        assert.deepEqual(await page.evaluate((l) => withoutBanner(l), given), want, label);
      }
      return `${lines.length - messages.length} lines of banner left out of ${lines.length}`;
    });

    await step('the labels, the loudness choice and a clamped value in the page\'s words', async () => {
      const labels = await page.$$eval('#settings label', (all) => all.map((l) => l.textContent.replace(/\s+/g, ' ').trim()));
      for (const want of [/^Output rate/, /^Loudness$/, /^Loudness by hand/, /^Level depth/, /^Encoder$/,
        /^Resampler$/, /^Start level \(for looping\)$/, /^End level \(for looping\)$/, /^Preview WAV$/]) {
        assert.ok(labels.some((l) => want.test(l)), `no label ${want} among ${labels.join(' | ')}`);
      }
      const words = await page.$$eval('select option', (all) => all.map((o) => o.textContent));
      for (const w of ['chosen by krelby: best sound', 'faster', 'better sound (slower)', 'better sound', 'full scale']) {
        assert.ok(words.includes(w), `no choice "${w}"`);
      }
      await page.select('[name=gain]', 'auto');
      assert.ok(await page.$eval('#amp', (e) => e.disabled), 'the amp field is krelby\'s when it chooses the loudness');
      await page.select('[name=gain]', '');
      assert.ok(await page.$eval('#amp', (e) => !e.disabled), 'the amp field back');
      await convertOnPage(page, { rate: 5000, bits: 1 }, [speech]);
      const status = await page.$eval('#status', (e) => e.textContent);
      assert.match(status, /Output rate: 5000 is outside 1 to 1000; used 1000\./);
      assert.match(status, /Level depth: 1 is outside 2 to 8; used 2\./);
      const names = Object.keys(await downloads(page));
      assert.ok(names.includes('speech_dpcm_r1000_a100_2b.bin'), names.join(', '));
      const settings = await page.$eval('.result .settings', (e) => e.textContent);
      assert.match(settings, /output 220500 Hz/);
      return `${settings}; ${status}`;
    });

    await step('two results side by side, played in turn at the same moment, level-matched', async () => {
      await convertOnPage(page, { rate: 50 }, [speech]);
      await convertOnPage(page, { rate: 100, encoder: 'optimal' }, [speech], true);
      assert.equal((await page.$$('.result')).length, 2, 'both results kept');
      const ids = await page.$$eval('.result', (all) => all.map((e) => e.dataset.result));
      const slots = await page.$$eval('#compare select', (all) => all.map((s) => s.value));
      assert.deepEqual([...slots].sort(), [...ids].sort(), 'keys 2 and 3 play the two results');
      await page.focus('body');
      const playing = () => page.evaluate(() => {
        const a = [...document.querySelectorAll('audio')].find((x) => !x.paused);
        return a ? { role: a.dataset.role, result: a.closest('.result').dataset.result, at: a.currentTime, volume: a.volume } : null;
      });
      const waitFor = async (role, result, after) => {
        for (let i = 0; i < 100; ++i) {
          const p = await playing();
          if (p && p.role === role && (!result || p.result === result) && p.at > after) return p;
          await new Promise((r) => setTimeout(r, 50));
        }
        throw new Error(`${role} ${result || ''} is not playing past ${after} s: ${JSON.stringify(await playing())}`);
      };
      await page.keyboard.press('1');
      const a = await waitFor('source', null, 0.3);
      await page.keyboard.press('2');
      const b = await waitFor('preview', slots[0], 0);
      assert.ok(b.at >= a.at - 0.05, `result ${slots[0]} starts at ${b.at} s, the source was at ${a.at} s`);
      await new Promise((r) => setTimeout(r, 300));
      const b2 = await playing();
      await page.keyboard.press('3');
      const c = await waitFor('preview', slots[1], 0);
      assert.ok(c.at >= b2.at - 0.05, `result ${slots[1]} starts at ${c.at} s after ${b2.at} s`);
      await page.click('#pause');
      const matched = await page.$eval('#matching', (e) => e.textContent);
      assert.match(matched, /^Matched loudness: source [+−][\d.]+ dB, result \d+ [+−][\d.]+ dB/);
      const volumes = await page.$$eval('audio', (all) => all.map((x) => x.volume));
      assert.ok(volumes.every((v) => v > 0 && v <= 1) && volumes.some((v) => v < 1), `volumes ${volumes}`);
      return `source ${a.at.toFixed(2)} s -> result ${slots[0]} ${b.at.toFixed(2)} s -> result ${slots[1]} ` +
        `${c.at.toFixed(2)} s; ${matched}`;
    });

    await step('the waveform zooms and pans, its playhead follows the player, a click seeks it', async () => {
      await convertOnPage(page, { rate: 50 }, [speech]);
      const view = () => page.$eval('canvas.wave', (c) => ({ start: Number(c.dataset.start), span: Number(c.dataset.span),
        playhead: Number(c.dataset.playhead) }));
      const whole = await view();
      await page.focus('canvas.wave');
      await page.keyboard.press('+');
      const zoomed = await view();
      assert.ok(Math.abs(zoomed.span - whole.span / 2) < 0.01, `+ gives a span of ${zoomed.span} s from ${whole.span} s`);
      await page.keyboard.press('ArrowRight');
      const panned = await view();
      assert.ok(panned.start > zoomed.start, `→ moves the view from ${zoomed.start} s to ${panned.start} s`);
      const box = await (await page.$('canvas.wave')).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel({ deltaY: -300 });
      const wheeled = await view();
      assert.ok(wheeled.span < panned.span, `the wheel zooms in: ${wheeled.span} s from ${panned.span} s`);
      await page.keyboard.press('0');
      // The playhead follows the player.
      await page.$eval('audio[data-role=preview]', (a) => a.play());
      await page.waitForFunction(() => Number(document.querySelector('canvas.wave').dataset.playhead) > 0.5, { timeout: 20000 });
      const moving = await view();
      await page.$eval('audio[data-role=preview]', (a) => a.pause());
      // A click at three quarters seeks the players there.
      await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
      const at = await page.$eval('audio[data-role=preview]', (a) => a.currentTime);
      const want = whole.span * 0.75;
      assert.ok(Math.abs(at - want) < 0.1, `the click put the player at ${at} s, not ${want} s`);
      const source = await page.$eval('audio[data-role=source]', (a) => a.currentTime);
      assert.ok(Math.abs(source - want) < 0.1, `the source player at ${source} s`);
      return `span ${whole.span.toFixed(2)} s -> ${zoomed.span.toFixed(2)} s (+) -> ${wheeled.span.toFixed(2)} s (wheel); ` +
        `playhead at ${moving.playhead.toFixed(2)} s while playing; click -> ${at.toFixed(2)} s`;
    });

    // Long stereo sources through the page's controls: the memory that the
    // page's process adds to the loaded page held whatever the length
    // (asserted), and the page's time from Convert to its downloads against
    // the native build's on one thread (printed, never asserted). The hour
    // with --best --gain=auto adds about a minute a browser: it runs with
    // KRELBY_WEB_HOUR_BEST=1.
    const best = { encoder: 'optimal', resampler: 'sinc', gain: 'auto' };
    const longCases = [
      // length, seconds, settings and their words, silent
      ['10-minute', 600, {}, 'the default settings', false],
      ['10-minute', 600, best, '--best --gain=auto', false],
      ['10-minute silent', 600, { encoder: 'optimal' }, 'the optimal encoder', true],
      ['60-minute', 3600, {}, 'the default settings', false],
      ['60-minute silent', 3600, { encoder: 'optimal' }, 'the optimal encoder', true],
      ...(process.env.KRELBY_WEB_HOUR_BEST ? [['60-minute', 3600, best, '--best --gain=auto', false]] : []),
    ];
    const longSources = {};
    const heldAt = {}; // settings and source -> the memory above the loaded page, 10 minutes
    const mib = (n) => (n / 1048576).toFixed(0);
    for (const [length, seconds, options, named, silent] of longCases) {
      await step(`a ${length} stereo source, ${named}, converts with the page's memory held`, async () => {
        const name = `${seconds}s${silent ? '-silent' : ''}.wav`;
        longSources[name] ||= longWav(name, 44100, seconds, silent);
        const long = longSources[name];
        // The loaded page at rest: what the last step left settles first.
        await page.evaluate(() => { for (const b of document.querySelectorAll('button.remove')) b.click(); });
        await new Promise((r) => setTimeout(r, 2000));
        const sampler = memorySampler(browser.process().pid);
        const ms = await convertOnPage(page, options, [long]);
        const peak = sampler.stop();
        const status = await page.$eval('#status', (e) => e.textContent);
        if (silent) {
          const verdict = await page.$eval('.verdict', (e) => e.textContent).catch(() => status);
          assert.match(verdict, /^Nothing to judge: the source is silent/, 'krelby\'s "snr silent" in the page\'s words');
        }
        // Every output's size; the stream and the picture whole, the
        // preview's first and last 64 KiB (its header is rewritten last).
        // (Read from the results' own Blobs: a fetch of a download's address
        // would read the whole preview in the page.)
        const web = await page.evaluate(() => Promise.all(results.flatMap((r) => r.files).map(async ({ name, blob }) => {
          const parts = name.endsWith('.wav') ? [blob.slice(0, 65536), blob.slice(blob.size - 65536)] : [blob];
          const base64 = await Promise.all(parts.map(async (part) => {
            const bytes = new Uint8Array(await part.arrayBuffer());
            let s = '';
            for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            return btoa(s);
          }));
          return [name, blob.size, base64];
        })));
        const nat = native({ ...options, threads: 1 }, [long]);
        assert.deepEqual(web.map(([name]) => name).sort(), Object.keys(nat.files).sort(), `${status}: the outputs`);
        let nearBits = 0;
        for (const [name, size, base64] of web) {
          const want = nat.files[name];
          assert.equal(size, want.length, `${name}: size`);
          const got = base64.map((b) => Buffer.from(b, 'base64'));
          if (name.endsWith('.svg')) {
            comparePictures(length, { [name]: got[0] }, { [name]: want }, 50);
          } else if (name.endsWith('.wav')) {
            if (options.resampler) {
              assert.ok(got[0].subarray(0, 44).equals(want.subarray(0, 44)), `${name}: its header`);
            } else {
              assert.ok(got[0].equals(want.subarray(0, 65536)), `${name}: its first 64 KiB`);
              assert.ok(got[1].equals(want.subarray(want.length - 65536)), `${name}: its last 64 KiB`);
            }
          } else if (options.resampler) {
            // libsoxr's rounding here may lead the optimal encoder another
            // way at a few steps.
            for (let i = 0; i < want.length; ++i) nearBits += got[0][i] !== want[i];
            assert.ok(nearBits <= want.length / 10000, `${name}: ${nearBits} bytes differ`);
          } else {
            assert.equal(sha256(got[0]), sha256(want), `${name}: bytes`);
          }
        }
        const held = peak.above;
        // About a GiB when the source and the outputs were copied whole,
        // 300 to 600 MiB when the buffers read and the outputs' pieces
        // waited for the collector; the bound the page is held to.
        assert.ok(held <= 256 * 1048576, `the page's process rose ${mib(held)} MiB above the loaded page`);
        const key = JSON.stringify(options) + silent;
        if (seconds === 600) heldAt[key] = held;
        else if (heldAt[key] !== undefined) {
          assert.ok(held <= heldAt[key] + 64 * 1048576, `${mib(held)} MiB above the loaded page on an hour, ` +
            `${mib(heldAt[key])} MiB on 10 minutes: memory grows with the length`);
        }
        return `${mib(fs.statSync(long).size)} MiB source: the page ${(ms / 1000).toFixed(1)} s from Convert to ` +
          `its downloads, native ${(nat.ms / 1000).toFixed(1)} s on one thread (${(ms / nat.ms).toFixed(1)}x); ` +
          `memory above the loaded page ${mib(held)} MiB (largest page process ${mib(peak.page)} MiB, all of the ` +
          `browser's processes ${mib(peak.all)} MiB)` + (nearBits ? `; ${nearBits} bytes of the stream near` : '');
      });
    }
    for (const p of Object.values(longSources)) fs.rmSync(p);

    await step('cancel mid-conversion', async () => {
      const long = writeFixture('long.wav', stereoChord(44100, 60));
      const before = await page.evaluate(() => performance.now());
      const run = convertOnPage(page, { rate: 200, bits: 8, encoder: 'optimal', resampler: 'sinc' }, [long]);
      await page.waitForFunction(() => /^Converting: \d+ %/.test(document.getElementById('status').textContent) &&
        document.getElementById('progress').value > 0, { timeout: 60000 });
      const shown = await page.$eval('#status', (e) => e.textContent);
      assert.ok(await page.$eval('#cancel', (e) => !e.disabled), 'the run ended before it could be cancelled: ' +
        await page.$eval('#status', (e) => e.textContent) + await page.$eval('#results', (e) => e.textContent));
      await page.click('#cancel');
      await run;
      const status = await page.$eval('#status', (e) => e.textContent);
      assert.match(status, /^Cancelled/);
      assert.equal((await page.$$('a[download]')).length, 0, 'nothing half made is offered');
      assert.equal(await page.$eval('#progress', (e) => e.value), 0);
      assert.equal(await page.$eval('#percent', (e) => e.textContent), '', 'the bar cleared');
      const after = await page.evaluate(() => performance.now());
      await convertOnPage(page, {}, [speech]);
      assert.equal((await page.$$('a[download]')).length, 3, 'a conversion after the cancel');
      return `cancelled after ${((after - before) / 1000).toFixed(1)} s, at "${shown}"`;
    });

    await step('the page fits 400 px and every control takes the keyboard', async () => {
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 400, `the page is ${wide} px wide`);
      const reached = new Set();
      await page.focus('body');
      for (let i = 0; i < 51; ++i) {
        await page.keyboard.press('Tab');
        const name = await page.evaluate(() => document.activeElement.name || document.activeElement.id ||
          document.activeElement.textContent);
        reached.add(name);
      }
      for (const name of ['files', 'rate', 'rate-unit', 'amp', 'gain', 'bits', 'encoder', 'resampler', 'channels', 'start-level',
        'end-level', 'preview', 'sample-rate', 'convert']) assert.ok(reached.has(name), `Tab does not reach ${name}`);
      const footer = await page.$eval('footer', (e) => e.textContent);
      assert.match(footer, /krelby \d+\.\d+\.\d+/);
      assert.match(footer, /libsoxr .*LGPL/);
      // No text under 12 CSS px, the waveform's included.
      const small = await page.evaluate(() => [...document.querySelectorAll('body *')].filter((e) => {
        if (!e.offsetParent || ![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) return false;
        return parseFloat(getComputedStyle(e).fontSize) < 12;
      }).map((e) => e.tagName + ' ' + e.textContent.slice(0, 20)));
      assert.deepEqual(small, [], 'text under 12 px');
      // Each select shows its whole text.
      const cut = await page.$$eval('select', (all) => all.filter((s) => {
        const probe = document.createElement('span');
        probe.style.font = getComputedStyle(s).font;
        probe.textContent = s.options[s.selectedIndex]?.text || '';
        document.body.append(probe);
        const fits = probe.offsetWidth + 20 <= s.clientWidth;
        probe.remove();
        return !fits;
      }).map((s) => s.name || s.id));
      assert.deepEqual(cut, [], 'selects whose text is cut off');
      return `${wide} px`;
    });

    await step('screenshot: the waveform drawn, the verdict and the report visible', async () => {
      await convertOnPage(page, { rate: 50, encoder: 'optimal', resampler: 'sinc' }, [speech]);
      await page.waitForFunction(() => document.querySelector('canvas.wave')?.dataset.span);
      const shot = path.join(work, 'page.png');
      await page.screenshot({ path: shot, fullPage: true });
      const img = decodePng(fs.readFileSync(shot));
      const box = await page.$eval('canvas.wave', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height }; });
      // The result drawn orange, the source blue behind it.
      const decoded = countPixels(img, box, (r, g, b) => r > 180 && r - b > 80 && g > 60);
      const reference = countPixels(img, box, (r, g, b) => b > 150 && b - r > 80);
      // Kept beside the zip for a look, whatever the checks say.
      fs.copyFileSync(shot, path.join(path.dirname(zipPath), `browser-test-${browserName}.png`));
      assert.ok(decoded > 50 && reference > 50, `the waveform: ${decoded} orange, ${reference} blue pixels`);
      const verdict = await page.$eval('.verdict', (e) => e.textContent);
      assert.match(verdict, /Sounds (rough|fair|good|close to the source) \(segmental SNR -?[\d.]+ dB\)/);
      assert.match(verdict, /the code could not follow the source [\d.]+ % of the time/);
      const report = await page.$eval('.report', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height }; });
      const ink = countPixels(img, report, (r, g, b) => r + g + b < 200);
      assert.ok(report.height > 0 && ink > 20, `the report: ${ink} dark pixels`);
      return `${decoded} + ${reference} waveform pixels, ${ink} report pixels`;
    });

    await step('the optimal encoder per step, SIMD128 here against native AVX2', async () => {
      if (!fs.existsSync(kernelTime) || !fs.existsSync(nativeBench)) return 'skipped: no timing builds';
      // Beside the page for this test only: not part of the zip.
      fs.copyFileSync(kernelTime, path.join(root, 'kernel_time.js'));
      fs.copyFileSync(kernelTime.replace(/\.js$/, '.wasm'), path.join(root, 'kernel_time.wasm'));
      const lines = await page.evaluate(async () => {
        const js = await (await fetch('kernel_time.js')).text();
        const wasm = await WebAssembly.compile(await (await fetch('kernel_time.wasm')).arrayBuffer());
        const prelude = `var Module = {
          print: (line) => postMessage({ line }),
          postRun: [() => postMessage({ done: true })],
          instantiateWasm(imports, receive) {
            self.onmessage = (e) => WebAssembly.instantiate(e.data, imports).then((i) => receive(i, e.data));
            return {};
          },
        };`;
        const worker = new Worker(URL.createObjectURL(new Blob([prelude, js], { type: 'text/javascript' })));
        return new Promise((resolve) => {
          const got = [];
          worker.onmessage = (e) => {
            if (e.data.line) got.push(e.data.line);
            if (e.data.done) { worker.terminate(); resolve(got); }
          };
          worker.postMessage(wasm);
        });
      });
      const web = (bits) => Number(/([0-9.]+) ns/.exec(lines.find((l) => l.startsWith(`speech, ${bits} bits, simd128`)))[1]);
      const bench = execFileSync(nativeBench, ['--benchmark_filter=BM_Optimal/bits:[78]/kernel:2/loud:0$'],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      const native = (bits) => {
        const m = new RegExp(`bits:${bits}/kernel:2/loud:0.*time/step=([0-9.]+)ns`).exec(bench);
        return m ? Number(m[1]) : NaN;
      };
      if (Number.isNaN(native(7))) return 'skipped: no AVX2 here';
      return [7, 8].map((b) => `${b} bits: ${web(b).toFixed(1)} ns here, AVX2 ${native(b).toFixed(1)} ns ` +
        `(${(web(b) / native(b)).toFixed(2)}x)`).join('; ');
    });

    await step('timings against the native build', async () => {
      const options = { rate: 50, encoder: 'optimal', resampler: 'sinc' };
      const webMs = [];
      const nativeMs = [];
      for (let i = 0; i < 3; ++i) {
        webMs.push(await runInPage(page, ['-q', '--best', '--report', '--plot', '-r', '50', '-o', '/out'], speech));
        nativeMs.push(native(options, [speech]).ms);
      }
      // The optimal encoder's share of a conversion: its time less the
      // greedy rule's, on a 30 s stereo source at rate 100 (1.3 M steps).
      const long = writeFixture('minute.wav', stereoChord(22050, 30));
      const steps = 30 * 22050 * 2;
      const base = ['-q', '-r', '100', '-o', '/out'];
      const webOpt = [];
      const webGreedy = [];
      const natOpt = [];
      const natGreedy = [];
      for (let i = 0; i < 3; ++i) {
        webOpt.push(await runInPage(page, [...base, '--encoder=optimal'], long));
        webGreedy.push(await runInPage(page, base, long));
        natOpt.push(native({ rate: 100, encoder: 'optimal', threads: 1 }, [long], []).ms);
        natGreedy.push(native({ rate: 100 }, [long], []).ms);
      }
      const med = (a) => [...a].sort((x, y) => x - y)[1];
      const perStep = (a, b) => ((med(a) - med(b)) * 1e6) / steps;
      return `speech --best --report --plot: web ${med(webMs).toFixed(0)} ms, native ${med(nativeMs).toFixed(0)} ms ` +
        `(${(med(webMs) / med(nativeMs)).toFixed(2)}x); optimal encoder, 7 bits: web ` +
        `${perStep(webOpt, webGreedy).toFixed(1)} ns/step, native one thread ` +
        `${perStep(natOpt, natGreedy).toFixed(1)} ns/step ` +
        `(${(perStep(webOpt, webGreedy) / perStep(natOpt, natGreedy)).toFixed(2)}x)`;
    });
  } finally {
    await browser.close();
    server.kill();
  }
  if (!process.env.KRELBY_KEEP) fs.rmSync(work, { recursive: true, force: true });
  if (failed) {
    console.log('browser test: FAILED');
    process.exit(1);
  }
  console.log('browser test: all passed');
}

// One run of the module in a worker of the page, timed there, from the
// moment the worker is asked until its outputs are back.
async function runInPage(page, args, source) {
  const bytes = fs.readFileSync(source).toString('base64');
  return page.evaluate(async (args, b64, name) => {
    const file = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name);
    const started = performance.now();
    await window.krelbyRun(args, [{ name, file }]);
    return performance.now() - started;
  }, args, bytes, path.basename(source));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
