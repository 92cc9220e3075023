import assert from "node:assert/strict";
import { test } from "node:test";
import { escapeHtml } from "../../src/markup.js";
import { preferredLanguage } from "../../src/shell.js";
import { defaultState, differsBeyondCounters, isNewerState, sameValue, viewKey } from "../../src/store.js";

test("only a known phase with a newer safe-integer revision replaces the shown snapshot", () => {
  const current = { revision: 5, phase: "connected" };
  const cases = [
    [{ revision: 6, phase: "connected" }, true],
    [{ revision: 4, phase: "connected" }, false],
    [{ revision: 5, phase: "connected" }, false],
    [{ revision: 2 ** 53, phase: "connected" }, false],
    [{ revision: 2 ** 53 - 1, phase: "connected" }, true],
    [{ revision: 7.5, phase: "connected" }, false],
    [{ revision: "9", phase: "connected" }, false],
    [{ revision: 9, phase: "paused" }, false],
    [{ revision: 9 }, false],
    [null, false],
    [[], false],
    ["{}", false],
  ];
  for (const [incoming, expected] of cases) assert.equal(isNewerState(current, incoming), expected, JSON.stringify(incoming));
});

test("deep equality of JSON values and counter-only changes", () => {
  assert.ok(sameValue({ a: [1, { b: 2 }], c: undefined }, { a: [1, { b: 2 }] }));
  assert.ok(!sameValue({ a: [1, 2] }, { a: [2, 1] }));
  assert.ok(!sameValue({ a: 1 }, { a: 1, b: 2 }));
  assert.ok(sameValue(NaN, NaN));
  const previous = { revision: 1, phase: "connected", receivedBytes: 1, sentBytes: 2, devices: [] };
  assert.equal(differsBeyondCounters(previous, { ...previous, revision: 2, receivedBytes: 9, sentBytes: 9 }), false);
  assert.equal(differsBeyondCounters(previous, { ...previous, revision: 2, devices: [{ id: "x" }] }), true);
  const { devices: _gone, ...withoutDevices } = previous;
  assert.equal(differsBeyondCounters(previous, withoutDevices), true);
  assert.equal(differsBeyondCounters(previous, previous), false);
});

test("the view a surface shows", () => {
  const cases = [
    [{ phase: "connected" }, "welcome", "complete"],
    [{ phase: "connected", remoteUpdateRequired: true }, "welcome", "welcome"],
    [{ phase: "signedOut" }, "settings", "settings"],
    [{ phase: "disconnected", error: "enginePanic" }, "main", "error"],
    [{ phase: "disconnected", error: "busy" }, "main", "session"],
    [{ phase: "disconnected", protectionActive: true }, "main", "session:restore"],
    [{ phase: "connected", protectionActive: true }, "main", "session"],
    [{ phase: "restarting", protectionActive: true }, "main", "updating"],
    [{ phase: "signedOut", protectionActive: true }, "main", "signedOut:restore"],
    [{ phase: "access", remoteUpdateRequired: true }, "main", "required-update"],
  ];
  for (const [snapshot, surface, expected] of cases) assert.equal(viewKey(snapshot, surface), expected);
});

test("the default snapshot and language", () => {
  const state = defaultState("ru");
  assert.deepEqual(Object.keys(state), [
    "revision", "phase", "language", "busy", "setupState", "setupComplete", "helperInstalled", "updateRequired",
    "autoConnect", "launchAtLogin", "loginApprovalRequired", "countryRouting", "appliedCountryRouting",
    "routingPending", "routingNotice", "statisticsAvailable", "receivedBytes", "sentBytes", "devices",
  ]);
  assert.equal(preferredLanguage(["de-DE", "ru-RU"]), "ru");
  assert.equal(preferredLanguage(["uk", "de"]), "en");
  assert.equal(preferredLanguage(["EN_us"]), "en");
});

test("escapeHtml escapes the five characters and empties null", () => {
  assert.equal(escapeHtml(`<a href="x" title='y'>&</a>`), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  assert.equal(escapeHtml(null), "");
  assert.equal(escapeHtml(undefined), "");
  assert.equal(escapeHtml(0), "0");
});
