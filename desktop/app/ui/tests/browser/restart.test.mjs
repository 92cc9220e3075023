import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

const telegram = { path: "/Applications/Telegram.app", name: "Telegram", available: true };

async function addApp({ picked, mode, before = [], after = [telegram], extra = {}, finish }) {
  const opened = await openWithStub(env.browser, env.server.url, {
    label: "settings",
    init: `localStorage.setItem("settings-tab", "routing")`,
    script: {
      host_request: [{ value: snapshot({ apps: before, ...extra }) }, { value: snapshot({ revision: 2, apps: after, ...extra }) }],
      pick_app: { value: picked },
      prepare_app_restart: typeof mode === "string" ? { value: mode } : mode,
      finish_app_restart: finish ?? { value: null },
    },
  });
  await opened.page.waitForSelector('[data-section="apps"]');
  await opened.page.click('[data-section="apps"]');
  await opened.page.click('[data-action="add-app"]');
  return opened;
}

const finishes = async (page) => (await calls(page, "finish_app_restart")).map((c) => c.args.restart);

test("an app already listed gives no dialog", async () => {
  const { page, context } = await addApp({ picked: telegram.path, mode: "running", before: [telegram] });
  await page.waitForFunction(() => window.__stub.calls.some((c) => c.args?.action?.operation === "appAdd"));
  await page.waitForTimeout(100);
  assert.equal(await page.locator("dialog").count(), 0);
  assert.deepEqual(await calls(page, "prepare_app_restart"), []);
  await context.close();
});

test("the dialog by the app's situation, and one extra release after it", async () => {
  for (const [extra, mode, heading, buttons] of [
    [{}, "running", "Restart Telegram?", ["I’ll restart manually", "Restart now"]],
    [{ routingPending: true }, "running", "Rule saved for Telegram", ["Close"]],
    [{}, "folder", "Rule saved for Telegram", ["Close"]],
  ]) {
    const { page, context } = await addApp({ picked: telegram.path, mode, extra });
    await page.waitForSelector("dialog.restart-dialog[open]");
    assert.equal(await page.locator("#restart-title").textContent(), heading);
    assert.deepEqual(await page.locator(".restart-actions button").allTextContents(), buttons);
    await page.click(".restart-actions .btn.secondary");
    await page.waitForFunction(() => !document.querySelector("dialog"));
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.command === "finish_app_restart").length === 1);
    assert.deepEqual(await finishes(page), [false]);
    await context.close();
  }
});

test("Escape while waiting asks to forget the app; a refused forget keeps the dialog open", async () => {
  const { page, context } = await addApp({
    picked: telegram.path,
    mode: "running",
    finish: [{ defer: true }, { reject: "busy" }, { value: null }],
  });
  await page.waitForSelector("dialog[open]");
  await page.click(".restart-actions .btn.pro");
  await page.waitForFunction(() => window.__stub.deferred.length === 1);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.command === "finish_app_restart").length === 2);
  assert.equal(await page.locator("dialog[open]").count(), 1);
  assert.deepEqual(await finishes(page), [true, false]);
  await context.close();
});

test("an app's name and path keep their direction to themselves, also after a failed restart", async () => {
  // A right-to-left override inside the name: unisolated, it turns the heading's
  // question mark and the rest of the line around.
  const name = "Photo\u202Egnp.exe";
  const hostile = { path: `/Applications/${name}.app`, name, available: true };
  const { page, context } = await addApp({
    picked: hostile.path,
    mode: "running",
    after: [hostile],
    finish: [{ reject: "reopenFailed" }, { value: null }],
  });
  await page.waitForSelector("dialog.restart-dialog[open]");
  const isolated = () =>
    page.evaluate(() =>
      ["#restart-title", ".restart-path"].map((selector) => {
        const node = document.querySelector(selector);
        const inner = [...node.querySelectorAll("bdi")];
        return {
          isolated: inner.length === 1 && getComputedStyle(inner[0]).unicodeBidi === "isolate",
          inner: inner[0]?.textContent,
          outside: node.textContent.replace(inner[0]?.textContent ?? "", ""),
        };
      }),
    );
  assert.deepEqual(await isolated(), [
    { isolated: true, inner: name, outside: "Restart ?" },
    { isolated: true, inner: hostile.path, outside: "" },
  ]);
  await page.click(".restart-actions .btn.pro");
  await page.waitForFunction(() => !document.querySelector(".restart-actions .btn.pro"));
  assert.deepEqual((await isolated())[0], { isolated: true, inner: name, outside: "Rule saved for " });
  await context.close();
});
