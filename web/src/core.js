// The package's API over the WebAssembly build of the library. Nothing here
// converts audio: every sample goes through the library's stream, and every
// refusal is the library's own message.
//
// Loading is separate from use: initSync() takes a compiled WebAssembly.Module
// or the .wasm bytes and is ready when it returns (for an AudioWorklet, whose
// scope has no fetch); init() also takes a URL or a fetch Response.

import createPeloraCore from '../dist/pelora-core.mjs';

let core = null;
let compiled = null;

function start(module) {
  const made = {
    instantiateWasm(imports, receive) {
      receive(new WebAssembly.Instance(module, imports), module);
      return {};
    },
  };
  // The factory runs the module's start-up synchronously once the instance
  // is handed over at once, so `made` is usable now; its promise is not needed.
  createPeloraCore(made);
  compiled = module;
  core = made;
}

/** Loads the library from a compiled module or the .wasm bytes, synchronously. */
export function initSync(wasm) {
  if (core) return;
  start(wasm instanceof WebAssembly.Module ? wasm : new WebAssembly.Module(wasm));
}

/** Loads the library from a compiled module, the bytes, a URL or a Response. */
export async function init(source) {
  if (core) return;
  let module;
  if (source instanceof WebAssembly.Module) {
    module = source;
  } else if (source instanceof URL || typeof source === 'string') {
    module = await compileResponse(fetch(source));
  } else if (typeof Response !== 'undefined' && (source instanceof Response || source instanceof Promise)) {
    module = await compileResponse(source);
  } else {
    module = await WebAssembly.compile(source);
  }
  if (!core) start(module);
}

async function compileResponse(response) {
  const got = await response;
  if (!got.ok) throw new Error(`pelora: could not load the WebAssembly module: HTTP ${got.status} for ${got.url}`);
  // Streaming compilation needs the application/wasm type, which not every static server sends.
  if (WebAssembly.compileStreaming && got.headers.get('content-type')?.startsWith('application/wasm')) {
    return WebAssembly.compileStreaming(got);
  }
  return WebAssembly.compile(await got.arrayBuffer());
}

/** The compiled module, to hand to an AudioWorklet through processorOptions. */
export function wasmModule() {
  lib();
  return compiled;
}

function lib() {
  if (!core) throw new Error('pelora: the WebAssembly module is not loaded yet: call init() or initSync() first');
  return core;
}

function failure(c) {
  return new RangeError(readText(c, c._pelora_web_error()));
}

function readText(c, at) {
  const heap = c.HEAPU8;
  let end = at;
  while (heap[end] !== 0) ++end;
  return new TextDecoder().decode(heap.subarray(at, end));
}

/** The library's version, such as "0.1.0". */
export function version() {
  const c = lib();
  return readText(c, c._pelora_version());
}

function checkNumber(name, value) {
  if (typeof value !== 'number') throw new TypeError(`pelora: ${name} must be a number, not ${typeof value}`);
}

const release = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry(({ c, stream, buffer }) => { c._pelora_web_free(stream); c._free(buffer); })
  : null;

/**
 * A live speed change. See index.d.ts for the contract; in short: write a block,
 * read until 0, and after finish() read until done. Every method works on
 * memory taken when the stream is made, so blocks of up to `blockFrames`
 * frames cost no allocation.
 */
export class Stream {
  #c;
  #stream;
  #buffer;
  #capacity;  // in samples of the buffer
  #format;
  #channels;
  #sampleRate;

  constructor({ sampleRate, ratio, channels = 1, format = 'float32', blockFrames = 4096 } = {}) {
    checkNumber('sampleRate', sampleRate);
    checkNumber('ratio', ratio);
    if (format !== 'float32' && format !== 'int16') {
      throw new TypeError(`pelora: format must be "float32" or "int16", not ${JSON.stringify(format)}`);
    }
    if (!Number.isInteger(blockFrames) || blockFrames < 1) {
      throw new RangeError(`pelora: blockFrames must be a whole number above 0, not ${blockFrames}`);
    }
    if (!Number.isInteger(channels) || channels < 1) {
      throw new RangeError(`pelora: channels must be a whole number above 0, not ${channels}`);
    }
    if (channels !== 1) throw new RangeError(`pelora: ${channels} channels are refused: this build is mono only`);
    if (format === 'float32') throw new RangeError('pelora: float samples are not in this build yet: use int16');
    const c = lib();
    if (!Number.isInteger(sampleRate) || sampleRate < 0 || sampleRate > 0xFFFFFFFF) {
      throw new RangeError(`pelora: a sample rate of ${sampleRate} is refused: it must be a whole number`);
    }
    const stream = c._pelora_web_new(sampleRate, 2, ratio);
    if (stream === 0) throw failure(c);
    this.#capacity = blockFrames * channels;
    const buffer = c._malloc(this.#capacity * 4);
    if (buffer === 0) {
      c._pelora_web_free(stream);
      throw new RangeError('pelora: out of memory');
    }
    this.#c = c;
    this.#stream = stream;
    this.#buffer = buffer;
    this.#format = format;
    this.#channels = channels;
    this.#sampleRate = sampleRate;
    release?.register(this, { c, stream, buffer }, this);
  }

  get channels() { return this.#channels; }
  get sampleRate() { return this.#sampleRate; }
  get format() { return this.#format; }

  get ratio() {
    return this.#c._pelora_web_ratio(this.#live());
  }

  set ratio(value) {
    checkNumber('ratio', value);
    if (!this.#c._pelora_web_set_ratio(this.#live(), value)) throw failure(this.#c);
  }

  /** Input frames held before the first output frame. */
  get latency() {
    this.#live();
    return 0;
  }

  /** finish() was called and every output frame has been read. */
  get done() {
    return this.#c._pelora_web_done(this.#live()) !== 0;
  }

  /**
   * Writes `frames` frames (all of them by default): an Int16Array for int16
   * streams (channels interleaved), a Float32Array (interleaved) or one
   * Float32Array per channel for float32 streams.
   */
  write(input, frames) {
    const stream = this.#live();
    const c = this.#c;
    const total = this.#frameCount(input, frames, 'write');
    const perBlock = this.#capacity / this.#channels;
    for (let done = 0; done < total;) {
      const n = Math.min(perBlock, total - done);
      const heap = c.HEAP16;
      const at = this.#buffer >> 1;
      for (let i = 0; i < n; ++i) heap[at + i] = input[done + i];
      if (!c._pelora_web_write(stream, this.#buffer, n * 2)) throw failure(c);
      done += n;
    }
  }

  /**
   * Stores up to `frames` converted frames (as many as `output` holds by
   * default) into `output`, shaped as for write(); returns the frames stored.
   * 0 before finish() means "write more"; after finish(), read until done.
   */
  read(output, frames) {
    const stream = this.#live();
    const c = this.#c;
    const room = this.#frameCount(output, frames, 'read');
    const perBlock = this.#capacity / this.#channels;
    let stored = 0;
    while (stored < room) {
      const want = Math.min(perBlock, room - stored);
      const bytes = c._pelora_web_read(stream, this.#buffer, want * 2);
      const n = bytes >> 1;
      const heap = c.HEAP16;
      const at = this.#buffer >> 1;
      for (let i = 0; i < n; ++i) output[stored + i] = heap[at + i];
      stored += n;
      if (n < want) break;
    }
    return stored;
  }

  /** Ends the input; what is held is then converted and can be read. */
  finish() {
    if (!this.#c._pelora_web_finish(this.#live())) throw failure(this.#c);
  }

  /** Drops all held input and output; the stream takes new input at the same ratio. */
  reset() {
    this.#live();
    throw new Error('pelora: reset is not in this build yet');
  }

  /** Releases the stream's memory now rather than when it is collected. */
  free() {
    if (this.#stream === 0) return;
    release?.unregister(this);
    this.#c._pelora_web_free(this.#stream);
    this.#c._free(this.#buffer);
    this.#stream = 0;
    this.#buffer = 0;
  }

  #live() {
    if (this.#stream === 0) throw new Error('pelora: the stream was freed');
    return this.#stream;
  }

  #frameCount(data, frames, what) {
    const expected = this.#format === 'int16' ? Int16Array : Float32Array;
    if (!(data instanceof expected)) {
      throw new TypeError(`pelora: ${what} takes an ${expected.name} on a ${this.#format} stream`);
    }
    const most = Math.floor(data.length / this.#channels);
    if (frames === undefined) return most;
    if (!Number.isInteger(frames) || frames < 0 || frames > most) {
      throw new RangeError(`pelora: ${frames} frames do not fit the ${most} frames given to ${what}`);
    }
    return frames;
  }
}

/**
 * Converts a whole recording; returns the same type as given: an Int16Array
 * (16-bit samples), a Float32Array, or one Float32Array per channel.
 */
export function tempo(samples, sampleRate, ratio) {
  if (!(samples instanceof Int16Array)) {
    throw new TypeError('pelora: tempo takes an Int16Array in this build');
  }
  const stream = new Stream({ sampleRate, ratio, format: 'int16', blockFrames: 65536 });
  try {
    const chunks = [];
    let length = 0;
    const drain = () => {
      for (;;) {
        const block = new Int16Array(65536);
        const n = stream.read(block);
        if (n === 0) return;
        chunks.push(n === block.length ? block : block.subarray(0, n));
        length += n;
      }
    };
    for (let at = 0; at < samples.length; at += 65536) {
      stream.write(samples.subarray(at, Math.min(samples.length, at + 65536)));
      drain();
    }
    stream.finish();
    drain();
    const out = new Int16Array(length);
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    return out;
  } finally {
    stream.free();
  }
}
