// The length of a sound file, read cheaply from its first and last bytes,
// for the page's storage check before a run: the frames, channels and rate
// the sound library will give krelby. Only what the file itself says is
// used; null when the length cannot be told that way (the page then does
// not check).
'use strict';

// Bytes the page reads from each end of a source.
const kLengthHeadBytes = 1 << 16;
const kLengthTailBytes = 1 << 16;

// soundLength(head, tail, size): head and tail are Uint8Arrays of the first
// and last bytes of a file of size bytes (tail may be the same bytes as head
// for a short file). Gives { frames, channels, rate } or null.
function soundLength(head, tail, size) {
  const id = (b, at) => at + 4 <= b.length ? String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]) : '';
  const whole = (r) => r && r.channels > 0 && r.rate > 0 && Number.isFinite(r.frames) && r.frames >= 0 ? r : null;
  const four = id(head, 0);
  if (four === 'RIFF' || four === 'RF64') {
    const w = wavLayout(head, size);
    return whole(w && { frames: w.frames, channels: w.channels, rate: w.rate });
  }
  if (four === 'fLaC') return whole(flacLength(head, 4));
  if (four === 'OggS') return whole(oggLength(head, tail));
  if (four === 'FORM') return whole(aiffLength(head));
  if (four === 'caff') return whole(cafLength(head, size));
  if (four === '.snd') return whole(auLength(head, size));
  if (four === 'riff' && head[4] === 0x2e && head[5] === 0x91) return whole(w64Length(head, size));
  return whole(mp3Length(head, size));
}

// FLAC's STREAMINFO block (the first after "fLaC"): rate, channels and the
// total samples (0: not known).
function flacLength(b, at) {
  if (at + 4 + 18 > b.length || (b[at] & 0x7f) !== 0) return null;
  const s = at + 4;
  const rate = (b[s + 10] << 12) | (b[s + 11] << 4) | (b[s + 12] >> 4);
  const channels = ((b[s + 12] >> 1) & 7) + 1;
  const frames = (b[s + 13] & 0x0f) * 2 ** 32 + ((b[s + 14] << 24) >>> 0) + (b[s + 15] << 16) + (b[s + 16] << 8) + b[s + 17];
  return frames ? { frames, channels, rate } : null;
}

// Ogg: the first page's packet names the codec; the last page of the same
// stream (searched for from the end) holds the granule position, the end
// in samples (48 kHz for Opus, which the sound library gives at a rate Opus
// decodes to, the source's when it is one of those).
function oggLength(head, tail) {
  if (head.length < 28) return null;
  const v = new DataView(head.buffer, head.byteOffset, head.byteLength);
  const serial = v.getUint32(14, true);
  const packet = 27 + head[26];
  const text = (at, n) => String.fromCharCode(...head.subarray(at, at + n));
  let info;
  if (head[packet] === 1 && text(packet + 1, 6) === 'vorbis' && packet + 16 <= head.length) {
    info = { channels: head[packet + 11], rate: v.getUint32(packet + 12, true), perSample: 1, skip: 0 };
  } else if (text(packet, 8) === 'OpusHead' && packet + 16 <= head.length) {
    const input = v.getUint32(packet + 12, true);
    const rate = [8000, 12000, 16000, 24000, 48000].includes(input) ? input : 48000;
    info = { channels: head[packet + 9], rate, perSample: 48000 / rate, skip: v.getUint16(packet + 10, true) };
  } else if (head[packet] === 0x7f && text(packet + 1, 4) === 'FLAC') {
    // Ogg FLAC: its STREAMINFO follows the mapping's header.
    return flacLength(head, packet + 13);
  } else {
    return null;
  }
  const t = new DataView(tail.buffer, tail.byteOffset, tail.byteLength);
  for (let at = tail.length - 27; at >= 0; --at) {
    if (tail[at] !== 0x4f || id4(tail, at) !== 'OggS' || t.getUint32(at + 14, true) !== serial) continue;
    const granule = t.getUint32(at + 6, true) + t.getUint32(at + 10, true) * 2 ** 32;
    if (t.getInt32(at + 10, true) === -1) continue; // no packet ends on this page
    if (granule <= info.skip) return null; // the headers alone: cut short
    return { frames: Math.max(0, Math.floor((granule - info.skip) / info.perSample)), channels: info.channels, rate: info.rate };
  }
  return null;
}

function id4(b, at) {
  return String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

// AIFF and AIFF-C: the COMM chunk's frames, channels and rate (an 80-bit
// float).
function aiffLength(b) {
  if (b.length < 12 || !['AIFF', 'AIFC'].includes(id4(b, 8))) return null;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  for (let at = 12; at + 8 <= b.length;) {
    const size = v.getUint32(at + 4, false);
    if (id4(b, at) === 'COMM' && at + 26 <= b.length) {
      const exponent = (v.getUint16(at + 16, false) & 0x7fff) - 16383;
      const mantissa = v.getUint32(at + 18, false) * 2 ** 32 + v.getUint32(at + 22, false);
      return { channels: v.getUint16(at + 8, false), frames: v.getUint32(at + 10, false),
        rate: Math.round(mantissa * 2 ** (exponent - 63)) };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

// CAF: the desc chunk's rate, channels and bytes a packet; the data
// chunk's size (-1: to the end of the file), or the packet table's frames.
function cafLength(b, total) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let desc = null;
  let frames = null;
  for (let at = 8; at + 12 <= b.length;) {
    const name = id4(b, at);
    const size = v.getInt32(at + 4, false) * 2 ** 32 + v.getUint32(at + 8, false);
    const body = at + 12;
    if (name === 'desc' && body + 32 <= b.length) {
      desc = { rate: v.getFloat64(body, false), bytes: v.getUint32(body + 16, false),
        perPacket: v.getUint32(body + 20, false), channels: v.getUint32(body + 24, false) };
    }
    if (name === 'pakt' && body + 16 <= b.length) frames = v.getUint32(body + 8, false) * 2 ** 32 + v.getUint32(body + 12, false);
    if (name === 'data') {
      if (!desc) return null;
      if (frames === null) {
        if (!desc.bytes || !desc.perPacket) return null;
        const bytes = (size < 0 ? total - body : Math.min(size, total - body)) - 4;
        frames = Math.floor(bytes / desc.bytes) * desc.perPacket;
      }
      return { frames, channels: desc.channels, rate: Math.round(desc.rate) };
    }
    if (size < 0) return null;
    at = body + size;
  }
  return null;
}

// Sun/NeXT AU: big-endian header, bytes a sample from the encoding.
function auLength(b, total) {
  if (b.length < 24) return null;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const start = v.getUint32(4, false);
  const given = v.getUint32(8, false);
  const width = { 1: 1, 2: 1, 3: 2, 4: 3, 5: 4, 6: 4, 7: 8, 27: 1 }[v.getUint32(12, false)];
  const channels = v.getUint32(20, false);
  if (!width || !channels) return null;
  const bytes = Math.min(given === 0xffffffff ? Infinity : given, total - start);
  return { frames: Math.floor(bytes / (width * channels)), channels, rate: v.getUint32(16, false) };
}

// Sony Wave64: chunks named by GUIDs (their first four bytes are enough
// here), sizes in 64 bits that count the chunk's own 24 bytes.
function w64Length(b, total) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let fmt = null;
  for (let at = 40; at + 24 <= b.length;) {
    const name = id4(b, at);
    const size = v.getUint32(at + 16, true) + v.getUint32(at + 20, true) * 2 ** 32;
    if (name === 'fmt ' && at + 40 <= b.length) {
      fmt = { channels: v.getUint16(at + 26, true), rate: v.getUint32(at + 28, true), align: v.getUint16(at + 36, true) };
    }
    if (name === 'data') {
      if (!fmt || !fmt.align) return null;
      return { frames: Math.floor(Math.min(size - 24, total - at - 24) / fmt.align), channels: fmt.channels, rate: fmt.rate };
    }
    if (size < 24) return null;
    at += Math.ceil(size / 8) * 8;
  }
  return null;
}

// MPEG audio (MP3 and its layers I and II): the first frame after any
// ID3v2 tag; its Xing/Info or VBRI header's frame count, else the file's
// size at the first frame's bit rate.
function mp3Length(b, total) {
  let at = 0;
  if (b.length >= 10 && b[0] === 0x49 && b[1] === 0x44 && b[2] === 0x33) {
    at = 10 + ((b[6] & 0x7f) << 21 | (b[7] & 0x7f) << 14 | (b[8] & 0x7f) << 7 | (b[9] & 0x7f)) + (b[5] & 0x10 ? 10 : 0);
  }
  // The frame's sync within a little of where it is expected.
  const end = Math.min(b.length - 4, at + 4096);
  for (; at < end; ++at) if (b[at] === 0xff && (b[at + 1] & 0xe0) === 0xe0 && mpegFrame(b, at)) break;
  const f = at < end ? mpegFrame(b, at) : null;
  if (!f) return null;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const side = f.layer === 3 ? (f.mpeg1 ? (f.channels === 1 ? 17 : 32) : (f.channels === 1 ? 9 : 17)) : 0;
  const xing = at + 4 + side;
  if (xing + 12 <= b.length && ['Xing', 'Info'].includes(id4(b, xing)) && (v.getUint32(xing + 4, false) & 1)) {
    return { frames: v.getUint32(xing + 8, false) * f.samples, channels: f.channels, rate: f.rate };
  }
  const vbri = at + 36;
  if (vbri + 18 <= b.length && id4(b, vbri) === 'VBRI') {
    return { frames: v.getUint32(vbri + 14, false) * f.samples, channels: f.channels, rate: f.rate };
  }
  return { frames: Math.floor((total - at) * 8 / f.bitrate * f.rate), channels: f.channels, rate: f.rate };
}

// An MPEG audio frame header at b[at], or null.
function mpegFrame(b, at) {
  const version = (b[at + 1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
  const layer = 4 - ((b[at + 1] >> 1) & 3); // 4: reserved
  const rateIndex = (b[at + 2] >> 2) & 3;
  const bitIndex = b[at + 2] >> 4;
  if (version === 1 || layer === 4 || rateIndex === 3 || bitIndex === 0 || bitIndex === 15) return null;
  const mpeg1 = version === 3;
  const kbps = mpeg1
    ? [null, [32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
      [32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
      [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]][layer][bitIndex - 1]
    : (layer === 1 ? [32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256]
      : [8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160])[bitIndex - 1];
  const rate = [44100, 48000, 32000][rateIndex] / (mpeg1 ? 1 : version === 2 ? 2 : 4);
  const samples = layer === 1 ? 384 : layer === 3 && !mpeg1 ? 576 : 1152;
  return { mpeg1, layer, rate, bitrate: kbps * 1000, samples, channels: (b[at + 3] >> 6) === 3 ? 1 : 2 };
}
