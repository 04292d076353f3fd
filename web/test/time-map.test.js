// The time map through the WebAssembly build: the same points however the
// input is cut, and mapTimes reading them.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mapTimes, Stream, tempo } from '../src/index.js';
import { speech } from './support.js';

const input = speech();

test('tempo gives the output unchanged and a map from (0, 0) to both ends', () => {
  for (const ratio of [0.7, 1.5, 2.5]) {
    const plain = tempo(input, 22050, ratio, { pauseTrim: 'medium' });
    const { output, timeMap } = tempo(input, 22050, ratio, { pauseTrim: 'medium', timeMap: true });
    assert.deepEqual(output, plain, `ratio ${ratio}`);
    assert.ok(timeMap instanceof Float64Array && timeMap.length % 2 === 0 && timeMap.length >= 4);
    assert.deepEqual([...timeMap.subarray(0, 2)], [0, 0]);
    assert.deepEqual([...timeMap.subarray(-2)], [input.length, output.length]);
    for (let i = 2; i < timeMap.length; i += 2) {
      assert.ok(timeMap[i] >= timeMap[i - 2] && timeMap[i + 1] >= timeMap[i - 1], `point ${i / 2} goes back`);
    }
    assert.equal(mapTimes(timeMap, input.length / 22050, 22050), output.length / 22050);
  }
});

test('a live stream hands its points over piece by piece, the same as a whole run', () => {
  const { timeMap } = tempo(input, 22050, 1.3, { timeMap: true });
  const stream = new Stream({ sampleRate: 22050, ratio: 1.3, format: 'int16', timeMap: true, blockFrames: 64 });
  const out = new Int16Array(8192);
  const parts = [];
  for (let at = 0; at < input.length; at += 3000) {
    stream.write(input, Math.min(3000, input.length - at), at);
    while (stream.read(out) > 0);
    parts.push(...stream.takeTimeMap());
  }
  stream.finish();
  while (!stream.done) stream.read(out);
  parts.push(...stream.takeTimeMap());
  stream.free();
  assert.deepEqual(parts, [...timeMap]);
  assert.throws(() => new Stream({ sampleRate: 22050, ratio: 1.3 }).takeTimeMap(), /no time map was asked for/);
});

test('mapTimes reads steps, keeps the shape and refuses what is no map', () => {
  const map = Float64Array.of(0, 0, 100, 100, 300, 100, 400, 200);
  assert.equal(mapTimes(map, 0.5, 100), 0.5);
  assert.equal(mapTimes(map, 2, 100), 1);  // inside the cut: where it was cut
  assert.deepEqual([...mapTimes(map, [-1, 3.5, 9], 100)], [0, 1.5, 2]);
  assert.throws(() => mapTimes(map, NaN, 100), RangeError);
  assert.throws(() => mapTimes(Float64Array.of(0, 0, 10, 5, 5, 6), 1, 100), /never goes back/);
  assert.throws(() => mapTimes([0, 0], 1, 100), TypeError);
  assert.throws(() => mapTimes(map, 1, 0), RangeError);
});
