// The package as users get it: the tarball of `npm pack` installs into a
// fresh project and converts there; and the worklet's way in, initSync with
// a compiled module and no file or network access, works on its own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { tempo } from '../src/index.js';
import { scratchDir, speech } from './support.js';

const webRoot = fileURLToPath(new URL('../', import.meta.url));
const npm = process.env.NPM ?? 'npm';

test('npm pack gives a package a fresh project installs from the tarball and calls', () => {
  const packs = scratchDir();
  const [{ filename, files, size }] = JSON.parse(execFileSync(npm, ['pack', '--json', '--pack-destination', packs],
    { cwd: webRoot, encoding: 'utf8' }));
  const paths = files.map((f) => f.path).sort();
  for (const needed of ['LICENSE', 'LICENSE.emscripten', 'README.md', 'dist/LICENSE.libebur128',
                        'dist/pelora-core.mjs', 'dist/pelora-core.wasm', 'index.d.ts', 'core.d.ts', 'package.json',
                        'src/core.js', 'src/index.js', 'src/wav.js']) {
    assert.ok(paths.includes(needed), `${needed} is in the package: ${paths}`);
  }
  // The package's own licence, and the notices of libebur128 and of emscripten's runtime and libraries,
  // which are compiled into the module and its glue.
  assert.equal(JSON.parse(readFileSync(join(webRoot, 'package.json'), 'utf8')).license, 'MIT');
  assert.equal(readFileSync(join(webRoot, 'LICENSE'), 'utf8'), readFileSync(join(webRoot, '../LICENSE'), 'utf8'));
  assert.match(readFileSync(join(webRoot, 'dist/LICENSE.libebur128'), 'utf8'), /^Copyright \(c\) 2011 Jan Kokem/);
  assert.ok(!paths.some((p) => p.startsWith('test/') || p.startsWith('demo/')), `${paths}`);
  assert.match(readFileSync(join(webRoot, 'README.md'), 'utf8'), /```js\nimport \{ tempo \} from 'pelora';/);

  const project = scratchDir();
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'fresh', version: '1.0.0', type: 'module' }));
  // The package has no dependencies, so the install needs no registry.
  execFileSync(npm, ['install', '--offline', '--no-audit', '--no-fund', join(packs, filename)], { cwd: project });
  writeFileSync(join(project, 'main.js'), `
    import { readFileSync } from 'node:fs';
    import { tempo, Stream } from 'pelora';
    const input = new Int16Array(readFileSync(process.argv[2]).buffer.slice(0));
    const out = tempo(input, 22050, 1.5);
    process.stdout.write(JSON.stringify({ length: out.length, first: Array.from(out.subarray(3000, 3010)),
                                          latency: new Stream({ sampleRate: 22050, ratio: 2 }).latency }));
  `);
  const input = speech();
  writeFileSync(join(project, 'speech.raw'), input);
  const got = JSON.parse(execFileSync('node', ['main.js', 'speech.raw'], { cwd: project, encoding: 'utf8' }));
  const expected = tempo(input, 22050, 1.5);
  assert.deepEqual(got, { length: expected.length, first: Array.from(expected.subarray(3000, 3010)), latency: 734 });
  assert.ok(size > 0);
});

test('pelora/core loads synchronously from a compiled module, as an AudioWorklet does', () => {
  const script = `
    import { readFileSync } from 'node:fs';
    import { initSync, tempo, Stream } from ${JSON.stringify(new URL('../src/core.js', import.meta.url).href)};
    let refused = '';
    try { new Stream({ sampleRate: 22050, ratio: 2 }); } catch (e) { refused = e.message; }
    const module = new WebAssembly.Module(readFileSync(${JSON.stringify(join(webRoot, 'dist/pelora-core.wasm'))}));
    initSync(module);
    const out = tempo(Int16Array.from({ length: 20000 }, (_, i) => Math.round(8000 * Math.sin(i / 9))), 22050, 2);
    process.stdout.write(JSON.stringify({ refused, length: out.length }));
  `;
  const got = JSON.parse(execFileSync('node', ['--input-type=module', '-e', script], { encoding: 'utf8' }));
  assert.match(got.refused, /not loaded yet: call init\(\) or initSync\(\)/);
  assert.ok(Math.abs(got.length - 10000) < 400, `${got.length} samples`);
});
