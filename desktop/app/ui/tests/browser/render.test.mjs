import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser({ fixture: "fixture-entry.js" });

async function open(script = {}) {
  const opened = await openWithStub(env.browser, env.server.url, { script: { host_request: { value: snapshot() }, ...script } });
  await opened.page.waitForFunction(() => window.__ui?.pageStore.state.revision >= 1);
  return opened;
}

test("keyed items are reused when the first one goes, and typed text, focus and caret survive", async () => {
  const { page, context } = await open();
  await page.fill("#promo-input", "HELLO");
  await page.evaluate(() => document.getElementById("promo-input").setSelectionRange(2, 3));
  const outcome = await page.evaluate(() => {
    const before = [...document.querySelectorAll("li")];
    window.__fixture.items = ["b", "c"];
    window.__ui.pageStore.promo = "HELLO";
    window.__ui.renderPage();
    const after = [...document.querySelectorAll("li")];
    const input = document.getElementById("promo-input");
    return {
      reused: after[0] === before[1] && after[1] === before[2],
      count: after.length,
      focused: document.activeElement === input,
      value: input.value,
      caret: [input.selectionStart, input.selectionEnd],
    };
  });
  assert.deepEqual(outcome, { reused: true, count: 2, focused: true, value: "HELLO", caret: [2, 3] });
  await context.close();
});

test("a new support draft reaches the text area", async () => {
  const { page, context } = await open();
  await page.fill("textarea", "typed by hand");
  const value = await page.evaluate(() => {
    window.__fixture.draft = "a prepared draft";
    window.__ui.renderPage();
    return document.querySelector("textarea").value;
  });
  assert.equal(value, "a prepared draft");
  await context.close();
});

test("two heights during one fit give exactly two fit_window calls, the latest last", async () => {
  const { page, context } = await open({ fit_window: { defer: true } });
  await page.waitForFunction(() => window.__stub.deferred.length === 1);
  const sent = await page.evaluate(async () => {
    const { fitWindowHeight } = window.__ui;
    const before = window.__stub.deferred.length;
    window.__stub.script.fit_window = { value: null };
    fitWindowHeight(400);
    fitWindowHeight(420);
    window.__stub.settle(0, { value: null });
    await new Promise((r) => setTimeout(r, 50));
    return { before, heights: window.__stub.calls.filter((c) => c.command === "fit_window").map((c) => c.args.height) };
  });
  assert.equal(sent.before, 1);
  assert.deepEqual(sent.heights.slice(1), [420]);
  assert.equal(sent.heights.length, 2);
  await context.close();
});

test("names from any process show as text, attributes included", async () => {
  const { page, context } = await open();
  const hostile = ['"><img src=x onerror=window.__pwned=1>', "<script>window.__pwned=2</script>", "a&b'c"];
  const shown = await page.evaluate((names) => {
    window.__fixture.names = names;
    window.__ui.renderPage();
    return [...document.querySelectorAll(".name")].map((n) => n.textContent);
  }, hostile);
  assert.deepEqual(shown, hostile);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("#app img").count(), 0);
  await context.close();
});
