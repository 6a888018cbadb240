// One run of krelby's own main in a worker, on the in-memory file system:
// the sources go in under /in, the outputs come back from /out. The page
// joins this file to krelby.js and hands over the compiled module, so that
// a new worker needs no network.
'use strict';

self.onmessage = async (event) => {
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
      if (now - lastPost < 50 && done < total) return;
      lastPost = now;
      self.postMessage({ type: 'progress', phase, done, total });
    },
    quit: (status, toThrow) => {
      throw toThrow;
    },
  });
  m.FS.mkdir('/in');
  m.FS.mkdir('/out');
  for (const f of inputs) m.FS.writeFile('/in/' + f.name, new Uint8Array(f.data));
  let status;
  let crashed = false;
  try {
    status = m.callMain(args);
  } catch (e) {
    crashed = !(e && e.name === 'ExitStatus');
    status = crashed ? 1 : e.status;
    if (crashed) err.push('krelby: stopped: ' + String(e));
  }
  const files = [];
  // A run that stopped part way keeps nothing; krelby itself leaves only
  // whole outputs (its temporary names start with a dot).
  for (const name of crashed ? [] : m.FS.readdir('/out')) {
    if (name.startsWith('.')) continue;
    const data = m.FS.readFile('/out/' + name);
    files.push({ name, data: data.buffer });
  }
  self.postMessage({ type: 'done', status, out, err, files }, files.map((f) => f.data));
};
