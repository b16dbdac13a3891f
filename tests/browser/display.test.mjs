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
  assert.deepEqual(await page.locator("#current .line").evaluateAll((l) => l.map((x) => x.dataset.language)), ["zh", "en", "ja"]);
  // The boarding call is still current: it takes its turn, it is not among the earlier ones.
  assert.equal(await page.locator("#current .turn").textContent(), "1 / 2");
  assert.equal(await page.locator("#earlier .item", { hasText: "CA981" }).count(), 0);

  // Following the playing report: every language until the client that plays says when it
  // began; then the language at that offset, on this screen and on one that joins later.
  const played = await announce({ display: { zones: ["T1-B"], follow: "playing" }, parts: boarding.parts });
  const id = played.headers.get("x-kavro-board-id");
  const playingScreen = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const onB = await playingScreen.newPage();
  await onB.goto(`${base}/display/?zone=T1-B&languages=zh,en,ja#key=${screenKey}`);
  await onB.locator(`#current .announcement[data-id="${id}"]`).waitFor();
  await onB.waitForTimeout(1500);
  assert.equal(await onB.locator("#current .line").count(), 3, "no report yet: every language");
  const entry = (await (await fetch(`${base}/v1/board?zone=T1-B`, { headers: { Authorization: `Bearer ${screenKey}` } })).json()).current[0];
  const zh = entry.texts.find((t) => t.language === "zh");
  const report = await fetch(`${base}/v1/board/${id}/playing`, {
    method: "POST", headers: { Authorization: `Bearer ${gateKey}`, "Content-Type": "application/json" },
    body: JSON.stringify({ offset_ms: zh.start_ms + 50 }) });
  assert.equal(report.status, 200, await report.text());
  const reportedAt = Date.now();
  await onB.locator('#current .line[data-language="zh"]').waitFor({ timeout: 1000 });
  assert.equal(await onB.locator("#current .line").count(), 1);
  const late = await playingScreen.newPage();
  await late.goto(`${base}/display/?zone=T1-B&languages=zh,en,ja#key=${screenKey}`);
  await late.locator("#current .line").first().waitFor();
  const lateShown = await late.locator("#current .line").evaluateAll((l) => l.map((x) => x.dataset.language));
  assert.ok(Date.now() - reportedAt < zh.end_ms - zh.start_ms - 100, "the late screen came while zh was heard");
  assert.deepEqual(lateShown, ["zh"], `a screen joining late shows the language heard: ${lateShown}`);
  await playingScreen.close();
  console.log(`display: a playing report moved the language shown to zh within a second; a late screen showed zh too`);

  // Ten current announcements with 400-character texts, landscape, small and portrait: every
  // one takes its turn, no text runs off the screen, type follows the shorter side.
  const long = (n) => ({ speak: false, display: { zones: ["T2"], priority: n === 3 ? "urgent" : "normal" },
                         parts: [{ text: `Announcement ${n}: ` + "Passengers for flight CA981 to Frankfurt please proceed to gate B12. ".repeat(6).slice(0, 400), language: "en" },
                                 { text: `第${n}条:` + "前往法兰克福的CA981航班的旅客请到B12登机口登机。".repeat(16).slice(0, 400), language: "zh" },
                                 { text: `${n}件目:` + "フランクフルト行きCA981便のお客様はB12ゲートへお進みください。".repeat(14).slice(0, 400), language: "ja" }] });
  for (let n = 1; n <= 10; ++n) await announce(long(n));
  for (const [viewport, name] of [[{ width: 1920, height: 1080 }, "1080p"], [{ width: 1366, height: 768 }, "768"], [{ width: 1080, height: 1920 }, "portrait"]]) {
    const ten = await browser.newContext({ viewport });
    const tp = await ten.newPage();
    const tenErrors = [];
    tp.on("pageerror", (e) => tenErrors.push(e.message));
    await tp.goto(`${base}/display/?zone=T2&languages=zh,en,ja&seconds=0.5#key=${screenKey}`);
    await tp.locator("#current .announcement").waitFor();
    assert.ok((await tp.locator("#current .announcement").getAttribute("class")).includes("urgent"), `${name}: the urgent one first`);
    if (shots) await tp.screenshot({ path: path.join(shots, `display-ten-${name}.png`) });
    const seen = new Set();
    const end = Date.now() + 40000;
    while (seen.size < 10 && Date.now() < end) {
      const state = await tp.evaluate(() => {
        const card = document.querySelector("#current .announcement");
        const box = card.querySelector(".text").getBoundingClientRect();
        const lines = [...card.querySelectorAll(".line")].map((l) => l.getBoundingClientRect());
        return { id: card.dataset.id, turn: card.querySelector(".turn").textContent, bottom: card.getBoundingClientRect().bottom,
                 boxBottom: box.bottom, height: innerHeight, wide: document.documentElement.scrollWidth - innerWidth,
                 font: parseFloat(getComputedStyle(card.querySelector(".line")).fontSize) };
      });
      assert.ok(state.bottom <= state.height + 1 && state.wide <= 0, `${name}: the card runs off the screen: ${JSON.stringify(state)}`);
      assert.match(state.turn, / \/ 10$/);
      seen.add(state.id);
      await tp.waitForTimeout(100);
    }
    assert.equal(seen.size, 10, `${name}: ${seen.size} of 10 announcements took their turn`);
    assert.deepEqual(tenErrors, []);
    await ten.close();
  }
  // Type by the shorter side: on a portrait screen a short line's capitals are over 2.5 % of its height.
  const portrait = await browser.newContext({ viewport: { width: 1080, height: 1920 } });
  const pp = await portrait.newPage();
  await pp.goto(`${base}/display/?zone=T1-A&languages=zh,en,ja#key=${screenKey}`);
  await pp.locator("#current .line").first().waitFor();
  const cap = await pp.evaluate(() => 0.714 * parseFloat(getComputedStyle(document.querySelector("#current .line")).fontSize) / innerHeight);
  assert.ok(cap >= 0.025, `portrait cap height ${(100 * cap).toFixed(1)} % of the screen's height`);
  if (shots) await pp.screenshot({ path: path.join(shots, "display-portrait.png") });
  await portrait.close();
  const icon = await fetch(`${base}/favicon.ico`);
  assert.equal(icon.status, 200);
  console.log(`display: ten current announcements took their turns at 1920x1080, 1366x768 and 1080x1920; portrait cap height ${(100 * cap).toFixed(1)} %`);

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
  await page.locator("#current .turn", { hasText: "/ 3" }).waitFor({ timeout: 1000 });  // NH203 takes its turn too
  assert.deepEqual(errors, []);
  await context.close();
  console.log("display: urgent set apart, earlier below, screenshots in zh, ja, en and at 1366x768, the lost server recovered");
} finally {
  if (browser) await browser.close();
  await stopServer(child);
  rmSync(home, { recursive: true, force: true });
}
