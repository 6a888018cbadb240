// The page: gathers the settings as krelby's own options, runs krelby in a
// worker and shows what it wrote. Every conversion rule lives in krelby;
// here are only its command line, its files and its messages.
'use strict';

// The most source data held at once: the module's memory is at most 2 GiB,
// and it holds the sources, the outputs and its own buffers.
const kSourceLimitBytes = 256 * 1024 * 1024;
// What an audio element plays at every browser: rates outside are played
// re-sampled for listening only.
const kPlayableLow = 3000;
const kPlayableHigh = 96000;

const $ = (id) => document.getElementById(id);
const form = $('settings');
const fileInput = $('files');
const convertButton = $('convert');
const cancelButton = $('cancel');
const progressBar = $('progress');
const statusLine = $('status');
const results = $('results');

let wasmModule = null; // compiled once at load
let workerSource = null; // blob URL of krelby.js joined to worker.js
let running = null; // { worker, reject } while a run goes on
let droppedFiles = null;
const urls = [];

async function load() {
  convertButton.disabled = true;
  statusLine.textContent = 'Loading krelby…';
  const get = async (url, as) => {
    const r = await fetch(url);
    if (!r.ok) throw new Error(`${url}: ${r.status} ${r.statusText}`);
    return r[as]();
  };
  const [js, worker, wasm] = await Promise.all([
    get('krelby.js', 'text'), get('worker.js', 'text'), get('krelby.wasm', 'arrayBuffer'),
  ]);
  wasmModule = await WebAssembly.compile(wasm);
  workerSource = URL.createObjectURL(new Blob([js, '\n', worker], { type: 'text/javascript' }));
  convertButton.disabled = false;
  statusLine.textContent = 'Ready.';
}

// ---- the command line ------------------------------------------------------

function value(name) {
  return form.elements[name].value.trim();
}

// Options for krelby from the filled fields; an empty field is left out, so
// krelby's own default holds.
function conversionArgs() {
  const args = ['-q', '--report', '--plot', '-o', '/out'];
  const rate = value('rate');
  const amp = value('amp');
  const bits = value('bits');
  const gain = value('gain');
  if (rate !== '') args.push('--rate=' + rate);
  if (gain !== '') args.push('--gain=' + gain);
  else if (amp !== '') args.push('--amp=' + amp);
  if (bits !== '') args.push('--bits=' + bits);
  args.push('--encoder=' + value('encoder'), '--resampler=' + value('resampler'));
  if (value('start-level') !== '') args.push('--start-level=' + value('start-level'));
  if (value('end-level') !== '') args.push('--end-level=' + value('end-level'));
  return args;
}

function decodeArgs() {
  const args = ['-q', '--decode', '--plot', '-o', '/out'];
  args.push('--sample-rate=' + value('sample-rate'));
  if (value('bits') !== '') args.push('--bits=' + value('bits'));
  if (value('start-level') !== '') args.push('--start-level=' + value('start-level'));
  return args;
}

// ---- running krelby --------------------------------------------------------

// One run of krelby in a fresh worker: resolves with its status, its
// standard output and error lines, and its outputs.
function runKrelby(args, inputs, onProgress) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerSource);
    running = { worker, reject };
    worker.onmessage = (e) => {
      if (e.data.type === 'progress') {
        onProgress(e.data.phase, e.data.done, e.data.total);
        return;
      }
      worker.terminate();
      running = null;
      resolve(e.data);
    };
    worker.onerror = (e) => {
      worker.terminate();
      running = null;
      reject(new Error(e.message || 'the worker stopped'));
    };
    worker.postMessage({ wasm: wasmModule, args: [...args, ...inputs.map((f) => '/in/' + f.name)], inputs });
  });
}

function cancel() {
  if (!running) return;
  running.worker.terminate();
  const { reject } = running;
  running = null;
  reject(new Error('cancelled'));
}

// ---- messages next to their controls ---------------------------------------

function clearErrors() {
  for (const p of document.querySelectorAll('.error')) p.textContent = '';
  for (const c of form.querySelectorAll('[aria-invalid]')) c.removeAttribute('aria-invalid');
}

const kShortNames = { r: 'rate', a: 'amp', b: 'bits' };

// The control a message of krelby's is about: the first option it names
// (not a part of a path), else the file input (a source that cannot be read).
function controlOf(line) {
  const long = /(?:^|[\s'"(])--([a-z-]+)/.exec(line);
  if (long && form.elements[long[1]]) return long[1];
  const short = /(?:^|\s)-([rab])\b/.exec(line);
  if (short) return kShortNames[short[1]];
  if (long && (long[1] === 'best' || long[1] === 'gain')) return 'gain';
  return 'files';
}

function showError(message) {
  // The sources' folder in the module is no name the user gave.
  const line = message.replaceAll('/in/', '');
  const name = controlOf(message);
  const slot = document.querySelector(`.error[data-for="${name}"]`);
  slot.textContent = slot.textContent ? slot.textContent + '\n' + line : line;
  if (form.elements[name]) form.elements[name].setAttribute('aria-invalid', 'true');
}

// ---- results ---------------------------------------------------------------

function blobUrl(data, type) {
  const url = URL.createObjectURL(new Blob([data], { type }));
  urls.push(url);
  return url;
}

function clearResults() {
  results.textContent = '';
  while (urls.length) URL.revokeObjectURL(urls.pop());
}

function stemOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// The outputs that belong to a source: those whose names start with its stem
// and an underscore, the longest stem winning.
function outputsOf(source, sources, files) {
  const stem = stemOf(source);
  return files.filter((f) => {
    if (!f.name.startsWith(stem + '_')) return false;
    return !sources.some((o) => o !== source && stemOf(o).length > stem.length &&
      f.name.startsWith(stemOf(o) + '_'));
  });
}

// A 16-bit mono PCM WAV's rate and samples, as krelby writes them; null
// for any other layout (a source of another kind plays as it is).
function wavSamples(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let rate = 0;
  for (let at = 12; at + 8 <= v.byteLength;) {
    const id = String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
    const size = v.getUint32(at + 4, true);
    if (id === 'fmt ') {
      // format tag, channels, rate at +8, +10, +12; bits a sample at +22
      if (at + 24 > v.byteLength || v.getUint16(at + 8, true) !== 1 || v.getUint16(at + 10, true) !== 1 ||
          v.getUint16(at + 22, true) !== 16) return null;
      rate = v.getUint32(at + 12, true);
    }
    if (id === 'data') {
      if (rate === 0) return null;
      const n = Math.floor(Math.min(size, v.byteLength - at - 8) / 2);
      return { rate, samples: new Int16Array(bytes.slice(at + 8, at + 8 + 2 * n).buffer) };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

function wavBytes(rate, samples) {
  const out = new DataView(new ArrayBuffer(44 + samples.length * 2));
  const text = (at, s) => [...s].forEach((c, i) => out.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  out.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVEfmt ');
  out.setUint32(16, 16, true);
  out.setUint16(20, 1, true);
  out.setUint16(22, 1, true);
  out.setUint32(24, rate, true);
  out.setUint32(28, rate * 2, true);
  out.setUint16(32, 2, true);
  out.setUint16(34, 16, true);
  text(36, 'data');
  out.setUint32(40, samples.length * 2, true);
  new Int16Array(out.buffer, 44).set(samples);
  return out.buffer;
}

// A copy an audio element can play, when the rate is outside what it plays:
// each sample repeated (a low rate) or every k-th kept (a high one). For
// listening only; the download is krelby's own file.
function playable(bytes) {
  const wav = wavSamples(bytes);
  if (!wav || (wav.rate >= kPlayableLow && wav.rate <= kPlayableHigh)) return null;
  if (wav.rate < kPlayableLow) {
    const k = Math.ceil(kPlayableLow / Math.max(wav.rate, 1));
    const s = new Int16Array(wav.samples.length * k);
    for (let i = 0; i < s.length; ++i) s[i] = wav.samples[Math.floor(i / k)];
    return { bytes: wavBytes(wav.rate * k, s), rate: wav.rate, playedAt: wav.rate * k };
  }
  const k = Math.ceil(wav.rate / kPlayableHigh);
  const s = new Int16Array(Math.ceil(wav.samples.length / k));
  for (let i = 0; i < s.length; ++i) s[i] = wav.samples[i * k];
  return { bytes: wavBytes(Math.floor(wav.rate / k), s), rate: wav.rate, playedAt: Math.floor(wav.rate / k) };
}

function element(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const c of children) e.append(c);
  return e;
}

function audioFor(label, bytes, note) {
  const copy = playable(bytes);
  const audio = element('audio', { controls: true, preload: 'metadata' });
  audio.src = copy ? blobUrl(copy.bytes, 'audio/wav') : blobUrl(bytes, 'audio/wav');
  audio.dataset.role = label;
  const figure = element('figure', { className: 'audio' }, element('figcaption', {}, label), audio);
  if (copy) {
    figure.append(element('p', {
      className: 'hint',
      textContent: `${copy.rate} Hz is outside what a browser plays: played at ${copy.playedAt} Hz ` +
        'for listening only; the download is krelby\'s own file.',
    }));
  }
  note.push(audio);
  return figure;
}

// Source and preview, one playing at a time; switching keeps the position
// (in seconds, which both share).
function switcher(audios) {
  const button = element('button', { type: 'button', textContent: 'Switch source / preview' });
  button.addEventListener('click', () => {
    const [a, b] = audios;
    const from = !a.paused ? a : !b.paused ? b : a.currentTime >= b.currentTime ? a : b;
    const to = from === a ? b : a;
    const wasPlaying = !from.paused;
    from.pause();
    to.currentTime = Math.min(from.currentTime, Number.isFinite(to.duration) ? to.duration : Infinity);
    if (wasPlaying) to.play();
  });
  return button;
}

function downloadLink(file, type) {
  const a = element('a', { href: blobUrl(file.data, type), textContent: file.name });
  a.download = file.name;
  return element('li', {}, a);
}

const kTypes = { wav: 'audio/wav', bin: 'application/octet-stream', svg: 'image/svg+xml' };

function showSource(source, sources, sourceBytes, files, lines) {
  const several = sources.length > 1;
  const section = element('article', { className: 'result' }, element('h2', { textContent: source }));
  const prefix = several ? '/in/' + source + ': ' : '';
  for (const line of lines) {
    if (!line.startsWith(prefix)) continue;
    const text = line.slice(prefix.length);
    if (text.startsWith('report: ')) section.append(element('p', { className: 'report', textContent: text }));
  }
  const mine = outputsOf(source, sources, files);
  const picture = mine.find((f) => f.name.endsWith('_plot.svg'));
  if (picture) {
    section.append(element('img', {
      className: 'plot', src: blobUrl(picture.data, 'image/svg+xml'), alt: 'the picture of ' + source,
    }));
  }
  const preview = mine.find((f) => f.name.endsWith('.wav'));
  const audios = [];
  if (sourceBytes && preview) {
    section.append(audioFor('source', new Uint8Array(sourceBytes), audios));
    section.append(audioFor('preview', new Uint8Array(preview.data), audios));
    section.append(switcher(audios));
  } else if (preview) {
    section.append(audioFor('decoded', new Uint8Array(preview.data), audios));
  }
  const list = element('ul', { className: 'downloads' });
  for (const f of mine) list.append(downloadLink(f, kTypes[f.name.split('.').pop()] || 'application/octet-stream'));
  section.append(list);
  results.append(section);
}

// ---- one press of Convert --------------------------------------------------

// The sources as krelby's worker takes them. A name is one file's own name
// in /in: a slash (possible only in a name made by a script) is no folder.
async function readAll(files) {
  return Promise.all(files.map(async (f) => ({
    name: f.name.replace(/\//g, '_'), data: await f.arrayBuffer(),
  })));
}

async function convert(event) {
  event.preventDefault();
  if (running) return;
  clearErrors();
  clearResults();
  const chosen = droppedFiles || [...fileInput.files];
  if (chosen.length === 0) {
    showError('krelby: choose or drop one or more WAV files (or .bin streams to decode)');
    return;
  }
  const total = chosen.reduce((n, f) => n + f.size, 0);
  if (total > kSourceLimitBytes) {
    showError(`krelby: the sources come to ${(total / 1048576).toFixed(1)} MiB; this page holds ` +
      `at most ${kSourceLimitBytes / 1048576} MiB at a time`);
    return;
  }
  const streams = chosen.filter((f) => /\.bin$/i.test(f.name));
  const sources = chosen.filter((f) => !/\.bin$/i.test(f.name));
  const runs = [];
  if (sources.length) runs.push({ args: conversionArgs(), files: sources });
  if (streams.length) runs.push({ args: decodeArgs(), files: streams });

  convertButton.disabled = true;
  cancelButton.disabled = false;
  progressBar.value = 0;
  statusLine.textContent = 'Converting…';
  const shown = [];
  try {
    let before = 0;
    for (const run of runs) {
      const inputs = await readAll(run.files);
      const size = run.files.reduce((n, f) => n + f.size, 0);
      const r = await runKrelby(run.args, inputs, (phase, done, all) => {
        if (phase === 1) {
          statusLine.textContent = `Choosing the gain: ${done} of ${all} trial conversions…`;
          return;
        }
        statusLine.textContent = 'Converting…';
        progressBar.value = (before + (all > 0 ? size * Math.min(done / all, 1) : 0)) / total;
      });
      before += size;
      for (const line of r.err) showError(line);
      const names = inputs.map((f) => f.name);
      for (const f of inputs) {
        shown.push(() => showSource(f.name, names, run.args.includes('--decode') ? null : f.data, r.files, r.out));
      }
    }
    progressBar.value = 1;
    for (const show of shown) show();
    const made = results.querySelectorAll('a[download]').length;
    statusLine.textContent = made ? `Done: ${made} files to download.` : 'Nothing was written.';
  } catch (e) {
    clearResults();
    progressBar.value = 0;
    statusLine.textContent = e.message === 'cancelled' ? 'Cancelled: nothing was kept.' : 'krelby stopped: ' + e.message;
  } finally {
    convertButton.disabled = false;
    cancelButton.disabled = true;
  }
}

// ---- wiring ----------------------------------------------------------------

// Each control names the place of its messages, for screen readers.
for (const slot of document.querySelectorAll('.error[data-for]')) {
  const control = form.elements[slot.dataset.for];
  if (!control) continue;
  slot.id = 'error-' + slot.dataset.for;
  control.setAttribute('aria-describedby', slot.id);
}

form.addEventListener('submit', convert);
// For the browser test's timings: one run of krelby, as the page runs it.
window.krelbyRun = (args, inputs) => runKrelby(args, inputs, () => {});
cancelButton.addEventListener('click', cancel);
fileInput.addEventListener('change', () => {
  droppedFiles = null;
});
const drop = $('drop');
drop.addEventListener('dragover', (e) => {
  e.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  droppedFiles = [...e.dataTransfer.files];
  // So that choosing a file afterwards, even the one chosen before, counts.
  fileInput.value = '';
  statusLine.textContent = droppedFiles.map((f) => f.name).join(', ');
});
load().catch((e) => {
  statusLine.textContent = 'krelby could not load: ' + e.message;
});
