import assert from "node:assert/strict";
import { test } from "node:test";
import { filterProperties, routeKey } from "../../src/analytics.js";

test("only allow-listed keys and values leave the page, numbers clamped", () => {
  assert.deepEqual(filterProperties({ operation: "siteAdd", outcome: "success", platform: "macos" }), {
    outcome: "success",
    platform: "macos",
  });
  assert.deepEqual(filterProperties({ count: -5, duration_ms: 2_000_000, error: "secret", guest: true }), {
    count: 0,
    duration_ms: 1_000_000,
    guest: true,
  });
  assert.deepEqual(filterProperties({ count: Number.NaN, version: "0.4.5", feature: "location" }), { feature: "location" });
  assert.deepEqual(filterProperties({ route_key: "/settings/42/billing" }), { route_key: "/settings/:id/billing" });
});

test("routes keep known segments and cut at 160 characters", () => {
  assert.equal(routeKey("/index.html"), "/:id");
  assert.equal(routeKey(""), "/");
  assert.equal(routeKey("/settings/123/billing"), "/settings/:id/billing");
  assert.equal(routeKey(`/${"account/".repeat(40)}`).length, 160);
});
