import assert from "node:assert/strict";
import { test } from "node:test";
import { openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

// A right-to-left override that would turn the rest of the line around, and a name far
// longer than any card.
const hostile = `\u202Eexe.live${"x".repeat(10_000)}`;

// Every service text in the page: its direction isolated, and its box inside its card.
const measure = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("bdi.svc")].map((node) => {
      const box = node.getBoundingClientRect();
      const card = node.closest(".card, .lr, .pop, .fc").getBoundingClientRect();
      return {
        text: node.textContent,
        isolated: getComputedStyle(node).unicodeBidi === "isolate",
        inside: box.right <= Math.min(card.right, innerWidth) + 0.5 && card.right <= innerWidth + 0.5,
      };
    }),
  );

test("account and device names keep their direction to themselves and stay inside their cards", async () => {
  const state = {
    username: hostile,
    access: "active",
    deviceLimit: 3,
    devices: [{ id: "d1", name: hostile, status: "active", enforcement: "applied", current: true }],
  };
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    label: "settings",
    init: `localStorage.setItem("settings-tab", "account")`,
    script: { host_request: { value: snapshot(state) } },
  });
  await page.waitForSelector(".devices .tx");
  const shown = await measure(page);
  // Compared by length: a failure message with the whole name helps nobody.
  assert.deepEqual(shown.map((s) => s.text === hostile), [true, true]);
  for (const entry of shown) assert.deepEqual([entry.isolated, entry.inside], [true, true]);
  assert.ok(await page.evaluate(() => document.scrollingElement.scrollWidth <= innerWidth));
  await context.close();

  const popover = await openWithStub(env.browser, env.server.url, {
    script: { host_request: { value: snapshot({ username: hostile, phase: "disconnected" }) } },
  });
  await popover.page.waitForSelector(".account-link bdi.svc");
  const account = await measure(popover.page);
  assert.equal(account.length, 1);
  assert.deepEqual([account[0].text === hostile, account[0].isolated, account[0].inside], [true, true, true]);
  await popover.context.close();
});
