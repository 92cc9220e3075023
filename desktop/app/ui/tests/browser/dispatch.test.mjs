import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

const operations = async (page) => (await calls(page)).map((c) => c.args?.action?.operation ?? c.command);

async function open(overrides, { label = "main", script = {} } = {}) {
  const opened = await openWithStub(env.browser, env.server.url, {
    label,
    script: { host_request: [{ value: snapshot(overrides) }, ...(script.more ?? [])], ...(script.other ?? {}) },
  });
  await opened.page.waitForFunction(() => document.querySelector("#app > *"));
  return opened;
}

test("connect is announced to analytics first; while it waits only disconnect goes out", async () => {
  const { page, context } = await open({ phase: "disconnected" }, { script: { more: [{ defer: true }, { value: snapshot({ revision: 9 }) }] } });
  await page.click('.hero [data-action="connect"]');
  await page.waitForFunction(() => window.__stub.deferred.length === 1);
  const actionCalls = (await calls(page)).filter((c) => ["host_request", "track_analytics"].includes(c.command));
  const sequence = actionCalls.map((c) => c.args.action.analyticsAction ?? c.args.action.operation);
  assert.deepEqual(sequence.filter((o) => o !== "analyticsView").slice(1), ["vpn.connection.connect", "connect"]);
  // The hero now offers Cancel, which sends disconnect although connect is pending.
  await page.click('.hero [data-action="disconnect"]');
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.args?.action?.operation === "disconnect"));
  await context.close();
});

test("setup asks for review first; Continue sends setup once, without automatic", async () => {
  const { page, context } = await open({ phase: "setup", setupState: "unknown" });
  await page.click('[data-action="setup"]');
  await page.waitForSelector(".setup-review");
  assert.equal(await page.evaluate(() => document.activeElement.id), "setup-title");
  assert.ok(!(await operations(page)).includes("setup"));
  await page.click('[data-action="confirm-setup"]');
  await page.waitForFunction(() => !document.querySelector(".setup-review"));
  const sent = (await calls(page, "host_request")).map((c) => c.args.action).filter((a) => a.operation === "setup");
  assert.deepEqual(sent, [{ operation: "setup" }]);
  await context.close();
});

test("a phase change closes the review and focuses the setup button", async () => {
  const { page, context } = await open({ phase: "setup", setupState: "unknown" });
  await page.click('[data-action="setup"]');
  await page.waitForSelector(".setup-review");
  await page.evaluate((s) => window.__stub.emit("vpn-state", s), snapshot({ revision: 2, phase: "update", setupState: "unknown" }));
  await page.waitForFunction(() => !document.querySelector(".setup-review"));
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-action")), "setup");
  await context.close();
});

test("update opens the review while the helper is missing, and goes at once when it is current", async () => {
  for (const [helperInstalled, reviewed] of [[false, true], [true, false]]) {
    const { page, context } = await open({ phase: "disconnected", remoteUpdateRequired: true, helperInstalled });
    await page.click('.hero [data-action="update"]');
    await page.waitForTimeout(50);
    assert.equal(await page.locator(".setup-review").count(), reviewed ? 1 : 0, `helperInstalled ${helperInstalled}`);
    assert.equal((await operations(page)).includes("update"), !reviewed);
    await context.close();
  }
});

test("the Escape chain on each surface", async () => {
  {
    const { page, context } = await open({ phase: "signingIn" }, { label: "welcome" });
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.args?.action?.operation === "cancelSignIn"));
    assert.ok(!(await operations(page)).includes("dismiss_onboarding"));
    await page.evaluate((s) => window.__stub.emit("vpn-state", s), snapshot({ revision: 5, phase: "signedOut", username: undefined }));
    await page.keyboard.press("Escape");
    assert.ok((await operations(page)).includes("dismiss_onboarding"));
    await context.close();
  }
  {
    const { page, context } = await open({ phase: "connected" });
    await page.keyboard.press("Escape");
    assert.ok((await operations(page)).includes("dismiss_popover"));
    await context.close();
  }
  {
    const { page, context } = await open({ phase: "connected" }, { label: "settings" });
    const before = (await calls(page)).length;
    await page.keyboard.press("Escape");
    assert.equal((await calls(page)).length, before);
    await context.close();
  }
});

test("the promo field opens from the access card, and a hidden popover forgets it", async () => {
  const { page, context } = await open({ phase: "connected", access: "active" });
  await page.click('[data-action="open-promo"]');
  await page.waitForSelector("#promo-input");
  assert.equal(await page.evaluate(() => document.activeElement.id), "promo-input");
  await page.keyboard.type("half");
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.waitForFunction(() => !document.getElementById("promo-input"));
  await context.close();
});
