// One whole run, as a user's script would do it: read a 16-bit mono WAV,
// convert it with the wasm build, write the result as WAV.
// Usage: node pelora.mjs RATIO IN.wav OUT.wav
import { readFileSync, writeFileSync } from 'node:fs';

import { tempo } from '../src/index.js';
import { readWav, writeWav } from './wav.mjs';

const [ratio, input, output] = process.argv.slice(2);
const { sampleRate, samples } = readWav(readFileSync(input));
const started = performance.now();
const converted = tempo(samples, sampleRate, Number(ratio));
// The conversion alone, without Node's start-up and the file I/O, on stderr.
process.stderr.write(`${((performance.now() - started) / 1000).toFixed(3)}\n`);
writeFileSync(output, writeWav(converted, sampleRate, 1));
