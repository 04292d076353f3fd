// pelora/core: the API of 'pelora' without its WAV helpers and without
// loading the WebAssembly module, which init() or initSync() does (in an
// AudioWorklet, initSync() with the module that wasmModule() gives).
export type { ListeningOptions, PauseTrim, Samples, StreamOptions, TempoOptions, TimeMap } from './index.js';
export { Stream, init, initSync, mapTimes, tempo, version, wasmModule } from './index.js';
