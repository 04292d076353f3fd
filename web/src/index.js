// The package's entry: loads the WebAssembly module beside this file, then
// offers the whole API. In Node the bytes are read from disk (Node's fetch
// takes no file paths); elsewhere they are fetched relative to this module.
// An AudioWorklet imports 'pelora/core' instead and calls initSync() with the
// module that wasmModule() gives on the main thread.

import { init } from './core.js';

export { init, initSync, mapTimes, Stream, tempo, version, wasmModule } from './core.js';
export { decodeWav, encodeWav } from './wav.js';

const wasmUrl = new URL('../dist/pelora-core.wasm', import.meta.url);

if (typeof process === 'object' && process.versions?.node && wasmUrl.protocol === 'file:') {
  const { readFile } = await import('node:fs/promises');
  await init(await readFile(wasmUrl));
} else {
  await init(wasmUrl);
}
