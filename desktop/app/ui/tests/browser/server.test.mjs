import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { openWithStub, readManifest, snapshot, withBrowser } from "./harness.mjs";

const env = withBrowser({ serverArgs: ["--service-origin", "https://api.example.test", "--analytics-origin", "https://insights.example.test"] });

function directives(policy) {
  return Object.fromEntries(policy.split("; ").map((d) => [d.split(" ")[0], d.split(" ").slice(1)]));
}

test("the page comes with its policy; paths that name no file get the page", async () => {
  const { scriptHashes } = readManifest();
  for (const path of ["", "settings", "assets/missing.png", "%2e%2e/x"]) {
    const response = await fetch(env.server.url + path);
    assert.equal(response.headers.get("content-type"), "text/html", path);
    const policy = directives(response.headers.get("content-security-policy"));
    assert.deepEqual(policy["script-src"], ["'self'", ...scriptHashes], path);
    for (const none of ["object-src", "base-uri", "frame-src"]) assert.deepEqual(policy[none], ["'none'"]);
    assert.deepEqual(policy["connect-src"], ["https://api.example.test", "https://insights.example.test"]);
    assert.match(await response.text(), /<div id="app"><\/div>/);
  }
});

test("every file round-trips byte for byte, and only the page carries a policy", async () => {
  const { files } = readManifest();
  for (const [key, { type }] of Object.entries(files)) {
    const response = await fetch(env.server.url + key.slice(1));
    const body = Buffer.from(await response.arrayBuffer());
    assert.deepEqual(body, readFileSync(join(process.env.VELKO_UI_DIST, key)), key);
    assert.equal(response.headers.get("content-type"), type, key);
    if (key !== "/index.html") assert.equal(response.headers.get("content-security-policy"), null, key);
  }
});

test("under its policy the page refuses an inline script and a foreign fetch", async () => {
  const { page, context } = await openWithStub(env.browser, env.server.url, {
    script: { host_request: { value: snapshot() } },
  });
  const violations = [];
  page.on("console", (message) => violations.push(message.text()));
  const outcome = await page.evaluate(async () => {
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true";
    document.head.append(script);
    let fetched = "allowed";
    try {
      await fetch("https://elsewhere.example.test/");
    } catch {
      fetched = "refused";
    }
    return { inline: window.__inlineRan === true, fetched };
  });
  assert.deepEqual(outcome, { inline: false, fetched: "refused" });
  await context.close();
});
