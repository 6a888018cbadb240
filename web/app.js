// The page: gathers the settings as krelby's own options, runs krelby in a
// worker and keeps its results side by side, to hear, look at and save.
// Every conversion rule lives in krelby; here are its command line, its
// files, its messages put in the page's words, and the listening.
'use strict';

// Results kept at once: the oldest goes when another comes.
const kMaxResults = 4;
// What krelby's command line holds its numbers to (cli/params.cpp).
const kClamp = {
  rate: { low: 1, high: 1000, label: 'Output rate' },
  amp: { low: 2, high: Infinity, label: 'Loudness by hand' },
  bits: { low: 2, high: 8, label: 'Level depth' },
};

const $ = (id) => document.getElementById(id);
const form = $('settings');
const fileInput = $('files');
const convertButton = $('convert');
const cancelButton = $('cancel');
const progressBar = $('progress');
const percentText = $('percent');
const statusLine = $('status');
const resultsBox = $('results');

let wasmModule = null; // compiled once at load
let workerSource = null; // blob URL of the worker's script
let running = null; // { worker, reject } while a run goes on
let droppedFiles = null;
const results = []; // newest last
let nextResultId = 1;

async function load() {
  convertButton.disabled = true;
  statusLine.textContent = 'Loading krelby…';
  if (typeof self.krelbyWorkerSource !== 'string' || typeof self.krelbyWasmBase64 !== 'string') {
    throw new Error('krelby-bundle.js is missing from this folder');
  }
  const text = atob(self.krelbyWasmBase64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
  wasmModule = await WebAssembly.compile(bytes);
  workerSource = URL.createObjectURL(new Blob([self.krelbyWorkerSource], { type: 'text/javascript' }));
  self.krelbyWasmBase64 = null;
  convertButton.disabled = false;
  statusLine.textContent = 'Ready.';
}

// ---- the command line ------------------------------------------------------

function value(name) {
  return form.elements[name].value.trim();
}

// A number field held to krelby's range, as its command line holds it; a
// note says which value was used.
function clamped(name, notes) {
  const v = value(name);
  if (v === '' || !/^[+-]?\d+$/.test(v)) return v;
  const { low, high, label } = kClamp[name];
  const n = Number(v);
  const used = Math.min(Math.max(n, low), high);
  if (used !== n) notes.push(`${label}: ${v} is outside ${low}${high === Infinity ? ' or more' : ' to ' + high}; ` +
    `used ${used}.`);
  return String(used);
}

// Options for krelby from the filled fields; an empty field is left out, so
// krelby's own default holds.
function conversionArgs(notes) {
  // Not -q, which would hide krelby's word on channels played in turn too
  // (the banner that -q hides is left out of the messages).
  const args = ['-v', '--report', '--plot', '-o', '/out', '--preview=' + value('preview')];
  // A rate in Hz is krelby's to check against each source's rate.
  const hz = value('rate-unit') === 'hz';
  const rate = hz ? value('rate') : clamped('rate', notes);
  const gain = value('gain');
  const amp = gain === '' ? clamped('amp', notes) : '';
  const bits = clamped('bits', notes);
  if (rate !== '') args.push((hz ? '--hz=' : '--rate=') + rate);
  if (gain !== '') args.push('--gain=' + gain);
  else if (amp !== '') args.push('--amp=' + amp);
  if (bits !== '') args.push('--bits=' + bits);
  args.push('--encoder=' + value('encoder'), '--resampler=' + value('resampler'));
  if (value('start-level') !== '') args.push('--start-level=' + value('start-level'));
  if (value('end-level') !== '') args.push('--end-level=' + value('end-level'));
  if (value('channels') === 'mono') args.push('--mono');
  else if (value('channels') === 'one') args.push('--channel=' + (value('channel') || '1'));
  return args;
}

function decodeArgs(notes) {
  const args = ['-q', '-v', '--decode', '--plot', '-o', '/out', '--preview=' + value('preview')];
  args.push('--sample-rate=' + value('sample-rate'));
  const bits = clamped('bits', notes);
  if (bits !== '') args.push('--bits=' + bits);
  if (value('start-level') !== '') args.push('--start-level=' + value('start-level'));
  return args;
}

// The settings of a run in the page's words.
function settingsText(args) {
  const get = (name, fallback) => {
    const a = args.find((x) => x.startsWith('--' + name + '='));
    return a ? a.slice(name.length + 3) : fallback;
  };
  if (args.includes('--decode')) {
    return `played back at ${get('sample-rate', '?')} Hz, ${get('bits', 'bits from the name')} bits`;
  }
  const gain = get('gain', '');
  const loud = gain ? { auto: 'best sound', snr: 'least noise', peak: 'never clips' }[gain] + ' loudness'
    : 'loudness ' + get('amp', '100');
  const rate = get('hz', '') !== '' ? get('hz') + ' Hz' : get('rate', '50') + ' %';
  const shown = [`rate ${rate}`, loud, `${get('bits', '7')} bits`,
    `encoder ${get('encoder', 'greedy') === 'optimal' ? 'better sound' : 'faster'}`,
    `resampler ${get('resampler', 'hold') === 'sinc' ? 'better sound' : 'faster'}`];
  if (get('start-level', '') !== '') shown.push('start level ' + get('start-level'));
  if (get('end-level', '') !== '') shown.push('end level ' + get('end-level'));
  if (args.includes('--mono')) shown.push('channels mixed to one');
  if (get('channel', '') !== '') shown.push('channel ' + get('channel'));
  return shown.join(' · ');
}

// ---- running krelby --------------------------------------------------------

// One run of krelby in a fresh worker: resolves with its status, its
// standard output and error lines, its outputs (Blobs) and what was
// measured of them. inputs: [{ name, file }]. The outputs come in pieces
// while krelby runs, each kept as a Blob the browser may hold on disk; the
// worker then measures the whole outputs for listening.
function runKrelby(args, inputs, onProgress, listen = true) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerSource);
    const pieces = new Map(); // an output's node id -> its pieces' Blobs (promised), in order
    let ran = null;
    running = { worker, reject };
    const mine = () => running && running.worker === worker;
    const end = (result, error) => {
      worker.terminate();
      if (!mine()) return;
      running = null;
      if (error) reject(error);
      else resolve(result);
    };
    worker.onmessage = async (e) => {
      const d = e.data;
      if (d.type === 'progress') {
        onProgress(d.phase, d.done, d.total);
      } else if (d.type === 'piece') {
        if (!pieces.has(d.file)) pieces.set(d.file, []);
        const piece = blobOnDisk(d.bytes, d.length);
        piece.catch(() => {}); // said once the run has ended
        pieces.get(d.file).push(piece);
      } else if (d.type === 'ran') {
        let files;
        try {
          files = await Promise.all(d.files.map(async (f) =>
            ({ name: f.name, blob: new Blob([f.head, ...await Promise.all(pieces.get(f.file) || [])]) })));
        } catch (error) {
          end(null, new Error('the browser could not keep the outputs: ' + error.message));
          return;
        }
        pieces.clear();
        ran = { status: d.status, out: d.out, err: d.err, files, ms: d.ms, analysis: {} };
        if (!listen || d.crashed || !mine()) end(ran);
        else worker.postMessage({ type: 'measure', files, inputs });
      } else if (d.type === 'measured') {
        end({ ...ran, analysis: d.analysis });
      }
    };
    worker.onerror = (e) => end(null, new Error(e.message || 'the worker stopped'));
    worker.postMessage({ type: 'run', wasm: wasmModule, args: [...args, ...inputs.map((f) => '/in/' + f.name)], inputs });
  });
}

function cancel() {
  if (!running) return;
  running.worker.terminate();
  const { reject } = running;
  running = null;
  reject(new Error('cancelled'));
}

// ---- messages in the page's words ------------------------------------------

function clearErrors() {
  for (const p of document.querySelectorAll('.error')) p.textContent = '';
  for (const c of form.querySelectorAll('[aria-invalid]')) c.removeAttribute('aria-invalid');
}

const kShortNames = { r: 'rate', a: 'amp', b: 'bits' };
const kFieldWords = [
  [/--encoder=optimal \(or --best\)/g, 'the “better sound” encoder'],
  [/--encoder=optimal/g, 'the “better sound” encoder'],
  [/--best/g, 'the “better sound” encoder and resampler'],
  [/--start-level(=\S+)?/g, 'Start level'],
  [/--end-level(=\S+)?/g, 'End level'],
  [/--sample-rate(=HZ)?/g, 'Rate of a .bin'],
  [/--hz=(\d+) is outside 1-1000 % of its (\d+) Hz \((\d+) to (\d+)\)/g,
    'Output rate: $1 Hz is outside what this source allows, $3 to $4 Hz (1 to 1000 % of its $2 Hz)'],
  [/--hz/g, 'Output rate in Hz'],
  [/--rate|(^|\s)-r\b/g, '$1Output rate'],
  [/--amp|(^|\s)-a\b/g, '$1Loudness by hand'],
  [/--bits|(^|\s)-b\b/g, '$1Level depth'],
  [/--encoder/g, 'Encoder'],
  [/--resampler/g, 'Resampler'],
  [/--gain/g, 'Loudness'],
  [/--preview/g, 'Preview WAV'],
  [/--decode/g, 'playing back a .bin'],
  [/--channel=(\d+), but it has (\d+) channels/g, 'Channels: there is no channel $1, it has $2 channels'],
  [/--channel(=\S+)?/g, 'Channels'],
  [/--mono/g, 'the “mixed to one” channels'],
];

// The control a message of krelby's is about: the first option it names
// (not a part of a path), else the file input (a source that cannot be read).
function controlOf(line) {
  const long = /(?:^|[\s'"(])--([a-z-]+)/.exec(line);
  if (long && long[1] === 'hz') return 'rate';
  if (long && (long[1] === 'channel' || long[1] === 'mono')) return 'channels';
  if (long && form.elements[long[1]]) return long[1];
  const short = /(?:^|\s)-([rab])\b/.exec(line);
  if (short) return kShortNames[short[1]];
  if (long && (long[1] === 'best' || long[1] === 'gain')) return 'gain';
  return 'files';
}

// krelby's line in the page's words: the field's name for the option, no
// path inside the module, no "krelby:".
function pageWords(line) {
  // A file that starts as another format but that the sound library could
  // not read: the page reads those formats, so it is damaged.
  line = line.replace(/: (an?) ([A-Za-z0-9]+) file, not a WAV file: convert it to WAV first.*$/,
    ': this looks like $1 $2 file but could not be read: it may be damaged or cut short');
  let text = line.replace(/\/(in|out)\//g, '').replace(/(^|: )krelby: /g, '$1');
  for (const [pattern, words] of kFieldWords) text = text.replace(pattern, words);
  return text.replace(/ \(krelby --help lists the options\)/, '');
}

// krelby's note on a source of several channels played in turn.
const kInterleaved = /^krelby: '?\/in\/(.+?)'?: (\d+) channels interleaved into one stream/;

function channelsHint(n) {
  const times = { 2: 'twice', 3: 'three times', 4: 'four times' }[n] || n + ' times';
  return `${n} channels played one after another at ${times} the rate; choose “mixed to one” to mix them.`;
}

// krelby's lines without the banner it prints before its messages when not
// quiet: its lettering and two lines of words between two rules (lines of
// "=" alone). The block goes whole whatever its words say, from the second
// rule back over the first to the lines above it that are no message (a
// message names what it is about: "krelby: ...", "file: ..."); a run
// without it keeps every line.
const kBannerLines = 16;
function withoutBanner(lines) {
  const rules = [];
  for (let i = 0; i < Math.min(lines.length, kBannerLines) && rules.length < 2; ++i) {
    if (/^=+$/.test(lines[i])) rules.push(i);
  }
  if (rules.length < 2) return lines;
  let start = rules[0];
  while (start > 0 && !/: /.test(lines[start - 1])) --start;
  return [...lines.slice(0, start), ...lines.slice(rules[1] + 1)];
}

function showError(message, name = controlOf(message)) {
  const line = pageWords(message);
  const slot = document.querySelector(`.error[data-for="${name}"]`);
  slot.textContent = slot.textContent ? slot.textContent + '\n' + line : line;
  if (form.elements[name]) form.elements[name].setAttribute('aria-invalid', 'true');
}

// ---- progress ----------------------------------------------------------------

function progressTo(fraction, started, words) {
  progressBar.value = fraction;
  const pct = Math.floor(fraction * 100);
  percentText.textContent = pct + ' %';
  const elapsed = (performance.now() - started) / 1000;
  let left = '';
  if (fraction > 0.02 && elapsed > 1) {
    const s = Math.max(0, Math.round(elapsed / fraction - elapsed));
    left = s >= 60 ? `, about ${Math.floor(s / 60)} min ${s % 60} s left` : `, about ${s} s left`;
  }
  statusLine.textContent = `${words}: ${pct} %${left}`;
}

function clearProgress() {
  progressBar.value = 0;
  percentText.textContent = '';
}

// ---- sizes and storage ---------------------------------------------------------

// A source's length as the file itself tells it (frames, channels, rate),
// or null.
async function lengthOfFile(f) {
  const head = new Uint8Array(await f.slice(0, kLengthHeadBytes).arrayBuffer());
  const tail = f.size <= kLengthHeadBytes ? head
    : new Uint8Array(await f.slice(Math.max(0, f.size - kLengthTailBytes)).arrayBuffer());
  return soundLength(head, tail, f.size);
}

// The bytes a conversion of these sources will write, where the files tell
// their length (soundLength: WAV, FLAC, Ogg, MP3, AIFF, CAF, AU, W64); null
// when one does not. rate: a percent, or { hz }.
async function expectedBytes(files, rateGiven, isDecode) {
  let total = 0;
  for (const f of files) {
    if (isDecode) {
      total += f.size * 16 * 2 + 200000; // the WAV, its listening copy, the picture
      continue;
    }
    const w = await lengthOfFile(f);
    if (!w) return null;
    const rate = typeof rateGiven === 'number' ? rateGiven : rateGiven.hz * 100 / w.rate;
    if (!(rate > 0)) return null; // krelby will say what is wrong with it
    const steps = w.frames * w.channels * rate / 100;
    const hz = w.rate * w.channels * rate / 100;
    const copy = hz > 96000 || hz < 3000 ? 2 * steps * Math.min(1, 96000 / hz) * (hz < 3000 ? 3000 / hz : 1) : 0;
    total += 2 * steps + steps / 8 + copy + 200000;
  }
  return total;
}

// One line when the browser cannot store what the run will write.
async function storageRefusal(bytes) {
  if (bytes === null || !navigator.storage || !navigator.storage.estimate) return '';
  let estimate;
  try {
    estimate = await navigator.storage.estimate();
  } catch (e) {
    return '';
  }
  if (!estimate || !estimate.quota) return '';
  const offered = estimate.quota - (estimate.usage || 0);
  if (bytes <= offered) return '';
  const mib = (n) => Math.ceil(n / 1048576);
  return `This conversion needs about ${mib(bytes)} MiB; the browser offers ${mib(offered)} MiB here`;
}

// ---- the report in a few words ---------------------------------------------------

function reportFigures(line) {
  const num = (re) => {
    const m = re.exec(line);
    return m ? Number(m[1]) : null;
  };
  return { snr: num(/snr (-?[\d.]+) dB/), segsnr: num(/segsnr (-?[\d.]+) dB/),
    overload: num(/overload ([\d.]+)%/), clipped: num(/clipped ([\d.]+)%/), amp: num(/amp (\d+)/) };
}

function verdict(f) {
  if (f.segsnr === null) return '';
  const word = f.segsnr < 3 ? 'rough' : f.segsnr < 8 ? 'fair' : f.segsnr < 15 ? 'good' : 'close to the source';
  return word;
}

// ---- results ---------------------------------------------------------------

function element(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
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

const kTypes = { wav: 'audio/wav', bin: 'application/octet-stream', svg: 'image/svg+xml' };

function describeDownload(name, rendering) {
  if (name.endsWith('_plot.svg')) return 'the picture (SVG)';
  if (name.endsWith('.bin')) return 'the packed 1-bit stream';
  if (name.endsWith('.wav')) {
    return rendering === 'full' ? 'the preview WAV, full-scale rendering' : 'the preview WAV, classic rendering';
  }
  return '';
}

function dbText(db) {
  return `${db >= 0 ? '+' : '−'}${Math.abs(db).toFixed(1)} dB`;
}

// One result: a source converted with one set of settings.
function addResult(r) {
  r.id = nextResultId++;
  r.urls = [];
  const url = (blob, type) => {
    const u = URL.createObjectURL(type && blob.type !== type ? new Blob([blob], { type }) : blob);
    r.urls.push(u);
    return u;
  };
  const card = element('article', { className: 'result' });
  card.dataset.result = String(r.id);
  r.card = card;
  const remove = element('button', { type: 'button', className: 'remove', textContent: 'Remove' });
  remove.setAttribute('aria-label', `remove result ${r.id}`);
  remove.addEventListener('click', () => removeResult(r));
  card.append(element('div', { className: 'result-head' },
    element('h2', { textContent: `${r.id}. ${r.sourceName}` }), remove));
  card.append(element('p', { className: 'settings', textContent: r.settings + (r.hz ? ` · output ${r.hz} Hz` : '') }));
  for (const note of r.notes) card.append(element('p', { className: 'hint', textContent: note }));

  if (r.reportLine) {
    const f = reportFigures(r.reportLine);
    const box = element('div', { className: 'verdict' });
    // krelby says "silent" in place of a ratio where the source is digital
    // silence throughout (or in every segment): there is nothing to judge.
    if (f.segsnr === null) {
      box.append(element('p', { className: 'word' }, 'Nothing to judge: the source is ', element('strong',
        { textContent: 'silent' })));
    } else {
      box.append(element('p', { className: 'word' }, 'Sounds ', element('strong', { textContent: verdict(f) }),
        ` (segmental SNR ${f.segsnr.toFixed(1)} dB)`));
    }
    const list = element('ul', { className: 'figures' });
    list.append(element('li', { textContent: `the code could not follow the source ${f.overload} % of the time` }));
    if (f.clipped > 0) list.append(element('li', { textContent: `the source was clipped ${f.clipped} % of the time` }));
    else list.append(element('li', { textContent: 'nothing was clipped' }));
    list.append(element('li', { textContent: (f.snr === null ? '' : `signal to noise ${f.snr.toFixed(1)} dB, `) +
      `loudness ${f.amp}` }));
    box.append(list);
    card.append(box);
    card.append(element('p', { className: 'report', textContent: r.reportLine }));
  }

  const preview = r.files.find((f) => f.name.endsWith('.wav'));
  const listen = preview ? r.analysis[preview.name] : null;
  if (listen) {
    r.view = waveformView(r, preview, listen);
    card.append(r.view.box);
  }
  const audios = element('div', { className: 'players' });
  if (preview) {
    const copy = listen && listen.playable;
    const a = element('audio', { controls: true, preload: 'metadata' });
    a.src = copy ? url(copy.blob, 'audio/wav') : url(preview.blob, 'audio/wav');
    a.dataset.role = r.decoded ? 'decoded' : 'preview';
    r.previewAudio = a;
    const fig = element('figure', { className: 'audio' }, element('figcaption', { textContent: r.decoded ? 'decoded' : 'result' }), a);
    if (copy) {
      fig.append(element('p', { className: 'hint', textContent: `${copy.rate} Hz is outside what a browser plays: ` +
        `played at ${copy.playedAt} Hz for listening only; the download is krelby's own file.` }));
    }
    audios.append(fig);
  }
  if (r.sourceFile) {
    const a = element('audio', { controls: true, preload: 'metadata' });
    a.src = url(r.sourceFile);
    a.dataset.role = 'source';
    r.sourceAudio = a;
    audios.append(element('figure', { className: 'audio' }, element('figcaption', { textContent: 'source' }), a));
  }
  r.level = element('p', { className: 'hint level' });
  audios.append(r.level);
  card.append(audios);
  for (const a of [r.previewAudio, r.sourceAudio]) {
    if (!a) continue;
    a.addEventListener('play', () => {
      lastPlayed = a;
      for (const other of document.querySelectorAll('audio')) if (other !== a) other.pause();
      if (r.view) r.view.follow();
    });
    a.addEventListener('seeked', () => {
      if (a.paused) lastPlayed = a;
      if (r.view) r.view.draw();
    });
  }

  const list = element('ul', { className: 'downloads' });
  for (const f of r.files) {
    const link = element('a', { href: url(f.blob, kTypes[f.name.split('.').pop()]), textContent: f.name });
    link.download = f.name;
    list.append(element('li', {}, link, ' — ' + describeDownload(f.name, r.rendering)));
  }
  card.append(list);
  resultsBox.prepend(card);
  results.push(r);
  while (results.length > kMaxResults) removeResult(results[0]);
  updateCompare(r);
}

function removeResult(r) {
  const i = results.indexOf(r);
  if (i < 0) return;
  results.splice(i, 1);
  for (const a of r.card.querySelectorAll('audio')) a.pause();
  if (r.view) r.view.stop();
  r.card.remove();
  for (const u of r.urls) URL.revokeObjectURL(u);
  updateCompare();
}

// ---- comparing by ear ----------------------------------------------------------

const compareBox = $('compare');
const slotSelects = [$('slot-2'), $('slot-3')];
const playButtons = [$('play-1'), $('play-2'), $('play-3')];
let lastPlayed = null;

// The results keys 2 and 3 play: the two chosen, the newest two by default.
function updateCompare(added) {
  const playable = results.filter((r) => r.previewAudio && !r.decoded);
  compareBox.hidden = playable.length === 0;
  const chosen = slotSelects.map((s) => Number(s.value));
  for (const [k, s] of slotSelects.entries()) {
    s.textContent = '';
    for (const r of playable) {
      s.append(element('option', { value: String(r.id), textContent: `${r.id}. ${r.sourceName}, ${r.settings.split(' · ')[0]}` }));
    }
  }
  const ids = playable.map((r) => r.id);
  let a = ids.includes(chosen[0]) ? chosen[0] : null;
  let b = ids.includes(chosen[1]) ? chosen[1] : null;
  if (added && ids.includes(added.id)) { // the newest goes to a free slot, else replaces the older
    if (a === null) a = added.id;
    else if (b === null && added.id !== a) b = added.id;
    else if (added.id !== a && added.id !== b) [a, b] = [b, added.id];
  }
  if (a === null) a = ids[ids.length - 1] ?? null;
  if (b === null) b = ids.length > 1 ? ids.find((id) => id !== a) : a;
  if (a !== null) slotSelects[0].value = String(a);
  if (b !== null) slotSelects[1].value = String(b);
  matchLevels();
}

function slotResult(k) {
  return results.find((r) => r.id === Number(slotSelects[k].value)) || null;
}

// The audio element each key plays.
function slotAudio(slot) {
  if (slot === 0) {
    const r = slotResult(0) || slotResult(1);
    return r ? r.sourceAudio : null;
  }
  const r = slotResult(slot - 1);
  return r ? r.previewAudio : null;
}

// Each of the three played at the loudness of the quietest (by RMS), the
// gain shown; the downloads stay krelby's files.
function matchLevels() {
  const a = slotResult(0);
  const b = slotResult(1);
  const entries = [];
  const sourceLevel = a && a.sourceLevel !== undefined ? a.sourceLevel : null;
  if (a && a.sourceAudio && sourceLevel !== null) entries.push([a.sourceAudio, sourceLevel, 0]);
  for (const [k, r] of [[1, a], [2, b]]) if (r && r.previewAudio && r.previewLevel !== null) entries.push([r.previewAudio, r.previewLevel, k]);
  const finite = entries.filter((e) => Number.isFinite(e[1]));
  const target = finite.length ? Math.min(...finite.map((e) => e[1])) : 0;
  const words = [];
  for (const r of results) {
    for (const audio of [r.sourceAudio, r.previewAudio]) if (audio) { audio.volume = 1; audio.dataset.gain = '0'; }
  }
  for (const [audio, level, k] of finite) {
    const gain = target - level;
    audio.volume = Math.min(1, 10 ** (gain / 20));
    audio.dataset.gain = gain.toFixed(1);
    playButtons[k].title = `played ${dbText(gain)} for a matched loudness`;
  }
  for (const [k, r] of [[1, a], [2, b]]) {
    const span = playButtons[k].querySelector('span');
    span.textContent = r ? `result ${r.id}` : '—';
  }
  if (a && finite.length) {
    for (const [audio, level, k] of finite) {
      words.push(`${k === 0 ? 'source' : 'result ' + (k === 1 ? a.id : b.id)} ${dbText(target - level)}`);
    }
  }
  $('matching').textContent = words.length ? 'Matched loudness: ' + [...new Set(words)].join(', ') + '.' +
    (sourceLevel === null && a ? ' The source\'s own level could not be measured here; it plays as it is.' : '') : '';
  for (const r of results) {
    if (!r.level) continue;
    const said = [];
    if (r.previewAudio && r.previewAudio.dataset.gain !== '0') said.push(`result played ${dbText(Number(r.previewAudio.dataset.gain))}`);
    if (r.sourceAudio && r.sourceAudio.dataset.gain !== '0') said.push(`source played ${dbText(Number(r.sourceAudio.dataset.gain))}`);
    r.level.textContent = said.length ? 'For a matched loudness: ' + said.join(', ') + '.' : '';
  }
}

// Switches playback to what key slot plays, at the same moment.
function playSlot(slot) {
  const to = slotAudio(slot);
  if (!to) return;
  const all = [...document.querySelectorAll('audio')];
  const from = all.find((a) => !a.paused) || (lastPlayed && lastPlayed.isConnected ? lastPlayed : to);
  const wasPlaying = !from.paused;
  const at = from.currentTime;
  for (const a of all) if (a !== to) a.pause();
  to.currentTime = Math.min(at, Number.isFinite(to.duration) ? to.duration : Infinity);
  lastPlayed = to;
  for (const [k, b] of playButtons.entries()) b.setAttribute('aria-pressed', String(k === slot));
  if (wasPlaying || from === to) to.play().catch(() => {});
}

for (const [k, b] of playButtons.entries()) b.addEventListener('click', () => playSlot(k));
for (const s of slotSelects) s.addEventListener('change', () => matchLevels());
$('pause').addEventListener('click', () => { for (const a of document.querySelectorAll('audio')) a.pause(); });
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  // Not while a number or a word is typed, or a choice is made with keys.
  if (t && ((t.tagName === 'INPUT' && !['file', 'button', 'submit', 'checkbox'].includes(t.type)) ||
    t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) return;
  if (e.key === '1' || e.key === '2' || e.key === '3') {
    e.preventDefault();
    playSlot(Number(e.key) - 1);
  }
});

// ---- the waveform view -----------------------------------------------------------

// A view of the result's samples (the source's behind them, where it could
// be measured) that zooms and pans by wheel, pinch, drag and keys, with a
// playhead that follows the players and a click that seeks them.
function waveformView(r, preview, m) {
  const canvas = element('canvas', { className: 'wave', tabIndex: 0 });
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', 'waveform of the result: wheel, pinch or + and − zoom; drag or the arrow keys pan; a click or Enter moves the players there');
  const range = element('p', { className: 'hint range' });
  const box = element('div', { className: 'view' }, canvas, range,
    element('p', { className: 'hint', textContent: 'Wheel or pinch to zoom, drag or ← → to pan, + − 0 keys, click to play from there.' }));
  const duration = m.frames / m.rate;
  const v = { start: 0, span: duration, raw: null, rawKey: '', timer: 0, following: false };
  let source = null;
  const audios = () => [r.previewAudio, r.sourceAudio].filter(Boolean);

  const clampView = () => {
    v.span = Math.min(Math.max(v.span, Math.min(duration, 64 / m.rate)), duration);
    v.start = Math.min(Math.max(v.start, 0), Math.max(0, duration - v.span));
  };
  const currentTime = () => {
    const playing = audios().find((a) => !a.paused);
    const a = playing || (lastPlayed && audios().includes(lastPlayed) ? lastPlayed : r.previewAudio);
    return a ? a.currentTime : 0;
  };

  // The samples themselves, once the view is finer than the outline.
  const wantRaw = (width) => {
    const first = Math.floor(v.start * m.rate);
    const last = Math.min(m.frames, Math.ceil((v.start + v.span) * m.rate) + 1);
    if ((last - first) / width >= m.block || last - first > 4000000) { v.raw = null; return; }
    const key = `${first}:${last}`;
    if (v.rawKey === key) return;
    v.rawKey = key;
    preview.blob.slice(m.start + 2 * first, m.start + 2 * last).arrayBuffer().then((buf) => {
      if (v.rawKey !== key) return;
      v.raw = { first, samples: new Int16Array(buf.byteLength >> 1 << 1 === buf.byteLength ? buf : buf.slice(0, buf.byteLength - 1)) };
      draw();
    });
  };

  const drawOutline = (g, o, rate, w, h, color) => {
    g.fillStyle = color;
    const perPx = v.span / w;
    for (let x = 0; x < w; ++x) {
      const t0 = v.start + x * perPx;
      const b0 = Math.floor(t0 * rate / o.block);
      const b1 = Math.max(b0 + 1, Math.ceil((t0 + perPx) * rate / o.block));
      let lo = 1;
      let hi = -1;
      for (let b = b0; b < Math.min(b1, o.lo.length); ++b) {
        if (o.lo[b] < lo) lo = o.lo[b];
        if (o.hi[b] > hi) hi = o.hi[b];
      }
      if (hi < lo) continue;
      const y0 = (1 - hi) * h / 2;
      const y1 = (1 - lo) * h / 2;
      g.fillRect(x, y0, 1, Math.max(1, y1 - y0));
    }
  };

  function draw() {
    const dpr = window.devicePixelRatio || 1;
    const cssW = canvas.clientWidth || 300;
    const cssH = canvas.clientHeight || 160;
    const w = Math.round(cssW * dpr);
    const h = Math.round(cssH * dpr);
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, w, h);
    const axis = Math.round(18 * dpr);
    const ph = h - axis;
    g.fillStyle = '#e8e8e8';
    g.fillRect(0, ph / 2, w, 1);
    if (source) drawOutline(g, source, source.rate, w, ph, 'rgba(31,111,209,0.6)');
    wantRaw(w);
    if (v.raw) {
      g.strokeStyle = '#d9640f';
      g.lineWidth = Math.max(1, dpr);
      g.beginPath();
      const { first, samples } = v.raw;
      for (let i = 0; i < samples.length; ++i) {
        const x = ((first + i) / m.rate - v.start) / v.span * w;
        const y = (1 - samples[i] / 32768) * ph / 2;
        if (i === 0) g.moveTo(x, y);
        else g.lineTo(x, y);
        if (i + 1 < samples.length) g.lineTo(((first + i + 1) / m.rate - v.start) / v.span * w, y); // held
      }
      g.stroke();
    } else {
      drawOutline(g, m, m.rate, w, ph, '#d9640f');
    }
    // Time axis, its text no smaller than 12 CSS px.
    g.fillStyle = '#444';
    g.font = `${Math.round(12 * dpr)}px system-ui, sans-serif`;
    g.textBaseline = 'bottom';
    const steps = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 3600];
    const tick = steps.find((s) => s * w / v.span >= 90 * dpr) || 3600;
    for (let t = Math.ceil(v.start / tick) * tick; t <= v.start + v.span; t += tick) {
      const x = (t - v.start) / v.span * w;
      g.fillRect(x, ph, 1, 4 * dpr);
      const label = timeText(t, tick);
      if (x + 2 * dpr + g.measureText(label).width <= w) g.fillText(label, x + 2 * dpr, h);
    }
    // The playhead.
    const now = currentTime();
    if (now >= v.start && now <= v.start + v.span) {
      g.fillStyle = '#111';
      g.fillRect((now - v.start) / v.span * w - dpr / 2, 0, Math.max(1, dpr), ph);
    }
    canvas.dataset.playhead = now.toFixed(3);
    canvas.dataset.start = v.start.toFixed(4);
    canvas.dataset.span = v.span.toFixed(4);
    range.textContent = `Showing ${timeText(v.start, v.span / 10)} to ${timeText(v.start + v.span, v.span / 10)} of ` +
      `${timeText(duration, duration / 10)}; playhead at ${timeText(now, 0.01)}.`;
  }

  const zoom = (factor, at) => {
    const t = v.start + at * v.span;
    v.span *= factor;
    clampView();
    v.start = t - at * v.span;
    clampView();
    draw();
  };
  const pan = (fraction) => {
    v.start += fraction * v.span;
    clampView();
    draw();
  };
  const seek = (t) => {
    for (const a of audios()) a.currentTime = Math.min(t, Number.isFinite(a.duration) ? a.duration : t);
    draw();
  };
  const fractionAt = (e) => {
    const rect = canvas.getBoundingClientRect();
    return Math.min(Math.max((e.clientX - rect.left) / Math.max(rect.width, 1), 0), 1);
  };

  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) pan((e.deltaX || e.deltaY) / 500);
    else zoom(Math.exp(e.deltaY / 300), fractionAt(e));
  }, { passive: false });
  const pointers = new Map();
  let drag = null;
  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture(e.pointerId);
    pointers.set(e.pointerId, e.clientX);
    drag = { x: e.clientX, start: v.start, moved: false, pinch: pointers.size === 2 ? pinchOf() : null };
  });
  const pinchOf = () => {
    const xs = [...pointers.values()];
    return { width: Math.abs(xs[0] - xs[1]) || 1, span: v.span, mid: (xs[0] + xs[1]) / 2 };
  };
  canvas.addEventListener('pointermove', (e) => {
    if (!drag || !pointers.has(e.pointerId)) return;
    pointers.set(e.pointerId, e.clientX);
    const rect = canvas.getBoundingClientRect();
    if (pointers.size === 2 && drag.pinch) {
      const now = pinchOf();
      const at = fractionAt({ clientX: drag.pinch.mid });
      const t = v.start + at * v.span;
      v.span = drag.pinch.span * drag.pinch.width / now.width;
      clampView();
      v.start = t - at * v.span;
      clampView();
      drag.moved = true;
      draw();
      return;
    }
    const dx = e.clientX - drag.x;
    if (Math.abs(dx) > 3) drag.moved = true;
    if (drag.moved) {
      v.start = drag.start - dx / Math.max(rect.width, 1) * v.span;
      clampView();
      draw();
    }
  });
  const up = (e) => {
    pointers.delete(e.pointerId);
    if (drag && !drag.moved && pointers.size === 0) seek(v.start + fractionAt(e) * v.span);
    if (pointers.size === 0) drag = null;
  };
  canvas.addEventListener('pointerup', up);
  canvas.addEventListener('pointercancel', (e) => { pointers.delete(e.pointerId); drag = null; });
  canvas.addEventListener('keydown', (e) => {
    const keys = {
      '+': () => zoom(0.5, 0.5), '=': () => zoom(0.5, 0.5), '-': () => zoom(2, 0.5),
      '0': () => { v.start = 0; v.span = duration; clampView(); draw(); },
      ArrowLeft: () => pan(-0.25), ArrowRight: () => pan(0.25),
      Home: () => pan(-Infinity), End: () => pan(Infinity),
      Enter: () => seek(v.start + v.span / 2),
    };
    if (keys[e.key]) {
      e.preventDefault();
      e.stopPropagation();
      keys[e.key]();
    }
  });

  // While a player plays, the playhead moves, and the view follows it.
  const tick = () => {
    const playing = audios().some((a) => !a.paused);
    const now = currentTime();
    if (playing && (now > v.start + v.span || now < v.start)) {
      v.start = now - v.span * 0.1;
      clampView();
    }
    draw();
    v.following = playing;
    if (playing) v.timer = requestAnimationFrame(tick);
  };
  const resize = new ResizeObserver(() => draw());
  resize.observe(canvas);
  clampView();
  requestAnimationFrame(draw);
  return {
    box,
    follow() { if (!v.following) { v.following = true; v.timer = requestAnimationFrame(tick); } },
    stop() { cancelAnimationFrame(v.timer); resize.disconnect(); },
    setSource(o) { source = o; draw(); },
    draw,
  };
}

function timeText(t, step) {
  const digits = step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
  if (t >= 60) {
    const min = Math.floor(t / 60);
    const s = (t - 60 * min).toFixed(digits).padStart(digits ? digits + 3 : 2, '0');
    return `${min}:${s}`;
  }
  return `${t.toFixed(digits)} s`;
}

// The source's level where krelby's worker could not measure it (a format
// other than WAV): the browser's own decoder, which holds the whole sound
// at once, for a source whose length is known and short enough.
const kDecodedBytes = 64 << 20;
async function decodedLevel(file) {
  if (typeof OfflineAudioContext === 'undefined') return null;
  const length = await lengthOfFile(file);
  if (!length || length.frames * (44100 / length.rate) * (length.channels + 1) * 4 > kDecodedBytes) return null;
  try {
    const ctx = new OfflineAudioContext(1, 1, 44100);
    const audio = await ctx.decodeAudioData(await file.arrayBuffer());
    let squares = 0;
    let n = 0;
    const mixed = new Float32Array(audio.length);
    for (let c = 0; c < audio.numberOfChannels; ++c) {
      const d = audio.getChannelData(c);
      for (let i = 0; i < d.length; ++i) mixed[i] += d[i] / audio.numberOfChannels;
    }
    for (let i = 0; i < mixed.length; ++i) squares += mixed[i] * mixed[i];
    n = mixed.length;
    return n ? 20 * Math.log10(Math.sqrt(squares / n)) : null;
  } catch (e) {
    return null;
  }
}

// ---- one press of Convert --------------------------------------------------

async function convert(event) {
  event.preventDefault();
  if (running || convertButton.disabled) return;
  // Busy from the press on: the sizes are read before the run starts.
  convertButton.disabled = true;
  statusLine.textContent = 'Preparing…';
  try {
    await convertChosen();
  } finally {
    convertButton.disabled = false;
    cancelButton.disabled = true;
  }
}

async function convertChosen() {
  clearErrors();
  const chosen = droppedFiles || [...fileInput.files];
  if (chosen.length === 0) {
    showError('Choose or drop one or more sound files (or .bin streams to play back)', 'files');
    statusLine.textContent = 'Nothing to convert yet.';
    return;
  }
  const streams = chosen.filter((f) => /\.bin$/i.test(f.name));
  const sources = chosen.filter((f) => !/\.bin$/i.test(f.name));
  const notes = [];
  const runs = [];
  if (sources.length) runs.push({ args: conversionArgs(notes), files: sources });
  if (streams.length) {
    if (value('sample-rate') === '') {
      showError('A .bin does not carry its rate: fill in Rate of a .bin', 'sample-rate');
      statusLine.textContent = 'Nothing was made: see the message above.';
      return;
    }
    runs.push({ args: decodeArgs(notes), files: streams, decode: true });
  }
  const hzArg = runs[0].args.find((a) => a.startsWith('--hz='));
  const rate = hzArg ? { hz: Number(hzArg.slice(5)) }
    : Number((runs[0].args.find((a) => a.startsWith('--rate=')) || '--rate=50').slice(7));
  let need = 0;
  for (const run of runs) {
    const n = await expectedBytes(run.files, rate, run.decode);
    need = n === null || need === null ? null : need + n;
  }
  const refusal = await storageRefusal(need);
  if (refusal) {
    showError(refusal, 'files');
    statusLine.textContent = refusal + '.';
    return;
  }

  cancelButton.disabled = false;
  const started = performance.now();
  progressTo(0, started, 'Converting');
  const total = chosen.reduce((n, f) => n + f.size, 0) || 1;
  const made = [];
  let failed = false;
  try {
    let before = 0;
    for (const run of runs) {
      const inputs = run.files.map((f) => ({ name: f.name.replace(/\//g, '_'), file: f }));
      const size = run.files.reduce((n, f) => n + f.size, 0);
      let gainStarted = 0;
      const r = await runKrelby(run.args, inputs, (phase, done, all) => {
        const part = all > 0 ? Math.min(done / all, 1) : 0;
        if (phase === 2) {
          statusLine.textContent = 'Measuring the results for listening…';
          return;
        }
        if (phase === 1) {
          if (!gainStarted) gainStarted = performance.now();
          progressTo(part, gainStarted, 'Trying loudness settings on your sound');
          return;
        }
        progressTo((before + size * part) / total, started, run.decode ? 'Playing back the .bin' : 'Converting');
      });
      before += size;
      const err = withoutBanner(r.err);
      const errors = err.filter((l) => !/krelby: wrote /.test(l) && !/^couldn't open wave file$/.test(l) &&
        !kInterleaved.test(l));
      for (const line of errors) showError(line);
      if (r.status !== 0) failed = true;
      const names = inputs.map((f) => f.name);
      for (const [k, f] of inputs.entries()) {
        const several = inputs.length > 1;
        const prefix = several ? '/in/' + f.name + ': ' : '';
        const mine = outputsOf(f.name, names, r.files);
        if (mine.length === 0) continue;
        const reportLine = r.out.filter((l) => l.startsWith(prefix) && l.slice(prefix.length).startsWith('report: '))
          .map((l) => l.slice(prefix.length))[0] || '';
        const wrote = r.err.map((l) => /wrote (.+?) \((\d+) steps at (\d+) Hz/.exec(l)).find((x) => x && mine.some((o) => x[1].endsWith(o.name)));
        const preview = mine.find((o) => o.name.endsWith('.wav'));
        const sourceMeasured = r.analysis['/in/' + f.name];
        const interleaved = err.map((l) => kInterleaved.exec(l)).find((m) => m && m[1] === f.name);
        const hints = interleaved ? [channelsHint(Number(interleaved[2]))] : [];
        made.push({
          sourceName: f.name, sourceFile: run.decode ? null : run.files[k], decoded: !!run.decode,
          settings: settingsText(run.args), notes: [...notes, ...hints], reportLine, files: mine, analysis: r.analysis,
          rendering: value('preview'), hz: wrote ? Number(wrote[3]) : null,
          previewLevel: preview && r.analysis[preview.name] ? r.analysis[preview.name].dbfs : null,
          sourceLevel: sourceMeasured ? sourceMeasured.dbfs : run.decode ? undefined : await decodedLevel(run.files[k]),
          sourceOutline: sourceMeasured || null, ms: r.ms,
        });
      }
    }
    for (const r of made) {
      addResult(r);
      if (r.view && r.sourceOutline) r.view.setSource(r.sourceOutline);
    }
    clearProgress();
    const count = made.reduce((n, r) => n + r.files.length, 0);
    if (failed && made.length === 0) statusLine.textContent = 'Nothing was made: see the message above.';
    else statusLine.textContent = count ? `Done: ${count} files to download.` : 'Nothing was written.';
    if (notes.length) statusLine.textContent += ' ' + notes.join(' ');
  } catch (e) {
    clearProgress();
    statusLine.textContent = e.message === 'cancelled' ? 'Cancelled: nothing was kept.' : 'krelby stopped: ' + e.message;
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

// The amp field is krelby's to choose when the loudness is.
const gainSelect = $('gain');
const ampInput = $('amp');
const syncAmp = () => { ampInput.disabled = gainSelect.value !== ''; };
gainSelect.addEventListener('change', syncAmp);
syncAmp();

// The rate field's range and default follow its unit.
const rateInput = $('rate');
const rateUnit = $('rate-unit');
const syncRate = () => {
  const hz = rateUnit.value === 'hz';
  rateInput.placeholder = hz ? 'half the source\'s' : '50';
  if (hz) rateInput.removeAttribute('max');
  else rateInput.max = '1000';
};
rateUnit.addEventListener('change', syncRate);
syncRate();

// The channel number counts only when one channel is chosen.
const channelsSelect = $('channels');
const channelInput = $('channel');
const syncChannel = () => { channelInput.disabled = channelsSelect.value !== 'one'; };
channelsSelect.addEventListener('change', syncChannel);
syncChannel();

form.addEventListener('submit', convert);
// For the browser test: one run of krelby, as the page runs it, on Files.
window.krelbyRun = (args, inputs, listen = false) => runKrelby(args, inputs, () => {}, listen);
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
