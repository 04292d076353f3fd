// Compiled by types.test.js with tsc --noEmit: the declarations say what the
// package does, and wrong calls are type errors (each @ts-expect-error must
// find one).
import { Stream, decodeWav, encodeWav, init, initSync, mapTimes, tempo, version, wasmModule } from 'pelora';
import type { ListeningOptions, PauseTrim, Samples, StreamOptions, TempoOptions, Wav } from 'pelora';
import * as coreEntry from 'pelora/core';
import { initSync as coreInitSync, tempo as coreTempo } from 'pelora/core';
import type { TempoOptions as CoreTempoOptions } from 'pelora/core';

const int16: Int16Array = tempo(new Int16Array(100), 22050, 1.5);
const float: Float32Array = tempo(new Float32Array(100), 22050, 0.8);
const stereo: Float32Array[] = tempo([new Float32Array(100), new Float32Array(100)], 48000, 2);

const options: StreamOptions = { sampleRate: 48000, ratio: 1.5, channels: 2, format: 'float32', blockFrames: 128 };
const stream = new Stream(options);
stream.write(stereo);
stream.write(stereo, 64, 32);
const n: number = stream.read([new Float32Array(128), new Float32Array(128)], 128, 0);
stream.ratio = 2;
const held: number = stream.latency + stream.available + n;
const finished: boolean = stream.done;
stream.finish();
stream.reset();
stream.free();
const listening: ListeningOptions = { pauseTrim: { maxPause: 0.4 }, levelling: -16 };
const trimmed: Int16Array = tempo(new Int16Array(100), 22050, 1.5, listening);
const staged = new Stream({ sampleRate: 22050, ratio: 1.5, pauseTrim: 'strong', levelling: null });
const limit: number | undefined = staged.pauseTrim?.maxPause;
const pauses: PauseTrim = { preset: 'mild', threshold: 20 };
staged.pauseTrim = pauses;
staged.pauseTrim = null;
staged.levelling = -23;
const cut: number = staged.framesTrimmed;
const target: number | null = staged.levelling;
const any: Samples = int16;
const text: string = version();
const module: WebAssembly.Module = wasmModule();
initSync(module);
void init(new URL('file:///x.wasm'));
const wav: Wav = decodeWav(new Uint8Array(44));
const bits: number = decodeWav(new ArrayBuffer(44)).bitsPerSample;
const tempoOptions: TempoOptions = { channels: wav.channels, pauseTrim: 'mild' };
const wavOut: Uint8Array = encodeWav({ samples: tempo(wav.samples, wav.sampleRate, 1.5, tempoOptions),
                                       sampleRate: wav.sampleRate, channels: wav.channels });
const floatWav: Uint8Array = encodeWav({ samples: stereo, sampleRate: 48000, bitsPerSample: 32 });

// @ts-expect-error: a Float64Array is not a kind of samples
tempo(new Float64Array(10), 22050, 1.5);
// The time map: tempo gives the output of the type given and the map; mapTimes keeps a number a number.
const mapped = tempo(int16, 22050, 1.5, { timeMap: true });
const mappedOutput: Int16Array = mapped.output;
const landed: number = mapTimes(mapped.timeMap, 1.25, 22050);
const landedAll: Float64Array = mapTimes(mapped.timeMap, [0.5, 1.25], 22050);
const livePoints: Float64Array = new Stream({ sampleRate: 22050, ratio: 1.5, timeMap: true }).takeTimeMap();
// @ts-expect-error: without timeMap, tempo gives the samples alone
tempo(int16, 22050, 1.5).timeMap;
// @ts-expect-error: the sample rate is a number
tempo(int16, '22050', 1.5);
// @ts-expect-error: the format is float32 or int16
new Stream({ sampleRate: 22050, ratio: 1.5, format: 'int8' });
// @ts-expect-error: latency is read-only
stream.latency = 3;
// @ts-expect-error: pauses are shortened by a preset's name or values, not a bare number
new Stream({ sampleRate: 22050, ratio: 1.5, pauseTrim: 0.6 });
// @ts-expect-error: no preset of this name
tempo(int16, 22050, 1.5, { pauseTrim: 'gentle' });
// @ts-expect-error: the levelling target is a number of LUFS
tempo(int16, 22050, 1.5, { levelling: '-16' });
// @ts-expect-error: framesTrimmed is read-only
staged.framesTrimmed = 0;
// @ts-expect-error: WAV is written as 16-bit PCM or 32-bit float
encodeWav({ samples: int16, sampleRate: 22050, bitsPerSample: 24 });
// @ts-expect-error: decodeWav takes the file's bytes, not a path
decodeWav('speech.wav');

// pelora/core offers the same calls and types, and no WAV helpers.
const core: Int16Array = coreTempo(new Int16Array(100), 22050, 1.5, { pauseTrim: 'mild' } satisfies CoreTempoOptions);
coreInitSync(wasmModule());
// @ts-expect-error: decodeWav comes from 'pelora', not 'pelora/core'
coreEntry.decodeWav(new Uint8Array(44));

export { bits, floatWav, wavOut, any, cut, float, held, finished, limit, target, text, trimmed, mappedOutput, landed,
  landedAll, livePoints, core };
