// The console's first key, by clicks in Debian's chromium: from a console open on this machine
// without keys, "Create a key" shows the new key once and the console goes on signed in with it
// (the service needs keys from then on); a first key without admin is not offered.
// usage: node console_first_key.test.mjs KAVRO_SERVER
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { freePort, stopServer, waitFor } from "./support.mjs";

const server = process.argv[2];
const home = mkdtempSync(path.join(tmpdir(), "kavro-first-key-"));
const port = await freePort();
mkdirSync(path.join(home, "data"), { recursive: true });
writeFileSync(path.join(home, "data", "config.json"), JSON.stringify({ server: { port, bind: "127.0.0.1", uiLanguage: "en" } }));
const child = spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "inherit"] });
const base = `http://127.0.0.1:${port}`;
let browser;
try {
  await waitFor(`${base}/v1/health`, 30000);
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const page = await (await browser.newContext({ locale: "en-US" })).newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${base}/console/#settings`);
  const form = page.locator("form[aria-label='Create a key']");
  await form.waitFor();
  const offered = await form.locator("select option").evaluateAll((options) => options.map((o) => o.value));
  assert.ok(offered.length && offered.every((v) => v.includes("admin")), `first key kinds: ${offered}`);
  await form.locator("input[type=text]").fill("ops");
  await form.locator("button[type=submit]").click();
  const fresh = await page.locator("#new-key").inputValue({ timeout: 5000 });
  assert.match(fresh, /^kavro_/);
  await page.locator("#key-list tr", { hasText: "ops" }).waitFor();
  assert.equal(await page.locator(".message.error:not(:empty), [role=alert]:not(:empty)").count(), 0, "no error shown");
  // The service now needs a key, and the console has it.
  assert.equal((await fetch(`${base}/v1/stats`)).status, 401);
  assert.equal((await fetch(`${base}/v1/stats`, { headers: { Authorization: `Bearer ${fresh}` } })).status, 200);
  await page.click('nav a[href="#cache"]');
  await page.locator('nav a[href="#cache"][aria-current="page"]').waitFor();
  await page.locator("main section.page").waitFor();
  assert.equal(await page.locator("form.signin").count(), 0, "still signed in");
  assert.deepEqual(errors, []);
  console.log("console: the first key shown once, the console signed in with it");
} finally {
  if (browser) await browser.close();
  await stopServer(child);
  rmSync(home, { recursive: true, force: true });
}
