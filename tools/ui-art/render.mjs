// Turns the app's drawings (desktop/app/ui/art/*.svg) into the committed RGBA PNGs the
// page and the window use, in Debian's chromium:
//
//   node tools/ui-art/render.mjs
//
// Sizes: the app icon 176 px, the window icon 512 px, the walking illustration 352 px,
// every other illustration 256 px. Run it again after changing a drawing and commit
// the PNGs it writes to desktop/app/ui/art/png/.
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const top = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const ui = join(top, "desktop", "app", "ui");
const require = createRequire(join(ui, "package.json"));
const { chromium } = require("playwright-core");

const sizes = { "app-icon": 176, "window-icon": 512, walking: 352 };
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
});
try {
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  mkdirSync(join(ui, "art", "png"), { recursive: true });
  for (const file of readdirSync(join(ui, "art")).filter((f) => f.endsWith(".svg")).sort()) {
    const name = file.slice(0, -4);
    const size = sizes[name] ?? 256;
    const svg = readFileSync(join(ui, "art", file), "utf8");
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(
      `<html><body style="margin:0;background:transparent">` +
        `<img style="display:block;width:${size}px;height:${size}px" src="data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}">` +
        `</body></html>`,
    );
    await page.waitForFunction(() => document.images[0].complete);
    await page.screenshot({ path: join(ui, "art", "png", `${name}.png`), omitBackground: true });
    console.log(`art: ${name}.png ${size}x${size}`);
  }
} finally {
  await browser.close();
}
