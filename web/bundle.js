// Joins the module and the worker into one script that a page opened from
// its folder (file://) may load, where fetch and file workers are refused:
// the worker's text (krelby.js, then the page's scripts the worker shares
// and worker.js) and the compiled module's bytes (base64), for the page to
// start its workers from a Blob.
//
//   node web/bundle.js krelby.js memory.js wav.js worker.js krelby.wasm OUT.js
'use strict';

const fs = require('node:fs');

const scripts = process.argv.slice(2, -2);
const [wasm, out] = process.argv.slice(-2);
const source = scripts.map((f) => fs.readFileSync(f, 'utf8')).join('\n');
const text = '// krelby for the page: the worker\'s script and the module, made by web/bundle.js.\n' +
  `self.krelbyWorkerSource = ${JSON.stringify(source)};\n` +
  `self.krelbyWasmBase64 = ${JSON.stringify(fs.readFileSync(wasm).toString('base64'))};\n`;
fs.writeFileSync(out, text);
