// Shared by the tests: the bundled speech, WAV data, and the native tool.
import { execFileSync } from 'node:child_process';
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

// What the native tool makes of 16-bit samples at `sampleRate` and `ratio`.
export function nativeTempo(samples, sampleRate, ratio, channels = 1) {
  requireTool();
  const dir = scratchDir();
  writeFileSync(join(dir, 'in.wav'), wavBytes(samples, sampleRate, channels));
  execFileSync(toolPath, ['-q', '-r', String(ratio), join(dir, 'in.wav'), join(dir, 'out.wav')]);
  return int16Of(parseWav(readFileSync(join(dir, 'out.wav'))).data);
}
