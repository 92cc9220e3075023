import assert from "node:assert/strict";
import { test } from "node:test";
import { withBrowser } from "./harness.mjs";

const env = withBrowser();

async function preview(query) {
  const context = await env.browser.newContext({ locale: "en-GB" });
  const page = await context.newPage();
  const outside = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(env.server.url)) outside.push(request.url());
  });
  await page.goto(env.server.url + query);
  await page.waitForSelector("#app > *");
  return { page, context, outside };
}

test("the preview draws samples from the query and sends nothing out", async () => {
  {
    const { page, context, outside } = await preview("");
    assert.equal(await page.locator(".hero h1").textContent(), "Velko is on");
    assert.equal(await page.locator("#received-total").textContent(), "412.6 MB");
    assert.equal(await page.locator("#sent-total").textContent(), "38.2 MB");
    assert.equal(await page.locator(".lane").count(), 2);
    assert.deepEqual(outside, []);
    await context.close();
  }
  {
    const { page, context } = await preview("?surface=welcome");
    assert.equal(await page.locator("h1").textContent(), "Turn on Velko");
    await context.close();
  }
  {
    const { page, context } = await preview("?phase=access");
    assert.equal(await page.locator(".hero h1").textContent(), "Access ended");
    const ended = new Date(Date.now() - 2 * 86_400_000).toLocaleDateString("en-GB", { day: "numeric", month: "long" });
    assert.equal(await page.locator(".hero .hd p").textContent(), `On ${ended}`);
    await context.close();
  }
  {
    const { page, context } = await preview("?phase=disconnected&error=dnsUnavailable&conflict=dns");
    const items = await page.locator(".network-conflicts li").allTextContents();
    assert.equal(items.length, 2);
    assert.match(items[1], /Owns a local DNS listener/);
    await context.close();
  }
});
