import assert from "node:assert/strict";
import { test } from "node:test";
import { openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

async function show(overrides, options = {}) {
  const opened = await openWithStub(env.browser, env.server.url, {
    script: { host_request: { value: snapshot(overrides) }, ...(options.script ?? {}) },
  });
  await opened.page.waitForFunction(() => document.querySelector(".hero h1"));
  return opened;
}

function heroOf(page) {
  return page.evaluate(() => {
    const hero = document.querySelector(".hero");
    return {
      classes: hero.className,
      title: hero.querySelector("h1").textContent,
      subtitle: hero.querySelector(".hd p")?.textContent ?? "",
      actions: [...hero.querySelectorAll("button[data-action]")].map((b) => b.getAttribute("data-action")),
      text: hero.textContent,
    };
  });
}

const now = Math.floor(Date.now() / 1000);

test("the hero says what the VPN is doing, one row per situation", async () => {
  const rows = [
    [{ phase: "disconnected", updateProgress: { phase: "failed", version: "0.4.6", percent: 0, error: "updateRepairRequired" } }, "Repair Velko VPN", ["update"]],
    [{ phase: "updating", updateProgress: { phase: "downloading", version: "0.4.6", percent: 2 } }, "Velko is updating…", []],
    [{ phase: "disconnected", remoteUpdateRequired: true }, "Update required", ["update", "open-support"]],
    [{ phase: "disconnected", error: "busy" }, "Velko is finishing the previous step", ["connect"]],
    [{ phase: "loading" }, "Velko VPN", []],
    [{ phase: "signedOut", username: undefined }, "Welcome to Velko", ["signIn"]],
    [{ phase: "signingIn" }, "Signing in…", ["cancelSignIn"]],
    [{ phase: "access", access: "paused" }, "Registrations are paused", ["admit"]],
    [{ phase: "access", access: "expired", grantExpiresAt: now - 86400 }, "Access ended", ["redeemPromo", "openBilling", "admit"]],
    [{ phase: "setup", setupState: "unreachable" }, "Velko's helper isn't answering", ["setup", "open-support"]],
    [{ phase: "setup", setupState: "approvalRequired" }, "Velko needs to finish setup", ["setup", "openSystemSettings"]],
    [{ phase: "connected", activeTransport: "vless" }, "Velko is on", ["disconnect"]],
    [{ phase: "connecting", connectingStage: "fallback" }, "Velko is waking up…", ["disconnect"]],
    [{ phase: "disconnecting" }, "Velko is settling down…", []],
    [{ phase: "disconnected", error: "enginePanic" }, "Velko curled up", ["connect", "open-support", "dismiss-error"]],
    [{ phase: "uninstalled" }, "Velko is resting", ["connect"]],
    // A connect the host has queued shows as on its way; a failed one does not.
    [{ phase: "disconnected", desiredConnected: true }, "Velko is waking up…", ["disconnect"]],
    [{ phase: "disconnected", desiredConnected: true, error: "enginePanic" }, "Velko curled up", ["connect", "open-support", "dismiss-error"]],
    [{ phase: "disconnected", desiredConnected: false }, "Velko is resting", ["connect"]],
  ];
  const { page, context } = await show({ phase: "loading" });
  // The set-up button says what it does in both languages.
  for (const [language, label] of [["en", "Set up and connect"], ["ru", "Настроить и подключить"]]) {
    await page.evaluate((next) => window.__stub.emit("vpn-state", next), snapshot({ phase: "setup", language, revision: 5 + (language === "ru") }));
    assert.equal(await page.locator('.hero [data-action="setup"]').textContent(), label);
  }
  let revision = 10;
  for (const [overrides, title, actions] of rows) {
    revision += 1;
    await page.evaluate((next) => window.__stub.emit("vpn-state", next), snapshot({ ...overrides, revision }));
    const hero = await heroOf(page);
    assert.equal(hero.title, title, JSON.stringify(overrides));
    assert.deepEqual(hero.actions, actions, title);
  }
  await context.close();
});

test("a DNS failure without conflicts is explained in the hero, once, in both languages", async () => {
  for (const [language, title, button, subtitleStart] of [
    ["en", "Velko curled up", "Try again", "Velko couldn’t verify DNS"],
    ["ru", "Велко свернулся", "Попробовать снова", "Велко не смог проверить DNS"],
  ]) {
    const { page, context } = await show({ phase: "disconnected", error: "dnsUnavailable", language });
    const hero = await heroOf(page);
    assert.equal(hero.title, title);
    assert.ok(hero.subtitle.startsWith(subtitleStart), hero.subtitle);
    assert.equal((await page.locator('.hero [data-action="connect"]').textContent()).trim(), button);
    assert.equal(await page.locator(".alert").count(), 0);
    if (language === "en") {
      assert.match(hero.text, /The system did not identify an app or process/);
      assert.equal(await page.locator('.hero-foot [data-action="open-support"]').textContent(), "Need a hand?");
      assert.equal(await page.locator('.hero-foot [data-action="dismiss-error"]').count(), 1);
    }
    await context.close();
  }
});

test("conflicts from other processes are listed as text", async () => {
  const conflicts = [{ name: "<b>Evil</b>", process: "x<script>", pid: 7, evidence: "dnsListener" }];
  const { page, context } = await show({ phase: "disconnected", error: "dnsUnavailable", networkConflicts: conflicts });
  const item = await page.locator(".network-conflicts li").textContent();
  assert.equal(item, "<b>Evil</b> x<script> · PID 7 Owns a local DNS listener");
  await context.close();
});

test("the kill switch adds Disconnect wherever the hero is no connection control", async () => {
  const { page, context } = await show({ phase: "signedOut", username: undefined, protectionActive: true });
  assert.deepEqual((await heroOf(page)).actions, ["signIn", "disconnect"]);
  await context.close();
});

test("the route, access and update cards", async () => {
  {
    const { page, context } = await show({ phase: "connected", appliedCountryRouting: undefined });
    assert.equal(await page.locator(".lane.vpn span").first().textContent(), "All traffic through the VPN");
    assert.equal(await page.locator(".lane.direct").count(), 0);
    assert.match(await page.locator(".route-slot").textContent(), /applying your routing changes/);
    await context.close();
  }
  {
    const { page, context } = await show({ phase: "uninstalled" });
    assert.equal(await page.locator(".facts, .route-slot, .card.access").count(), 0);
    await context.close();
  }
  for (const [seconds, width, text] of [
    [45 * 86400, "100%", /45 days left/],
    [86400 - 60, "3.3%", /1 day left/],
    [-3 * 86400, "3%", /Ends today/],
  ]) {
    const { page, context } = await show({ phase: "connected", access: "active", grantExpiresAt: now + seconds });
    assert.equal(await page.locator(".card.access .meter i").evaluate((i) => i.style.width), width);
    assert.match(await page.locator(".card.access .acc").textContent(), text);
    await context.close();
  }
  const offer = { availableUpdate: { version: "0.4.6" }, updateProgress: { phase: "ready", version: "0.4.7", percent: 100 } };
  const { page, context } = await show({ phase: "connected", ...offer });
  assert.equal(await page.locator(".update-offer span").textContent(), "Велко VPN 0.4.6 is available");
  assert.equal(await page.locator(".update-offer button").textContent(), "Update now");
  await context.close();
});
