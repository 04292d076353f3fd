// Whole-buffer conversion: the wasm build gives the native build's samples.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { tempo, version } from '../src/index.js';
import { nativeTempo, speech } from './support.js';

const input = speech();

test('16-bit speech comes out byte for byte as from the native tool', () => {
  // Rates through the pitch ranges: a low one, the bundled one, and CD and studio rates.
  const cases = [
    [22050, 0.5], [22050, 0.8], [22050, 1.5], [22050, 2], [22050, 3],
    [8000, 1.5], [44100, 0.75], [48000, 2.5],
  ];
  for (const [rate, ratio] of cases) {
    const ours = tempo(input, rate, ratio);
    const theirs = nativeTempo(input, rate, ratio);
    assert.ok(ours instanceof Int16Array);
    assert.equal(ours.length, theirs.length, `length at ${rate} Hz, ratio ${ratio}`);
    assert.deepEqual(Buffer.from(ours.buffer), Buffer.from(theirs.buffer), `samples at ${rate} Hz, ratio ${ratio}`);
  }
});

test('quiet, silent, clipped and tiny inputs match the native tool too', () => {
  const quiet = input.map((s) => s >> 6);
  const clipped = input.map((s) => Math.max(-32768, Math.min(32767, s * 8)));
  const silent = new Int16Array(30000);
  const square = Int16Array.from({ length: 20000 }, (_, i) => (i % 150 < 75 ? 32767 : -32768));
  const tiny = [input.subarray(0, 300), input.subarray(0, 1)];
  for (const samples of [quiet, clipped, silent, square, ...tiny]) {
    for (const ratio of [0.6, 1.7]) {
      assert.deepEqual(Buffer.from(tempo(samples, 22050, ratio).buffer),
        Buffer.from(nativeTempo(samples, 22050, ratio).buffer), `${samples.length} samples at ratio ${ratio}`);
    }
  }
  // No samples give none, as the block call does; the tool refuses a file
  // without audio instead of writing one.
  for (const ratio of [0.6, 1.7]) assert.equal(tempo(input.subarray(0, 0), 22050, ratio).length, 0);
});

test('floats and channels come back in the type they came in', () => {
  const floats = Float32Array.from(input.subarray(0, 44100), (s) => s / 32768);
  const mono = tempo(floats, 22050, 1.5);
  assert.ok(mono instanceof Float32Array);
  assert.ok(Math.abs(mono.length - floats.length / 1.5) < 800, `${mono.length} samples`);
  // Equal channels give copies of the mono result, and the channels stay aligned.
  const stereo = tempo([floats, floats.slice()], 22050, 1.5);
  assert.equal(stereo.length, 2);
  assert.deepEqual(stereo[0], mono);
  assert.deepEqual(stereo[1], mono);
  const other = tempo([floats, floats.map((x) => -x / 2)], 22050, 0.7);
  assert.equal(other[0].length, other[1].length);
});

test('refusals name the reason; wrong types are TypeErrors', () => {
  for (const ratio of [0, -1, NaN, Infinity]) {
    assert.throws(() => tempo(input, 22050, ratio), (e) => e instanceof RangeError && /ratio/.test(e.message),
      String(ratio));
  }
  assert.throws(() => tempo(input, 100, 1.5), (e) => e instanceof RangeError && /sample rate of 100/.test(e.message));
  assert.throws(() => tempo(input, 22050.5, 1.5), RangeError);
  assert.throws(() => tempo([input], 22050, 1.5), TypeError);
  assert.throws(() => tempo(new Float64Array(10), 22050, 1.5), TypeError);
  assert.throws(() => tempo(input, '22050', 1.5), TypeError);
  assert.throws(() => tempo([new Float32Array(5), new Float32Array(6)], 22050, 1.5), RangeError);
  assert.throws(() => tempo(new Float32Array([0, NaN, 0]), 22050, 1.5), (e) => e instanceof RangeError);
  const nine = Array.from({ length: 9 }, () => new Float32Array(100));
  assert.throws(() => tempo(nine, 22050, 1.5), RangeError);
  assert.match(version(), /^\d+\.\d+\.\d+$/);
});
