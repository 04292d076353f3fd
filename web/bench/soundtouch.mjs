// The same job with soundtouchjs (npm), the package web developers pick for
// it today. It works on interleaved stereo floats only, so the mono input goes
// in as two equal channels and the left one comes out.
// Usage: node soundtouch.mjs RATIO IN.wav OUT.wav
import { readFileSync, writeFileSync } from 'node:fs';

import { SimpleFilter, SoundTouch } from 'soundtouchjs';

import { readWav, writeWav } from './wav.mjs';

const [ratio, input, output] = process.argv.slice(2);
const { sampleRate, samples } = readWav(readFileSync(input));
const soundTouch = new SoundTouch();
soundTouch.tempo = Number(ratio);
soundTouch.stretch.setParameters(sampleRate, 0, 0, 8);
const source = {
  extract(target, frames, position) {
    const n = Math.max(0, Math.min(frames, samples.length - position));
    for (let i = 0; i < n; ++i) target[2 * i] = target[2 * i + 1] = samples[position + i] / 32768;
    return n;
  },
};
const filter = new SimpleFilter(source, soundTouch);
const block = new Float32Array(2 * 16384);
const parts = [];
let length = 0;
for (let n; (n = filter.extract(block, 16384)) > 0;) {
  const part = new Int16Array(n);
  for (let i = 0; i < n; ++i) part[i] = Math.max(-32768, Math.min(32767, Math.round(block[2 * i] * 32768)));
  parts.push(part);
  length += n;
}
const out = new Int16Array(length);
let at = 0;
for (const p of parts) {
  out.set(p, at);
  at += p.length;
}
writeFileSync(output, writeWav(out, sampleRate, 1));
