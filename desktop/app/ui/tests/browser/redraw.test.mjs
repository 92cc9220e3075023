// What a redraw writes to the document, and what wakes the page between snapshots.
// Each write costs the web view a restyle, a layout and a frame, so the popover that
// stays open while connected must write only what changed and wake only for its clock.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

// A whole second on the page's clock, so the session time turns on whole seconds.
const start = Date.UTC(2026, 5, 1, 12, 0, 0);
const connected = snapshot({
  revision: 2,
  phase: "connected",
  statisticsAvailable: true,
  receivedBytes: 1024,
  sentBytes: 2048,
  connectedSince: start / 1000 - 65,
  access: "active",
  grantExpiresAt: start / 1000 + 10 * 86400,
  appliedCountryRouting: true,
});

// Counts the callbacks of every timer and frame request the page makes.
function countTimers() {
  window.__fired = 0;
  for (const name of ["setTimeout", "setInterval", "requestAnimationFrame"]) {
    const original = window[name];
    window[name] = function (callback, ...rest) {
      if (typeof callback !== "function") return original.call(this, callback, ...rest);
      return original.call(
        this,
        function (...args) {
          window.__fired += 1;
          return callback.apply(this, args);
        },
        ...rest,
      );
    };
  }
}

async function open({ label = "main", state = connected } = {}) {
  const opened = await openWithStub(env.browser, env.server.url, {
    label,
    clock: { time: start - 1_000, pauseAt: start },
    init: countTimers,
    script: { host_request: { value: state }, fit_window: { value: null } },
  });
  const { page } = opened;
  await page.waitForFunction(() => document.querySelector("#app > *") && window.__stub.calls.some((c) => c.command === "fit_window"));
  // Every face the drawn text needs is loaded (each one that arrives re-fits the window).
  await page.waitForFunction(() => document.fonts.status === "loaded");
  await page.evaluate(() => document.fonts.ready);
  // 300 ms into a second, with every start-up timer run.
  await page.clock.runFor(2_300);
  return opened;
}

// The document's mutations while `act` runs, each as "kind target" ("text #id" for a
// text node, by its element's id).
async function writesDuring(page, act) {
  await page.evaluate(() => {
    window.__records = [];
    window.__observer = new MutationObserver((list) => window.__records.push(...list));
    window.__observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await act();
  return page.evaluate(() => {
    const records = [...window.__records, ...window.__observer.takeRecords()];
    window.__observer.disconnect();
    const name = (node) => (node.nodeType === Node.ELEMENT_NODE ? `${node.tagName.toLowerCase()}#${node.id}` : `text #${node.parentNode?.id}`);
    return records.map((r) => (r.type === "attributes" ? `${r.attributeName} ${name(r.target)}` : `${r.type} ${name(r.target)}`));
  });
}

const emit = (page, state) => page.evaluate((next) => window.__stub.emit("vpn-state", next), state);

test("a snapshot that changes nothing shown writes nothing, and a changed value only its own element", async () => {
  const { page, context, errors } = await open();
  const fits = (await calls(page, "fit_window")).length;

  // Only the counters' revision moves (the host's status poll while nothing happens).
  assert.deepEqual(await writesDuring(page, () => emit(page, { ...connected, revision: 3 })), []);
  // A member the popover does not show: a whole render that matches the document.
  assert.deepEqual(await writesDuring(page, () => emit(page, { ...connected, revision: 4, sites: ["example.ru"] })), []);
  assert.equal((await calls(page, "fit_window")).length, fits);

  const received = await writesDuring(page, () => emit(page, { ...connected, revision: 5, sites: ["example.ru"], receivedBytes: 5 * 1024 * 1024 }));
  assert.deepEqual(received, ["childList dd#received-total"]);
  assert.equal(await page.textContent("#received-total"), "5.0 MB");

  // The clock's turn of a second rewrites the session time and nothing else.
  const ticked = await writesDuring(page, () => page.clock.runFor(700));
  assert.deepEqual(ticked, ["childList dd#session-time"]);
  assert.equal(await page.textContent("#session-time"), "0:01:08");

  // A change that moves the layout is still measured and fitted.
  await writesDuring(page, () => emit(page, { ...connected, revision: 6, sites: ["example.ru"], availableUpdate: { version: "0.4.6" } }));
  await page.waitForFunction((before) => window.__stub.calls.filter((c) => c.command === "fit_window").length > before, fits);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the page wakes once a shown second, and not at all while no session time is shown", async () => {
  const fired = (page) => page.evaluate(() => window.__fired);
  {
    const { page, context } = await open();
    const before = await fired(page);
    const texts = [];
    for (let second = 0; second < 3; second += 1) {
      await page.clock.runFor(1_000);
      texts.push(await page.textContent("#session-time"));
    }
    assert.deepEqual(texts, ["0:01:08", "0:01:09", "0:01:10"]);
    assert.equal((await fired(page)) - before, 3);

    // The popover is dismissed: its page stays, and sleeps.
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    const hidden = await fired(page);
    await page.clock.runFor(10_000);
    assert.equal((await fired(page)) - hidden, 0);

    // Shown again: the time is current at once, and the clock runs again.
    await page.evaluate(() => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    assert.equal(await page.textContent("#session-time"), "0:01:20");
    await page.clock.runFor(1_000);
    assert.equal(await page.textContent("#session-time"), "0:01:21");
    await context.close();
  }
  for (const [label, state, wakes] of [
    ["main", { ...connected, phase: "disconnected" }, 0],
    ["settings", connected, 0],
    ["welcome", connected, 0],
    // A start time that is no number never makes the clock spin.
    ["main", { ...connected, connectedSince: "soon" }, 10],
  ]) {
    const { page, context } = await open({ label, state });
    const before = await fired(page);
    await page.clock.runFor(10_000);
    assert.equal((await fired(page)) - before, wakes, `${label} ${JSON.stringify(state.phase)} ${state.connectedSince}`);
    await context.close();
  }
});
