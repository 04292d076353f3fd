// The package's API over the WebAssembly build of the library, whose exports
// are the functions of its C API, pelora.h. Nothing here converts audio: every
// sample goes through the library's stream, and every refusal is the
// library's own message.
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
  // Room for the out-values of one call (a pointer, a size, a double, an
  // int), read back at once: calls allocate nothing.
  made.scratch = made._malloc(16);
  if (made.scratch === 0) throw new Error('pelora: out of memory');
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
  } else if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) {
    // Before any look at Response: in Node that global loads the whole fetch implementation.
    module = await WebAssembly.compile(source);
  } else if (source instanceof URL || typeof source === 'string') {
    module = await compileResponse(fetch(source));
  } else {
    module = await compileResponse(source);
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

// pelora_status values of pelora.h.
const kOk = 0;
const kRefused = 4;

// The library's message for a failed call: a RangeError for a refused value,
// an Error for a call out of order, exhausted memory or anything else.
function failure(c, status) {
  const message = `pelora: ${readText(c, c._pelora_last_error())}`;
  return status === kRefused ? new RangeError(message) : new Error(message);
}

function check(c, status) {
  if (status !== kOk) throw failure(c, status);
}

// The int64_t at HEAP32 index `at`, a frame count far below 2^53.
const int64At = (c, at) => c.HEAP32[at + 1] * 0x100000000 + c.HEAPU32[at];

// A whole number from 0 to 2^53 as the low and high halves of the uint64_t
// parameter it fills.
const halves = (n) => [n % 0x100000000, Math.floor(n / 0x100000000)];

// An AudioWorklet's scope has no TextDecoder; the library's words are ASCII.
function readText(c, at) {
  const heap = c.HEAPU8;
  let text = '';
  for (let i = at; heap[i] !== 0; ++i) text += String.fromCharCode(heap[i]);
  return text;
}

/** The library's version, such as "0.1.0". */
export function version() {
  const c = lib();
  return readText(c, c._pelora_version());
}

function checkNumber(name, value) {
  if (typeof value !== 'number') throw new TypeError(`pelora: ${name} must be a number, not ${typeof value}`);
}

function checkCount(name, value, least) {
  if (!Number.isSafeInteger(value) || value < least) {
    throw new RangeError(`pelora: ${name} must be a whole number of at least ${least}, not ${value}`);
  }
}

// Copies between the caller's array and the heap. Short runs (an audio
// callback's block) go element by element, which allocates nothing; long ones
// take one subarray view and a bulk copy.
const kBulkCopy = 2048;

function copyIn(heap, at, from, first, count) {
  if (count >= kBulkCopy) {
    heap.set(from.subarray(first, first + count), at);
  } else {
    for (let i = 0; i < count; ++i) heap[at + i] = from[first + i];
  }
}

function copyOut(to, first, heap, at, count) {
  if (count >= kBulkCopy) {
    to.set(heap.subarray(at, at + count), first);
  } else {
    for (let i = 0; i < count; ++i) to[first + i] = heap[at + i];
  }
}

// The library's C functions take text; a name goes in through a short-lived
// copy. Characters no preset name has go in as '?', so that the library
// refuses the name in its own words (a NUL would cut "mild\0x" to "mild").
function withText(c, text, use) {
  const at = c._malloc(text.length + 1);
  if (at === 0) throw new RangeError('pelora: out of memory');
  try {
    for (let i = 0; i < text.length; ++i) {
      const code = text.charCodeAt(i);
      c.HEAPU8[at + i] = code >= 0x20 && code < 0x7F ? code : 0x3F;
    }
    c.HEAPU8[at + text.length] = 0;
    return use(at);
  } finally {
    c._free(at);
  }
}

const kPauseTrimKeys = ['preset', 'maxPause', 'threshold'];

// Off is null, undefined or false, for every optional stage.
const isOff = (value) => value === null || value === undefined || value === false;

const release = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry(({ c, stream, buffer }) => { c._pelora_stream_free(stream); c._free(buffer); })
  : null;

/**
 * A live speed change (see index.d.ts): write a block, read until 0; after
 * finish(), read until done. Each call copies through one buffer taken when
 * the stream is made, so calls of any size allocate nothing.
 */
export class Stream {
  #c;
  #stream = 0;
  #buffer = 0;
  #blockFrames;
  #format;
  #channels;
  #sampleRate;

  constructor({ sampleRate, ratio, channels = 1, format = 'float32', blockFrames = 4096, pauseTrim = null,
                levelling = null, timeMap = false } = {}) {
    checkNumber('sampleRate', sampleRate);
    checkNumber('ratio', ratio);
    if (format !== 'float32' && format !== 'int16') {
      throw new TypeError(`pelora: format must be "float32" or "int16", not ${JSON.stringify(format)}`);
    }
    checkCount('blockFrames', blockFrames, 1);
    checkCount('channels', channels, 1);
    // A rate the 64-bit check could not take as given; the library refuses the rest in its own words.
    if (!Number.isSafeInteger(sampleRate) || sampleRate < 0) {
      throw new RangeError(`pelora: a sample rate of ${sampleRate} is refused: it must be a whole number`);
    }
    const c = lib();
    const width = format === 'int16' ? 2 : 4;
    // The format checked as given, before pelora_stream_new's narrower parameters could cut it.
    check(c, c._pelora_check_format(...halves(sampleRate), ...halves(width), ...halves(channels)));
    check(c, c._pelora_stream_new(sampleRate, width, ratio, channels, c.scratch));
    const stream = c.HEAPU32[c.scratch >> 2];
    // malloc takes a 32-bit size: a larger one would wrap and hand back a buffer too small.
    const bytes = blockFrames * channels * 4;
    if (bytes > 0x7FFFFFFF) {
      c._pelora_stream_free(stream);
      throw new RangeError(`pelora: blockFrames ${blockFrames} of ${channels} channels need ${bytes} bytes, `
        + 'beyond 2 GiB');
    }
    const buffer = c._malloc(bytes);
    if (buffer === 0) {
      c._pelora_stream_free(stream);
      throw new RangeError('pelora: out of memory');
    }
    this.#c = c;
    this.#stream = stream;
    this.#buffer = buffer;
    this.#blockFrames = blockFrames;
    this.#format = format;
    this.#channels = channels;
    this.#sampleRate = sampleRate;
    release?.register(this, { c, stream, buffer }, this);
    try {
      if (!isOff(pauseTrim)) this.pauseTrim = pauseTrim;
      if (!isOff(levelling)) this.levelling = levelling;
      if (timeMap) check(c, c._pelora_stream_enable_time_map(stream));
    } catch (e) {
      this.free();
      throw e;
    }
  }

  get channels() { return this.#channels; }
  get sampleRate() { return this.#sampleRate; }
  get format() { return this.#format; }

  get ratio() {
    const c = this.#c;
    check(c, c._pelora_stream_ratio(this.#live(), c.scratch));
    return c.HEAPF64[c.scratch >> 3];
  }

  set ratio(value) {
    checkNumber('ratio', value);
    check(this.#c, this.#c._pelora_stream_set_ratio(this.#live(), value));
  }

  // Shorter pauses: a preset's name, or { preset, maxPause, threshold } with
  // the library's defaults for what is left out; reads back as the values taken.
  get pauseTrim() {
    const c = this.#c;
    check(c, c._pelora_stream_pause_trim(this.#live(), c.scratch, c.scratch + 8));
    const maxPause = c.HEAPF64[c.scratch >> 3];
    return maxPause === 0 ? null : { maxPause, threshold: c.HEAP32[(c.scratch + 8) >> 2] };
  }

  set pauseTrim(value) {
    const stream = this.#live();
    const c = this.#c;
    if (isOff(value)) {
      check(c, c._pelora_stream_set_pause_trim(stream, 0, 0));
      return;
    }
    let preset;
    let maxPause;
    let threshold;
    if (typeof value === 'string') {
      preset = value;
    } else if (typeof value === 'object' && !Array.isArray(value)) {
      for (const key of Object.keys(value)) {
        if (!kPauseTrimKeys.includes(key)) {
          throw new TypeError(`pelora: pauseTrim takes ${kPauseTrimKeys.join(', ')}, not ${JSON.stringify(key)}`);
        }
      }
      preset = value.preset;
      if (preset !== undefined && typeof preset !== 'string') {
        throw new TypeError(`pelora: pauseTrim.preset must be a preset's name, not ${typeof preset}`);
      }
      if (value.maxPause !== undefined) {
        checkNumber('pauseTrim.maxPause', value.maxPause);
        maxPause = value.maxPause;
      }
      if (value.threshold !== undefined) {
        checkNumber('pauseTrim.threshold', value.threshold);
        if (!Number.isInteger(value.threshold)) {
          throw new RangeError(`pelora: pauseTrim.threshold must be a whole number of percent, not ${value.threshold}`);
        }
        threshold = value.threshold;
      }
    } else {
      throw new TypeError(`pelora: pauseTrim takes a preset's name, { ${kPauseTrimKeys.join(', ')} } or null, `
        + `not ${Array.isArray(value) ? 'an array' : typeof value}`);
    }
    // A preset's values (the medium one's, PauseTrim's defaults, when none is
    // named), then what is given in their place.
    withText(c, preset ?? 'medium', (name) => check(c, c._pelora_pause_trim_preset(name, c.scratch, c.scratch + 8)));
    maxPause ??= c.HEAPF64[c.scratch >> 3];
    // A threshold beyond int goes in as the nearest int, which the library refuses in its own words.
    threshold = threshold === undefined ? c.HEAP32[(c.scratch + 8) >> 2]
      : Math.min(Math.max(threshold, -0x80000000), 0x7FFFFFFF);
    // Checked first: the setter takes a longest pause of 0 as "off", which given here is refused.
    check(c, c._pelora_check_pause_trim(maxPause, threshold));
    check(c, c._pelora_stream_set_pause_trim(stream, maxPause, threshold));  // a refusal leaves the earlier choice
  }

  /** Input frames the pause stage has removed since the start or the last reset(). */
  get framesTrimmed() {
    const c = this.#c;
    check(c, c._pelora_stream_frames_trimmed(this.#live(), c.scratch));
    return int64At(c, c.scratch >> 2);
  }

  // Even loudness: a slow gain toward this many LUFS after the speed change.
  get levelling() {
    const c = this.#c;
    check(c, c._pelora_stream_levelling(this.#live(), c.scratch + 8, c.scratch));
    return c.HEAP32[(c.scratch + 8) >> 2] !== 0 ? c.HEAPF64[c.scratch >> 3] : null;
  }

  set levelling(value) {
    const stream = this.#live();
    const c = this.#c;
    if (!isOff(value)) checkNumber('levelling', value);
    check(c, isOff(value) ? c._pelora_stream_set_levelling(stream, 0, 0) : c._pelora_stream_set_levelling(stream, 1, value));
  }

  get latency() {
    const c = this.#c;
    check(c, c._pelora_stream_latency(this.#live(), c.scratch));
    return c.HEAPU32[c.scratch >> 2];
  }

  get available() {
    const c = this.#c;
    check(c, c._pelora_stream_available(this.#live(), c.scratch));
    return Math.floor(c.HEAPU32[c.scratch >> 2] / this.#channels);
  }

  get done() {
    return this.#c._pelora_stream_done(this.#live()) !== 0;
  }

  write(input, frames, offset = 0) {
    const stream = this.#live();
    const c = this.#c;
    const total = this.#frames(input, frames, offset, 'write');
    const channels = this.#channels;
    const int16 = this.#format === 'int16';
    for (let done = 0; done < total;) {
      const n = Math.min(this.#blockFrames, total - done);
      const from = offset + done;
      if (Array.isArray(input)) {
        const heap = c.HEAPF32;
        const at = this.#buffer >> 2;
        for (let ch = 0; ch < channels; ++ch) {
          const samples = input[ch];
          for (let f = 0; f < n; ++f) heap[at + f * channels + ch] = samples[from + f];
        }
      } else {
        copyIn(int16 ? c.HEAP16 : c.HEAPF32, this.#buffer >> (int16 ? 1 : 2), input, from * channels, n * channels);
      }
      check(c, int16 ? c._pelora_stream_write(stream, this.#buffer, n * channels * 2)
                     : c._pelora_stream_write_floats(stream, this.#buffer, n * channels));
      done += n;
    }
  }

  read(output, frames, offset = 0) {
    const stream = this.#live();
    const c = this.#c;
    const room = this.#frames(output, frames, offset, 'read');
    const channels = this.#channels;
    const int16 = this.#format === 'int16';
    let stored = 0;
    while (stored < room) {
      const want = Math.min(this.#blockFrames, room - stored);
      const to = offset + stored;
      check(c, int16 ? c._pelora_stream_read(stream, this.#buffer, want * channels * 2, c.scratch)
                     : c._pelora_stream_read_floats(stream, this.#buffer, want * channels, c.scratch));
      const got = c.HEAPU32[c.scratch >> 2];
      const n = int16 ? got / (2 * channels) : got / channels;
      if (Array.isArray(output)) {
        const heap = c.HEAPF32;
        const at = this.#buffer >> 2;
        for (let ch = 0; ch < channels; ++ch) {
          const samples = output[ch];
          for (let f = 0; f < n; ++f) samples[to + f] = heap[at + f * channels + ch];
        }
      } else {
        copyOut(output, to * channels, int16 ? c.HEAP16 : c.HEAPF32, this.#buffer >> (int16 ? 1 : 2), n * channels);
      }
      stored += n;
      if (n < want) break;
    }
    return stored;
  }

  finish() {
    check(this.#c, this.#c._pelora_stream_finish(this.#live()));
  }

  /**
   * The time map's points final so far, handed over and forgotten by the
   * stream: a Float64Array of (input frame, output frame) pairs.
   */
  takeTimeMap() {
    const stream = this.#live();
    const c = this.#c;
    // The stream's buffer holds this many points of two int64s at a time.
    const room = Math.floor((this.#blockFrames * this.#channels * 4) / 16);
    const parts = [];
    let total = 0;
    for (;;) {
      check(c, c._pelora_stream_take_time_map(stream, this.#buffer, Math.max(room, 1), c.scratch));
      const n = c.HEAPU32[c.scratch >> 2];
      if (n === 0) break;
      const part = new Float64Array(2 * n);
      const at = this.#buffer >> 2;
      for (let i = 0; i < 2 * n; ++i) part[i] = int64At(c, at + 2 * i);
      parts.push(part);
      total += part.length;
    }
    const map = new Float64Array(total);
    let filled = 0;
    for (const part of parts) {
      map.set(part, filled);
      filled += part.length;
    }
    return map;
  }

  reset() {
    check(this.#c, this.#c._pelora_stream_reset(this.#live()));
  }

  free() {
    if (this.#stream === 0) return;
    release?.unregister(this);
    this.#c._pelora_stream_free(this.#stream);
    this.#c._free(this.#buffer);
    this.#stream = 0;
    this.#buffer = 0;
  }

  #live() {
    if (this.#stream === 0) throw new Error('pelora: the stream was freed');
    return this.#stream;
  }

  // The frames a call covers: `frames` from `offset`, by default all that follow it.
  #frames(data, frames, offset, what) {
    const channels = this.#channels;
    let length;
    if (this.#format === 'int16') {
      if (!(data instanceof Int16Array)) throw new TypeError(`pelora: ${what} takes an Int16Array on an int16 stream`);
      length = Math.floor(data.length / channels);
    } else if (data instanceof Float32Array) {
      length = Math.floor(data.length / channels);
    } else if (Array.isArray(data) && data.length === channels) {
      // A loop, not every(): no closure is made on an audio thread.
      length = Infinity;
      for (let ch = 0; ch < channels; ++ch) {
        if (!(data[ch] instanceof Float32Array)) length = -1;
        else if (length >= 0) length = Math.min(length, data[ch].length);
      }
      if (length < 0) throw new TypeError(`pelora: ${what} takes ${channels} Float32Arrays on a float32 stream`);
    } else {
      throw new TypeError(`pelora: ${what} takes a Float32Array or ${channels} Float32Arrays on a float32 stream`);
    }
    // Interleaved input must be whole frames: a trailing part of one would be lost unsaid.
    if (what === 'write' && !Array.isArray(data) && data.length % channels !== 0) {
      throw new RangeError(`pelora: ${data.length} samples are not whole frames of ${channels} channels`);
    }
    if (!Number.isInteger(offset) || offset < 0 || offset > length) {
      throw new RangeError(`pelora: offset ${offset} is outside the ${length} frames given to ${what}`);
    }
    if (frames === undefined) return length - offset;
    if (!Number.isInteger(frames) || frames < 0 || frames > length - offset) {
      throw new RangeError(`pelora: ${frames} frames from ${offset} do not fit the ${length} frames given to ${what}`);
    }
    return frames;
  }
}

const kTempoBlock = 65536;

/**
 * Converts a whole recording; returns the same type as given: an Int16Array
 * (16-bit samples) or a Float32Array, one channel or `channels` interleaved,
 * or one Float32Array per channel.
 */
export function tempo(samples, sampleRate, ratio, choices = {}) {
  if (choices !== null && (typeof choices !== 'object' || Array.isArray(choices))) {
    throw new TypeError('pelora: tempo\'s fourth argument is an object of options (channels, pauseTrim, levelling), '
      + 'or nothing');
  }
  const { channels, pauseTrim = null, levelling = null, timeMap = false, ...rest } = choices ?? {};
  const unknown = Object.keys(rest);
  if (unknown.length > 0) {
    throw new TypeError('pelora: tempo\'s options are channels, pauseTrim, levelling and timeMap, not '
      + JSON.stringify(unknown[0]));
  }
  let options;
  if (samples instanceof Int16Array || samples instanceof Float32Array) {
    options = { format: samples instanceof Int16Array ? 'int16' : 'float32', channels: channels ?? 1 };
  } else if (Array.isArray(samples) && samples.length > 0 && samples.every((s) => s instanceof Float32Array)) {
    if (samples.some((s) => s.length !== samples[0].length)) {
      throw new RangeError('pelora: every channel given to tempo must have the same length');
    }
    if (channels !== undefined && channels !== samples.length) {
      throw new RangeError(`pelora: tempo was given ${samples.length} channels' arrays and channels: ${channels}`);
    }
    options = { format: 'float32', channels: samples.length };
  } else {
    throw new TypeError('pelora: tempo takes an Int16Array, a Float32Array or an array of Float32Arrays');
  }
  const stream = new Stream({ ...options, sampleRate, ratio, blockFrames: kTempoBlock, pauseTrim, levelling,
    timeMap: Boolean(timeMap) });
  try {
    const planar = Array.isArray(samples);
    const width = planar ? 1 : stream.channels;
    if (samples.length % width !== 0) {
      throw new RangeError(`pelora: ${samples.length} samples are not whole frames of ${width} channels`);
    }
    const total = planar ? samples[0].length : samples.length / width;
    // Room for the expected length and a little; it doubles if a ratio change or rounding needs more.
    let room = Math.min(Math.ceil(total / ratio), 4 * total) + 4096;
    const make = (frames) => (planar ? samples.map(() => new Float32Array(frames))
      : new samples.constructor(frames * width));
    let out = make(room);
    let length = 0;
    const drain = () => {
      for (;;) {
        if (length === room) {
          const bigger = make((room *= 2));
          if (planar) bigger.forEach((b, ch) => b.set(out[ch]));
          else bigger.set(out);
          out = bigger;
        }
        const n = stream.read(out, room - length, length);
        length += n;
        if (n === 0) return;
      }
    };
    for (let at = 0; at < total; at += kTempoBlock) {
      stream.write(samples, Math.min(kTempoBlock, total - at), at);
      drain();
    }
    stream.finish();
    drain();
    if (!stream.done) throw new Error('pelora: the stream held output back after finish()');
    const output = planar ? out.map((o) => o.slice(0, length)) : out.slice(0, length * width);
    return timeMap ? { output, timeMap: stream.takeTimeMap() } : output;
  } finally {
    stream.free();
  }
}

/**
 * Where moments of the input went, in seconds, through a time map (tempo's
 * with timeMap: true, or the pairs of Stream.takeTimeMap()): a number for a
 * number, a Float64Array for an array of times.
 */
export function mapTimes(timeMap, seconds, sampleRate) {
  if (!(timeMap instanceof Float64Array) || timeMap.length % 2 !== 0) {
    throw new TypeError('pelora: mapTimes takes the time map as a Float64Array of (input, output) frame pairs');
  }
  checkNumber('sampleRate', sampleRate);
  if (!(sampleRate > 0) || !Number.isFinite(sampleRate)) {
    throw new RangeError(`pelora: sampleRate must be a number above 0, not ${sampleRate}`);
  }
  const single = typeof seconds === 'number';
  const times = single ? [seconds] : seconds;
  if (!single && !(Array.isArray(times) || ArrayBuffer.isView(times))) {
    throw new TypeError('pelora: mapTimes takes a time in seconds or an array of them');
  }
  const c = lib();
  const points = timeMap.length / 2;
  for (let i = 1; i < points; ++i) {
    if (timeMap[2 * i] < timeMap[2 * i - 2] || timeMap[2 * i + 1] < timeMap[2 * i - 1]) {
      throw new RangeError(`pelora: a time map never goes back: point ${i} is before point ${i - 1}`);
    }
  }
  const mapBytes = 16 * points;
  const timeBytes = 8 * times.length;
  if (mapBytes + timeBytes > 0x7FFFFFFF) throw new RangeError('pelora: the map and times pass 2 GiB');
  const at = c._malloc(Math.max(mapBytes + timeBytes, 8));
  if (at === 0) throw new RangeError('pelora: out of memory');
  try {
    // The map's int64s as their 32-bit halves, then the times as frames.
    const words = at >> 2;
    for (let i = 0; i < 2 * points; ++i) {
      const v = timeMap[i];
      if (!Number.isSafeInteger(v) || v < 0) throw new RangeError(`pelora: a time map holds frame counts, not ${v}`);
      c.HEAPU32[words + 2 * i] = v % 0x100000000;
      c.HEAPU32[words + 2 * i + 1] = Math.floor(v / 0x100000000);
    }
    const frames = (at + mapBytes) >> 3;
    for (let i = 0; i < times.length; ++i) {
      checkNumber('a time', times[i]);
      c.HEAPF64[frames + i] = times[i] * sampleRate;
    }
    check(c, c._pelora_map_frames(at, points, at + mapBytes, at + mapBytes, times.length));
    const mapped = new Float64Array(times.length);
    for (let i = 0; i < times.length; ++i) mapped[i] = c.HEAPF64[frames + i] / sampleRate;
    return single ? mapped[0] : mapped;
  } finally {
    c._free(at);
  }
}
