// The demo page: decode a file, play it at any speed through an AudioWorklet
// running the library's stream, convert it whole in a worker, download WAV.
import { encodeWav, Stream, wasmModule } from '../src/index.js';

const $ = (id) => document.getElementById(id);
const ui = {
  drop: $('drop'), file: $('file'), fileName: $('file-name'), speed: $('speed'), speedValue: $('speed-value'),
  play: $('play'), convert: $('convert'), download: $('download'), status: $('status'),
  inputWave: $('input-wave'), outputWave: $('output-wave'), inputTime: $('input-time'),
  outputTime: $('output-time'), saved: $('saved'), pauses: $('pauses'),
};
const presets = [...document.querySelectorAll('[data-speed]')];

const state = {
  name: '',
  sampleRate: 0,
  channels: null,     // Float32Array per channel, as decoded
  int16: null,        // the same frames as interleaved 16-bit samples, when the file holds exactly those
  result: null,       // { ratio, frames, int16 (interleaved) | null, channels (Float32Array[]) | null }
  audio: null,        // { context, node } while a player exists
  playing: false,
};

// The worker takes the module compiled here rather than fetching its own.
const worker = new Worker(new URL('convert.worker.js', import.meta.url), { type: 'module' });
worker.postMessage({ module: wasmModule() });

// ---- speed ---------------------------------------------------------------

function speed() {
  return Number(ui.speed.value);
}

function showSpeed() {
  const value = speed();
  ui.speedValue.value = `${value.toFixed(2)}×`;
  ui.speed.setAttribute('aria-valuetext', `${value} times`);
  for (const b of presets) b.setAttribute('aria-pressed', String(Number(b.dataset.speed) === value));
  state.audio?.node.port.postMessage({ ratio: value });
  if (state.playing) showPlaying();
}

function setSpeed(value) {
  ui.speed.value = String(Math.min(3, Math.max(0.5, value)));
  showSpeed();
}

ui.speed.addEventListener('input', showSpeed);
for (const b of presets) b.addEventListener('click', () => setSpeed(Number(b.dataset.speed)));

// ---- shorter pauses -------------------------------------------------------

// The preset's name, or null for off.
function pauseTrim() {
  return ui.pauses.value || null;
}

// Each preset's longest pause, as the library takes it.
for (const option of ui.pauses.options) {
  if (!option.value) continue;
  const probe = new Stream({ sampleRate: 22050, ratio: 1, pauseTrim: option.value });
  option.textContent += ` (to ${probe.pauseTrim.maxPause} s)`;
  probe.free();
}

ui.pauses.addEventListener('change', () => state.audio?.node.port.postMessage({ pauseTrim: pauseTrim() }));

// ---- reading a file -----------------------------------------------------

// decodeAudioData resamples to its context's rate, so the context is made at
// the file's own rate where the header tells it (WAV, FLAC).
function sniffSampleRate(bytes) {
  const b = new Uint8Array(bytes);
  const tag = (at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
  const view = new DataView(bytes);
  if (b.length >= 12 && tag(0) === 'RIFF' && tag(8) === 'WAVE') {
    for (let at = 12; at + 16 <= b.length;) {
      const size = view.getUint32(at + 4, true);
      if (tag(at) === 'fmt ') return view.getUint32(at + 12, true);
      at += 8 + size + (size & 1);
    }
  }
  if (b.length >= 21 && tag(0) === 'fLaC') return (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
  return null;
}

// The frames as interleaved 16-bit samples when every one is exactly such a
// sample (16- and 8-bit files): those convert exactly as the native tool does.
// Browsers decode 16-bit data as s / 32768, or (Chromium) positive samples as
// s times the float nearest 1 / 32767; either way the float tells its sample back.
function exactInt16(channels) {
  for (const positiveScale of [32768, 32767]) {
    const got = asInt16(channels, positiveScale);
    if (got) return got;
  }
  return null;
}

function asInt16(channels, positiveScale) {
  const frames = channels[0].length;
  const out = new Int16Array(frames * channels.length);
  const step = Math.fround(1 / positiveScale);
  for (let c = 0; c < channels.length; ++c) {
    const data = channels[c];
    for (let i = 0; i < frames; ++i) {
      const x = data[i];
      const s = x >= 0 ? Math.round(x * positiveScale) : x * 32768;
      if (x >= 0 ? s > 32767 || Math.fround(s * step) !== x : !Number.isInteger(s) || s < -32768) return null;
      out[i * channels.length + c] = s;
    }
  }
  return out;
}

// The previous file goes first, so that a file that cannot be read leaves
// nothing of it on the page.
async function load(file) {
  stopPlayer();
  Object.assign(state, { name: '', sampleRate: 0, channels: null, int16: null, result: null });
  ui.play.disabled = ui.convert.disabled = ui.download.disabled = true;
  ui.fileName.textContent = '';
  for (const canvas of [ui.inputWave, ui.outputWave]) clearWave(canvas);
  ui.inputTime.textContent = ui.outputTime.textContent = ui.saved.textContent = '';
  setStatus(`Decoding ${file.name}…`);
  let decoded;
  try {
    const bytes = await file.arrayBuffer();
    const rate = sniffSampleRate(bytes) ?? 44100;
    decoded = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.slice(0));
  } catch (e) {
    setStatus(`Could not read ${file.name}: ${e.message || e}`);
    return;
  }
  state.name = file.name;
  state.sampleRate = decoded.sampleRate;
  state.channels = Array.from({ length: decoded.numberOfChannels }, (_, c) => decoded.getChannelData(c));
  state.int16 = exactInt16(state.channels);
  const frames = state.channels[0].length;
  ui.fileName.textContent = `${state.name}: ${describe(frames / state.sampleRate)}, ${state.sampleRate} Hz, ` +
    `${state.channels.length === 1 ? 'mono' : `${state.channels.length} channels`}` +
    `${state.int16 ? ', 16-bit' : ''}`;
  drawWave(ui.inputWave, state.channels[0]);
  ui.inputTime.textContent = describe(frames / state.sampleRate);
  ui.play.disabled = ui.convert.disabled = false;
  setStatus('Ready: play it live, or convert it.');
}

ui.file.addEventListener('change', () => { if (ui.file.files[0]) load(ui.file.files[0]); });
ui.drop.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    ui.file.click();
  }
});
ui.drop.addEventListener('dragover', (e) => { e.preventDefault(); ui.drop.classList.add('over'); });
ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
ui.drop.addEventListener('drop', (e) => {
  e.preventDefault();
  ui.drop.classList.remove('over');
  const file = e.dataTransfer?.files[0];
  if (file) load(file);
});

// ---- live playback --------------------------------------------------------

async function startPlayer() {
  const channels = state.channels.length;
  if (!state.audio) {
    // The context runs at the file's rate; the browser resamples to the device.
    const context = new AudioContext({ sampleRate: state.sampleRate, latencyHint: 'playback' });
    if (!context.audioWorklet) {
      context.close();
      throw new Error('audio worklets need a secure page: serve it over https or from localhost');
    }
    await context.audioWorklet.addModule(new URL('player.worklet.js', import.meta.url));
    const node = new AudioWorkletNode(context, 'pelora-player', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [channels],
      processorOptions: { module: wasmModule(), ratio: speed(), channels, pauseTrim: pauseTrim() },
    });
    const copies = state.channels.map((c) => c.slice());
    node.port.postMessage({ source: copies }, copies.map((c) => c.buffer));
    node.port.onmessage = ({ data }) => onPlayerReport(data);
    node.connect(context.destination);
    state.audio = { context, node };
  }
  await state.audio.context.resume();
  state.audio.node.port.postMessage({ playing: true, ratio: speed() });
  state.playing = true;
  ui.play.textContent = 'Pause';
}

function pausePlayer() {
  if (!state.audio) return;
  state.audio.node.port.postMessage({ playing: false });
  state.playing = false;
  ui.play.textContent = 'Play';
}

function stopPlayer() {
  if (state.audio) {
    // Reports the worklet sent before it stopped still arrive: they are of a
    // recording the page may no longer hold.
    state.audio.node.port.onmessage = null;
    state.audio.node.disconnect();
    state.audio.context.close();
  }
  state.audio = null;
  state.playing = false;
  ui.play.textContent = 'Play';
  delete ui.status.dataset.position;
}

function onPlayerReport({ at, ended, error }) {
  if (error) {
    setStatus(`Playback stopped: ${error}`);
    stopPlayer();
    return;
  }
  ui.status.dataset.position = String(at);
  const total = state.channels[0].length;
  drawWave(ui.inputWave, state.channels[0], at / total);
  if (ended) {
    stopPlayer();
    setStatus('Played to the end.');
  } else if (state.playing) {
    showPlaying();
  }
}

function showPlaying() {
  const at = Number(ui.status.dataset.position ?? 0);
  const where = `${describe(at / state.sampleRate)} of ${describe(state.channels[0].length / state.sampleRate)}`;
  setStatus(`Playing at ${speed().toFixed(2)}×: ${where}`);
}

async function togglePlay() {
  if (!state.channels) return;
  try {
    if (state.playing) pausePlayer();
    else await startPlayer();
  } catch (e) {
    setStatus(`Cannot play here: ${e.message || e}`);
    stopPlayer();
  }
}

ui.play.addEventListener('click', togglePlay);

// ---- conversion and download ----------------------------------------------

function convert() {
  if (!state.channels) return;
  const ratio = speed();
  const pauses = pauseTrim();
  const source = state.channels;
  ui.convert.disabled = true;
  setStatus(`Converting at ${ratio.toFixed(2)}×${pauses ? `, ${pauses} shorter pauses` : ''}…`);
  const started = performance.now();
  worker.onmessage = ({ data }) => {
    if (state.channels !== source) return;  // another file came in meanwhile
    ui.convert.disabled = false;
    if (data.error) {
      setStatus(`Conversion failed: ${data.error}`);
      return;
    }
    const channels = state.channels.length;
    const frames = data.int16 ? data.int16.length / channels : data.channels[0].length;
    state.result = { ratio, pauses, frames, int16: data.int16 ?? null, channels: data.channels ?? null };
    state.result.wave = data.int16 ? firstChannelOf(data.int16, channels) : data.channels[0];
    drawWave(ui.outputWave, state.result.wave);
    drawWave(ui.inputWave, state.channels[0]);
    const before = state.channels[0].length / state.sampleRate;
    const after = frames / state.sampleRate;
    ui.outputTime.textContent = describe(after);
    const saved = before - after;
    ui.saved.textContent = saved >= 0
      ? `Time saved: ${describe(saved)} (${Math.round((100 * saved) / before)}% shorter)`
      : `Time added: ${describe(-saved)} (${Math.round((-100 * saved) / before)}% longer)`;
    ui.download.disabled = false;
    setStatus(`Converted in ${Math.round(performance.now() - started)} ms.`);
  };
  // 16-bit samples go as one interleaved array with the channel count, floats as one array per channel.
  const channels = state.int16 ? state.channels.length : state.channels;
  worker.postMessage({ sampleRate: state.sampleRate, ratio, pauseTrim: pauses, int16: state.int16, channels });
}

function firstChannelOf(interleaved, channels) {
  const out = new Float32Array(interleaved.length / channels);
  for (let i = 0; i < out.length; ++i) out[i] = interleaved[i * channels] / 32768;
  return out;
}

function download() {
  if (!state.result) return;
  // 16-bit PCM: floats are rounded and held within 16 bits.
  const { int16, channels } = state.result;
  const wav = encodeWav({ samples: int16 ?? channels, sampleRate: state.sampleRate, channels: state.channels.length });
  const url = URL.createObjectURL(new Blob([wav], { type: 'audio/wav' }));
  const a = document.createElement('a');
  a.href = url;
  const pauses = state.result.pauses ? `-${state.result.pauses}-pauses` : '';
  a.download = `${state.name.replace(/\.[^.]*$/, '') || 'speech'}-${state.result.ratio}x${pauses}.wav`;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

ui.convert.addEventListener('click', convert);
ui.download.addEventListener('click', download);

// ---- keyboard, status, drawing ----------------------------------------------

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const inControl = e.target instanceof HTMLInputElement || e.target instanceof HTMLButtonElement ||
    e.target instanceof HTMLSelectElement || e.target === ui.drop;
  if (e.key === ' ' && !inControl) {
    e.preventDefault();
    togglePlay();
  } else if ((e.key === '+' || e.key === '=') && e.target !== ui.speed) {
    setSpeed(speed() + 0.25);
  } else if (e.key === '-' && e.target !== ui.speed) {
    setSpeed(speed() - 0.25);
  } else if (/^[1-8]$/.test(e.key) && e.target !== ui.speed) {
    presets[Number(e.key) - 1].click();
  } else if ((e.key === 'c' || e.key === 'C') && !ui.convert.disabled) {
    convert();
  } else if ((e.key === 'd' || e.key === 'D') && !ui.download.disabled) {
    download();
  }
});

function setStatus(text) {
  ui.status.textContent = text;
}

function describe(seconds) {
  const m = Math.floor(seconds / 60);
  const s = seconds - 60 * m;
  return m > 0 ? `${m} min ${s.toFixed(1)} s` : `${s.toFixed(1)} s`;
}

function clearWave(canvas) {
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
}

// Least and greatest sample of each pixel column; `played` (0..1) shades what
// has been played. Both waves share one time scale, so the shorter one is shorter.
function drawWave(canvas, samples, played = 0) {
  const g = canvas.getContext('2d');
  const { height } = canvas;
  g.clearRect(0, 0, canvas.width, height);
  const longest = Math.max(state.channels?.[0].length ?? 0, state.result?.frames ?? 0, samples.length);
  const width = Math.max(1, Math.round((canvas.width * samples.length) / longest));
  const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent') || '#2b6cb0';
  const perColumn = Math.max(1, samples.length / width);
  for (let x = 0; x < width; ++x) {
    const from = Math.floor(x * perColumn);
    const to = Math.min(samples.length, Math.floor((x + 1) * perColumn));
    let lo = 0;
    let hi = 0;
    for (let i = from; i < to; ++i) {
      if (samples[i] < lo) lo = samples[i];
      if (samples[i] > hi) hi = samples[i];
    }
    g.fillStyle = x / width < played ? '#718096' : accent;
    const top = ((1 - Math.min(1, hi)) * height) / 2;
    const bottom = ((1 - Math.max(-1, lo)) * height) / 2;
    g.fillRect(x, top, 1, Math.max(1, bottom - top));
  }
}

showSpeed();
