// WAV in and out: a file read by decodeWav, converted and written by
// encodeWav gives the native tool's samples, mono and 16-bit stereo; the
// other encodings read to their values; bad files are refused in words.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { decodeWav, encodeWav, tempo } from '../src/index.js';
import { nativeTempo, parseWav, scratchDir, speech, speechPath, toolPath, requireTool } from './support.js';

const voice = speech();

test('a WAV file read, converted and written gives the native tool\'s file, mono and 16-bit stereo', () => {
  requireTool();
  const dir = scratchDir();
  const out = join(dir, 'native.wav');
  execFileSync(toolPath, ['-q', '-r', '1.5', speechPath, out]);
  const wav = decodeWav(readFileSync(speechPath));
  assert.deepEqual([wav.sampleRate, wav.channels, wav.bitsPerSample, wav.float], [22050, 1, 16, false]);
  assert.ok(wav.samples instanceof Int16Array);
  const ours = encodeWav({ samples: tempo(wav.samples, wav.sampleRate, 1.5), sampleRate: wav.sampleRate });
  const theirs = parseWav(readFileSync(out));
  assert.ok(Buffer.from(parseWav(ours).data).equals(theirs.data), 'the samples equal the tool\'s');

  // Stereo: the speech on the left, the same backwards (another signal entirely) on the right.
  const frames = 60000;
  const stereo = new Int16Array(2 * frames);
  for (let i = 0; i < frames; ++i) {
    stereo[2 * i] = voice[i];
    stereo[2 * i + 1] = voice[voice.length - 1 - i];
  }
  const decoded = decodeWav(encodeWav({ samples: stereo, sampleRate: 44100, channels: 2 }));
  assert.deepEqual(decoded.samples, stereo);
  const converted = tempo(decoded.samples, 44100, 1.5, { channels: decoded.channels });
  assert.ok(converted instanceof Int16Array);
  assert.deepEqual(Buffer.from(converted.buffer), Buffer.from(nativeTempo(stereo, 44100, 1.5, 2).buffer));
});

// A WAV file of `data` in the given encoding (code 1 PCM, 3 float), optionally
// with the extensible header, and an extra chunk before the data.
function wavFile({ code = 1, bits = 16, channels = 1, rate = 8000, data, extensible = false, dataSize }) {
  const fmt = new Uint8Array(extensible ? 40 : 16);
  const f = new DataView(fmt.buffer);
  f.setUint16(0, extensible ? 0xFFFE : code, true);
  f.setUint16(2, channels, true);
  f.setUint32(4, rate, true);
  f.setUint32(8, (rate * channels * bits) / 8, true);
  f.setUint16(12, (channels * bits) / 8, true);
  f.setUint16(14, bits, true);
  if (extensible) {
    f.setUint16(16, 22, true);
    f.setUint16(18, bits, true);
    f.setUint16(24, code, true);  // the sub-format GUID's first two bytes
  }
  const chunk = (id, body, size = body.length) => {
    const out = new Uint8Array(8 + body.length + (body.length & 1));
    for (let i = 0; i < 4; ++i) out[i] = id.charCodeAt(i);
    new DataView(out.buffer).setUint32(4, size, true);
    out.set(body, 8);
    return out;
  };
  const parts = [chunk('fmt ', fmt), chunk('LIST', new Uint8Array(3)), chunk('data', data, dataSize)];
  const body = parts.reduce((n, p) => n + p.length, 4);
  const file = new Uint8Array(8 + body);
  file.set([...'RIFF'].map((c) => c.charCodeAt(0)));
  new DataView(file.buffer).setUint32(4, body, true);
  file.set([...'WAVE'].map((c) => c.charCodeAt(0)), 8);
  let at = 12;
  for (const p of parts) { file.set(p, at); at += p.length; }
  return file;
}

const little = (values, write, width) => {
  const out = new Uint8Array(values.length * width);
  const view = new DataView(out.buffer);
  values.forEach((v, i) => write(view, i * width, v));
  return out;
};

test('every encoding reads to its samples, with or without the extensible header', () => {
  const cases = [
    // [what, code, bits, data, expected]
    ['8-bit', 1, 8, Uint8Array.of(0, 128, 255, 64), Int16Array.of(-32768, 0, 32512, -16384)],
    ['16-bit', 1, 16, little([-32768, 0, 32767, -2], (v, at, x) => v.setInt16(at, x, true), 2),
      Int16Array.of(-32768, 0, 32767, -2)],
    ['24-bit', 1, 24, Uint8Array.of(0, 0, 0x80, 0, 0, 0x40, 0xFF, 0xFF, 0xFF, 0, 0, 0),
      Float32Array.of(-1, 0.5, -1 / 0x800000, 0)],
    ['32-bit', 1, 32, little([-0x80000000, 0x40000000, -1, 0], (v, at, x) => v.setInt32(at, x, true), 4),
      Float32Array.of(-1, 0.5, -1 / 0x80000000, 0)],
    ['32-bit float', 3, 32, little([0.25, -1.5, 0, 1], (v, at, x) => v.setFloat32(at, x, true), 4),
      Float32Array.of(0.25, -1.5, 0, 1)],
    ['64-bit float', 3, 64, little([0.25, -1.5, 0, 1], (v, at, x) => v.setFloat64(at, x, true), 8),
      Float32Array.of(0.25, -1.5, 0, 1)],
  ];
  for (const [what, code, bits, data, expected] of cases) {
    for (const extensible of [false, true]) {
      const wav = decodeWav(wavFile({ code, bits, data, extensible }));
      assert.deepEqual(wav.samples, expected, `${what}${extensible ? ', extensible' : ''}`);
      assert.deepEqual([wav.sampleRate, wav.channels, wav.bitsPerSample, wav.float], [8000, 1, bits, code === 3]);
    }
  }
  // A data chunk that claims more than the file holds (written to a pipe): its whole frames.
  const piped = decodeWav(wavFile({ channels: 2, data: Uint8Array.of(1, 0, 2, 0, 3, 0, 4, 0, 5), dataSize: 0xFFFFFFFF }));
  assert.deepEqual(piped.samples, Int16Array.of(1, 2, 3, 4));
  // An offset view of a larger buffer, as a Node Buffer from a pool is.
  const file = wavFile({ data: Uint8Array.of(7, 0, 8, 0) });
  const padded = new Uint8Array(file.length + 1);
  padded.set(file, 1);
  assert.deepEqual(decodeWav(padded.subarray(1)).samples, Int16Array.of(7, 8));
});

test('files it does not read are refused, saying why', () => {
  const riff = wavFile({ data: new Uint8Array(4) });
  const cases = [
    ['a text file', new TextEncoder().encode('hello, this is not audio'), /no RIFF WAVE header/],
    ['no data chunk', riff.subarray(0, 12 + 24 + 12), /no data chunk/],
    ['no fmt chunk', Uint8Array.of(...riff.subarray(0, 12), ...riff.subarray(36)), /no fmt chunk/],
    ['ADPCM', wavFile({ code: 2, bits: 4, data: new Uint8Array(4) }), /4-bit encoding 2 samples are not read/],
    ['12-bit PCM', wavFile({ bits: 12, data: new Uint8Array(4) }), /12-bit PCM/],
    ['16-bit float', wavFile({ code: 3, bits: 16, data: new Uint8Array(4) }), /16-bit float/],
    ['no channels', wavFile({ channels: 0, data: new Uint8Array(4) }), /no channels/],
    ['a cut fmt chunk', riff.subarray(0, 30), /fmt chunk is cut short/],
  ];
  for (const [what, bytes, message] of cases) {
    assert.throws(() => decodeWav(bytes), (e) => e instanceof RangeError && message.test(e.message), what);
  }
  assert.throws(() => decodeWav('speech.wav'), TypeError);
});

test('encodeWav rounds and holds floats to 16 bits, writes 32-bit float, and takes one array per channel', () => {
  const floats = Float32Array.of(1, -1, 0.5, 2, -2, Number.NaN, 1 / 65536, -0.75);
  assert.deepEqual(decodeWav(encodeWav({ samples: floats, sampleRate: 8000 })).samples,
    Int16Array.of(32767, -32768, 16384, 32767, -32768, 0, 1, -24576));
  const exact = Float32Array.of(0.1, -3.5, 1e-9, 0);
  const back = decodeWav(encodeWav({ samples: exact, sampleRate: 96000, channels: 2, bitsPerSample: 32 }));
  assert.deepEqual([back.samples, back.channels, back.sampleRate, back.float], [exact, 2, 96000, true]);
  const planar = decodeWav(encodeWav({ samples: [Float32Array.of(0.5, 0.25), Float32Array.of(-0.5, -0.25)],
    sampleRate: 8000 }));
  assert.deepEqual([planar.channels, planar.samples], [2, Int16Array.of(16384, -16384, 8192, -8192)]);

  const refused = [
    [{ samples: floats, sampleRate: 22050.5 }, RangeError],
    [{ samples: floats, sampleRate: 8000, channels: 3 }, RangeError],  // 8 samples are not frames of 3
    [{ samples: floats, sampleRate: 8000, bitsPerSample: 24 }, RangeError],
    [{ samples: Int16Array.of(1), sampleRate: 8000, bitsPerSample: 32 }, TypeError],
    [{ samples: [Float32Array.of(1), Float32Array.of(1, 2)], sampleRate: 8000 }, TypeError],
    [{ samples: [Float32Array.of(1)], sampleRate: 8000, channels: 2 }, RangeError],
    [{ samples: [1, 2, 3], sampleRate: 8000 }, TypeError],
  ];
  for (const [wav, kind] of refused) assert.throws(() => encodeWav(wav), kind, JSON.stringify(wav));
});

test('tempo takes interleaved channels: floats as the same arrays per channel give, refusals in words', () => {
  const left = Float32Array.from(voice.subarray(0, 30000), (s) => s / 32768);
  const right = Float32Array.from(voice.subarray(30000, 60000), (s) => s / 32768);
  const interleaved = new Float32Array(60000);
  for (let i = 0; i < 30000; ++i) { interleaved[2 * i] = left[i]; interleaved[2 * i + 1] = right[i]; }
  const [outLeft, outRight] = tempo([left, right], 22050, 1.7);
  const out = tempo(interleaved, 22050, 1.7, { channels: 2 });
  assert.equal(out.length, 2 * outLeft.length);
  assert.deepEqual(out.filter((_, i) => i % 2 === 0), outLeft);
  assert.deepEqual(out.filter((_, i) => i % 2 === 1), outRight);
  assert.throws(() => tempo(new Int16Array(3), 22050, 1.5, { channels: 2 }), /3 samples are not whole frames of 2/);
  assert.throws(() => tempo([left, right], 22050, 1.5, { channels: 1 }), RangeError);
  assert.throws(() => tempo(interleaved, 22050, 1.5, { channels: 0 }), RangeError);
});
