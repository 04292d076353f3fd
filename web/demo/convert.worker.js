// Whole-file conversion off the page's thread, with shorter pauses if asked.
// 16-bit input goes through as 16-bit samples (exactly the native tool's
// output); anything else as floats. The page posts the WebAssembly module it
// compiled first, so the .wasm is fetched and compiled once.
import { initSync, tempo } from '../src/core.js';

self.onmessage = ({ data }) => {
  try {
    if (data.module) {
      initSync(data.module);
    } else if (data.int16) {
      const int16 = tempo(data.int16, data.sampleRate, data.ratio, { channels: data.channels, pauseTrim: data.pauseTrim });
      self.postMessage({ int16 }, [int16.buffer]);
    } else {
      const channels = tempo(data.channels, data.sampleRate, data.ratio, { pauseTrim: data.pauseTrim });
      self.postMessage({ channels }, channels.map((c) => c.buffer));
    }
  } catch (e) {
    self.postMessage({ error: e.message });
  }
};
