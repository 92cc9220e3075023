import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser({ fixture: "fixture-entry.js" });

const ready = (page) => page.waitForFunction(() => window.__ui?.pageStore.state.revision >= 1);

test("while connect is pending, checkUpdates is dropped and disconnect goes at once", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    script: { host_request: [{ value: snapshot() }, { defer: true }, { defer: true }] },
  });
  await ready(page);
  const outcome = await page.evaluate(async () => {
    const { hostAction, pageStore } = window.__ui;
    hostAction("connect");
    const dropped = await hostAction("checkUpdates");
    hostAction("disconnect");
    return { dropped: dropped === undefined ? "undefined" : dropped, pending: pageStore.pending };
  });
  assert.deepEqual(outcome, { dropped: "undefined", pending: 2 });
  const operations = (await calls(page, "host_request")).map((c) => c.args.action.operation);
  assert.deepEqual(operations, ["status", "connect", "disconnect"]);
  await context.close();
});

test("a rejection after a newer snapshot adds no error; without one it shows its code", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    script: { host_request: [{ value: snapshot() }, { defer: true }] },
  });
  await ready(page);
  const result = await page.evaluate(async (newer) => {
    const { hostAction, pageStore } = window.__ui;
    const first = hostAction("connect");
    window.__stub.emit("vpn-state", newer);
    window.__stub.settle(0, { reject: "operationTimedOut" });
    await first;
    const afterNewer = pageStore.state.error ?? null;
    window.__stub.script.host_request = [{ reject: 42 }];
    await hostAction("connect");
    return { afterNewer, afterNone: pageStore.state.error };
  }, snapshot({ revision: 7, phase: "connecting" }));
  assert.deepEqual(result, { afterNewer: null, afterNone: "serviceUnavailable" });
  await context.close();
});

test("a promo code is sent trimmed and upper-cased; a reply without a phase shows invalid_response", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    script: { host_request: [{ value: snapshot() }, { value: { nope: true } }] },
  });
  await ready(page);
  await page.fill("#promo-input", "  ab-cd12  ");
  await page.click('[data-action="redeemPromo"]');
  await page.waitForFunction(() => window.__ui.pageStore.pending === 0 && window.__stub.calls.length >= 2);
  const sent = (await calls(page, "host_request")).at(-1).args.action;
  assert.deepEqual(sent, { operation: "redeemPromo", promoCode: "AB-CD12" });
  assert.equal(await page.evaluate(() => window.__ui.pageStore.state.error), "invalid_response");
  await context.close();
});
