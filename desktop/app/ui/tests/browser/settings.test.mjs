import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openWithStub, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser();

async function openTab(tab, overrides, { script = [], ...options } = {}) {
  const opened = await openWithStub(env.browser, env.server.url, {
    label: "settings",
    init: `localStorage.setItem("settings-tab", ${JSON.stringify(tab)})`,
    script: { host_request: [{ value: snapshot(overrides) }, ...script] },
    ...options,
  });
  await opened.page.waitForSelector(".mset .form");
  return opened;
}

const text = (page, selector) => page.locator(selector).allTextContents().then((t) => t.join("\n"));
const emit = (page, s) => page.evaluate((x) => window.__stub.emit("vpn-state", x), s);

test("General: the kill switch, its approval steps and the protocol note", async () => {
  {
    const { page, context } = await openTab("general", {});
    assert.equal(await page.locator('[data-setting="killSwitch"]').count(), 0);
    await context.close();
  }
  {
    const { page, context } = await openTab("general", { killSwitch: true, phase: "connected", protectionActive: false });
    assert.equal(await page.locator('[data-setting="killSwitch"]').evaluate((b) => b.parentElement.querySelector("small")), null);
    assert.match(await text(page, ".note.pending"), /Reconnect to put the kill switch/);
    await context.close();
  }
  {
    const state = { killSwitch: true, protectionApprovalPending: true, error: "approvalRequired", systemLanguage: "ru" };
    const { page, context } = await openTab("general", state);
    assert.equal(await page.locator(".alert").count(), 0);
    assert.match(await text(page, ".kill-switch-steps"), /Open System Settings → Объекты входа и расширения/);
    await page.click('[data-tab="updates"]');
    assert.equal(await page.locator(".alert").count(), 1);
    await context.close();
  }
  for (const [protocolMode, note] of [["wireguard", 1], ["auto", 0]]) {
    const { page, context } = await openTab("general", { phase: "connected", protocolMode, activeTransport: "vless" });
    assert.equal(await page.locator(".note.pending").count(), note, protocolMode);
    await context.close();
  }
});

test("Updates: an offer with another version's progress, and a check yesterday", async () => {
  {
    const { page, context } = await openTab("updates", {
      availableUpdate: { version: "0.4.6" }, updateProgress: { phase: "ready", version: "0.4.7", percent: 100 },
    });
    assert.equal(await text(page, ".update-action"), "Update now");
    await context.close();
  }
  const { page, context } = await openTab("updates", { updateCheckedAt: Math.floor(Date.now() / 1000) - 86_400 });
  const status = await text(page, ".update-status");
  assert.ok(status.startsWith("Up to date") && status.endsWith("Checked yesterday"), status);
  await context.close();
});

test("Routing: new sites on top, a refused site keeps its text, blanks send nothing", async () => {
  const { page, context } = await openTab("routing", { sites: ["b.example", "a.example"] }, {
    script: [{ value: snapshot({ revision: 9, sites: ["b.example", "a.example"], error: "duplicate_domain" }) }],
  });
  const order = () => page.locator(".routing-detail .lr .tx").allTextContents();
  assert.deepEqual(await order(), ["b.example", "a.example"]);
  await emit(page, snapshot({ revision: 2, sites: ["b.example", "a.example", "c.example"] }));
  assert.deepEqual(await order(), ["c.example", "b.example", "a.example"]);
  await emit(page, snapshot({ revision: 3, sites: ["a.example", "c.example", "d.example"] }));
  assert.deepEqual(await order(), ["d.example", "c.example", "a.example"]);
  await page.fill('[data-focus="direct-site"]', "   ");
  await page.press('[data-focus="direct-site"]', "Enter");
  assert.equal((await calls(page, "host_request")).filter((c) => c.args.action.operation === "siteAdd").length, 0);
  await page.fill('[data-focus="direct-site"]', "a.example");
  await page.click('.routing-detail button[type="submit"]');
  await page.waitForSelector(".alert");
  assert.equal(await text(page, ".alert span"), "This domain is already in the list. Edit its existing row.Need a hand?");
  assert.equal(await page.inputValue('[data-focus="direct-site"]'), "a.example");
  await context.close();
});

test("Routing: the host names a refused site; a site or host it adds empties the field", async () => {
  const sites = ["a.example", "b.example"];
  const hosts = [...sites];
  const full = Array.from({ length: 64 }, (_, i) => `site${i}.example`);
  const listedAlready = "This domain is already in the list. Edit its existing row.Need a hand?";
  const rows = [
    // typed, what is listed, the host's answer, the alert (null: none, and the field is emptied)
    ["hello world", { sites, hosts }, { sites, hosts, error: "invalid_domain" },
      "This doesn’t look like a website address. Enter a domain such as example.com.Need a hand?"],
    ["site64.example", { sites: full, hosts: full }, { sites: full, hosts: full, error: "too_many_domains" },
      "The list can contain up to 128 domains.Need a hand?"],
    // The host's own words, not a guess at them.
    ["a.example/x", { sites, hosts }, { sites, hosts, error: "invalid_request" },
      "Something in the request wasn’t right. Check what you entered and try again.Need a hand?"],
    ["https://WWW.B.example/path", { sites, hosts: [...hosts, "www.b.example"] },
      { sites, hosts: [...hosts, "www.b.example"] }, listedAlready],
    // Saved as a host under its listed site.
    ["mail.a.example", { sites, hosts }, { sites, hosts: [...hosts, "mail.a.example"] }, null],
    // The list's length is the host's to judge.
    ["c.example", { sites: full.slice(0, 63), hosts: full.slice(0, 63) },
      { sites: [...full.slice(0, 63), "c.example"], hosts: [...full.slice(0, 63), "c.example"] }, null],
  ];
  for (const [typed, shown, reply, alert] of rows) {
    const { page, context } = await openTab("routing", shown, {
      script: [{ value: snapshot({ revision: 9, ...reply }) }],
    });
    await page.fill('[data-focus="direct-site"]', typed);
    await page.click('.routing-detail button[type="submit"]');
    await page.waitForFunction(() => window.__stub.calls.some((c) => c.args?.action?.operation === "siteAdd"));
    await page.waitForFunction(() => !document.querySelector('.routing-detail button[type="submit"]').disabled);
    assert.equal(await page.locator(".alert").count() ? await text(page, ".alert span") : null, alert, typed);
    assert.equal(await page.inputValue('[data-focus="direct-site"]'), alert === null ? "" : typed, typed);
    await context.close();
  }
});

test("Routing: while connecting the editing controls are off, sections and info stay usable", async () => {
  const { page, context } = await openTab("routing", { phase: "connecting", sites: ["a.example"] });
  for (const selector of ['[data-setting="countryRouting"]', '[data-focus="direct-site"]', '.routing-detail button[type="submit"]', '[data-action="remove-direct-site"]']) {
    assert.equal(await page.locator(selector).isDisabled(), true, selector);
  }
  await page.click('[data-action="toggle-info"]');
  assert.equal(await page.locator("#sites-info").count(), 1);
  await page.click('[data-section="apps"]');
  assert.equal(await page.locator('[data-action="add-app"]').isDisabled(), true);
  assert.equal(await page.locator(".routing-detail h2").textContent(), "Apps outside the VPN");
  await context.close();
});

test("Account: the device footer, revoked devices and the confirmation sheet", async () => {
  const devices = [
    { id: "d1", name: "This Mac", status: "active", enforcement: "applied", current: true },
    { id: "d2", name: "Laptop", status: "active", enforcement: "applied", current: false },
    { id: "d3", name: "Old", status: "revoked", enforcement: "pending", current: false },
    { id: "d4", name: "Gone", status: "revoked", enforcement: "applied", current: false },
  ];
  // The tab asks for the device list at start; the removal then waits.
  const { page, context } = await openTab("account", { access: "active", deviceLimit: 3, devices }, {
    script: [{ value: snapshot({ access: "active", deviceLimit: 3, devices }) }, { defer: true }],
  });
  await page.waitForFunction(() => !document.querySelector('[data-confirm="d2"]')?.disabled);
  assert.match(await text(page, ".devices-foot"), /^2 of 3 devices\./);
  assert.equal(await page.locator('[data-open-page="request-devices"]').count(), 1);
  assert.deepEqual(await page.locator(".devices .tx").evaluateAll((n) => n.map((e) => e.firstChild.textContent)), ["This Mac", "Laptop", "Old"]);
  assert.match(await text(page, '.devices [data-key="d3"]'), /removing/);
  await page.click('[data-confirm="d2"]');
  await page.click('[data-action="confirm"]');
  await page.waitForFunction(() => window.__stub.deferred.length === 1);
  await emit(page, snapshot({ revision: 4, access: "active", deviceLimit: 3, devices: devices.slice(0, 1) }));
  assert.equal(await page.locator('[data-open-page="request-devices"]').count(), 0);
  await context.close();
  const second = await openTab("account", { access: "active", devices: devices.slice(0, 2) });
  await second.page.waitForFunction(() => !document.querySelector('[data-confirm="d2"]')?.disabled);
  await second.page.click('[data-confirm="d2"]');
  await emit(second.page, snapshot({ revision: 5, busy: true, access: "active", devices: devices.slice(0, 2) }));
  assert.equal(await second.page.locator('[data-action="confirm"]').isDisabled(), true);
  await second.page.click('[data-action="cancel-confirm"]');
  assert.equal(await second.page.locator(".sheet").count(), 0);
  await second.context.close();
});

test("Agents: an update offers Update and Remove; a modified skill only the note", async () => {
  const integration = {
    executable: "/Applications/VelkoVPN.app/Contents/MacOS/velko", cliInstalled: false,
    skills: [{ target: "codex", status: "update_available", path: "" }, { target: "claude", status: "external_or_modified", path: "" }],
  };
  const { page, context } = await openTab("agents", {}, { script: [], ...{} });
  await page.evaluate((i) => (window.__stub.script.agent_integration = { value: i }), integration);
  await page.click('[data-tab="general"]');
  await page.click('[data-tab="agents"]');
  await page.waitForSelector(".agent-skill");
  const skills = await page.locator(".agent-skill").evaluateAll((rows) =>
    rows.map((r) => [...r.querySelectorAll("button")].map((b) => b.textContent)),
  );
  assert.deepEqual(skills, [["Update", "Remove"], []]);
  assert.match(await page.locator(".agent-skill").nth(1).textContent(), /Installed separately or modified/);
  await context.close();
});
