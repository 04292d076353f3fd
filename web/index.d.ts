// pelora: change the speed of recorded speech while keeping its pitch.
//
//   import { tempo } from 'pelora';
//   const faster = tempo(samples, 22050, 1.5);   // Int16Array, Float32Array or Float32Array[] in, the same out
//
// A ratio above 1 plays faster (shorter output), below 1 slower. Int16 input
// gives exactly the bytes of the native library and `pelora` tool. Floats are
// taken at ±1.0 full scale (peaks up to ±256 pass unclipped); NaN and
// infinities are refused. Refused values (a sample rate below 250, a ratio not
// above 0, NaN or infinite) throw a RangeError with the library's reason;
// arguments of the wrong type throw a TypeError.

/** Samples of one channel, or one array per channel as AudioBuffer.getChannelData gives them. */
export type Samples = Int16Array | Float32Array | Float32Array[];

/** Converts a whole recording at `sampleRate` by `ratio`; returns the same type as given. */
export function tempo<T extends Samples>(samples: T, sampleRate: number, ratio: number): T;

export interface StreamOptions {
  sampleRate: number;
  ratio: number;
  /** 1 to 8; default 1. */
  channels?: number;
  /** 'float32' (default): Float32Array or Float32Array[] in and out. 'int16': Int16Array, channels interleaved. */
  format?: 'float32' | 'int16';
  /** Frames the stream's own buffer holds (default 4096); larger calls are cut into pieces of this size. */
  blockFrames?: number;
}

/**
 * A live speed change: write a block, read until 0; after finish(), read until
 * `done`. The ratio can change at any time; it applies from the engine's next
 * cycle. All memory is taken when the stream is made: write() and read() with
 * one array per channel, or with fewer than 2,048 samples, allocate nothing,
 * so a stream can run inside AudioWorkletProcessor.process() (longer
 * interleaved runs take one subarray view for a bulk copy). Call free() when
 * done with it (it is also freed when collected).
 */
export class Stream {
  constructor(options: StreamOptions);
  readonly sampleRate: number;
  readonly channels: number;
  readonly format: 'float32' | 'int16';
  /** Any ratio above 0; 1 passes the audio through unchanged. Setting a refused one throws RangeError. */
  ratio: number;
  /** Input frames the stream holds before its first output frame. */
  readonly latency: number;
  /** finish() was called and every output frame has been read. */
  readonly done: boolean;
  /** Frames waiting to be read. */
  readonly available: number;
  /**
   * Writes `frames` frames (default: all that follow `offset`) from frame
   * `offset` (default 0) of `input`: an Int16Array (int16; interleaved), a
   * Float32Array (float32; interleaved) or one Float32Array per channel.
   * Throws Error after finish(), RangeError for a NaN or infinite float (none
   * of that call is taken) or interleaved samples that are not whole frames,
   * TypeError for the wrong kind of array.
   */
  write(input: Samples, frames?: number, offset?: number): void;
  /**
   * Stores up to `frames` frames (default: as many as fit after `offset`) into
   * `output` from frame `offset` on, shaped as for write(); returns the frames
   * stored. 0 before finish() means "write more".
   */
  read(output: Samples, frames?: number, offset?: number): number;
  /** Ends the input: what the stream holds is converted and can then be read. */
  finish(): void;
  /** Drops all held input and output; the stream takes new input at the same ratio. */
  reset(): void;
  /** Releases the stream's memory now. */
  free(): void;
}

/** Loads the WebAssembly module. The 'pelora' entry does this itself; 'pelora/core' does not. */
export function init(source: WebAssembly.Module | BufferSource | URL | string | Response | Promise<Response>): Promise<void>;
/** Loads it synchronously from a compiled module or the bytes (in an AudioWorklet: the module from wasmModule()). */
export function initSync(source: WebAssembly.Module | BufferSource): void;
/** The compiled module, to post to an AudioWorklet (processorOptions) for initSync(). */
export function wasmModule(): WebAssembly.Module;
/** The library's version, such as "0.1.0". */
export function version(): string;
