// WAV files in and out, so that Node and browser code can convert a file
// without a decoder of its own. No WebAssembly is involved.
//
//   const wav = decodeWav(readFileSync('in.wav'));
//   const out = tempo(wav.samples, wav.sampleRate, 1.5, { channels: wav.channels });
//   writeFileSync('out.wav', encodeWav({ samples: out, sampleRate: wav.sampleRate, channels: wav.channels }));
//
// 8- and 16-bit PCM decode to an Int16Array (the samples tempo converts
// exactly as the native tool does), 24- and 32-bit PCM and float files to a
// Float32Array at ±1.0 full scale; channels are interleaved, frame by frame.

const kPcm = 1;
const kFloat = 3;
const kExtensible = 0xFFFE;

function bytesOf(input) {
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('pelora: decodeWav takes the bytes of a file: an ArrayBuffer, a Uint8Array or a Buffer');
}

function refuse(why) {
  return new RangeError(`pelora: not a WAV file pelora reads: ${why}`);
}

/**
 * Reads a RIFF WAVE file of PCM (8, 16, 24 or 32 bits) or float (32 or 64
 * bits) samples; returns { sampleRate, channels, bitsPerSample, float,
 * samples }. A data chunk that claims more than the file holds (a WAV written
 * to a pipe) is read to the last whole frame.
 */
export function decodeWav(input) {
  const bytes = bytesOf(input);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (bytes.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw refuse('it has no RIFF WAVE header');
  let format = null;
  let data = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ') {
      if (size < 16 || body + size > bytes.length) throw refuse('its fmt chunk is cut short');
      let code = view.getUint16(body, true);
      const bitsPerSample = view.getUint16(body + 14, true);
      if (code === kExtensible) {
        if (size < 40) throw refuse('its extensible fmt chunk is cut short');
        code = view.getUint16(body + 24, true);  // the sub-format GUID begins with the format's code
      }
      format = { code, channels: view.getUint16(body + 2, true), sampleRate: view.getUint32(body + 4, true),
                 blockAlign: view.getUint16(body + 12, true), bitsPerSample };
    } else if (id === 'data') {
      data = { at: body, size: Math.min(size, bytes.length - body) };
      break;
    }
    at = body + size + (size & 1);
  }
  if (!format) throw refuse('it has no fmt chunk');
  if (!data) throw refuse('it has no data chunk');
  const { code, channels, sampleRate, bitsPerSample } = format;
  const supported = (code === kPcm && [8, 16, 24, 32].includes(bitsPerSample))
    || (code === kFloat && (bitsPerSample === 32 || bitsPerSample === 64));
  if (!supported) {
    const kind = code === kPcm ? 'PCM' : code === kFloat ? 'float' : `encoding ${code}`;
    throw refuse(`${bitsPerSample}-bit ${kind} samples are not read (PCM of 8 to 32 bits and float are)`);
  }
  if (channels === 0) throw refuse('it has no channels');
  if (sampleRate === 0) throw refuse('its sample rate is 0');
  const width = bitsPerSample / 8;
  if (format.blockAlign !== width * channels) {
    throw refuse(`its frames of ${format.blockAlign} bytes do not hold ${channels} samples of ${bitsPerSample} bits`);
  }
  const count = Math.floor(data.size / format.blockAlign) * channels;
  const float = code === kFloat;
  const samples = bitsPerSample <= 16 && !float ? new Int16Array(count) : new Float32Array(count);
  let at = data.at;
  for (let i = 0; i < count; ++i, at += width) {
    if (float) {
      samples[i] = width === 4 ? view.getFloat32(at, true) : view.getFloat64(at, true);
    } else if (width === 1) {
      samples[i] = (bytes[at] - 128) << 8;  // unsigned, scaled to 16 bits as libsndfile does
    } else if (width === 2) {
      samples[i] = view.getInt16(at, true);
    } else if (width === 3) {
      samples[i] = ((bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) << 8 >> 8) / 0x800000;
    } else {
      samples[i] = view.getInt32(at, true) / 0x80000000;
    }
  }
  return { sampleRate, channels, bitsPerSample, float, samples };
}

/**
 * Writes a WAV file of `samples`, interleaved `channels` to a frame: an
 * Int16Array as 16-bit PCM; a Float32Array as 16-bit PCM (rounded, held to
 * 16 bits) or, with `bitsPerSample: 32`, as 32-bit float. One Float32Array
 * per channel (as AudioBuffer.getChannelData gives) is taken too. Returns the
 * file's bytes.
 */
export function encodeWav({ samples, sampleRate, channels, bitsPerSample = 16 } = {}) {
  if (!Number.isInteger(sampleRate) || sampleRate < 1 || sampleRate > 0xFFFFFFFF) {
    throw new RangeError(`pelora: encodeWav's sampleRate must be a whole number of hertz, not ${sampleRate}`);
  }
  let interleaved = samples;
  if (Array.isArray(samples)) {
    if (samples.length === 0 || !samples.every((s) => s instanceof Float32Array && s.length === samples[0].length)) {
      throw new TypeError('pelora: encodeWav takes one Float32Array per channel, all of one length');
    }
    if (channels !== undefined && channels !== samples.length) {
      throw new RangeError(`pelora: encodeWav was given ${samples.length} channels' arrays and channels: ${channels}`);
    }
    channels = samples.length;
    interleaved = new Float32Array(samples[0].length * channels);
    samples.forEach((s, c) => { for (let i = 0; i < s.length; ++i) interleaved[i * channels + c] = s[i]; });
  } else if (!(samples instanceof Int16Array || samples instanceof Float32Array)) {
    throw new TypeError('pelora: encodeWav takes an Int16Array, a Float32Array or one Float32Array per channel');
  }
  channels ??= 1;
  if (!Number.isInteger(channels) || channels < 1 || channels > 0xFFFF) {
    throw new RangeError(`pelora: encodeWav's channels must be a whole number from 1 to 65535, not ${channels}`);
  }
  if (interleaved.length % channels !== 0) {
    throw new RangeError(`pelora: ${interleaved.length} samples are not whole frames of ${channels} channels`);
  }
  const float = bitsPerSample === 32;
  if (!float && bitsPerSample !== 16) throw new RangeError('pelora: encodeWav writes 16-bit PCM or 32-bit float');
  if (float && !(interleaved instanceof Float32Array)) {
    throw new TypeError('pelora: 32-bit float WAV is written from float samples');
  }
  const width = bitsPerSample / 8;
  const dataBytes = interleaved.length * width;
  if (44 + dataBytes > 0xFFFFFFFF) throw new RangeError('pelora: a WAV file holds at most 4 GiB');
  const bytes = new Uint8Array(44 + dataBytes);
  const view = new DataView(bytes.buffer);
  const text = (at, s) => { for (let i = 0; i < 4; ++i) bytes[at + i] = s.charCodeAt(i); };
  text(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, float ? kFloat : kPcm, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * width * channels, true);
  view.setUint16(32, width * channels, true);
  view.setUint16(34, bitsPerSample, true);
  text(36, 'data');
  view.setUint32(40, dataBytes, true);
  for (let i = 0, at = 44; i < interleaved.length; ++i, at += width) {
    const x = interleaved[i];
    if (float) view.setFloat32(at, x, true);
    else if (interleaved instanceof Int16Array) view.setInt16(at, x, true);
    else view.setInt16(at, Number.isNaN(x) ? 0 : Math.max(-32768, Math.min(32767, Math.round(x * 32768))), true);
  }
  return bytes;
}
