// Builds the page's files into one asset table for the app.
//
//   node build.mjs --out DIR --support-url URL [--support-handle HANDLE]
//                  [--service-origin URL] [--analytics-origin URL] [--website-origin URL]
//
// The page script (src/) becomes one module, the style sheets keep their order, and
// fonts, drawings and the support chat's QR code join them. Every file under /assets/
// is named with 8 base64url characters of its SHA-256, so a changed file has a new
// address. DIR receives:
//   dist/            the files as served (for the preview and the browser tests)
//   manifest.json    keys, content types, sizes and the page script's hash
//   AssetTable.cpp   the Brotli-compressed table the app serves from memory
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zlib } from "node:zlib";
import * as esbuild from "esbuild";
import QRCode from "qrcode";

const here = dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, value, index, all) => {
    if (value.startsWith("--")) pairs.push([value.slice(2), all[index + 1]]);
    return pairs;
  }, []),
);
if (!args.out || !args["support-url"]) {
  console.error("usage: node build.mjs --out DIR --support-url URL [--support-handle HANDLE]");
  process.exit(2);
}
const supportUrl = args["support-url"];
const supportHandle = args["support-handle"] ?? `@${new URL(args["support-url"]).pathname.split("/").filter(Boolean).pop() ?? ""}`;
if (!/^https:\/\/[^\s"'<>\\]+$/.test(supportUrl)) {
  console.error(`build.mjs: the support chat link must be an https URL, got ${JSON.stringify(supportUrl)}`);
  process.exit(2);
}

const files = new Map(); // key -> { type, bytes }

function tag(bytes) {
  return createHash("sha256").update(bytes).digest("base64url").slice(0, 8);
}

function addAsset(name, extension, type, bytes) {
  const key = `/assets/${name}-${tag(bytes)}.${extension}`;
  files.set(key, { type, bytes: Buffer.from(bytes) });
  return key;
}

// Fonts: the Latin and Cyrillic subsets of three variable families.
const fontFiles = {};
for (const family of ["nunito", "golos-text", "caveat"]) {
  for (const script of ["latin", "cyrillic"]) {
    const name = `${family}-${script}-wght-normal`;
    const bytes = readFileSync(join(here, "node_modules/@fontsource-variable", family, "files", `${name}.woff2`));
    fontFiles[name] = addAsset(name, "woff2", "font/woff2", bytes);
  }
}
const fillFonts = (css) =>
  css.replace(/url\(font:([a-z-]+)\)/g, (_, name) => {
    if (!fontFiles[name]) throw new Error(`unknown font ${name}`);
    return `url(${fontFiles[name]})`;
  });

// Drawings: the committed PNGs made from art/*.svg by the generator in tools/.
const assetTable = {};
const artFolder = join(here, "art", "png");
for (const file of readdirSync(artFolder).filter((f) => f.endsWith(".png")).sort()) {
  const name = file.slice(0, -4);
  if (name === "window-icon") {
    // Not the page's: the app gives its windows this icon, under a fixed key.
    files.set("/window-icon.png", { type: "image/png", bytes: readFileSync(join(artFolder, file)) });
    continue;
  }
  assetTable[name] = addAsset(name, "png", "image/png", readFileSync(join(artFolder, file)));
}

// The support chat's QR code: crisp square modules, two-module quiet margin.
const qr = QRCode.create(supportUrl, { errorCorrectionLevel: "M" });
const size = qr.modules.size;
let modules = "";
for (let y = 0; y < size; y += 1) {
  for (let x = 0; x < size; x += 1) {
    if (qr.modules.get(x, y)) modules += `M${x} ${y}h1v1h-1z`;
  }
}
const qrSvg =
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 ${size + 4} ${size + 4}" shape-rendering="crispEdges">` +
  `<path fill="#34232b" d="${modules}"/></svg>\n`;
assetTable["support-qr"] = addAsset("support-qr", "svg", "image/svg+xml", Buffer.from(qrSvg));

// The handwriting font's own sheet, loaded only when the support card is drawn.
const caveatCss = fillFonts(readFileSync(join(here, "styles", "caveat-font.css"), "utf8"));
assetTable["caveat-font"] = addAsset("caveat-font", "css", "text/css", Buffer.from(caveatCss));

// The style sheet, its parts in cascade order.
const sheetParts = readFileSync(join(here, "styles", "order.txt"), "utf8")
  .split("\n")
  .map((line) => line.trim())
  .filter((line) => line && !line.startsWith("#"));
const sheet = fillFonts(sheetParts.map((part) => readFileSync(join(here, "styles", part), "utf8")).join("\n"));
const styleKey = addAsset("index", "css", "text/css", Buffer.from(sheet));

// The page script, with the asset table and the support settings compiled in.
const bundle = await esbuild.build({
  entryPoints: [join(here, "src", "main.js")],
  bundle: true,
  format: "esm",
  target: ["es2022"],
  minify: true,
  legalComments: "none",
  write: false,
  define: {
    __VELKO_ASSETS__: JSON.stringify(assetTable),
    __VELKO_SUPPORT__: JSON.stringify({ url: supportUrl, handle: supportHandle }),
    __VELKO_ORIGINS__: JSON.stringify({
      service: args["service-origin"] ?? "https://api.velkovpn.com",
      analytics: args["analytics-origin"] ?? "https://insights.velkovpn.com",
      website: args["website-origin"] ?? "https://www.velkovpn.com",
    }),
  },
});
const script = Buffer.from(bundle.outputFiles[0].contents);
const scriptKey = addAsset("index", "js", "text/javascript", script);
const scriptHash = `'sha256-${createHash("sha256").update(script).digest("base64")}'`;

const html = readFileSync(join(here, "index.html"), "utf8").replace("%SCRIPT%", scriptKey).replace("%STYLE%", styleKey);
if (/<script(?![^>]*\bsrc=)/.test(html) || /<style/.test(html)) throw new Error("index.html must hold no inline script or style");
files.set("/index.html", { type: "text/html", bytes: Buffer.from(html) });

// Outputs.
const out = args.out;
rmSync(join(out, "dist"), { recursive: true, force: true });
for (const [key, { bytes }] of files) {
  const path = join(out, "dist", key);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
}
const manifest = {
  scriptHashes: [scriptHash],
  inlineScriptHashes: { "/index.html": [] },
  files: Object.fromEntries([...files].map(([key, { type, bytes }]) => [key, { type, size: bytes.length }])),
};
writeFileSync(join(out, "manifest.json"), `${JSON.stringify(manifest, null, 2)}\n`);

const cppString = (text) => JSON.stringify(text); // keys and types are plain ASCII
const arrays = [];
const entries = [];
let index = 0;
for (const [key, { type, bytes }] of [...files].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
  const compressed = brotliCompressSync(bytes, {
    params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  const lines = [];
  for (let offset = 0; offset < compressed.length; offset += 24) {
    lines.push([...compressed.subarray(offset, offset + 24)].map((b) => `0x${b.toString(16).padStart(2, "0")}`).join(","));
  }
  arrays.push(`const unsigned char data${index}[] = {\n${lines.join(",\n")}};`);
  entries.push(`    {${cppString(key)}, ${cppString(type)}, {data${index}, ${compressed.length}}, ${bytes.length}},`);
  index += 1;
}
const cpp = `// Generated by desktop/app/ui/build.mjs from the page's files. Do not edit.
#include "desktop/app/ui/AssetTable.h"

namespace wrenfield::assets {
namespace {
${arrays.join("\n")}
const Asset entries[] = {
${entries.join("\n")}
};
const std::string_view hashes[] = {${cppString(scriptHash)}};
}  // namespace

std::span<const Asset> table() { return entries; }
std::span<const std::string_view> script_hashes() { return hashes; }
}  // namespace wrenfield::assets
`;
writeFileSync(join(out, "AssetTable.cpp"), cpp);
console.log(`ui: ${files.size} files, ${[...files.values()].reduce((n, f) => n + f.bytes.length, 0)} bytes`);
