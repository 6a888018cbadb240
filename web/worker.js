// One run of krelby's own main in a worker. The sources are read from the
// chosen files where they lie (WORKERFS under /in: nothing is copied whole);
// the outputs under /out are kept as they are written, a few MiB at a time,
// in Blobs (which the browser may hold on disk), so that neither the module
// nor this worker ever holds a whole output. The page builds this worker
// from text it carries (krelby.js joined to this file) and hands over the
// compiled module, so that it runs from a file:// page and needs no network.
// After the run, what the page plays is measured here: each WAV's level
// (RMS), an outline of its samples for the waveform view, and a copy an
// audio element can play when the rate is outside what it plays.
'use strict';

// Bytes at the start of each output kept writable (krelby rewrites the
// header's sizes at the end), and bytes gathered before they go to a Blob.
const kHeadBytes = 1 << 16;
const kBlobBytes = 8 << 20;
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

// ---- the outputs' file system ------------------------------------------------

function chunkedFiles(FS) {
  const MEMFS = FS.filesystems.MEMFS;
  const bufferOf = (node) => {
    if (!node.head) {
      node.head = new Uint8Array(kHeadBytes);
      node.blobs = [];
      node.blobsEnd = kHeadBytes; // the Blobs hold [kHeadBytes, blobsEnd)
      node.tail = new Uint8Array(kBlobBytes);
      node.tailLen = 0;
    }
    return node;
  };
  const flush = (node) => {
    node.blobs.push(new Blob([node.tail.subarray(0, node.tailLen)]));
    node.blobsEnd += node.tailLen;
    node.tailLen = 0;
    node.joined = null;
  };
  const writeAt = (node, src, at) => {
    if (at < kHeadBytes) {
      const n = Math.min(src.length, kHeadBytes - at);
      node.head.set(src.subarray(0, n), at);
      return n;
    }
    if (at < node.blobsEnd) throw new FS.ErrnoError(kEIO); // only the start is rewritten
    const i = at - node.blobsEnd;
    const n = Math.min(src.length, kBlobBytes - i);
    node.tail.set(src.subarray(0, n), i);
    node.tailLen = Math.max(node.tailLen, i + n);
    if (node.tailLen === kBlobBytes) flush(node);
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
        while (at >= kHeadBytes && at > node.blobsEnd + node.tailLen) {
          const gap = Math.min(at - node.blobsEnd - node.tailLen, kBlobBytes - node.tailLen);
          node.tail.fill(0, node.tailLen, node.tailLen + gap);
          node.tailLen += gap;
          if (node.tailLen === kBlobBytes) flush(node);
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
      const bytes = bytesOf(node, position, position + n);
      buffer.set(bytes, offset);
      return n;
    },
  };
  const fileNode = {
    getattr: MEMFS.node_ops.getattr,
    setattr(node, attr) {
      if (attr.mode !== undefined) node.mode = attr.mode;
      if (attr.timestamp !== undefined) node.timestamp = attr.timestamp;
      if (attr.size !== undefined && attr.size !== node.usedBytes) {
        if (attr.size !== 0) throw new FS.ErrnoError(kEIO);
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

// The bytes [from, to) of a file that chunkedFiles keeps.
function bytesOf(node, from, to) {
  const out = new Uint8Array(to - from);
  for (let at = from; at < to;) {
    let n;
    if (at < kHeadBytes) {
      n = Math.min(to, kHeadBytes) - at;
      out.set(node.head.subarray(at, at + n), at - from);
    } else if (at < node.blobsEnd) {
      if (!node.joined) node.joined = new Blob(node.blobs);
      n = Math.min(to, node.blobsEnd) - at;
      const slice = node.joined.slice(at - kHeadBytes, at - kHeadBytes + n);
      out.set(new Uint8Array(reader.readAsArrayBuffer(slice)), at - from);
    } else {
      n = to - at;
      out.set(node.tail.subarray(at - node.blobsEnd, at - node.blobsEnd + n), at - from);
    }
    at += n;
  }
  return out;
}

function blobOf(node) {
  if (!node.head) return new Blob([]);
  const used = node.usedBytes;
  if (used <= kHeadBytes) return new Blob([node.head.slice(0, used)]);
  return new Blob([node.head, ...node.blobs, node.tail.subarray(0, node.tailLen)]);
}

// ---- measuring a WAV -----------------------------------------------------------

// Calls fn(Float32Array of mono values in -1..1, first frame) over a WAV's
// frames, channels averaged, a few MiB at a time.
function eachFrames(blob, w, fn) {
  const frame = w.width * w.channels;
  const perRead = Math.max(1, Math.floor(kReadBytes / frame));
  for (let f = 0; f < w.frames; f += perRead) {
    const n = Math.min(perRead, w.frames - f);
    const buf = reader.readAsArrayBuffer(blob.slice(w.start + f * frame, w.start + (f + n) * frame));
    const v = new DataView(buf);
    const out = new Float32Array(n);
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
    fn(out, f);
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
function playable(blob, w) {
  if (w.rate >= kPlayableLow && w.rate <= kPlayableHigh) return null;
  const low = w.rate < kPlayableLow;
  const k = low ? Math.ceil(kPlayableLow / Math.max(w.rate, 1)) : Math.ceil(w.rate / kPlayableHigh);
  const playedAt = low ? w.rate * k : Math.floor(w.rate / k);
  const frames = low ? w.frames * k : Math.ceil(w.frames / k);
  const pieces = [wavHeader(playedAt, frames)];
  const perRead = Math.floor(kReadBytes / 2 / k) * k;
  for (let f = 0; f < w.frames; f += perRead) {
    const n = Math.min(perRead, w.frames - f);
    const s = new Int16Array(reader.readAsArrayBuffer(blob.slice(w.start + 2 * f, w.start + 2 * (f + n))));
    let out;
    if (low) {
      out = new Int16Array(n * k);
      for (let i = 0; i < out.length; ++i) out[i] = s[Math.floor(i / k)];
    } else {
      out = new Int16Array(Math.ceil(n / k));
      for (let i = 0; i < out.length; ++i) out[i] = s[i * k];
    }
    pieces.push(new Blob([out]));
  }
  return { blob: new Blob(pieces, { type: 'audio/wav' }), rate: w.rate, playedAt };
}

function analyse(blob, withCopy) {
  const first = new Uint8Array(reader.readAsArrayBuffer(blob.slice(0, 65536)));
  const w = wavLayout(first, blob.size);
  if (!w) return null;
  const m = measure(blob, w);
  m.bits = w.bits;
  m.start = w.start;
  if (withCopy && w.tag === 1 && w.width === 2 && w.channels === 1) m.playable = playable(blob, w);
  return m;
}

// ---- the run -------------------------------------------------------------------

self.onmessage = async (event) => {
  const { wasm, args, inputs, listen } = event.data;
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
  FS.mkdir('/out');
  chunkedFiles(FS);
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
  const files = [];
  // A run that stopped part way keeps nothing; krelby itself leaves only
  // whole outputs (its temporary names start with a dot).
  for (const name of crashed ? [] : FS.readdir('/out')) {
    if (name.startsWith('.') || name === '..') continue;
    const node = FS.lookupPath('/out/' + name).node;
    if (!FS.isFile(node.mode)) continue;
    files.push({ name, blob: blobOf(node) });
  }
  // Free the module's memory before measuring.
  for (const name of crashed ? [] : FS.readdir('/out')) {
    if (name !== '.' && name !== '..') try { FS.unlink('/out/' + name); } catch (e) { /* kept */ }
  }
  const analysis = {};
  if (listen && !crashed) {
    self.postMessage({ type: 'progress', phase: 2, done: 0, total: 0 });
    for (const f of files) {
      if (f.name.endsWith('.wav')) analysis[f.name] = analyse(f.blob, true);
    }
    for (const f of inputs) {
      try {
        analysis['/in/' + f.name] = analyse(f.file, false);
      } catch (e) {
        analysis['/in/' + f.name] = null;
      }
    }
  }
  const transfer = [];
  for (const a of Object.values(analysis)) if (a) transfer.push(a.lo.buffer, a.hi.buffer);
  self.postMessage({ type: 'done', status, out, err, files, analysis, ms }, transfer);
};
