// Shared by the tests: the bundled speech, WAV data, and the native tool.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = fileURLToPath(new URL('../../', import.meta.url));
export const speechPath = join(repo, 'examples/speech.wav');

// The native tool of the same tree; PELORA_TOOL names another build.
export const toolPath = process.env.PELORA_TOOL ?? join(repo, 'build/release/bin/pelora');

export function requireTool() {
  if (!existsSync(toolPath)) {
    throw new Error(`the native tool is needed at ${toolPath}: build it (cmake --preset release) or set PELORA_TOOL`);
  }
}

// The format and sample bytes of a PCM WAV file's data chunk.
export function parseWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error('not a WAV file');
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === 'fmt ') {
      format = { channels: view.getUint16(at + 10, true), sampleRate: view.getUint32(at + 12, true),
                 bits: view.getUint16(at + 22, true) };
    } else if (tag(at) === 'data') {
      return { ...format, data: bytes.subarray(at + 8, at + 8 + size) };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// Little-endian bytes as 16-bit samples (a copy, so aligned).
export function int16Of(data) {
  const copy = new Uint8Array(data.length - (data.length % 2));
  copy.set(data.subarray(0, copy.length));
  return new Int16Array(copy.buffer);
}

export function speech() {
  return int16Of(parseWav(readFileSync(speechPath)).data);
}

// A 16-bit mono WAV file of `samples` labelled with `sampleRate`.
export function wavBytes(samples, sampleRate, channels = 1) {
  const data = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
  const out = new Uint8Array(44 + data.length);
  const view = new DataView(out.buffer);
  const text = (at, s) => { for (let i = 0; i < 4; ++i) out[at + i] = s.charCodeAt(i); };
  text(0, 'RIFF'); view.setUint32(4, 36 + data.length, true); text(8, 'WAVE');
  text(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, channels, true);
  view.setUint32(24, sampleRate, true); view.setUint32(28, sampleRate * 2 * channels, true);
  view.setUint16(32, 2 * channels, true); view.setUint16(34, 16, true);
  text(36, 'data'); view.setUint32(40, data.length, true);
  out.set(data, 44);
  return out;
}

// Folders for one test file's run, removed when its process ends.
const scratch = [];
process.on('exit', () => { for (const dir of scratch) rmSync(dir, { recursive: true, force: true }); });

export function scratchDir() {
  const dir = mkdtempSync(join(tmpdir(), 'pelora-web-'));
  scratch.push(dir);
  return dir;
}

// What the native tool makes of 16-bit samples at `sampleRate` and `ratio`,
// with its other options `args` (such as ['--trim-silence', 'mild']).
export function nativeTempo(samples, sampleRate, ratio, channels = 1, args = []) {
  return nativeRun(samples, sampleRate, ratio, channels, ['-q', ...args]).samples;
}

// The same, with what the tool reports on stderr.
export function nativeRun(samples, sampleRate, ratio, channels = 1, args = []) {
  requireTool();
  const dir = scratchDir();
  writeFileSync(join(dir, 'in.wav'), wavBytes(samples, sampleRate, channels));
  const run = spawnSync(toolPath, ['-r', String(ratio), ...args, join(dir, 'in.wav'), join(dir, 'out.wav')],
    { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${toolPath} ${args.join(' ')} failed: ${run.stderr}`);
  const report = run.stderr;
  return { samples: int16Of(parseWav(readFileSync(join(dir, 'out.wav'))).data), report };
}

// The bundled speech cut into pieces of about 1.8 s with `pause` seconds of
// quiet noise (±`noise`, a fixed sequence) between them: pauses that every
// preset shortens, in a floor that is not digital silence.
export function speechWithPauses(pause = 1.5, noise = 40) {
  const voice = speech();
  let seed = 1;
  const hiss = () => Math.round(noise * (((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32) - 0.5));
  const piece = 40000;
  const gap = Math.round(pause * 22050);
  const out = new Int16Array(voice.length + Math.ceil(voice.length / piece) * gap);
  let at = 0;
  for (let from = 0; from < voice.length; from += piece) {
    const part = voice.subarray(from, from + piece);
    out.set(part, at);
    at += part.length;
    for (let i = 0; i < gap; ++i) out[at++] = hiss();
  }
  return out;
}
