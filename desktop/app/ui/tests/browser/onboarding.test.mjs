import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

async function open(overrides, script = {}) {
  const opened = await openWithStub(env.browser, env.server.url, {
    label: "welcome",
    clock: true,
    script: { host_request: [{ value: snapshot(overrides) }], ...script },
  });
  await opened.page.clock.runFor(50);
  await opened.page.waitForFunction(() => document.querySelector("h1"));
  return opened;
}

// Times (on the page's clock) at which host requests of an operation left.
async function sentAt(page, operation, automatic) {
  return page.evaluate(
    ([op, auto]) =>
      window.__stub.calls
        .filter((c) => c.args?.action?.operation === op && (auto === undefined || (c.args.action.automatic === true) === auto))
        .map((c) => c.at),
    [operation, automatic],
  );
}

async function stampCalls(page) {
  await page.evaluate(() => {
    const invoke = window.__stub.calls.push.bind(window.__stub.calls);
    window.__stub.calls.push = (call) => invoke({ ...call, at: Date.now() });
  });
}

test("a set-up the service could not take is retried after 250, 500, 750, 1000, 1500 and 2000 ms, then left", async () => {
  const failing = snapshot({ phase: "setup", setupState: "ready", access: "active", error: "serviceUnavailable" });
  const { page, context } = await open({ phase: "setup", setupState: "ready", access: "active" });
  await stampCalls(page);
  // Every set-up answers "serviceUnavailable" with a newer revision.
  await page.evaluate((s) => {
    let revision = 10;
    window.__stub.script.host_request = [{ value: { ...s, revision } }];
    const push = window.__stub.calls.push;
    window.__stub.calls.push = (call) => {
      revision += 1;
      window.__stub.script.host_request = [{ value: { ...s, revision } }];
      return push(call);
    };
  }, failing);
  await page.click('[data-action="onboarding-setup"]');
  await page.clock.runFor(10_000);
  const [start] = await sentAt(page, "setup", false);
  const automatic = (await sentAt(page, "setup", true)).map((t) => t - start);
  assert.equal(automatic.length, 6);
  const gaps = automatic.map((t, i) => t - (i === 0 ? 0 : automatic[i - 1]));
  // The first wait starts when the failure is seen, a moment after the request left.
  assert.ok(gaps[0] >= 250, `first retry after ${gaps[0]} ms`);
  // The page's clock also moves a little while replies travel, so each wait is at least its delay.
  const expected = [500, 750, 1000, 1500, 2000];
  gaps.slice(1).forEach((gap, i) => assert.ok(gap >= expected[i] && gap < expected[i] + 1000, `retry ${i + 2} after ${gap} ms`));
  await context.close();
});

test("while the user approves in the settings the page polls at 250, 500, 1000, 2000, 2000 ms", async () => {
  const waiting = { phase: "setup", setupState: "approvalRequired", access: "active" };
  const { page, context } = await open(waiting);
  await stampCalls(page);
  await page.evaluate((s) => {
    let revision = 20;
    window.__stub.script.host_request = { value: s };
    const push = window.__stub.calls.push;
    window.__stub.calls.push = (call) => {
      revision += 1;
      window.__stub.script.host_request = [{ value: { ...s, revision } }];
      return push(call);
    };
  }, snapshot(waiting));
  const start = await page.evaluate(() => Date.now());
  await page.click('[data-action="openSystemSettings"]');
  await page.clock.runFor(6_000);
  const polls = (await sentAt(page, "status")).filter((t) => t >= start).map((t) => t - start);
  const gaps = polls.slice(0, 5).map((t, i) => t - (i === 0 ? 0 : polls[i - 1]));
  assert.ok(gaps[0] >= 250, `first poll after ${gaps[0]} ms`);
  const expected = [500, 1000, 2000, 2000];
  gaps.slice(1).forEach((gap, i) => assert.ok(gap >= expected[i] && gap < expected[i] + 1000, `poll ${i + 2} after ${gap} ms`));
  await context.close();
});

test("after openBilling access is re-checked every 15 s, never while a code is typed", async () => {
  const { page, context } = await open({ phase: "access", access: "expired" });
  await page.click('[data-action="openBilling"]');
  await page.clock.runFor(46_000);
  assert.equal((await sentAt(page, "admit")).length, 3);
  await page.fill("#promo-input", "ABC");
  await page.clock.runFor(60_000);
  assert.equal((await sentAt(page, "admit")).length, 3);
  await page.fill("#promo-input", "");
  await page.evaluate(() => {
    document.activeElement.blur();
    window.dispatchEvent(new Event("focus"));
  });
  await page.clock.runFor(10);
  assert.equal((await sentAt(page, "admit")).length, 4);
  await context.close();
});

test("the approval step quotes the system's own names in its language and version", async () => {
  for (const [macosMajorVersion, section] of [[15, "Разрешить в фоновом режиме"], [26, "Фоновая активность приложений"]]) {
    const { page, context } = await open({
      phase: "setup", setupState: "approvalRequired", systemLanguage: "ru", language: "en", macosMajorVersion,
    });
    assert.equal(await page.locator("h1").textContent(), "Allow VPN on your Mac");
    assert.match(await page.locator(".mac-settings-heading").textContent(), /Объекты входа и расширения/);
    assert.equal(await page.locator(".mac-settings-section").textContent(), section);
    await context.close();
  }
});

test("the completion card's controls open the popover even while the host is busy", async () => {
  const { page, context } = await open({ phase: "connected", busy: true });
  const button = page.locator('[data-action="onboarding-controls"]');
  assert.equal(await button.isDisabled(), false);
  await button.click();
  assert.deepEqual((await calls(page, "open_surface")).map((c) => c.args), [{ label: "main" }]);
  await context.close();
});
