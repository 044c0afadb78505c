// Draws the brand pictures (public/brand/logo.png 600x136 and icon.png 500x500) from SVG in headless
// Chromium. Run by hand when the artwork changes: node tools/make-brand.mjs
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const mark = (size) => `
<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 100 100">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#7957f5"/><stop offset="0.48" stop-color="#467cf5"/><stop offset="1" stop-color="#20c6d8"/>
  </linearGradient></defs>
  <rect x="4" y="4" width="92" height="92" rx="24" fill="url(#g)"/>
  <g stroke="#ffffff" stroke-width="7" stroke-linecap="round">
    <line x1="26" y1="42" x2="26" y2="58"/><line x1="38" y1="30" x2="38" y2="70"/>
    <line x1="50" y1="22" x2="50" y2="78"/><line x1="62" y1="34" x2="62" y2="66"/><line x1="74" y1="44" x2="74" y2="56"/>
  </g>
</svg>`;

const pages = {
  "public/brand/icon.png": { width: 500, height: 500, html: mark(500) },
  "public/brand/logo.png": {
    width: 600,
    height: 136,
    html: `<div style="display:flex;align-items:center;gap:22px;height:136px">${mark(116)}
      <span style="font:700 76px 'DejaVu Sans',sans-serif;letter-spacing:-3px;color:#326dff">Taliven</span></div>`,
  },
};

const profile = mkdtempSync(join(tmpdir(), "taliven-brand-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.TALIVEN_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  for (const [file, { width, height, html }] of Object.entries(pages)) {
    const page = await browser.newPage();
    await page.setViewportSize({ width, height });
    await page.setContent(`<body style="margin:0;background:transparent">${html}</body>`);
    await page.screenshot({ path: file, omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
