import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

const reports = async (page, event) =>
  (await calls(page, "diagnostic_ui_event")).filter((c) => c.args.event === event);

test("the page reports ready once, and at most 20 errors until each heartbeat", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    clock: true,
    script: { host_request: { value: snapshot() } },
  });
  await page.clock.runFor(100);
  await page.waitForSelector("h1");
  assert.equal((await reports(page, "uiReady")).length, 1);
  // Errors thrown by event listeners are reported to the window like any uncaught error.
  const throwErrors = (count) =>
    page.evaluate((n) => {
      const target = new EventTarget();
      let i = 0;
      target.addEventListener("boom", () => {
        i += 1;
        throw new Error(`secret text ${i}`);
      });
      for (let k = 0; k < n; k += 1) target.dispatchEvent(new Event("boom"));
    }, count);
  await throwErrors(25);
  await page.clock.runFor(10);
  const first = await reports(page, "jsError");
  assert.equal(first.length, 20);
  for (const report of first) {
    assert.deepEqual(Object.keys(report.args).sort(), ["asset", "column", "event", "line"]);
    assert.equal(JSON.stringify(report.args).includes("secret"), false);
  }
  await page.clock.runFor(60_000);
  assert.equal((await reports(page, "heartbeat")).length, 1);
  await throwErrors(1);
  await page.clock.runFor(10);
  assert.equal((await reports(page, "jsError")).length, 21);
  // A file the page cannot use (a missing image gets the page itself) is one bare report.
  await page.evaluate(() => {
    const image = document.createElement("img");
    image.src = "/assets/missing.png";
    document.body.append(image);
  });
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.args.event === "resourceError"));
  const [resource] = await reports(page, "resourceError");
  assert.deepEqual(resource.args, { event: "resourceError" });
  await context.close();
});
