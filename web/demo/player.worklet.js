// Live playback at any speed: the library's stream inside an AudioWorklet.
//
// Everything is set up in the constructor (the module compiled on the page,
// one Stream with its buffer); process() then only copies samples, so the
// audio thread allocates nothing per block. Input is written only when the
// output runs short, so little converted audio waits and a new ratio is heard
// from the engine's next cycle on.
import { initSync, Stream } from '../src/core.js';

// Source frames written at a time when the output needs more.
const kFeed = 256;
// Blocks of 128 frames between two position reports (about 0.1 s at 44.1 kHz).
const kReportEvery = 32;

class PeloraPlayer extends AudioWorkletProcessor {
  constructor({ processorOptions }) {
    super();
    initSync(processorOptions.module);
    // sampleRate is the worklet scope's global: the context's rate.
    this.stream = new Stream({ sampleRate, ratio: processorOptions.ratio, channels: processorOptions.channels,
                               blockFrames: 1024, pauseTrim: processorOptions.pauseTrim });
    this.source = null;
    this.length = 0;
    this.at = 0;
    this.playing = false;
    this.ended = false;
    this.blocks = 0;
    this.port.onmessage = ({ data }) => {
      try {
        if (data.source) {
          this.source = data.source;
          this.length = data.source[0].length;
        }
        if (data.ratio !== undefined) this.stream.ratio = data.ratio;
        // Chosen before a stream's first write: a new choice starts it afresh
        // where the source has been read to, skipping the little it held.
        if (data.pauseTrim !== undefined) {
          this.stream.reset();
          this.stream.pauseTrim = data.pauseTrim;
        }
        if (data.seek !== undefined) {
          this.stream.reset();
          this.at = Math.max(0, Math.min(this.length, data.seek));
          this.ended = false;
        }
        if (data.playing !== undefined) this.playing = data.playing;
      } catch (e) {
        this.port.postMessage({ error: e.message });
      }
    };
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (!this.playing || !this.source || this.ended) return true;  // the output stays silent
    const frames = out[0].length;
    let filled = 0;
    while (filled < frames) {
      filled += this.stream.read(out, frames - filled, filled);
      if (filled === frames) break;
      if (this.stream.done) {
        this.ended = true;
        this.port.postMessage({ at: this.at, ended: true });
        return true;
      }
      if (this.at < this.length) {
        const n = Math.min(kFeed, this.length - this.at);
        this.stream.write(this.source, n, this.at);
        this.at += n;
      } else {
        this.stream.finish();
      }
    }
    if (++this.blocks % kReportEvery === 0) this.port.postMessage({ at: this.at });
    return true;
  }
}

registerProcessor('pelora-player', PeloraPlayer);
