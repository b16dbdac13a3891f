// The display screen in Debian's chromium: a published announcement's text on the screen
// within a second, its languages shown in step with the audio (each while it is heard, then all
// in the screen's order), an urgent one set apart with the earlier below, a refused key and the
// lost server shown (the server recovered), no overflow at 1366x768, CJK in a CJK font;
// screenshots in zh, ja and en (in $KAVRO_SCREENSHOT_DIR when set).
// usage: node display.test.mjs KAVRO_SERVER
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { freePort, stopServer, waitFor } from "./support.mjs";

const server = process.argv[2];
const shots = process.env.KAVRO_SCREENSHOT_DIR || "";
const home = mkdtempSync(path.join(tmpdir(), "kavro-display-"));
const port = await freePort();
mkdirSync(path.join(home, "data"), { recursive: true });
writeFileSync(path.join(home, "data", "config.json"), JSON.stringify({ server: { port, bind: "127.0.0.1", uiLanguage: "en" } }));
const addKey = (name, scopes) =>
  execFileSync(server, ["--home", home, "--add-key", name, "--scopes", scopes], { encoding: "utf8" }).trim().split("\n").pop();
const screenKey = addKey("screen", "display");
const gateKey = addKey("gate", "speak,publish");
const start = () => spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "inherit"] });
let child = start();
const base = `http://127.0.0.1:${port}`;
let browser;

async function announce(body) {
  const answer = await fetch(`${base}/v1/announce`, {
    method: "POST",
    headers: { Authorization: `Bearer ${gateKey}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const bytes = await answer.arrayBuffer();
  assert.ok(answer.status === 200 || answer.status === 201, `${answer.status} ${Buffer.from(bytes).toString()}`);
  return answer;
}

const boarding = {
  display: { zones: ["T1-A"], expires_s: 600 },
  parts: [
    { chime: "two-note" },
    { text: "Flight CA981 to Frankfurt is now boarding at gate B12.", language: "en" },
    { text: "前往法兰克福的CA981航班现在在B12登机口登机。", language: "zh" },
    { text: "フランクフルト行きCA981便はB12ゲートで搭乗中です。", language: "ja" },
  ],
};

async function screen(languages, viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${base}/display/?zone=T1-A&languages=${languages}#key=${screenKey}`);
  await page.locator("body[data-connected=yes]").waitFor();
  return { context, page, errors };
}

// The languages on screen, sampled until every one is shown at once.
async function languagesInStep(page) {
  const seen = [];
  const end = Date.now() + 60000;
  while (Date.now() < end) {
    const shown = await page.locator("#current .line").evaluateAll((lines) => lines.map((l) => l.dataset.language));
    const state = shown.join(",");
    if (shown.length && seen[seen.length - 1] !== state) seen.push(state);
    if (shown.length > 1) return seen;
    await page.waitForTimeout(50);
  }
  throw new Error(`the languages never came together: ${seen}`);
}

try {
  await waitFor(`${base}/v1/health`, 30000);
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });

  const { context, page, errors } = await screen("zh,en,ja", { width: 1920, height: 1080 });
  assert.ok(!page.url().includes(screenKey), "the key left the address");
  await page.locator("#current .empty").waitFor();

  // Spoken: on screen within a second of the answer, each language while it is heard, then all.
  const answered = await announce(boarding);
  const at = Date.now();
  await page.locator("#current .announcement").waitFor({ timeout: 1000 });
  const delay = Date.now() - at;
  const order = await languagesInStep(page);
  assert.deepEqual(order, ["en", "zh", "ja", "zh,en,ja"], `languages in step: ${order}`);
  assert.equal(await page.locator("#current .announcement").getAttribute("data-id"), answered.headers.get("x-kavro-board-id"));
  console.log(`display: the announcement on screen ${delay} ms after the answer; languages ${order.join(" -> ")}`);

  // CJK in a CJK font.
  const zhFont = await page.locator('#current .line[data-language="zh"]').evaluate((l) => getComputedStyle(l).fontFamily);
  assert.match(zhFont, /Noto Sans CJK SC/);
  assert.ok(await page.evaluate(() => document.fonts.check('40px "Noto Sans CJK SC"', "登机")), "the CJK font is installed");

  // A screen whose key is refused says so, rather than that the server is lost.
  const refused = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const refusedPage = await refused.newPage();
  await refusedPage.goto(`${base}/display/?zone=T1-A&languages=en#key=not-a-key`);
  await refusedPage.locator("#lost:not([hidden])", { hasText: "refuses this screen's key" }).waitFor({ timeout: 5000 });
  await refused.close();

  // Urgent and shown only: set apart at the top; the first one below among the earlier.
  await announce({ speak: false, display: { zones: ["T1-A"], priority: "urgent" },
                   parts: [{ text: "Final call for flight LH721 to Munich at gate C3.", language: "en" },
                           { text: "飞往慕尼黑的LH721航班最后一次登机广播,请到C3登机口。", language: "zh" },
                           { text: "ミュンヘン行きLH721便の最終案内です。C3ゲートへお急ぎください。", language: "ja" }] });
  await page.locator("#current .announcement.urgent .badge").waitFor({ timeout: 1000 });
  await page.locator("#earlier .item", { hasText: "CA981" }).first().waitFor();
  assert.deepEqual(await page.locator("#current .line").evaluateAll((l) => l.map((x) => x.dataset.language)), ["zh", "en", "ja"]);

  // Screenshots: the screen's first language in each of zh, ja and en, 1080p and 1366x768.
  for (const [languages, viewport, name] of [["zh,en", { width: 1920, height: 1080 }, "zh"], ["ja,en", { width: 1920, height: 1080 }, "ja"],
                                             ["en", { width: 1920, height: 1080 }, "en"], ["zh,en,ja", { width: 1366, height: 768 }, "1366"]]) {
    const other = await screen(languages, viewport);
    await other.page.locator("#current .announcement.urgent").waitFor();
    const wide = await other.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wide <= 0, `${name}: ${wide} px wider than the screen`);
    if (shots) await other.page.screenshot({ path: path.join(shots, `display-${name}.png`) });
    assert.deepEqual(other.errors, []);
    await other.context.close();
  }

  // The server lost is shown; the screen comes back by itself and catches up.
  await stopServer(child);
  await page.locator("#lost:not([hidden])").waitFor({ timeout: 10000 });
  child = start();
  await waitFor(`${base}/v1/health`, 30000);
  await page.locator("#lost[hidden]").waitFor({ state: "attached", timeout: 10000 });
  await announce({ speak: false, display: { zones: ["T1-A"] }, parts: [{ text: "Belt 7 for flight NH203.", language: "en" }] });
  await page.locator("#current, #earlier").filter({ hasText: "NH203" }).first().waitFor({ timeout: 1000 });
  assert.deepEqual(errors, []);
  await context.close();
  console.log("display: urgent set apart, earlier below, screenshots in zh, ja, en and at 1366x768, the lost server recovered");
} finally {
  if (browser) await browser.close();
  await stopServer(child);
  rmSync(home, { recursive: true, force: true });
}
