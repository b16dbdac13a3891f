// The console while the server is away, in Debian's chromium: a call that cannot reach it says
// so in the console's language (never the browser's English), the banner says "retrying" only
// while a call retries, and it goes by itself once the server is back, on a page that does not
// poll. Then the cache page searched, paged and one line removed, and the log page filtered.
// usage: node console_lost_server.test.mjs KAVRO_SERVER
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { freePort, stopServer, waitFor } from "./support.mjs";

const server = process.argv[2];
const home = mkdtempSync(path.join(tmpdir(), "kavro-lost-"));
const port = await freePort();
mkdirSync(path.join(home, "data"), { recursive: true });
writeFileSync(path.join(home, "data", "config.json"), JSON.stringify({ server: { port, bind: "127.0.0.1", uiLanguage: "en" } }));
const base = `http://127.0.0.1:${port}`;
const start = () => spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "inherit"] });
let child = start();
let browser;
try {
  await waitFor(`${base}/v1/health`, 30000);
  for (let i = 0; i < 105; ++i)
    assert.equal((await fetch(`${base}/v1/tts?text=${encodeURIComponent(`Gate ${i} boarding`)}&language=en`)).status, 200);
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  for (const [locale, language, lost, gone] of [
    ["zh-CN", "zh", "连不上服务", "服务回来时这条提示会自己消失"],
    ["ja-JP", "ja", "サービスにつながりません", "サービスが戻るとこの表示は自動で消えます"],
  ]) {
    const page = await (await browser.newContext({ locale })).newPage();
    await page.goto(`${base}/console/#service`);
    await page.locator("main section.page h1").waitFor();
    await stopServer(child);
    // The page shown next cannot load: its error is worded in the console's language.
    await page.click('nav a[href="#voices"]');
    await page.locator("#connection:not([hidden])").waitFor();
    const failure = page.locator("main [role=alert]");
    await failure.waitFor({ timeout: 20000 });
    const said = await failure.textContent();
    assert.ok(said.includes(lost), `${language}: ${said}`);
    assert.ok(!/Failed to fetch/i.test(said), `${language}: ${said}`);
    const banner = await page.locator("#connection").textContent();
    assert.ok(banner.includes(gone), `${language} banner: ${banner}`);
    // Back: the banner goes without a click.
    child = start();
    await waitFor(`${base}/v1/health`, 30000);
    await page.locator("#connection[hidden]").waitFor({ state: "attached", timeout: 10000 });
    assert.equal(await page.locator("#connection").isHidden(), true, `${language}: banner gone`);
    await page.context().close();
  }

  const page = await (await browser.newContext({ locale: "en-US" })).newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${base}/console/#cache`);
  await page.locator("#cache-list tr").first().waitFor();
  assert.equal(await page.locator("#cache-list tbody tr").count(), 100);
  assert.match(await page.locator("#cache-pages").textContent(), /1–100 of 105/);
  await page.locator("#cache-pages button", { hasText: "Next page" }).click();
  await page.locator("#cache-pages", { hasText: "101–105 of 105" }).waitFor();
  await page.fill("#cache-search", "gate 7 BOARDING");
  await page.locator("form[role=search] button[type=submit]").click();
  await page.locator("#cache-pages", { hasText: "1–1 of 1" }).waitFor();
  await page.locator("#cache-list button", { hasText: "Delete" }).click();
  await page.locator("p.message", { hasText: "Removed: Gate 7 boarding" }).waitFor();
  const left = await (await fetch(`${base}/v1/cache?q=gate%207%20boarding`)).json();
  assert.equal(left.matched, 0);
  assert.equal((await (await fetch(`${base}/v1/cache`)).json()).count, 104);

  await page.click('nav a[href="#log"]');
  await page.locator("#log-lines").waitFor();
  await page.selectOption("#log-level", "WARN");
  await page.fill("#log-search", "cache");
  const lines = (await page.locator("#log-lines").textContent()).split("\n").filter(Boolean);
  assert.ok(lines.every((l) => /\[(WARN|ERROR)\]/.test(l) && /cache/i.test(l)), lines.join("\n"));
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#log-download")]);
  assert.equal(download.suggestedFilename(), "kavro-log.txt");
  assert.deepEqual(errors, []);
  console.log("console: lost server said in zh and ja, banner gone when back; cache paged, searched, one removed; log filtered");
} finally {
  if (browser) await browser.close();
  await stopServer(child);
  rmSync(home, { recursive: true, force: true });
}
