// The operator's console in Debian's chromium: sign-in with a key, the pages in zh, ja and en
// (screenshots in $KAVRO_SCREENSHOT_DIR when set), no framing by another page, and axe-core's
// serious and critical rules.
// usage: node console.test.mjs KAVRO_SERVER
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
const server = process.argv[2];
const shots = process.env.KAVRO_SCREENSHOT_DIR || "";
const home = mkdtempSync(path.join(tmpdir(), "kavro-console-"));

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitFor(url, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if ((await fetch(url)).ok) return;
    } catch {}
    if (Date.now() > end) throw new Error(`${url} did not answer within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const port = await freePort();
mkdirSync(path.join(home, "data"), { recursive: true });
writeFileSync(path.join(home, "data", "config.json"), JSON.stringify({ server: { port, bind: "127.0.0.1", uiLanguage: "en" } }));
const key = execFileSync(server, ["--home", home, "--add-key", "ops", "--scopes", "speak,admin"], { encoding: "utf8" }).trim().split("\n").pop();
const child = spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "inherit"] });
const base = `http://127.0.0.1:${port}`;
let browser;
try {
  await waitFor(`${base}/v1/health`, 30000);
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });

  // The files carry their protections.
  const index = await fetch(`${base}/console/`);
  assert.equal(index.status, 200);
  assert.match(index.headers.get("content-security-policy"), /frame-ancestors 'none'/);
  assert.match(index.headers.get("content-security-policy"), /script-src 'self'/);
  assert.equal(index.headers.get("x-content-type-options"), "nosniff");
  assert.equal((await fetch(`${base}/`, { redirect: "manual" })).headers.get("location"), "/console/");
  assert.equal((await fetch(`${base}/console/../data/config.json`)).status, 404);

  for (const language of ["zh", "ja", "en"]) {
    const context = await browser.newContext({ locale: language === "zh" ? "zh-CN" : language, viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${base}/console/`);
    await page.locator("#key").waitFor();
    assert.equal(await page.locator("html").getAttribute("lang"), language === "zh" ? "zh-CN" : language);
    if (shots) await page.screenshot({ path: path.join(shots, `console-signin-${language}.png`) });
    await page.fill("#key", "kavro_wrong");
    await page.click("button[type=submit]");
    await page.locator("#signin-error:not(:empty)").waitFor();
    await page.fill("#key", key);
    await page.click("button[type=submit]");
    await page.locator("table.facts").waitFor();
    assert.ok((await page.textContent("table.facts")).includes("0.3."), "the version is shown");
    // The key stays with the tab, never in the address or a cookie.
    assert.ok(!page.url().includes(key));
    assert.equal((await context.cookies()).length, 0);
    if (shots) await page.screenshot({ path: path.join(shots, `console-service-${language}.png`), fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  }

  // Another page cannot frame the console.
  const framer = await browser.newPage();
  await framer.setContent(`<iframe src="${base}/console/" width="800" height="600"></iframe>`);
  await framer.waitForTimeout(1000);
  const frame = framer.frames().find((f) => f !== framer.mainFrame());
  assert.ok(!frame || !(await frame.locator("#key, table.facts").count().catch(() => 0)), "the console loaded in a frame");
  await framer.close();

  // Accessibility: axe-core finds nothing serious or critical.
  const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  await page.goto(`${base}/console/`);
  await page.locator("#key").waitFor();
  await page.addScriptTag({ content: axeSource });
  for (const stage of ["sign-in", "service"]) {
    if (stage === "service") {
      await page.fill("#key", key);
      await page.click("button[type=submit]");
      await page.locator("table.facts").waitFor();
    }
    const result = await page.evaluate(async () => await window.axe.run());
    const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    assert.deepEqual(bad.map((v) => `${stage}: ${v.id} ${v.help}`), []);
  }
  await context.close();
  console.log("console: signed in, three languages, not framed, axe clean");
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
