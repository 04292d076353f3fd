// The demo page in a real browser (Debian's chromium, headless): a dropped
// file converts at 1.5x to exactly the native tool's samples, downloads as
// WAV, and plays live with the speed changing while it plays.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

import { nativeTempo, parseWav, repo, requireTool, scratchDir, speechPath, speechWithPauses, toolPath, wavBytes }
  from './support.js';

const webRoot = fileURLToPath(new URL('../', import.meta.url));
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';
const artefacts = process.env.PELORA_WEB_ARTEFACTS ?? join(repo, 'build/web-artefacts');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
                '.wasm': 'application/wasm', '.json': 'application/json' };

let server;
let origin;
let wasmFetches = 0;
let browser;
let page;
const problems = [];
// Every wait is for a state of the page and ends when it comes; this cap
// only ends a test whose state never comes, however loaded the machine.
const patience = 300000;

before(async () => {
  // Any static server does; this one serves web/ on the loopback address.
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(webRoot, path);
    if (existsSync(file) && statSync(file).isDirectory()) file = join(file, 'index.html');
    if (!file.startsWith(webRoot) || !existsSync(file) || file.includes('node_modules')) {
      res.writeHead(404).end();
      return;
    }
    if (extname(file) === '.wasm') ++wasmFetches;
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${scratchDir()}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, headless: false, args });
  page = await browser.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  page.setDefaultTimeout(patience);
  await page.setViewport({ width: 1000, height: 900 });
  await page.goto(`${origin}/demo/`, { waitUntil: 'load' });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// Drops `path` on the drop zone as a user's drag would.
async function dropFile(path, name) {
  const base64 = readFileSync(path).toString('base64');
  await page.evaluate((data, fileName) => {
    const bytes = Uint8Array.from(atob(data), (ch) => ch.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], fileName, { type: 'audio/wav' }));
    const zone = document.getElementById('drop');
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, base64, name);
}

const enabled = (id) => page.waitForFunction((i) => !document.getElementById(i).disabled, {}, id);
const position = () => page.$eval('#status', (s) => Number(s.dataset.position ?? 0));
const playing = () => page.waitForFunction(() => Number(document.getElementById('status').dataset.position ?? 0) > 0);

// Clicks `selector` and gives the bytes of the file it downloads into `dir`
// as `name`, once Chromium reports the download complete: the file can be
// there under its name before all its bytes are.
async function download(selector, dir, name) {
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
  let timer;
  const done = new Promise((resolve, reject) => {
    cdp.on('Browser.downloadProgress', (e) => {
      if (e.state === 'completed') resolve();
      if (e.state === 'canceled') reject(new Error(`the download of ${name} was canceled`));
    });
    timer = setTimeout(() => reject(new Error(`no download ${name}: ${readdirSync(dir)}`)), patience);
  });
  try {
    await page.click(selector);
    await done;
  } finally {
    clearTimeout(timer);
    await cdp.detach();
  }
  return readFileSync(join(dir, name));
}

// The player reports where it has read the source to after every 4096
// frames it plays (32 blocks of 128), so the steps between reports give
// source frames per played frame whatever the speed of the machine. Each
// report sets #status's data-position, seen here by a mutation observer.
async function recordReports() {
  await page.evaluate(() => {
    window.reports = [];
    window.reportWatch?.disconnect();
    window.reportWatch = new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.dataset.position !== undefined) window.reports.push(Number(r.target.dataset.position));
      }
    });
    window.reportWatch.observe(document.getElementById('status'), { attributeFilter: ['data-position'] });
  });
}
const kReportFrames = 4096;
// Waits for `count` more reports and gives source frames per played frame over them.
async function speedOver(count) {
  const from = await page.evaluate(() => window.reports.length);
  await page.waitForFunction((n) => window.reports.length >= n, {}, from + count + 1);
  const reports = await page.evaluate(() => window.reports);
  return (reports[from + count] - reports[from]) / (count * kReportFrames);
}

test('a dropped file converts at 1.5x to the native samples and downloads as WAV', async () => {
  requireTool();
  // The picker first, then a drop replaces it: both paths load a file.
  await (await page.$('#file')).uploadFile(speechPath);
  await enabled('convert');
  await dropFile(speechPath, 'speech.wav');
  await page.waitForFunction(() => document.getElementById('file-name').textContent.startsWith('speech.wav'));
  await enabled('convert');
  assert.match(await page.$eval('#file-name', (e) => e.textContent), /22050 Hz, mono, 16-bit/);

  await page.click('[data-speed="2"]');
  await page.click('[data-speed="1.5"]');
  assert.equal(await page.$eval('#speed-value', (e) => e.value), '1.50×');
  await page.click('#convert');
  await enabled('download');
  assert.match(await page.$eval('#saved', (e) => e.textContent), /^Time saved: 3\.4 s \(33% shorter\)/);

  const downloads = scratchDir();
  const ours = parseWav(await download('#download', downloads, 'speech-1.5x.wav'));
  const native = join(downloads, 'native.wav');
  execFileSync(toolPath, ['-q', '-r', '1.5', speechPath, native]);
  const theirs = parseWav(readFileSync(native));
  assert.equal(ours.sampleRate, 22050);
  assert.equal(ours.channels, 1);
  assert.equal(ours.bits, 16);
  assert.equal(ours.data.length, theirs.data.length);
  const frames = ours.data.length / 2;
  assert.ok(Math.abs(frames - 225430 / 1.5) < 0.01 * frames, `${frames} samples: two thirds of the 225,430 input`);
  assert.ok(Buffer.from(ours.data).equals(Buffer.from(theirs.data)), 'the samples equal the native tool\'s');
});

test('it plays live, the speed changes while it plays, and the keyboard drives it', async () => {
  // Keyboard: the slider steps with the arrow keys, presets with digits.
  await page.focus('#speed');
  await page.keyboard.press('Home');
  assert.equal(await page.$eval('#speed', (e) => e.value), '0.5');
  await recordReports();
  await page.click('#play');
  await playing();
  const slow = await speedOver(12);
  assert.ok(Math.abs(slow - 0.5) < 0.05, `${slow.toFixed(3)} source frames a played frame at 0.5x`);
  await page.focus('#speed');
  await page.keyboard.press('End');  // 3x, while playing
  // The new speed reaches the player some reports later: from a step well
  // past 0.5x on, the source is read at 3x.
  await page.waitForFunction((limit) => {
    const r = window.reports;
    return r.length > 1 && r[r.length - 1] - r[r.length - 2] > limit;
  }, {}, 1.5 * kReportFrames);
  const fast = await speedOver(6);
  assert.ok(Math.abs(fast - 3) < 0.3, `${fast.toFixed(3)} source frames a played frame at 3x`);
  assert.match(await page.$eval('#status', (e) => e.textContent), /^(Playing at 3\.00×|Played to the end)/);
  await page.focus('#convert');
  await page.keyboard.press('Digit5');
  assert.equal(await page.$eval('#speed', (e) => e.value), '1.5');

  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, 'demo.png'), fullPage: true });
  assert.deepEqual(problems, []);
});

test('a 24-bit stereo file goes through as floats and comes back stereo', async () => {
  // Two seconds at 48 kHz: a falling tone on the left, a rising one on the right.
  const frames = 96000;
  const bytes = new Uint8Array(44 + frames * 6);
  const view = new DataView(bytes.buffer);
  const text = (at, s) => { for (let i = 0; i < 4; ++i) bytes[at + i] = s.charCodeAt(i); };
  text(0, 'RIFF'); view.setUint32(4, bytes.length - 8, true); text(8, 'WAVE'); text(12, 'fmt ');
  view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 2, true);
  view.setUint32(24, 48000, true); view.setUint32(28, 48000 * 6, true); view.setUint16(32, 6, true);
  view.setUint16(34, 24, true); text(36, 'data'); view.setUint32(40, frames * 6, true);
  for (let i = 0; i < frames; ++i) {
    for (const [ch, hz] of [[0, 300 - i / 800], [1, 150 + i / 1600]]) {
      const s = Math.round(3e6 * Math.sin((2 * Math.PI * hz * i) / 48000)) & 0xFFFFFF;
      const at = 44 + i * 6 + ch * 3;
      bytes[at] = s & 0xFF; bytes[at + 1] = (s >> 8) & 0xFF; bytes[at + 2] = s >> 16;
    }
  }
  const dir = scratchDir();
  writeFileSync(join(dir, 'tones.wav'), bytes);
  await dropFile(join(dir, 'tones.wav'), 'tones.wav');
  await page.waitForFunction(() => document.getElementById('file-name').textContent.startsWith('tones.wav'));
  assert.match(await page.$eval('#file-name', (e) => e.textContent), /48000 Hz, 2 channels$/);
  await page.click('[data-speed="2"]');
  await page.click('#convert');
  await enabled('download');
  const out = parseWav(await download('#download', dir, 'tones-2x.wav'));
  assert.equal(out.channels, 2);
  assert.equal(out.sampleRate, 48000);
  const outFrames = out.data.length / 4;
  assert.ok(Math.abs(outFrames - frames / 2) < 2000, `${outFrames} frames from ${frames} at 2x`);
  await page.click('[data-speed="1.5"]');
  assert.deepEqual(problems, []);
});

test('shorter pauses convert to the tool\'s --trim-silence samples, and change while playing', async () => {
  const samples = speechWithPauses();
  const dir = scratchDir();
  writeFileSync(join(dir, 'pauses.wav'), wavBytes(samples, 22050));
  await dropFile(join(dir, 'pauses.wav'), 'pauses.wav');
  await page.waitForFunction(() => document.getElementById('file-name').textContent.startsWith('pauses.wav'));
  await enabled('convert');
  // The options name each preset's limit, as the library has it.
  assert.equal(await page.$eval('#pauses option[value="medium"]', (o) => o.textContent), 'Medium (to 0.6 s)');
  await page.select('#pauses', 'medium');
  await page.click('[data-speed="1.5"]');
  await page.click('#convert');
  await enabled('download');
  const ours = parseWav(await download('#download', dir, 'pauses-1.5x-medium-pauses.wav')).data;
  const theirs = nativeTempo(samples, 22050, 1.5, 1, ['--trim-silence', 'medium']);
  // The limit is heard at the ratio: each 1.5 s pause keeps 0.9 s of the input, 0.4 s less of the output.
  const plain = nativeTempo(samples, 22050, 1.5, 1, []).length;
  assert.ok(ours.length / 2 < plain - 2 * 22050, `${ours.length / 2} of ${plain} samples: 2 s of pauses gone`);
  assert.ok(Buffer.from(ours).equals(Buffer.from(theirs.buffer)), 'the samples equal the tool\'s');

  // Live: another choice while it plays starts the stream afresh, and it plays on.
  await page.click('#play');
  await playing();
  await page.select('#pauses', 'strong');
  const p0 = await position();
  await page.waitForFunction((from) => Number(document.getElementById('status').dataset.position) > from, {}, p0);
  await page.click('#play');
  await page.select('#pauses', '');
  assert.deepEqual(problems, []);
});

test('a file that cannot be read clears the last one from the page; the page fetched the wasm once', async () => {
  await dropFile(speechPath, 'speech.wav');
  await page.waitForFunction(() => document.getElementById('file-name').textContent.startsWith('speech.wav'));
  await enabled('convert');
  const drawn = () => page.$eval('#input-wave', (c) => c.getContext('2d').getImageData(0, 0, c.width, c.height)
    .data.some((v) => v !== 0));
  assert.ok(await drawn(), 'the first file\'s waveform is drawn');

  const dir = scratchDir();
  writeFileSync(join(dir, 'broken.wav'), 'RIFF....WAVEthis is not audio');
  await dropFile(join(dir, 'broken.wav'), 'broken.wav');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Could not read'));
  assert.match(await page.$eval('#status', (e) => e.textContent), /^Could not read broken\.wav/);
  assert.equal(await page.$eval('#file-name', (e) => e.textContent), '');
  assert.equal(await page.$eval('#input-time', (e) => e.textContent), '');
  assert.ok(!(await drawn()), 'no waveform is left of the previous file');
  for (const id of ['play', 'convert', 'download']) {
    assert.ok(await page.$eval(`#${id}`, (e) => e.disabled), `${id} is disabled`);
  }
  // The page, its conversion worker and its audio worklet share one compiled module.
  assert.equal(wasmFetches, 1);
  assert.deepEqual(problems.filter((p) => !p.includes('broken.wav')), []);
});
