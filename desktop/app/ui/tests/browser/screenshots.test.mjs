// Pictures of the popover, the onboarding and the settings tabs in both languages (one
// set also dark), to look at as a new user would, each checked for text that runs out
// of its card. One page per window kind; each case arrives as a newer snapshot.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { openWithStub, screenshotFolder, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

const now = Math.floor(Date.now() / 1000);
const conflicts = [{ name: "Other VPN", process: "othervpnd", pid: 4242, evidence: "runningApp" }];
let revision = 10;

async function show(page, overrides) {
  revision += 1;
  await page.evaluate((s) => window.__stub.emit("vpn-state", s), snapshot({ ...overrides, revision }));
  await page.evaluate(() => document.fonts.ready);
}

function sidewaysOverflow(page) {
  return page.evaluate(() => {
    const card = document.querySelector(".pop, .first, .onboarding-complete, .mset");
    const box = card.getBoundingClientRect();
    const outside = [...card.querySelectorAll("*")]
      .filter((el) => !el.closest("svg"))
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && (r.right > box.right + 0.5 || r.left < box.left - 0.5);
      })
      .map((el) => `${el.tagName}.${el.className}`);
    return card.scrollWidth > card.clientWidth + 1 ? ["card scrolls sideways", ...outside] : outside;
  });
}

const surfaces = {
  main: [
    ["popover-signed-out", { phase: "signedOut", username: undefined }],
    ["popover-connecting", { phase: "connecting" }],
    ["popover-connected", {
      phase: "connected", access: "active", grantExpiresAt: now + 20 * 86400, statisticsAvailable: true,
      receivedBytes: 432_642_458, sentBytes: 40_054_000, connectedSince: now - 3_600, appliedCountryRouting: true,
    }],
    ["popover-failed", { phase: "disconnected", error: "conflictingNetwork", networkConflicts: conflicts }],
  ],
  welcome: [
    ["onboarding-sign-in", { phase: "signedOut", username: undefined }],
    ["onboarding-access", { phase: "access", access: "invite_required" }],
    ["onboarding-approval", { phase: "setup", setupState: "approvalRequired" }],
    ["onboarding-complete", { phase: "connected" }],
  ],
};

test("the popover and the onboarding in English and Russian, and dark, without sideways overflow", async () => {
  const folder = screenshotFolder();
  for (const [label, cases] of Object.entries(surfaces)) {
    const { page, context } = await openWithStub(env.browser, env.server.url, { label, script: { host_request: { value: snapshot() } } });
    await page.setViewportSize({ width: label === "main" ? 380 : 480, height: 660 });
    await page.waitForSelector("h1");
    for (const [name, overrides] of cases) {
      for (const [language, scheme] of [["en", "light"], ["ru", "light"], ["en", "dark"]]) {
        await page.emulateMedia({ colorScheme: scheme });
        await show(page, { ...overrides, language });
        assert.deepEqual(await sidewaysOverflow(page), [], `${name} ${language} ${scheme}`);
        await page.screenshot({ path: join(folder, `${name}-${language}${scheme === "dark" ? "-dark" : ""}.png`), fullPage: true });
      }
    }
    await context.close();
  }
});

test("the six settings tabs in English and Russian, wide and in one column", async () => {
  const folder = screenshotFolder();
  const state = {
    phase: "connected", access: "active", grantExpiresAt: now + 20 * 86400, deviceLimit: 3, killSwitch: false,
    sites: ["gosuslugi.ru", "example.by"], apps: [{ path: "/Applications/Telegram.app", name: "Telegram", available: true }],
    devices: [{ id: "d1", name: "MacBook Air", status: "active", enforcement: "applied", current: true, lastHandshakeAt: now }],
    updateCheckedAt: now - 3600,
  };
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    label: "settings",
    script: { host_request: { value: snapshot(state) } },
  });
  await page.waitForSelector(".mset .form");
  for (const language of ["en", "ru"]) {
    await show(page, { ...state, language });
    for (const tab of ["general", "routing", "account", "updates", "agents", "support"]) {
      await page.click(`[data-tab="${tab}"]`);
      for (const width of [720, 560]) {
        await page.setViewportSize({ width, height: 720 });
        const sideways = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
        assert.equal(sideways, false, `${tab} ${language} ${width}`);
        await page.screenshot({ path: join(folder, `settings-${tab}-${language}-${width}.png`), fullPage: true });
      }
    }
  }
  await context.close();
});
