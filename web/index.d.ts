// pelora: change the speed of recorded speech while keeping its pitch.
//
//   import { tempo } from 'pelora';
//   const faster = tempo(samples, 22050, 1.5);   // Int16Array, Float32Array or Float32Array[] in, the same out
//
//   const shorter = tempo(samples, 22050, 1.5, { pauseTrim: 'medium', levelling: -16 });
//
// A ratio above 1 plays faster (shorter output), below 1 slower. Int16 input
// gives exactly the bytes of the native library and `pelora` tool. Floats are
// taken at ±1.0 full scale (peaks up to ±256 pass unclipped); NaN and
// infinities are refused. Refused values (a sample rate below 250, a ratio not
// above 0, NaN or infinite) throw a RangeError with the library's reason;
// arguments of the wrong type throw a TypeError.

/** Samples of one channel, or one array per channel as AudioBuffer.getChannelData gives them. */
export type Samples = Int16Array | Float32Array | Float32Array[];

/**
 * Shorter pauses, before the speed change: a pause heard longer than
 * `maxPause` seconds in the output, at any ratio, loses its middle (its start and end are kept and crossfaded). A
 * preset's name, or its values with some replaced: `{ maxPause: 0.4 }` is
 * medium's threshold with a 0.4 s limit. The library's presets and limits
 * apply (mild 0.8 s, medium 0.6 s, strong 0.45 s; maxPause 0.25 to 600 s,
 * threshold 1 to 60 % of the way from the noise floor to the speech level);
 * others throw a RangeError in its words. null, undefined or false: off.
 */
export type PauseTrim =
  | 'mild' | 'medium' | 'strong'
  | { preset?: 'mild' | 'medium' | 'strong'; maxPause?: number; threshold?: number }
  | null | false;

/**
 * The listening stages, both off by default (and then the output is exactly
 * what it is without them). `levelling`: a slow gain after the speed change
 * toward this loudness in LUFS (-70 to 0; -16 suits speech), steered by
 * libebur128's short-term loudness, kept under -1 dBFS; null: off. With
 * 16-bit input both give exactly the native tool's `--trim-silence`,
 * `--max-pause` and `--auto-gain` samples.
 */
export interface ListeningOptions {
  pauseTrim?: PauseTrim;
  levelling?: number | null | false;
}

export interface TempoOptions extends ListeningOptions {
  /** Channels interleaved in an Int16Array or Float32Array (1 to 8; default 1). One array per channel says it itself. */
  channels?: number;
  /** Also return where every input moment went: `{ output, timeMap }` instead of the output alone. */
  timeMap?: boolean;
}

/**
 * A time map: where every moment of the input went, as the corners of a
 * monotone piecewise-linear map, (input frame, output frame) pairs one after
 * the other, from (0, 0) to (input frames, output frames). Exact at each
 * corner; a period or pause that was removed maps to the point where it was
 * cut, a repeated period's moment to where it is first heard.
 */
export type TimeMap = Float64Array;

/**
 * Converts a whole recording at `sampleRate` by `ratio`; returns the same type
 * as given. 16-bit stereo: `tempo(interleaved, 44100, 1.5, { channels: 2 })`.
 * With `timeMap: true`, returns `{ output, timeMap }`.
 */
export function tempo<T extends Samples>(samples: T, sampleRate: number, ratio: number,
  options: TempoOptions & { timeMap: true }): { output: T; timeMap: TimeMap };
export function tempo<T extends Samples>(samples: T, sampleRate: number, ratio: number, options?: TempoOptions | null): T;

/**
 * Where moments of the input (seconds) went in the output (seconds): linear
 * between the map's corners; before 0 gives 0, past the input's end the
 * output's end. A number for a number, else a Float64Array. RangeError for a
 * NaN time or a map that goes back.
 */
export function mapTimes(timeMap: TimeMap, seconds: number, sampleRate: number): number;
export function mapTimes(timeMap: TimeMap, seconds: ArrayLike<number>, sampleRate: number): Float64Array;

/** A WAV file's samples, interleaved: what decodeWav gives and encodeWav takes. */
export interface Wav {
  sampleRate: number;
  channels: number;
  /** 8- and 16-bit PCM read as an Int16Array (8-bit scaled by 256); the rest as floats at ±1.0 full scale. */
  samples: Int16Array | Float32Array;
}

/**
 * Reads a RIFF WAVE file: PCM of 8, 16, 24 or 32 bits, or 32- or 64-bit float
 * (the extensible header too). A data chunk longer than the file (a WAV
 * written to a pipe) is read to its last whole frame. Anything else throws a
 * RangeError saying why; bytes of the wrong type a TypeError.
 */
export function decodeWav(bytes: ArrayBuffer | ArrayBufferView): Wav & { bitsPerSample: number; float: boolean };

/**
 * Writes a WAV file: an Int16Array as 16-bit PCM; floats (interleaved, or
 * one Float32Array per channel as AudioBuffer.getChannelData gives) as 16-bit
 * PCM, rounded and held within 16 bits, or as 32-bit float with
 * `bitsPerSample: 32`. `channels` defaults to 1, or to the arrays given.
 */
export function encodeWav(wav: {
  samples: Int16Array | Float32Array | Float32Array[];
  sampleRate: number;
  channels?: number;
  bitsPerSample?: 16 | 32;
}): Uint8Array;

export interface StreamOptions extends ListeningOptions {
  sampleRate: number;
  ratio: number;
  /** 1 to 8; default 1. */
  channels?: number;
  /** 'float32' (default): Float32Array or Float32Array[] in and out. 'int16': Int16Array, channels interleaved. */
  format?: 'float32' | 'int16';
  /** Frames the stream's own buffer holds (default 4096); larger calls are cut into pieces of this size. */
  blockFrames?: number;
  /** Record the time map (off by default), for takeTimeMap(). */
  timeMap?: boolean;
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
   * Set before the first write (or after reset()); later an Error. Reads back
   * as the values taken, `{ maxPause, threshold }`, or null when off.
   */
  get pauseTrim(): { maxPause: number; threshold: number } | null;
  set pauseTrim(value: PauseTrim | undefined);
  /** Set before the first write (or after reset()), as pauseTrim; the target in LUFS, or null when off. */
  get levelling(): number | null;
  set levelling(value: number | null | false | undefined);
  /** Input frames the pause stage has removed since the start or the last reset(). */
  readonly framesTrimmed: number;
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
  /**
   * The time map's points final so far (made with `timeMap: true`; else an
   * Error), handed over and forgotten, so a live stream's memory stays
   * bounded; once `done`, the last is (input frames, output frames).
   */
  takeTimeMap(): TimeMap;
  /** Drops all held input and output; the stream takes new input at the same ratio and stages. */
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
