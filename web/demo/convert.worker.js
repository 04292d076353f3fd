// Whole-file conversion off the page's thread, with shorter pauses if asked.
// 16-bit input goes through as 16-bit samples (exactly the native tool's
// output); anything else as floats.
import { Stream, tempo } from '../src/index.js';

function convertInt16(samples, channels, sampleRate, ratio, pauseTrim) {
  if (channels === 1) return tempo(samples, sampleRate, ratio, { pauseTrim });
  const stream = new Stream({ sampleRate, ratio, channels, format: 'int16', blockFrames: 65536, pauseTrim });
  try {
    const parts = [];
    let length = 0;
    const drain = () => {
      for (;;) {
        const part = new Int16Array(65536 * channels);
        const n = stream.read(part);
        if (n === 0) return;
        parts.push(part.subarray(0, n * channels));
        length += n * channels;
      }
    };
    const frames = samples.length / channels;
    for (let at = 0; at < frames; at += 65536) {
      stream.write(samples, Math.min(65536, frames - at), at);
      drain();
    }
    stream.finish();
    drain();
    const out = new Int16Array(length);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  } finally {
    stream.free();
  }
}

self.onmessage = ({ data }) => {
  try {
    if (data.int16) {
      const int16 = convertInt16(data.int16, data.channels, data.sampleRate, data.ratio, data.pauseTrim);
      self.postMessage({ int16 }, [int16.buffer]);
    } else {
      const channels = tempo(data.channels, data.sampleRate, data.ratio, { pauseTrim: data.pauseTrim });
      self.postMessage({ channels }, channels.map((c) => c.buffer));
    }
  } catch (e) {
    self.postMessage({ error: e.message });
  }
};
