// The layout of a WAV file from its first bytes, for the page (the expected
// sizes of a run) and its worker (the level of what it plays).
'use strict';

// The layout of a PCM or float WAV (RIFF or RF64) from its first bytes;
// null for anything else.
function wavLayout(bytes, total) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const id = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (bytes.length < 12 || !['RIFF', 'RF64'].includes(id(0)) || id(8) !== 'WAVE') return null;
  let fmt = null;
  let big = 0;
  for (let at = 12; at + 8 <= bytes.length;) {
    const name = id(at);
    const size = v.getUint32(at + 4, true);
    if (name === 'ds64' && at + 24 <= bytes.length) big = v.getUint32(at + 16, true) + v.getUint32(at + 20, true) * 2 ** 32;
    if (name === 'fmt ' && at + 24 <= bytes.length) {
      let tag = v.getUint16(at + 8, true);
      if (tag === 0xfffe && size >= 40 && at + 34 <= bytes.length) tag = v.getUint16(at + 32, true);
      fmt = { tag, channels: v.getUint16(at + 10, true), rate: v.getUint32(at + 12, true),
        bits: v.getUint16(at + 22, true) };
    }
    if (name === 'data') {
      if (!fmt || fmt.channels === 0) return null;
      const width = fmt.bits / 8;
      const ok = (fmt.tag === 1 && [1, 2, 3, 4].includes(width)) || (fmt.tag === 3 && width === 4);
      if (!ok) return null;
      let bytesIn = size === 0xffffffff && big ? big : size;
      bytesIn = Math.min(bytesIn, total - at - 8);
      const frame = width * fmt.channels;
      return { ...fmt, width, start: at + 8, frames: Math.floor(bytesIn / frame) };
    }
    at += 8 + size + (size & 1);
  }
  return null;
}
