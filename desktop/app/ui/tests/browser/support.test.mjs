import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

const settingsOn = (tab) => `localStorage.setItem("settings-tab", ${JSON.stringify(tab)})`;

test("the popover's contextual support link brings an open settings window to Support with the draft", async () => {
  const context = await env.browser.newContext();
  const state = snapshot({ phase: "access", access: "expired", error: "promo_invalid" });
  const settings = await openWithStub(env.browser, env.server.url, { context, label: "settings", init: settingsOn("general"), script: { host_request: { value: state } } });
  await settings.page.waitForSelector(".mset");
  const popover = await openWithStub(env.browser, env.server.url, { context, label: "main", script: { host_request: { value: state } } });
  await popover.page.waitForSelector('[data-action="open-support"][data-contextual="true"]');
  await popover.page.click('[data-action="open-support"][data-contextual="true"]');
  assert.deepEqual((await calls(popover.page, "open_surface")).map((c) => c.args), [{ label: "settings" }]);
  await settings.page.waitForSelector("#support-draft");
  const draft = await settings.page.inputValue("#support-draft");
  assert.equal(draft, "Здравствуйте! Не получается активировать доступ к Велко. Помогите, пожалуйста.\n\nВелко VPN 0.4.5, macOS.");
  assert.equal(await settings.page.locator(".tab.sel").getAttribute("data-tab"), "support");
  await context.close();
});

test("a stale or broken request is ignored and removed; a version with a suffix is left out of the signature", async () => {
  for (const [request, version, expected] of [
    [{ topic: "connection", at: Date.now() - 61_000 }, "0.4.5", null],
    [{ topic: "weekly", at: Date.now() }, "0.4.5", null],
    ["{broken", "0.4.5", null],
    [{ topic: "connection", at: Date.now() }, "0.4.5-beta1", "Здравствуйте! Не получается подключить VPN. Помогите, пожалуйста.\n\nВелко VPN, macOS."],
  ]) {
    const stored = typeof request === "string" ? request : JSON.stringify(request);
    const { page, context } = await openWithStub(env.browser, env.server.url, {
      label: "settings",
      init: `localStorage.setItem("settings-tab", "support"); localStorage.setItem("support-request", ${JSON.stringify(stored)});`,
      script: { host_request: { value: snapshot({ appVersion: version }) } },
    });
    await page.waitForSelector(".support-contact");
    const draft = (await page.locator("#support-draft").count()) ? await page.inputValue("#support-draft") : null;
    assert.equal(draft, expected, stored);
    assert.equal(await page.evaluate(() => localStorage.getItem("support-request")), null);
    await context.close();
  }
});

test("copying fails both ways: the error shows; a cancelled save keeps the earlier result; the handwriting loads once", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    label: "settings",
    init: `localStorage.setItem("settings-tab", "support");
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("no")) } });
      document.execCommand = () => false;`,
    script: { host_request: { value: snapshot() }, save_diagnostics: [{ value: { status: "saved", path: "/home/anna/Downloads/VelkoVPN-diagnostics-1.zip" } }, { value: { status: "cancelled" } }] },
  });
  await page.waitForSelector(".support-contact");
  await page.click('[data-action="support-copy-handle"]');
  await page.waitForSelector(".support-error");
  assert.match(await page.locator(".support-error").textContent(), /^Please try again, or find @\S+ in Telegram\.$/);
  await page.click('[data-action="support-save-logs"]');
  await page.waitForSelector(".diagnostic-result.saved");
  // The note says where the file went, and keeps saying it after a cancelled save.
  const savedAt = () => page.locator(".diagnostic-result .saved-at").textContent();
  assert.equal(await savedAt(), "Saved to /home/anna/Downloads/VelkoVPN-diagnostics-1.zip");
  await page.click('[data-action="support-save-logs"]');
  await page.waitForFunction(() => window.__stub.calls.filter((c) => c.command === "save_diagnostics").length === 2);
  await page.waitForSelector(".diagnostic-result.saved");
  assert.equal(await savedAt(), "Saved to /home/anna/Downloads/VelkoVPN-diagnostics-1.zip");
  await page.click('[data-tab="general"]');
  await page.click('[data-tab="support"]');
  assert.equal(await page.locator('link[rel="stylesheet"][href*="caveat-font"]').count(), 1);
  await context.close();
});

test("a handwriting sheet that fails to load is announced, then reported as an unhandled rejection", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    label: "settings",
    init: `localStorage.setItem("settings-tab", "support");
      window.__sheetErrors = [];
      addEventListener("velko:style-sheet-error", (e) => window.__sheetErrors.push([e.cancelable, e.detail.error.message]));`,
    script: { host_request: { value: snapshot() } },
    route: (page) => page.route(/caveat-font/, (route) => route.abort()),
  });
  await page.waitForSelector(".support-contact");
  await page.waitForFunction(() =>
    window.__stub.calls.some((c) => c.command === "diagnostic_ui_event" && c.args.event === "unhandledRejection"));
  const [[cancelable, message]] = await page.evaluate(() => window.__sheetErrors);
  assert.equal(cancelable, true);
  assert.match(message, /caveat-font.*could not be loaded/);
  await context.close();
});
