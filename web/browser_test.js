// The browser test: the unpacked krelby-web.zip served by python3's
// http.server on 127.0.0.1, driven in Debian's chromium (or Firefox ESR)
// through the page's own controls, every output compared with the native
// build's.
//
//   node web/browser_test.js [--browser chromium|firefox] --zip build-web/krelby-web.zip \
//     --krelby build/krelby
//
// Prints one line a case, the timings of the web module against the native
// build, and ends with status 1 on the first failure.
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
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

function writeFixture(name, bytes) {
  const p = path.join(work, 'fixtures', name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return p;
}

// ---- the native build ----------------------------------------------------------

function optionArgs(options) {
  return Object.entries(options).map(([k, v]) => `--${k}=${v}`);
}

// Runs the native krelby on the sources; gives its outputs by name and its
// standard output.
function native(options, sources, extra = ['--report', '--plot']) {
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
async function convertOnPage(page, options, files) {
  await page.evaluate(() => {
    for (const e of document.querySelectorAll('#settings input:not([type=file])')) e.value = '';
    document.querySelector('[name=encoder]').value = 'greedy';
    document.querySelector('[name=resampler]').value = 'hold';
    document.querySelector('[name=gain]').value = '';
  });
  for (const [name, v] of Object.entries(options)) {
    const control = await page.$(`[name="${name}"]`);
    assert.ok(control, `no control named ${name}`);
    const tag = await control.evaluate((e) => e.tagName);
    if (tag === 'SELECT') await page.select(`[name="${name}"]`, String(v));
    else await control.type(String(v));
  }
  const input = await page.$$('input[type=file]');
  assert.equal(input.length, 1, 'the page has one file input');
  await input[0].uploadFile(...files);
  const started = Date.now();
  const button = await page.waitForSelector('button::-p-text(Convert)');
  await button.click();
  await page.waitForFunction(() => !document.getElementById('convert').disabled &&
    /^(Done|Nothing|Cancelled|krelby)/.test(document.getElementById('status').textContent), { timeout: 600000 });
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

// The preview's levels: the high byte of each 16-bit sample.
function levels(w) {
  const out = [];
  for (let at = 44; at + 1 < w.length; at += 2) out.push(w.readInt16LE(at) >> 8);
  return out;
}

// Outputs equal byte for byte; with the band-limited resampler, where
// libsoxr may round differently, a preview within one level a step (and the
// stream of the same size). Gives the steps whose levels differ and the
// pictures that differ.
// The picture and the report measure against the source band-limited by
// libsoxr at any rate but 100, whichever resampler made the levels: there a
// picture may differ in a few coordinates too, as long as it is whole.
function compare(label, web, nat, sinc, rate = 50) {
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
      const a = levels(web[name]);
      const b = levels(nat[name]);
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
      userDataDir: profile });
  } else {
    const browserArgs = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`];
    if (process.getuid?.() === 0) browserArgs.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: browserPath, args: browserArgs, headless: true });
  }
  let failed = false;
  const step = async (label, fn) => {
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
    const page = await openPage(browser, url);
    await page.setViewport({ width: 400, height: 900 });

    // Files and option sets through the page's controls, against native.
    const table = [
      ['plain conversion', {}, [speech]],
      ['--best at rate 50', { rate: 50, encoder: 'optimal', resampler: 'sinc' }, [speech]],
      ['stereo, optimal at 4 bits, levels set', { rate: 100, bits: 4, encoder: 'optimal',
        'start-level': -3, 'end-level': 'start' }, [chord]],
      ['gain auto, rate 200, 8 bits', { rate: 200, bits: 8, gain: 'auto' }, [speech]],
      ['gain snr, stereo, optimal', { gain: 'snr', encoder: 'optimal' }, [chord]],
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
        const titles = await page.$$eval('.result', (r) => r.map((e) => [e.querySelector('h2').textContent,
          [...e.querySelectorAll('a[download]')].map((a) => a.download)]));
        for (const [source, names] of titles) {
          for (const n of names) assert.ok(n.startsWith(source.replace(/\.wav$/, '_dpcm_')), `${n} under ${source}`);
        }
        const { differing, pictures } = compare(label, web, nat.files, options.resampler === 'sinc', options.rate);
        const reports = await page.$$eval('.report', (r) => r.map((e) => e.textContent));
        const nativeReports = nat.stdout.split('\n').filter((l) => l.includes('report: '))
          .map((l) => l.slice(l.indexOf('report: ')));
        if (!differing && !pictures) assert.deepEqual(reports, nativeReports, 'the report lines');
        return `${Object.keys(web).length} outputs equal` + (differing ? ` (${differing} steps one level off)` : '') +
          (pictures ? ` (${pictures} pictures near)` : '');
      });
    }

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
      // Switching keeps the position.
      await page.$eval('audio[data-role=source]', (a) => { a.currentTime = 0.8; });
      await page.click('button::-p-text(Switch)');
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
      // Dropped on the page, as a user would.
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

    await step('a source beyond the page\'s memory is refused with the limit', async () => {
      const big = path.join(work, 'fixtures', 'huge.wav');
      fs.writeFileSync(big, fs.readFileSync(speech).subarray(0, 44));
      fs.truncateSync(big, 300 * 1024 * 1024); // sparse: nothing is written
      await convertOnPage(page, {}, [big]);
      const message = await page.$eval('.error[data-for=files]', (e) => e.textContent);
      assert.match(message, /300\.0 MiB; this page holds at most 256 MiB/);
      fs.rmSync(big);
      return message;
    });

    await step('--help of the browser build holds threads at 1', async () => {
      const help = (await page.evaluate(async () => (await window.krelbyRun(['--help'], [])).out.join('\n')))
        .replace(/\s+/g, ' ');
      assert.match(help, /--threads=N .*\(held at 1: this build has no threads\)/s);
      assert.match(help, /--jobs=N .*\(held at 1: this build has no threads\)/s);
      return 'held at 1';
    });

    await step('errors next to their control, page still usable', async () => {
      const mp3 = writeFixture('song.mp3', Buffer.concat([Buffer.from('ID3\x03\x00\x00\x00\x00\x00\x00'),
        Buffer.from([0xff, 0xfb, 0x90, 0x64]), Buffer.alloc(400)]));
      await convertOnPage(page, {}, [mp3]);
      const fileError = await page.$eval('.error[data-for=files]', (e) => e.textContent);
      assert.match(fileError, /song\.mp3: an MP3 file, not a WAV file/);
      assert.equal((await page.$$('a[download]')).length, 0, 'nothing to download');
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 400, `with the message shown the page is ${wide} px wide`);
      await convertOnPage(page, { 'start-level': 99 }, [speech]);
      const levelError = await page.$eval('.error[data-for="start-level"]', (e) => e.textContent);
      assert.match(levelError, /--start-level accepts a level from -64 to 63 at 7 bits, not 99/);
      await convertOnPage(page, {}, [speech]);
      assert.equal((await page.$$('a[download]')).length, 3);
      return fileError.trim().split('\n').pop();
    });

    await step('cancel mid-conversion', async () => {
      const long = writeFixture('long.wav', stereoChord(44100, 60));
      const before = await page.evaluate(() => performance.now());
      const run = convertOnPage(page, { rate: 200, bits: 8, encoder: 'optimal', resampler: 'sinc' }, [long]);
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Converting…' &&
        document.getElementById('progress').value > 0, { timeout: 60000 });
      assert.ok(await page.$eval('#cancel', (e) => !e.disabled), 'the run ended before it could be cancelled: ' +
        await page.$eval('#status', (e) => e.textContent) + await page.$eval('#results', (e) => e.textContent));
      await page.click('#cancel');
      await run;
      const status = await page.$eval('#status', (e) => e.textContent);
      assert.match(status, /^Cancelled/);
      assert.equal((await page.$$('a[download]')).length, 0, 'nothing half made is offered');
      assert.equal(await page.$eval('#progress', (e) => e.value), 0);
      const after = await page.evaluate(() => performance.now());
      await convertOnPage(page, {}, [speech]);
      assert.equal((await page.$$('a[download]')).length, 3, 'a conversion after the cancel');
      return `cancelled after ${((after - before) / 1000).toFixed(1)} s`;
    });

    await step('the page fits 400 px and every control takes the keyboard', async () => {
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 400, `the page is ${wide} px wide`);
      const reached = new Set();
      await page.focus('body');
      for (let i = 0; i < 40; ++i) {
        await page.keyboard.press('Tab');
        const name = await page.evaluate(() => document.activeElement.name || document.activeElement.id ||
          document.activeElement.textContent);
        reached.add(name);
      }
      for (const name of ['files', 'rate', 'amp', 'gain', 'bits', 'encoder', 'resampler', 'start-level',
        'end-level', 'sample-rate', 'convert']) assert.ok(reached.has(name), `Tab does not reach ${name}`);
      const footer = await page.$eval('footer', (e) => e.textContent);
      assert.match(footer, /krelby \d+\.\d+\.\d+/);
      assert.match(footer, /libsoxr .*LGPL/);
      return `${wide} px`;
    });

    await step('screenshot: the picture drawn, the report visible', async () => {
      await convertOnPage(page, { rate: 50, encoder: 'optimal', resampler: 'sinc' }, [speech]);
      await page.waitForFunction(() => { const i = document.querySelector('img.plot'); return i && i.complete && i.naturalWidth > 0; });
      const shot = path.join(work, 'page.png');
      await page.screenshot({ path: shot, fullPage: true });
      const img = decodePng(fs.readFileSync(shot));
      const box = await page.$eval('img.plot', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height }; });
      // The decoded levels are drawn orange, the reference blue (each
      // blended a little with what lies under it).
      const decoded = countPixels(img, box, (r, g, b) => r > 180 && r - b > 80 && g > 80);
      const reference = countPixels(img, box, (r, g, b) => b > 150 && b - r > 80);
      // Kept beside the zip for a look, whatever the checks say.
      fs.copyFileSync(shot, path.join(path.dirname(zipPath), `browser-test-${browserName}.png`));
      assert.ok(decoded > 50 && reference > 50, `the picture: ${decoded} orange, ${reference} blue pixels`);
      const report = await page.$eval('.report', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height }; });
      const ink = countPixels(img, report, (r, g, b) => r + g + b < 200);
      assert.ok(report.height > 0 && ink > 20, `the report: ${ink} dark pixels`);
      return `${decoded} + ${reference} picture pixels, ${ink} report pixels`;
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
    const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer;
    const started = performance.now();
    await window.krelbyRun(args, [{ name, data }]);
    return performance.now() - started;
  }, args, bytes, path.basename(source));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
