// A display screen in Debian's chromium on one node of a fleet shows, within a second, what
// another node published: run by the fleet's board test once its nodes share a library.
// usage: node display_fleet.mjs SCREEN_NODE_URL PUBLISHING_NODE_URL
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const [screenNode, publishingNode] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${screenNode}/display/?zone=G8&languages=en,zh`);
  await page.locator("body[data-connected=yes]").waitFor();
  const answer = await fetch(`${publishingNode}/v1/announce`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ speak: false, display: { zones: ["G8"] },
                           parts: [{ text: "Flight MU583 now boards at gate G8.", language: "en" },
                                   { text: "MU583航班现在在G8登机口登机。", language: "zh" }] }),
  });
  assert.equal(answer.status, 201, await answer.text());
  const at = Date.now();
  await page.locator("#current .announcement", { hasText: "MU583" }).waitFor({ timeout: 1000 });
  const shown = await page.locator("#current .line").evaluateAll((lines) => lines.map((l) => l.dataset.language));
  assert.deepEqual(shown, ["en", "zh"]);
  assert.deepEqual(errors, []);
  console.log(`the screen on one node showed another node's announcement ${Date.now() - at} ms after its answer`);
} finally {
  await browser.close();
}
