// Headless Chromium (Debian's, through playwright-core) on a profile of its own, for the browser
// tests and the benchmark. As root Chromium's sandbox cannot start, so only then is it left out.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumBinary = process.env.ZELK_CHROMIUM ?? '/usr/lib/chromium/chromium';

export async function launchChromium(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBinary, headless: true, args, viewport: { width: 1500, height: 1000 }, acceptDownloads: true,
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
