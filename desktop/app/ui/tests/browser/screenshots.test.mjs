// Pictures of the popover and the onboarding in both languages (one set also dark), to
// look at as a new user would, each checked for text that runs out of its card.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, openWithStub, screenshotFolder, snapshot, startAssetServer } from "./harness.mjs";

let server;
let browser;
before(async () => {
  server = await startAssetServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const now = Math.floor(Date.now() / 1000);
const conflicts = [{ name: "Other VPN", process: "othervpnd", pid: 4242, evidence: "runningApp" }];
const cases = [
  ["popover-signed-out", "main", { phase: "signedOut", username: undefined }],
  ["popover-connecting", "main", { phase: "connecting" }],
  ["popover-connected", "main", {
    phase: "connected", access: "active", grantExpiresAt: now + 20 * 86400, statisticsAvailable: true,
    receivedBytes: 432_642_458, sentBytes: 40_054_000, connectedSince: now - 3_600, appliedCountryRouting: true,
  }],
  ["popover-failed", "main", { phase: "disconnected", error: "conflictingNetwork", networkConflicts: conflicts }],
  ["onboarding-sign-in", "welcome", { phase: "signedOut", username: undefined }],
  ["onboarding-access", "welcome", { phase: "access", access: "invite_required" }],
  ["onboarding-approval", "welcome", { phase: "setup", setupState: "approvalRequired" }],
  ["onboarding-complete", "welcome", { phase: "connected" }],
];

test("each surface in English and Russian, and dark, without sideways overflow", async () => {
  const folder = screenshotFolder();
  for (const [name, label, overrides] of cases) {
    for (const [language, scheme] of [["en", "light"], ["ru", "light"], ["en", "dark"]]) {
      const { page, context } = await openWithStub(browser, server.url, {
        label,
        script: { host_request: { value: snapshot({ ...overrides, language }) } },
      });
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width: label === "main" ? 380 : 480, height: 660 });
      await page.waitForFunction(() => document.querySelector("h1"));
      await page.evaluate(() => document.fonts.ready);
      const overflow = await page.evaluate(() => {
        const card = document.querySelector(".pop, .first, .onboarding-complete");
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
      assert.deepEqual(overflow, [], `${name} ${language} ${scheme}`);
      await page.screenshot({ path: join(folder, `${name}-${language}${scheme === "dark" ? "-dark" : ""}.png`), fullPage: true });
      await context.close();
    }
  }
});
