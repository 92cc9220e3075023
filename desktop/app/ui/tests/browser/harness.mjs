// Browser-test harness: Debian's chromium through playwright-core (never a browser of
// its own), the app's page served by the real asset server (velko-ui-preview), and a
// stub of the app's script bridge installed before the page's own script.
//
// The stub records every call and answers from a script the test gives per command:
//   { value: X }        resolve with X
//   { reject: "code" }  reject with the code
//   { defer: true }     keep the call open until the test settles it (stub.settle)
// A command's script is a list (one entry per call, the last one repeats) or one entry.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { after, before } from "node:test";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "..", "..");
const require = createRequire(join(ui, "package.json"));
const { chromium } = require("playwright-core");
const esbuild = require("esbuild");

const buildDir = process.env.VELKO_BUILD_DIR ?? join(ui, "..", "..", "..", "build", "dev");

export function screenshotFolder() {
  const folder = join(buildDir, "test", "ui-screenshots");
  mkdirSync(folder, { recursive: true });
  return folder;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
  });
}

/** Starts the real asset server on a loopback port; resolves with its URL and a stop function. */
export async function startAssetServer(extraArgs = []) {
  const binary = join(buildDir, "desktop", "app", "ui", "velko-ui-preview");
  const child = spawn(binary, extraArgs, { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const line = text.split("\n")[0];
      if (text.includes("\n")) resolve(line.trim());
    });
    child.on("exit", (code) => reject(new Error(`velko-ui-preview exited with ${code}`)));
  });
  return {
    url,
    stop: () =>
      new Promise((resolve) => {
        child.once("exit", resolve);
        child.kill("SIGTERM");
      }),
  };
}

/**
 * A page of the test's own (no policy) whose module imports the page's sources, for
 * tests of single pieces. `entry` is a file in tests/browser that sets up a fixture.
 */
export async function startFixtureServer(entry) {
  const bundle = await esbuild.build({
    entryPoints: [join(here, entry)],
    bundle: true,
    format: "esm",
    write: false,
    define: { __VELKO_ASSETS__: "{}" },
  });
  const script = bundle.outputFiles[0].contents;
  const server = createServer((request, response) => {
    if (request.url.startsWith("/fixture.js")) {
      response.writeHead(200, { "content-type": "text/javascript" });
      response.end(script);
      return;
    }
    response.writeHead(200, { "content-type": "text/html" });
    response.end('<!doctype html><html><head><meta charset="utf-8"></head><body><div id="app"></div>' +
      '<script type="module" src="/fixture.js"></script></body></html>');
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, stop: () => new Promise((r) => server.close(r)) };
}

function installStub({ label, frame, script, focused }) {
  const stub = {
    calls: [],
    listeners: {},
    deferred: [],
    script,
    focused,
    titles: [],
    dragging: 0,
    emit(event, payload) {
      for (const handler of stub.listeners[event] ?? []) handler({ event, payload });
    },
    settle(index, outcome) {
      const call = stub.deferred[index];
      if ("reject" in outcome) call.reject(outcome.reject);
      else call.resolve(outcome.value);
    },
  };
  const answer = (command, args) => {
    const entries = stub.script[command];
    let entry = Array.isArray(entries) ? (entries.length > 1 ? entries.shift() : entries[0]) : entries;
    if (entry === undefined) entry = { value: null };
    if (entry.defer) {
      return new Promise((resolve, reject) => stub.deferred.push({ command, args, resolve, reject }));
    }
    if ("reject" in entry) return Promise.reject(entry.reject);
    return Promise.resolve(structuredClone(entry.value));
  };
  window.__stub = stub;
  window.__VELKO_FRAME__ = frame;
  window.__VELKO__ = Object.freeze({
    label,
    invoke: (command, args) => {
      stub.calls.push({ command, args: structuredClone(args ?? {}) });
      return answer(command, args);
    },
    listen: (event, handler) => {
      (stub.listeners[event] ??= []).push(handler);
      return Promise.resolve(stub.listeners[event].length);
    },
    unlisten: () => Promise.resolve(),
    isFocused: () => Promise.resolve(stub.focused),
    setTitle: (title) => {
      stub.titles.push(title);
      return Promise.resolve();
    },
    startDragging: () => {
      stub.dragging += 1;
      return Promise.resolve();
    },
  });
}

/** A new page with the stub bridge; `script` answers the app's commands. */
export async function openWithStub(
  browser,
  url,
  { label = "main", frame = "os", script = {}, focused = true, clock, init, context: shared, route } = {},
) {
  const context = shared ?? (await browser.newContext({ locale: "en-GB" }));
  const page = await context.newPage();
  if (route) await route(page);
  if (clock) {
    // `pauseAt` stops the page's time before the page loads, so only runFor moves it.
    const { pauseAt, ...install } = clock === true ? {} : clock;
    await page.clock.install(install);
    if (pauseAt !== undefined) await page.clock.pauseAt(pauseAt);
  }
  if (init) await page.addInitScript(init);
  await page.addInitScript(installStub, { label, frame, script, focused });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(url);
  return { page, context, errors };
}

export const calls = (page, command) =>
  page.evaluate((name) => window.__stub.calls.filter((c) => !name || c.command === name), command);

export function snapshot(overrides = {}) {
  return {
    revision: 1,
    phase: "disconnected",
    language: "en",
    busy: false,
    setupState: "ready",
    setupComplete: true,
    helperInstalled: true,
    updateRequired: false,
    appVersion: "0.4.5",
    remoteUpdateRequired: false,
    autoConnect: true,
    desiredConnected: false,
    launchAtLogin: false,
    loginApprovalRequired: false,
    countryRouting: true,
    sitePreferences: { disabled: false, veto: [], managed: [], managedHosts: [], revision: 0, fetchedAt: 0 },
    sites: [],
    hosts: [],
    apps: [],
    appliedCountryRouting: null,
    countryRanges: "2026-06",
    routingPending: false,
    routingNotice: false,
    statisticsAvailable: false,
    receivedBytes: 0,
    sentBytes: 0,
    protocolMode: "auto",
    activeTransport: null,
    connectingStage: null,
    showTrafficSpeed: false,
    macosMajorVersion: 26,
    username: "user@example.com",
    devices: [],
    ...overrides,
  };
}

export function readManifest() {
  return JSON.parse(readFileSync(process.env.VELKO_UI_MANIFEST, "utf8"));
}

/**
 * Registers the suite's set-up: one browser and one server (the real asset server, or
 * a fixture page when `fixture` names an entry) for every test of the file.
 */
export function withBrowser({ fixture, serverArgs = [] } = {}) {
  const env = { server: undefined, browser: undefined };
  before(async () => {
    env.server = fixture ? await startFixtureServer(fixture) : await startAssetServer(serverArgs);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}
