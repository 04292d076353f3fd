// 16-bit PCM WAV in and out, for the timing scripts.
export function readWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => bytes.toString('latin1', at, at + 4);
  let sampleRate = 0;
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === 'fmt ') {
      if (view.getUint16(at + 10, true) !== 1 || view.getUint16(at + 22, true) !== 16) {
        throw new Error('a 16-bit mono WAV is needed');
      }
      sampleRate = view.getUint32(at + 12, true);
    } else if (tag(at) === 'data') {
      const data = bytes.subarray(at + 8, at + 8 + size);
      const whole = data.byteOffset + (data.length & ~1);
      return { sampleRate, samples: new Int16Array(data.buffer.slice(data.byteOffset, whole)) };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

export function writeWav(samples, sampleRate, channels) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + samples.byteLength, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(sampleRate, 24);
  header.writeUInt32LE(sampleRate * 2 * channels, 28);
  header.writeUInt16LE(2 * channels, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(samples.byteLength, 40);
  return Buffer.concat([header, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength)]);
}
