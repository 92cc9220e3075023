import assert from "node:assert/strict";
import { test } from "node:test";
import { openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

async function open(overrides, options = {}) {
  const opened = await openWithStub(env.browser, env.server.url, { script: { host_request: { value: snapshot(overrides) } }, ...options });
  await opened.page.waitForFunction(() => document.querySelector("h1"));
  return opened;
}

const token = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

test("the dark scheme's primary colours", async () => {
  const { page, context } = await open({});
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await token(page, "--primary"), "#f4a57b");
  assert.equal(await token(page, "--on-primary"), "#34232b");
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(await token(page, "--primary"), "#4b2735");
  await context.close();
});

test("a switch shows its knob at 21 px only when checked", async () => {
  const { page, context } = await open({});
  const left = await page.evaluate(() => {
    const knob = (checked) => {
      const sw = document.createElement("button");
      sw.className = "sw";
      sw.setAttribute("aria-checked", checked);
      document.getElementById("app").append(sw);
      return getComputedStyle(sw, "::after").left;
    };
    return [knob("true"), knob("false"), knob("mixed")];
  });
  assert.deepEqual(left, ["21px", "6px", "6px"]);
  await context.close();
});

test("frame 'os' looks like no frame, and a measurement gives the onboarding card 600 px", async () => {
  const { page, context } = await open({ phase: "signedOut", username: undefined }, { label: "welcome" });
  const styleOf = () => page.evaluate(() => {
    const s = getComputedStyle(document.querySelector(".first"));
    return [s.borderTopWidth, s.borderRadius, s.boxShadow, s.height, getComputedStyle(document.body).padding].join("|");
  });
  const withOs = await styleOf();
  await page.evaluate(() => document.documentElement.removeAttribute("data-frame"));
  assert.equal(await styleOf(), withOs);
  await page.setViewportSize({ width: 480, height: 400 });
  const height = await page.evaluate(() => {
    document.documentElement.setAttribute("data-measuring", "");
    const h = document.querySelector(".onboarding").getBoundingClientRect().height;
    document.documentElement.removeAttribute("data-measuring");
    return h;
  });
  assert.equal(height, 600);
  await context.close();
});

test("reduced motion stops the walk; forced colours draw 1 px borders", async () => {
  const { page, context } = await open({ phase: "connecting" });
  const animation = () => page.evaluate(() => getComputedStyle(document.querySelector(".moving")).animationName);
  assert.equal(await animation(), "walk");
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await animation(), "none");
  await context.close();
  const welcome = await open({ phase: "signedOut", username: undefined }, { label: "welcome" });
  await welcome.page.emulateMedia({ forcedColors: "active" });
  const border = await welcome.page.evaluate(() => getComputedStyle(document.querySelector(".onboarding button")).borderTopWidth);
  assert.equal(border, "1px");
  await welcome.context.close();
});

test("a settings label's variant lowers it to the first line of the control beside it", async () => {
  // Each label's first line against what it names: a switch, button or segmented control
  // (" mid"), the row of a path and its button (" center"), the first row inside a card
  // (" at-card") or a list (" at-list"). Without the variants' offsets they miss by 5 to
  // 15 px.
  const lined = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll(".fl.mid, .fl.center, .fl.at-card, .fl.at-list")].map((label) => {
        const range = document.createRange();
        range.selectNodeContents(label);
        const line = range.getClientRects()[0];
        const beside = label.nextElementSibling;
        const variant = label.className.replace("fl ", "");
        const anchor = { "at-card": beside.querySelector(".card > *"), "at-list": beside.querySelector(".lr"), center: beside };
        const box = (anchor[variant] ?? beside.firstElementChild).getBoundingClientRect();
        return [variant, label.textContent, Math.abs((line.top + line.bottom) / 2 - (box.top + box.bottom) / 2) <= 3.5];
      }),
    );
  const account = {
    username: "user@example.com",
    access: "active",
    deviceLimit: 3,
    devices: [{ id: "d1", name: "Laptop", status: "active", enforcement: "applied", current: true }],
  };
  const integration = { executable: "/Applications/VelkoVPN.app/Contents/MacOS/velko", cliInstalled: false, skills: [] };
  const shown = [];
  for (const [tab, state, ready] of [["general", {}, ".seg"], ["updates", {}, ".fl.mid"], ["account", account, ".lr"], ["agents", {}, ".agent-cli button"]]) {
    const { page, context } = await openWithStub(env.browser, env.server.url, {
      label: "settings",
      init: `localStorage.setItem("settings-tab", "${tab}")`,
      script: { host_request: { value: snapshot(state) }, agent_integration: { value: integration } },
    });
    await page.waitForSelector(ready);
    await page.evaluate(() => document.fonts.ready);
    shown.push(...(await lined(page)));
    await context.close();
  }
  assert.deepEqual(shown, [
    ["mid", "Protocol:", true],
    ["mid", "Language:", true],
    ["mid", "This Mac:", true],
    ["at-card", "Signed in as:", true],
    ["at-card", "Access:", true],
    ["at-list", "Devices:", true],
    ["center", "Command line", true],
  ]);
});
