// The TypeScript declarations compile against real uses and reject wrong ones.
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

test('index.d.ts types the API and refuses wrong calls', () => {
  const tsc = fileURLToPath(new URL('../node_modules/typescript/bin/tsc', import.meta.url));
  // Throws with tsc's messages on any type error, or on an expected error that did not happen.
  execFileSync(process.execPath, [tsc, '-p', fileURLToPath(new URL('types/tsconfig.json', import.meta.url))],
    { encoding: 'utf8', stdio: 'pipe' });
});
