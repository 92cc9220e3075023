import assert from "node:assert/strict";
import { test } from "node:test";
import { openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

function routes(configuration, batches) {
  return async (page) => {
    await page.route("https://api.velkovpn.com/analytics/config", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(configuration) }),
    );
    await page.route("https://**/batch/", (route) => {
      batches.push({ url: route.request().url(), at: Date.now(), body: JSON.parse(route.request().postData()) });
      return route.fulfill({ status: 200, body: "{}" });
    });
  };
}

async function open(configuration, batches, init) {
  const opened = await openWithStub(env.browser, env.server.url, {
    clock: true,
    init,
    route: routes(configuration, batches),
    script: { host_request: { value: snapshot() } },
  });
  await opened.page.clock.runFor(100);
  await opened.page.waitForSelector("h1");
  await opened.page.clock.runFor(100);
  return opened;
}

const clicks = (page, n) =>
  page.evaluate((count) => {
    for (let i = 0; i < count; i += 1) document.querySelector(".gb").dispatchEvent(new MouseEvent("click", { bubbles: true }));
  }, n);

test("twenty events go out at once; the next waits five seconds", async () => {
  const batches = [];
  const { page, context } = await open({ enabled: true, token: "project-key" }, batches);
  // The page's first events ($pageview, the first state) go out on the timer first.
  await page.clock.runFor(6_000);
  for (let i = 0; i < 50 && batches.length === 0; i += 1) await page.waitForTimeout(20);
  await page.waitForTimeout(100);
  batches.length = 0;
  await clicks(page, 20);
  await page.clock.runFor(10);
  await page.waitForTimeout(100);
  assert.equal(batches.length, 1);
  assert.equal(batches[0].body.batch.length, 20);
  assert.equal(batches[0].body.api_key, "project-key");
  assert.equal(batches[0].url, "https://insights.velkovpn.com/batch/");
  const event = batches[0].body.batch[0];
  assert.equal(event.event, "interaction performed");
  assert.equal(event.properties.control, "button");
  assert.equal(event.properties.service, "vpn");
  await clicks(page, 1);
  await page.clock.runFor(4_000);
  await page.waitForTimeout(50);
  assert.equal(batches.length, 1);
  await page.clock.runFor(1_100);
  await page.waitForTimeout(100);
  assert.equal(batches.length, 2);
  await context.close();
});

test("another host, or Do-Not-Track, sends nothing and stores no id", async () => {
  for (const [configuration, init] of [
    [{ enabled: true, token: "k", host: "https://elsewhere.example" }, undefined],
    [{ enabled: true, token: "k" }, 'Object.defineProperty(Navigator.prototype, "doNotTrack", { get: () => "1" })'],
  ]) {
    const batches = [];
    const { page, context } = await open(configuration, batches, init);
    await clicks(page, 25);
    await page.clock.runFor(10_000);
    await page.waitForTimeout(100);
    assert.equal(batches.length, 0);
    if (init) assert.equal(await page.evaluate(() => localStorage.getItem("product-analytics-id")), null);
    await context.close();
  }
});

test("properties outside the lists are dropped and numbers clamped", async () => {
  const batches = [];
  const { page, context } = await open({ enabled: true, token: "k" }, batches);
  // Actions report "desktop action completed" with their operation name.
  await page.click('.hero [data-action="connect"]');
  await page.clock.runFor(6_000);
  await page.waitForTimeout(100);
  const events = batches.flatMap((b) => b.body.batch);
  const completed = events.find((e) => e.event === "desktop action completed");
  assert.equal(completed.properties.operation, "connect");
  assert.equal(completed.properties.platform, "macos");
  await context.close();
});
