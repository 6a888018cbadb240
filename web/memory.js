// Memory handed back at once, for the page and its worker: whatever they
// read from a file or pass between them would otherwise wait for the
// collector, which a worker busy in krelby's main seldom runs, so that a
// long source's buffers piled up for the whole run.
'use strict';

// A buffer posted (moved) to a port whose other end is closed is dropped
// with its memory at once. A port that has seen its other end go refuses to
// take the buffer; a new pair then does.
let spentPort = null;

// Hands back the memory of a typed array's buffer; the array is empty after.
function release(bytes) {
  const buffer = bytes.buffer || bytes;
  for (let tries = 0; tries < 2 && buffer.byteLength > 0; ++tries) {
    if (!spentPort || tries > 0) {
      const pair = new MessageChannel();
      pair.port2.close();
      spentPort = pair.port1;
    }
    try {
      spentPort.postMessage(null, [buffer]);
    } catch (e) {
      spentPort = null;
    }
  }
}

// The bytes [from, to) of a Blob, read in one piece (FileReaderSync, in the
// worker only); release them once copied.
function readBytes(reader, blob, from, to) {
  return new Uint8Array(reader.readAsArrayBuffer(blob.slice(from, to)));
}

// A Blob of the first length bytes of buffer that the browser may keep on
// disk: Firefox keeps a Blob built from bytes in the page's own memory, but
// one read from a Response goes to a temporary file past a MiB. The buffer
// is handed back.
async function blobOnDisk(buffer, length = buffer.byteLength) {
  const blob = await new Response(new Uint8Array(buffer, 0, length)).blob();
  release(buffer);
  return blob;
}
