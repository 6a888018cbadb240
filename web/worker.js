// One run of krelby's own main in a worker. The sources are read from the
// chosen files where they lie (WORKERFS under /in: nothing is copied whole);
// the outputs under /out are kept as they are written: all but their first
// bytes go to the page 8 MiB at a time, where they become Blobs that the
// browser may hold on disk, so that neither the module nor this worker ever
// holds a whole output. The page builds this worker from text it carries
// (krelby.js joined to memory.js, wav.js and this file) and hands over the
// compiled module, so that it runs from a file:// page and needs no network.
// After the run, what the page plays is measured here, on the Blobs the
// page hands back: each WAV's level (RMS), an outline of its samples for the
// waveform view, and a copy an audio element can play when the rate is
// outside what it plays.
'use strict';

// Bytes at the start of each output kept writable (krelby rewrites the
// header's sizes at the end), and bytes gathered before they go to the page.
const kHeadBytes = 1 << 16;
const kPieceBytes = 8 << 20;
// Bytes read at a time when the outputs are measured.
const kReadBytes = 4 << 20;
// What an audio element plays at every browser.
const kPlayableLow = 3000;
const kPlayableHigh = 96000;
// The most blocks of the waveform outline: finer detail is read from the
// file when the view zooms in that far.
const kOutlineBlocks = 1 << 18;
const kEIO = 29; // emscripten's errno numbers

const reader = new FileReaderSync();

// ---- the sources' reads --------------------------------------------------------

// WORKERFS as emscripten has it, but read a few MiB ahead (krelby asks for
// a quarter of a MiB at a time) and each buffer read handed back once its
// bytes are used, so that a long source leaves nothing behind.
function readSourcesInPlace(FS) {
  FS.filesystems.WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
    const node = stream.node;
    const file = node.contents;
    if (position >= file.size) return 0;
    const n = Math.min(length, file.size - position);
    let ahead = node.readAhead;
    if (!ahead || position < ahead.at || position + n > ahead.at + ahead.bytes.length) {
      if (ahead) release(ahead.bytes);
      ahead = node.readAhead = { at: position, bytes: readBytes(reader, file, position, position + Math.max(n, kReadBytes)) };
    }
    buffer.set(ahead.bytes.subarray(position - ahead.at, position - ahead.at + n), offset);
    return n;
  };
}

// ---- the outputs' file system ------------------------------------------------

// Each file under /out: its first kHeadBytes kept here (rewritten at the
// end), then pieces of kPieceBytes posted to the page as they fill
// ({ type: 'piece', file: the node's id, bytes, length }); the last piece
// goes when the run ends. What went to the page is no longer here: a write
// or a read there fails (krelby only appends past the head).
function chunkedFiles(FS) {
  const MEMFS = FS.filesystems.MEMFS;
  const bufferOf = (node) => {
    if (!node.head) {
      node.head = new Uint8Array(kHeadBytes);
      node.sentEnd = kHeadBytes; // the page holds [kHeadBytes, sentEnd)
      node.tail = new Uint8Array(kPieceBytes);
      node.tailLen = 0;
    }
    return node;
  };
  const writeAt = (node, src, at) => {
    if (at < kHeadBytes) {
      const n = Math.min(src.length, kHeadBytes - at);
      node.head.set(src.subarray(0, n), at);
      return n;
    }
    if (at < node.sentEnd) throw new FS.ErrnoError(kEIO); // only the start is rewritten
    const i = at - node.sentEnd;
    const n = Math.min(src.length, kPieceBytes - i);
    node.tail.set(src.subarray(0, n), i);
    node.tailLen = Math.max(node.tailLen, i + n);
    if (node.tailLen === kPieceBytes) sendTail(node);
    return n;
  };
  const fileStream = {
    llseek: MEMFS.stream_ops.llseek,
    write(stream, buffer, offset, length, position) {
      const node = bufferOf(stream.node);
      let done = 0;
      while (done < length) {
        const at = position + done;
        // Past the end: zeros up to there.
        while (at >= kHeadBytes && at > node.sentEnd + node.tailLen) {
          const gap = Math.min(at - node.sentEnd - node.tailLen, kPieceBytes - node.tailLen);
          node.tail.fill(0, node.tailLen, node.tailLen + gap);
          node.tailLen += gap;
          if (node.tailLen === kPieceBytes) sendTail(node);
        }
        const n = writeAt(node, buffer.subarray(offset + done, offset + length), at);
        done += n;
        node.usedBytes = Math.max(node.usedBytes, at + n);
      }
      node.timestamp = Date.now();
      return length;
    },
    read(stream, buffer, offset, length, position) {
      const node = stream.node;
      if (!node.head || position >= node.usedBytes) return 0;
      const n = Math.min(length, node.usedBytes - position);
      for (let at = position; at < position + n;) {
        let part;
        if (at < kHeadBytes) {
          part = node.head.subarray(at, Math.min(position + n, kHeadBytes));
        } else if (at >= node.sentEnd) {
          part = node.tail.subarray(at - node.sentEnd, position + n - node.sentEnd);
        } else {
          throw new FS.ErrnoError(kEIO); // with the page by now
        }
        buffer.set(part, offset + at - position);
        at += part.length;
      }
      return n;
    },
  };
  const fileNode = {
    getattr: MEMFS.node_ops.getattr,
    setattr(node, attr) {
      if (attr.mode !== undefined) node.mode = attr.mode;
      if (attr.timestamp !== undefined) node.timestamp = attr.timestamp;
      if (attr.size !== undefined && attr.size !== node.usedBytes) {
        if (attr.size !== 0 || (node.head && node.sentEnd > kHeadBytes)) throw new FS.ErrnoError(kEIO);
        node.head = null;
        node.usedBytes = 0;
      }
    },
  };
  const root = FS.lookupPath('/out').node;
  const dirMknod = root.node_ops.mknod;
  root.node_ops = Object.assign({}, root.node_ops, {
    mknod(parent, name, mode, dev) {
      const node = dirMknod(parent, name, mode, dev);
      if (FS.isFile(node.mode)) {
        node.node_ops = fileNode;
        node.stream_ops = fileStream;
        node.usedBytes = 0;
        node.head = null;
      }
      return node;
    },
  });
}

// The bytes gathered past the head go to the page (moved, not copied).
function sendTail(node) {
  if (node.tailLen === 0) return;
  const bytes = node.tail.buffer;
  self.postMessage({ type: 'piece', file: node.id, bytes, length: node.tailLen }, [bytes]);
  node.sentEnd += node.tailLen;
  node.tailLen = 0;
  node.tail = new Uint8Array(kPieceBytes);
}

// A finished output for the page: its last piece sent, its head as bytes.
function finishedFile(name, node) {
  if (!node.head) return { name, file: node.id, head: new Uint8Array(0) };
  if (node.usedBytes > kHeadBytes) sendTail(node);
  return { name, file: node.id, head: node.head.slice(0, Math.min(node.usedBytes, kHeadBytes)) };
}

// ---- the temporary files -------------------------------------------------------

// krelby's unnamed temporary files under /tmp (what waits on the optimal
// encoder's decisions past its memory budget, which the native build keeps
// in $TMPDIR) go to the browser's disk where it has one for the page: the
// origin's private file system, read and written in place through sync
// access handles opened before the run. Elsewhere (a page opened from its
// folder in Chromium), or once all of them are in use, they stay in the
// worker's memory (MEMFS).
const kTempFiles = 8;
const kTempFolder = 'krelby-temporary';
const kENOSPC = 51;

async function openTempFiles() {
  try {
    const root = await navigator.storage.getDirectory();
    const all = await root.getDirectoryHandle(kTempFolder, { create: true });
    // What ended runs left (a run going on elsewhere holds its own files).
    const left = [];
    for await (const name of all.keys()) left.push(name);
    for (const name of left) await all.removeEntry(name, { recursive: true }).catch(() => {});
    const name = `${Date.now()}-${Math.random().toString(36).slice(2)}`;
    const folder = await all.getDirectoryHandle(name, { create: true });
    const handles = [];
    for (let i = 0; i < kTempFiles; ++i) {
      handles.push(await (await folder.getFileHandle(String(i), { create: true })).createSyncAccessHandle());
    }
    return {
      free: handles.slice(),
      async remove() {
        for (const h of handles) h.close();
        await all.removeEntry(name, { recursive: true }).catch(() => {});
      },
    };
  } catch (e) {
    return null;
  }
}

function tempFilesOnDisk(FS, temp) {
  const MEMFS = FS.filesystems.MEMFS;
  // A file's handle goes back to the free ones once it is unlinked and
  // closed (krelby unlinks a temporary file as soon as it has opened it).
  const letGo = (node) => {
    if (node.handle && node.unlinked && !node.opened) {
      node.handle.truncate(0);
      temp.free.push(node.handle);
      node.handle = null;
    }
  };
  const failure = (e) => new FS.ErrnoError(e && e.name === 'QuotaExceededError' ? kENOSPC : kEIO);
  const fileStream = {
    llseek: MEMFS.stream_ops.llseek,
    open(stream) {
      stream.node.opened += 1;
    },
    close(stream) {
      stream.node.opened -= 1;
      letGo(stream.node);
    },
    write(stream, buffer, offset, length, position) {
      const node = stream.node;
      let n;
      try {
        n = node.handle.write(buffer.subarray(offset, offset + length), { at: position });
      } catch (e) {
        throw failure(e);
      }
      node.usedBytes = Math.max(node.usedBytes, position + n);
      node.timestamp = Date.now();
      return n;
    },
    read(stream, buffer, offset, length, position) {
      const node = stream.node;
      const n = Math.max(0, Math.min(length, node.usedBytes - position));
      try {
        return n ? node.handle.read(buffer.subarray(offset, offset + n), { at: position }) : 0;
      } catch (e) {
        throw failure(e);
      }
    },
  };
  const fileNode = {
    getattr: MEMFS.node_ops.getattr,
    setattr(node, attr) {
      if (attr.mode !== undefined) node.mode = attr.mode;
      if (attr.timestamp !== undefined) node.timestamp = attr.timestamp;
      if (attr.size !== undefined) {
        try {
          node.handle.truncate(attr.size);
        } catch (e) {
          throw failure(e);
        }
        node.usedBytes = attr.size;
      }
    },
  };
  const dir = FS.lookupPath('/tmp').node;
  const dirOps = dir.node_ops;
  dir.node_ops = Object.assign({}, dirOps, {
    mknod(parent, name, mode, dev) {
      const node = dirOps.mknod(parent, name, mode, dev);
      if (FS.isFile(node.mode) && temp.free.length) {
        node.handle = temp.free.pop();
        node.node_ops = fileNode;
        node.stream_ops = fileStream;
        node.usedBytes = 0;
        node.opened = 0;
        node.unlinked = false;
      }
      return node;
    },
    unlink(parent, name) {
      const node = FS.lookupNode(parent, name);
      dirOps.unlink(parent, name);
      node.unlinked = true;
      letGo(node);
    },
  });
}

// ---- measuring a WAV -----------------------------------------------------------

// Calls fn(Float32Array of mono values in -1..1, first frame) over a WAV's
// frames, channels averaged, a few MiB at a time (the values' array is
// reused from one call to the next).
function eachFrames(blob, w, fn) {
  const frame = w.width * w.channels;
  const perRead = Math.max(1, Math.floor(kReadBytes / frame));
  const values = new Float32Array(Math.min(perRead, w.frames));
  for (let f = 0; f < w.frames; f += perRead) {
    const bytes = readBytes(reader, blob, w.start + f * frame, w.start + (f + Math.min(perRead, w.frames - f)) * frame);
    const n = Math.floor(bytes.length / frame);
    const v = new DataView(bytes.buffer);
    const out = values.subarray(0, n);
    for (let i = 0; i < n; ++i) {
      let sum = 0;
      for (let c = 0; c < w.channels; ++c) {
        const at = i * frame + c * w.width;
        if (w.tag === 3) sum += v.getFloat32(at, true);
        else if (w.width === 1) sum += (v.getUint8(at) - 128) / 128;
        else if (w.width === 2) sum += v.getInt16(at, true) / 32768;
        else if (w.width === 3) sum += ((v.getInt8(at + 2) << 16) | (v.getUint8(at + 1) << 8) | v.getUint8(at)) / 8388608;
        else sum += v.getInt32(at, true) / 2147483648;
      }
      out[i] = sum / w.channels;
    }
    release(bytes);
    fn(out, f);
    if (n === 0) break; // the file is shorter than its header says
  }
}

// RMS in dBFS and the outline (min and max of each block of frames).
function measure(blob, w) {
  let block = 1;
  while (Math.ceil(w.frames / block) > kOutlineBlocks) block *= 2;
  const blocks = Math.ceil(w.frames / block);
  const lo = new Float32Array(blocks).fill(1);
  const hi = new Float32Array(blocks).fill(-1);
  let squares = 0;
  eachFrames(blob, w, (values, first) => {
    for (let i = 0; i < values.length; ++i) {
      const x = values[i];
      squares += x * x;
      const b = Math.floor((first + i) / block);
      if (x < lo[b]) lo[b] = x;
      if (x > hi[b]) hi[b] = x;
    }
  });
  const rms = w.frames ? Math.sqrt(squares / w.frames) : 0;
  return { rms, dbfs: rms > 0 ? 20 * Math.log10(rms) : -Infinity, rate: w.rate, frames: w.frames,
    channels: w.channels, block, lo, hi };
}

function wavHeader(rate, frames) {
  const out = new DataView(new ArrayBuffer(44));
  const text = (at, s) => [...s].forEach((c, i) => out.setUint8(at + i, c.charCodeAt(0)));
  const bytes = Math.min(frames * 2, 0xffffffff - 36);
  text(0, 'RIFF');
  out.setUint32(4, 36 + bytes, true);
  text(8, 'WAVEfmt ');
  out.setUint32(16, 16, true);
  out.setUint16(20, 1, true);
  out.setUint16(22, 1, true);
  out.setUint32(24, rate, true);
  out.setUint32(28, rate * 2, true);
  out.setUint16(32, 2, true);
  out.setUint16(34, 16, true);
  text(36, 'data');
  out.setUint32(40, bytes, true);
  return out.buffer;
}

// A copy of a 16-bit mono WAV an audio element can play, when its rate is
// outside what it plays: each sample repeated (a low rate) or every k-th
// kept (a high one). For listening only; the download is krelby's own file.
async function playable(blob, w) {
  if (w.rate >= kPlayableLow && w.rate <= kPlayableHigh) return null;
  const low = w.rate < kPlayableLow;
  const k = low ? Math.ceil(kPlayableLow / Math.max(w.rate, 1)) : Math.ceil(w.rate / kPlayableHigh);
  const playedAt = low ? w.rate * k : Math.floor(w.rate / k);
  const frames = low ? w.frames * k : Math.ceil(w.frames / k);
  const pieces = [wavHeader(playedAt, frames)];
  // Gathered into pieces of kPieceBytes: Firefox keeps a smaller Blob from
  // a Response (under a MiB) in memory.
  let piece = new Int16Array(kPieceBytes / 2);
  let filled = 0;
  const full = [];
  const put = (value) => {
    piece[filled++] = value;
    if (filled === piece.length) {
      full.push(piece);
      piece = new Int16Array(kPieceBytes / 2);
      filled = 0;
    }
  };
  const perRead = Math.floor(kReadBytes / 2 / k) * k;
  for (let f = 0; f < w.frames; f += perRead) {
    const n = Math.min(perRead, w.frames - f);
    const bytes = readBytes(reader, blob, w.start + 2 * f, w.start + 2 * (f + n));
    const s = new Int16Array(bytes.buffer, 0, bytes.length >> 1);
    if (low) {
      for (let i = 0; i < s.length * k; ++i) put(s[Math.floor(i / k)]);
    } else {
      for (let i = 0; i < s.length; i += k) put(s[i]);
    }
    release(bytes);
    for (const done of full.splice(0)) pieces.push(await blobOnDisk(done.buffer));
  }
  pieces.push(await blobOnDisk(piece.buffer, 2 * filled));
  return { blob: new Blob(pieces, { type: 'audio/wav' }), rate: w.rate, playedAt };
}

async function analyse(blob, withCopy) {
  const first = readBytes(reader, blob, 0, 65536);
  const w = wavLayout(first, blob.size);
  release(first);
  if (!w) return null;
  const m = measure(blob, w);
  m.bits = w.bits;
  m.start = w.start;
  if (withCopy && w.tag === 1 && w.width === 2 && w.channels === 1) m.playable = await playable(blob, w);
  return m;
}

// ---- the run -------------------------------------------------------------------

// The page's messages: { type: 'run', wasm, args, inputs } runs krelby and
// answers { type: 'ran', status, out, err, files, ms } once the outputs'
// pieces are sent ({ type: 'piece' } before it); { type: 'measure', files,
// inputs } then measures the outputs as the page has them (Blobs) and the
// sources, and answers { type: 'measured', analysis }.
self.onmessage = async (event) => {
  if (event.data.type === 'measure') {
    const analysis = await measureAll(event.data);
    const outlines = Object.values(analysis).filter(Boolean).flatMap((a) => [a.lo.buffer, a.hi.buffer]);
    self.postMessage({ type: 'measured', analysis }, outlines);
    return;
  }
  const { wasm, args, inputs } = event.data;
  const out = [];
  const err = [];
  let lastPost = 0;
  const m = await createKrelby({
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm));
      return {};
    },
    print: (line) => out.push(line),
    printErr: (line) => err.push(line),
    // Not more than a few times a second: the page only draws a bar.
    onProgress(phase, done, total) {
      const now = performance.now();
      if (now - lastPost < 100 && done < total) return;
      lastPost = now;
      self.postMessage({ type: 'progress', phase, done, total });
    },
    quit: (status, toThrow) => {
      throw toThrow;
    },
  });
  const FS = m.FS;
  FS.mkdir('/in');
  FS.mount(FS.filesystems.WORKERFS, { blobs: inputs.map((f) => ({ name: f.name, data: f.file })) }, '/in');
  readSourcesInPlace(FS);
  FS.mkdir('/out');
  chunkedFiles(FS);
  const temp = await openTempFiles();
  if (temp) tempFilesOnDisk(FS, temp);
  let status;
  let crashed = false;
  const started = performance.now();
  try {
    status = m.callMain(args);
  } catch (e) {
    crashed = !(e && e.name === 'ExitStatus');
    status = crashed ? 1 : e.status;
    if (crashed) {
      const text = String(e && e.message ? e.message : e);
      err.push('krelby: stopped: ' + (/memory|allocation/i.test(text) ? 'out of memory' : text));
    }
  }
  const ms = performance.now() - started;
  if (temp) await temp.remove();
  const files = [];
  // A run that stopped part way keeps nothing; krelby itself leaves only
  // whole outputs (its temporary names start with a dot).
  for (const name of crashed ? [] : FS.readdir('/out')) {
    if (name.startsWith('.') || name === '..') continue;
    const node = FS.lookupPath('/out/' + name).node;
    if (FS.isFile(node.mode)) files.push(finishedFile(name, node));
  }
  self.postMessage({ type: 'ran', status, out, err, files, ms, crashed }, files.map((f) => f.head.buffer));
};

async function measureAll({ files, inputs }) {
  const analysis = {};
  self.postMessage({ type: 'progress', phase: 2, done: 0, total: 0 });
  for (const f of files) {
    if (f.name.endsWith('.wav')) analysis[f.name] = await analyse(f.blob, true);
  }
  for (const f of inputs) {
    try {
      analysis['/in/' + f.name] = await analyse(f.file, false);
    } catch (e) {
      analysis['/in/' + f.name] = null;
    }
  }
  return analysis;
}
