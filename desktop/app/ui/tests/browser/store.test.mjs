import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

const heading = (page) => page.locator("h1").first().textContent();

test("the first status goes to the host once, and a newer event wins over an older reply", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    script: { host_request: [{ value: snapshot({ revision: 3, phase: "connected" }) }, { defer: true }] },
  });
  await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Velko is on");
  assert.deepEqual(await calls(page, "host_request"), [{ command: "host_request", args: { action: { operation: "status" } } }]);
  await page.evaluate((s) => window.__stub.emit("vpn-state", s), snapshot({ revision: 5, phase: "disconnected" }));
  assert.equal(await heading(page), "Velko is resting");
  // A reply of revision 4, an unsafe revision and an unknown phase change nothing.
  for (const stale of [
    snapshot({ revision: 4, phase: "connected" }),
    snapshot({ revision: 2 ** 53, phase: "connected" }),
    snapshot({ revision: 9, phase: "paused" }),
    { error: "busy" },
  ]) {
    await page.evaluate((s) => window.__stub.emit("vpn-state", s), stale);
  }
  assert.equal(await heading(page), "Velko is resting");
  await context.close();
});

test("a rejected first status shows signed out with the service message, and the next event replaces it", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, { script: { host_request: { reject: "serviceUnavailable" } } });
  await page.waitForSelector(".alert");
  assert.equal(await heading(page), "Welcome to Velko");
  assert.match(await page.locator(".alert span").textContent(), /^Couldn’t reach the service needed for this action/);
  await page.evaluate((s) => window.__stub.emit("vpn-state", s), snapshot({ revision: 1, phase: "connected" }));
  assert.equal(await heading(page), "Velko is on");
  assert.equal(await page.locator(".alert").count(), 0);
  await context.close();
});

test("a counter-only snapshot rewrites the three totals and keeps every other node", async () => {
  const connected = snapshot({ revision: 2, phase: "connected", statisticsAvailable: true, receivedBytes: 1024, sentBytes: 2048, connectedSince: Math.floor(Date.now() / 1000) - 5 });
  const { page, context } = await openWithStub(env.browser, env.server.url, { script: { host_request: { value: connected } } });
  await page.waitForSelector("#received-total");
  const changes = await page.evaluate((next) => {
    const records = [];
    const observer = new MutationObserver((list) => records.push(...list));
    observer.observe(document.getElementById("app"), { subtree: true, childList: true, attributes: true, characterData: true });
    const before = [...document.querySelectorAll("#app *")];
    window.__stub.emit("vpn-state", next);
    return new Promise((resolve) =>
      setTimeout(() => {
        observer.disconnect();
        const after = [...document.querySelectorAll("#app *")];
        resolve({
          sameNodes: before.length === after.length && before.every((node, i) => node === after[i]),
          targets: [...new Set(records.map((r) => (r.target.nodeType === 1 ? r.target.id : r.target.parentNode.id)))].sort(),
          received: document.getElementById("received-total").textContent,
        });
      }, 0),
    );
  }, { ...connected, revision: 3, receivedBytes: 5 * 1024 * 1024 });
  assert.equal(changes.sameNodes, true);
  assert.equal(changes.received, "5.0 MB");
  for (const target of changes.targets) assert.ok(["received-total", "sent-total", "session-time"].includes(target), target);
  await context.close();
});

test("markup in a user name shows as text", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    script: { host_request: { value: snapshot({ username: '<img src=x onerror="window.__pwned=1">' }) } },
  });
  await page.waitForSelector(".username");
  assert.equal(await page.locator(".username").textContent(), '<img src=x onerror="window.__pwned=1">');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});
