// The live stream: any cut of the input gives the whole-buffer result, and
// the controls a player needs (ratio, reset, latency) behave.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Stream, tempo } from '../src/index.js';
import { speech } from './support.js';

const input = speech();
const floats = Float32Array.from(input, (s) => s / 32768);

// Feeds `input` in blocks of the sizes `cut` gives, reading `readSize` frames at a time into
// `output` at a running offset, as an audio callback does; returns the frames stored.
function runInBlocks(stream, input, output, cut, readSize) {
  const length = (x) => (Array.isArray(x) ? x[0].length : x.length / stream.channels);
  let read = 0;
  const drain = () => {
    for (let n; (n = stream.read(output, Math.min(readSize, length(output) - read), read)) > 0;) read += n;
  };
  for (let at = 0, i = 0; at < length(input); ++i) {
    const n = Math.min(cut(i), length(input) - at);
    stream.write(input, n, at);
    at += n;
    drain();
  }
  stream.finish();
  drain();
  assert.ok(stream.done);
  return read;
}

test('any cut of the input and of the reads gives the whole-buffer samples', () => {
  const whole = tempo(input, 22050, 1.5);
  const cuts = [() => 128, (i) => 1 + ((i * 7919) % 3000), () => 100000];
  for (const cut of cuts) {
    for (const blockFrames of [1, 128, 4096]) {
      if (blockFrames === 1 && cut(0) !== 128) continue;  // one frame at a time is slow; once is enough
      const stream = new Stream({ sampleRate: 22050, ratio: 1.5, format: 'int16', blockFrames });
      const out = new Int16Array(whole.length + 10);
      const n = runInBlocks(stream, input, out, cut, 128);
      stream.free();
      assert.equal(n, whole.length);
      assert.deepEqual(out.subarray(0, n), whole);
    }
  }
  const fromFloats = tempo([floats, floats], 22050, 0.8);
  const stream = new Stream({ sampleRate: 22050, ratio: 0.8, channels: 2 });
  const out = [new Float32Array(fromFloats[0].length), new Float32Array(fromFloats[0].length)];
  assert.equal(runInBlocks(stream, [floats, floats], out, (i) => 50 + (i % 333), 128), out[0].length);
  assert.deepEqual(out, fromFloats);
  // Interleaved floats are the same frames as one array per channel.
  const interleaved = new Float32Array(floats.length * 2);
  floats.forEach((x, i) => { interleaved[2 * i] = x; interleaved[2 * i + 1] = x; });
  const s2 = new Stream({ sampleRate: 22050, ratio: 0.8, channels: 2 });
  const out2 = new Float32Array(out[0].length * 2);
  assert.equal(runInBlocks(s2, interleaved, out2, () => 4000, 128), out[0].length);
  assert.deepEqual(out2.filter((_, i) => i % 2 === 0), fromFloats[0]);
  // 16-bit stereo, interleaved: equal channels give the mono samples twice.
  const mono = tempo(input, 22050, 1.5);
  const pairs = new Int16Array(input.length * 2);
  input.forEach((x, i) => { pairs[2 * i] = x; pairs[2 * i + 1] = x; });
  const s3 = new Stream({ sampleRate: 22050, ratio: 1.5, channels: 2, format: 'int16' });
  const out3 = new Int16Array(mono.length * 2 + 20);
  assert.equal(runInBlocks(s3, pairs, out3, (i) => 700 + (i % 91), 128), mono.length);
  assert.deepEqual(out3.filter((_, i) => i % 2 === 0).subarray(0, mono.length), mono);
  assert.deepEqual(out3.filter((_, i) => i % 2 === 1).subarray(0, mono.length), mono);
});

test('the ratio changes while it runs, and 1 passes the audio through', () => {
  const stream = new Stream({ sampleRate: 22050, ratio: 2, format: 'int16' });
  const out = new Int16Array(input.length * 3);
  let read = 0;
  const half = input.length >> 1;
  stream.write(input, half);
  for (let n; (n = stream.read(out, undefined, read)) > 0;) read += n;
  stream.ratio = 0.5;
  assert.equal(stream.ratio, 0.5);
  stream.write(input, input.length - half, half);
  stream.finish();
  read += stream.read(out, undefined, read);
  assert.ok(stream.done);
  // About half at 2x, then twice the rest at 0.5x: 1.25 times the input.
  assert.ok(Math.abs(read / input.length - 1.25) < 0.05, `${read} of ${input.length}`);

  const same = new Stream({ sampleRate: 22050, ratio: 1, format: 'int16' });
  const copy = new Int16Array(input.length);
  assert.equal(runInBlocks(same, input, copy, () => 1000, 128), input.length);
  assert.deepEqual(copy, input);
  assert.throws(() => { same.ratio = 0; }, RangeError);
  assert.equal(same.ratio, 1);
});

test('reset drops what is held and starts again; latency is the working frame', () => {
  const stream = new Stream({ sampleRate: 22050, ratio: 1.5 });
  assert.equal(stream.latency, 2 * Math.floor(22050 / 60));
  assert.equal(new Stream({ sampleRate: 48000, ratio: 1.5 }).latency, 1600);
  stream.write(floats, 30000);
  stream.reset();
  const fresh = tempo(floats.subarray(0, 50000), 22050, 1.5);
  const out = new Float32Array(fresh.length);
  assert.equal(runInBlocks(stream, floats.subarray(0, 50000), out, () => 4096, 512), fresh.length);
  assert.deepEqual(out, fresh);
  assert.equal(stream.available, 0);
});

test('misuse is refused with a clear error and leaves the stream usable', () => {
  const stream = new Stream({ sampleRate: 22050, ratio: 1.5 });
  assert.throws(() => stream.write(new Int16Array(10)), TypeError);
  assert.throws(() => stream.write(floats, 10, floats.length), RangeError);
  assert.throws(() => stream.write([floats, floats]), TypeError);
  assert.throws(() => stream.write(new Float32Array([0.5, Infinity])), /not a finite number/);
  stream.write(floats, 20000);
  stream.finish();
  assert.throws(() => stream.write(floats, 10), (e) => !(e instanceof RangeError) && /after finish/.test(e.message));
  stream.free();
  stream.free();
  assert.throws(() => stream.read(new Float32Array(10)), /freed/);
  assert.throws(() => new Stream({ sampleRate: 22050, ratio: 1.5, format: 'int8' }), TypeError);
  assert.throws(() => new Stream({ sampleRate: 22050, ratio: 1.5, channels: 0 }), RangeError);
  // Counts the C calls take in 16 or 32 bits are refused as given, in the library's words.
  for (const channels of [9, 70000, 2 ** 32, 2 ** 40 + 3]) {
    assert.throws(() => new Stream({ sampleRate: 22050, ratio: 1.5, channels }),
      (e) => e instanceof RangeError && e.message === `pelora: ${channels} channels are refused: it must be 1 to 8`);
  }
  assert.throws(() => new Stream({ sampleRate: 2 ** 32 + 22050, ratio: 1.5 }),
    (e) => e instanceof RangeError && /a sample rate of 4294989346 is refused/.test(e.message));
  assert.throws(() => new Stream({ sampleRate: 2 ** 32, ratio: 1.5 }), RangeError);
  assert.throws(() => new Stream({ sampleRate: 22050 }), TypeError);
  const pair = new Stream({ sampleRate: 22050, ratio: 1.5, channels: 2, format: 'int16' });
  assert.throws(() => pair.write(new Int16Array(5)), /5 samples are not whole frames of 2 channels/);
  pair.free();
  // 2^30 + 4096 frames of 4 floats would wrap malloc's 32-bit size to 64 KiB.
  assert.throws(() => new Stream({ sampleRate: 22050, ratio: 1.5, channels: 4, blockFrames: 2 ** 30 + 4096 }),
    /beyond 2 GiB/);
});
