// The stream's listening stages from JavaScript: shorter pauses and even
// loudness give the native tool's samples, for any cut of the input, and
// refused settings say why in the library's words.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Stream, tempo } from '../src/index.js';
import { nativeRun, nativeTempo, speechWithPauses } from './support.js';

const input = speechWithPauses();
// The same speech 18 dB down, which levelling has to bring up.
const quiet = input.map((s) => s >> 3);
const same = (a, b) => Buffer.from(a.buffer, a.byteOffset, a.byteLength)
  .equals(Buffer.from(b.buffer, b.byteOffset, b.byteLength));

// Writes `samples` (interleaved 16-bit) in blocks of the sizes `cut` gives and
// reads everything; returns the samples read.
function streamed(stream, samples, cut) {
  const channels = stream.channels;
  const frames = samples.length / channels;
  const out = new Int16Array(2 * samples.length + 4096);
  let read = 0;
  const drain = () => {
    for (let n; (n = stream.read(out, Math.min(300, out.length / channels - read), read)) > 0;) read += n;
  };
  for (let at = 0, i = 0; at < frames; ++i) {
    const n = Math.min(cut(i), frames - at);
    stream.write(samples, n, at);
    at += n;
    drain();
  }
  stream.finish();
  drain();
  assert.ok(stream.done);
  return out.subarray(0, read * channels);
}

test('shorter pauses give the samples of the tool\'s --trim-silence and --max-pause', () => {
  const cases = [
    ['mild', ['--trim-silence', 'mild']],
    ['medium', ['--trim-silence', 'medium']],
    ['strong', ['--trim-silence', 'strong']],
    [{ maxPause: 0.4 }, ['--max-pause', '0.4']],
    [{ preset: 'strong', maxPause: 1 }, ['--trim-silence', 'strong', '--max-pause', '1']],
  ];
  for (const [pauseTrim, args] of cases) {
    for (const ratio of [1, 1.5]) {
      const what = `${JSON.stringify(pauseTrim)} at ratio ${ratio}`;
      const ours = tempo(input, 22050, ratio, { pauseTrim });
      const { samples: theirs, report } = nativeRun(input, 22050, ratio, 1, args);
      // Pause limits are heard in the output: the input's pauses are cut to the limit times the ratio.
      const plain = tempo(input, 22050, ratio).length;
      assert.ok(ours.length < plain - 2205, `${what}: ${ours.length} of ${plain} samples, pauses shortened`);
      assert.equal(ours.length, theirs.length, what);
      assert.ok(same(ours, theirs), `${what}: the samples equal the tool's`);
      // The stream counts what it cut as the tool reports it.
      const stream = new Stream({ sampleRate: 22050, ratio, format: 'int16', pauseTrim });
      assert.ok(same(streamed(stream, input, () => 8192), ours), what);
      const seconds = report.match(/pauses (\d+\.\d\d) s shorter/)?.[1];
      assert.equal((stream.framesTrimmed / 22050).toFixed(2), seconds, `${what}: ${report}`);
      stream.free();
    }
  }
  // The tool has no option for the threshold: a low one finds much less of the pauses than medium's.
  const low = tempo(input, 22050, 1, { pauseTrim: { maxPause: 0.3, threshold: 10 } });
  const usual = nativeTempo(input, 22050, 1, 1, ['--max-pause', '0.3']);
  assert.ok(low.length > usual.length + 5 * 22050, `${low.length} samples at threshold 10, ${usual.length} at 30`);
});

test('levelling gives the samples of the tool\'s --auto-gain, alone and after shorter pauses', () => {
  const plain = tempo(quiet, 22050, 1.5);
  const rms = (x) => Math.sqrt(x.reduce((sum, s) => sum + s * s, 0) / x.length);
  for (const [levelling, pauseTrim, args] of [
    [-16, null, ['--auto-gain', '-16']],
    [-30, null, ['--auto-gain', '-30']],
    [-20, 'strong', ['--auto-gain', '-20', '--trim-silence', 'strong']],
  ]) {
    const what = `${levelling} LUFS, pauses ${pauseTrim}`;
    const ours = tempo(quiet, 22050, 1.5, { levelling, pauseTrim });
    const theirs = nativeTempo(quiet, 22050, 1.5, 1, args);
    assert.equal(ours.length, theirs.length, what);
    assert.ok(same(ours, theirs), `${what}: the samples equal the tool's`);
    if (levelling === -16) {
      // Brought up toward the target: well over twice as strong as without levelling.
      assert.ok(rms(ours) > 2.5 * rms(plain), `${what}: rms ${rms(ours).toFixed(0)} from ${rms(plain).toFixed(0)}`);
      // Floats are levelled at ±1.0 full scale: the same gain, so nearly the same samples.
      const floats = tempo(Float32Array.from(quiet, (x) => x / 32768), 22050, 1.5, { levelling });
      assert.equal(floats.length, ours.length);
      const apart = rms(floats.map((x, i) => x - ours[i] / 32768)) / rms(Float32Array.from(ours, (x) => x / 32768));
      assert.ok(apart < 0.01, `floats and 16-bit samples differ by ${(100 * apart).toFixed(2)} % of their level`);
    }
  }
  // Two different channels keep their own samples and share one gain, as in the tool.
  const pairs = new Int16Array(quiet.length * 2);
  quiet.forEach((s, i) => { pairs[2 * i] = s; pairs[2 * i + 1] = -(s >> 1); });
  const stereo = new Stream({ sampleRate: 22050, ratio: 1.25, channels: 2, format: 'int16', levelling: -18,
                              pauseTrim: 'medium' });
  const ours = streamed(stereo, pairs, (i) => 1 + ((i * 7919) % 5000));
  const theirs = nativeTempo(pairs, 22050, 1.25, 2, ['--auto-gain', '-18', '--trim-silence', 'medium']);
  assert.equal(ours.length, theirs.length);
  assert.ok(same(ours, theirs), 'stereo samples equal the tool\'s');
  assert.ok(stereo.framesTrimmed > 22050, `${stereo.framesTrimmed} frames trimmed`);
});

test('any cut of the input, and a reset, give the same samples with both stages on', () => {
  const options = { pauseTrim: 'strong', levelling: -20 };
  const whole = tempo(quiet, 22050, 0.8, options);
  const stream = new Stream({ sampleRate: 22050, ratio: 0.8, format: 'int16', ...options });
  let trimmed = null;
  for (const cut of [() => 128, (i) => 1 + ((i * 7919) % 3000), () => 1 << 20]) {
    stream.reset();
    assert.equal(stream.framesTrimmed, 0);
    assert.ok(same(streamed(stream, quiet, cut), whole), 'the samples are the whole-buffer ones');
    trimmed ??= stream.framesTrimmed;
    assert.equal(stream.framesTrimmed, trimmed);
  }
  stream.free();
  // Floats, one array per channel: the same for any cut too.
  const floats = Float32Array.from(quiet, (s) => s / 32768);
  const planar = tempo([floats, floats], 22050, 1.5, options);
  assert.ok(planar[0].length < floats.length / 1.5 - 22050);
  const live = new Stream({ sampleRate: 22050, ratio: 1.5, channels: 2, ...options });
  const out = [new Float32Array(planar[0].length), new Float32Array(planar[0].length)];
  let read = 0;
  for (let at = 0; at < floats.length; at += 777) {
    live.write([floats, floats], Math.min(777, floats.length - at), at);
    for (let n; (n = live.read(out, Math.min(128, out[0].length - read), read)) > 0;) read += n;
  }
  live.finish();
  read += live.read(out, undefined, read);
  assert.ok(live.done);
  assert.equal(read, planar[0].length);
  assert.deepEqual(out, planar);
});

test('refused settings say why in the library\'s words and leave the earlier ones', () => {
  const stream = new Stream({ sampleRate: 22050, ratio: 1.5, format: 'int16', pauseTrim: 'strong', levelling: -20 });
  const strong = stream.pauseTrim;
  assert.deepEqual(Object.keys(strong), ['maxPause', 'threshold']);
  const refused = [
    ['gentle', RangeError, /pause trimming 'gentle' is unknown: choose mild, medium or strong/],
    ['mild\0strong', RangeError, /'mild\?strong' is unknown/],
    [{ maxPause: 0.1 }, RangeError, /longest pause of 0\.1 s is refused: it must be 0\.25 to 600 seconds/],
    [{ maxPause: NaN }, RangeError, /longest pause of nan s is refused/],
    [{ preset: 'mild', threshold: 61 }, RangeError, /threshold of 61 % is refused: it must be 1 to 60/],
    [{ threshold: 2 ** 40 + 30 }, RangeError, /threshold of \d+ % is refused/],
    [{ threshold: 30.5 }, RangeError, /threshold must be a whole number of percent, not 30\.5/],
    [{ maxPause: '1' }, TypeError, /pauseTrim\.maxPause must be a number/],
    [{ maxpause: 1 }, TypeError, /pauseTrim takes preset, maxPause, threshold, not "maxpause"/],
    [{ preset: 2 }, TypeError, /preset must be a preset's name/],
    [['mild'], TypeError, /not an array/],
    [0.6, TypeError, /pauseTrim takes a preset's name/],
  ];
  for (const [value, kind, message] of refused) {
    assert.throws(() => { stream.pauseTrim = value; }, (e) => e instanceof kind && message.test(e.message),
      JSON.stringify(value));
    assert.throws(() => new Stream({ sampleRate: 22050, ratio: 1.5, pauseTrim: value }), kind);
    assert.throws(() => tempo(input, 22050, 1.5, { pauseTrim: value }), kind);
  }
  for (const [value, kind, message] of [
    [5, RangeError, /loudness target of 5 LUFS is refused: it must be -70 to 0/],
    [NaN, RangeError, /loudness target of nan LUFS is refused/],
    ['-16', TypeError, /levelling must be a number/],
  ]) {
    assert.throws(() => { stream.levelling = value; }, (e) => e instanceof kind && message.test(e.message));
    assert.throws(() => tempo(input, 22050, 1.5, { levelling: value }), kind);
  }
  assert.throws(() => tempo(input, 22050, 1.5, { pausetrim: 'mild' }), /options are channels, pauseTrim, levelling and timeMap/);
  for (const choices of ['mild', 3, ['mild']]) {
    assert.throws(() => tempo(input, 22050, 1.5, choices), /fourth argument is an object of options/);
  }
  assert.ok(same(tempo(input.subarray(0, 30000), 22050, 1.5, null), tempo(input.subarray(0, 30000), 22050, 1.5)));
  // Nothing refused took the earlier choices away: the stream runs as made.
  assert.deepEqual(stream.pauseTrim, strong);
  assert.equal(stream.levelling, -20);
  const before = tempo(input, 22050, 1.5, { pauseTrim: 'strong', levelling: -20 });
  stream.write(input, 1000);
  // Chosen before the first write: later, an Error (not a refused value) until reset().
  for (const set of [() => { stream.pauseTrim = 'mild'; }, () => { stream.levelling = null; }]) {
    assert.throws(set, (e) => !(e instanceof RangeError) && /is chosen before the first write/.test(e.message));
  }
  stream.reset();
  assert.ok(same(streamed(stream, input, () => 5000), before));
  stream.reset();
  stream.pauseTrim = null;
  stream.levelling = null;
  assert.equal(stream.pauseTrim, null);
  assert.equal(stream.levelling, null);
  assert.ok(same(streamed(stream, input.subarray(0, 30000), () => 5000), tempo(input.subarray(0, 30000), 22050, 1.5)));
  stream.free();
});
