// The operator's console in Debian's chromium: the operator's scenario by clicks (sign in with
// a key, clone from an uploaded WAV and from the microphone, bind an airline, preview and speak
// a template, add and revoke a key, clear the cache), every page in zh, ja and en (screenshots
// in $KAVRO_SCREENSHOT_DIR when set) with axe-core's serious and critical rules, and no framing
// by another page.
// usage: node console.test.mjs KAVRO_SERVER
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";
import { freePort, stopServer, toneWav, waitFor } from "./support.mjs";

const require = createRequire(import.meta.url);
const server = process.argv[2];
const shots = process.env.KAVRO_SCREENSHOT_DIR || "";
const home = mkdtempSync(path.join(tmpdir(), "kavro-console-"));
const languages = ["zh", "ja", "en"];
const pageIds = ["service", "voices", "broadcast", "preview", "cache", "log", "models", "settings"];

const port = await freePort();
mkdirSync(path.join(home, "data"), { recursive: true });
writeFileSync(path.join(home, "data", "config.json"), JSON.stringify({ server: { port, bind: "127.0.0.1", uiLanguage: "en" } }));
const clip = path.join(home, "clip.wav");
writeFileSync(clip, toneWav(3));
const key = execFileSync(server, ["--home", home, "--add-key", "ops", "--scopes", "speak,admin"], { encoding: "utf8" }).trim().split("\n").pop();
let child = spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "inherit"] });
const base = `http://127.0.0.1:${port}`;
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
let browser;
const api = (route) => fetch(`${base}${route}`, { headers: { Authorization: `Bearer ${key}` } });

async function signIn(page, secret) {
  await page.locator("#key").waitFor();
  await page.fill("#key", secret);
  await page.click("form.signin button[type=submit]");
  await page.locator("table.facts").waitFor();
}

async function open(page, id) {
  await page.click(`nav a[href="#${id}"]`);
  await page.locator(`nav a[href="#${id}"][aria-current="page"]`).waitFor();
  await page.locator("main section.page").waitFor();
}

async function agree(page) {
  await page.locator("dialog[open] button.danger").click();
}

// The operator's day, by clicks, in English.
async function scenario(page) {
  await page.goto(`${base}/console/`);
  await page.fill("#key", "kavro_wrong");
  await page.click("form.signin button[type=submit]");
  await page.locator("#signin-error:not(:empty)").waitFor();
  await signIn(page, key);
  assert.ok((await page.textContent("table.facts")).includes("0.3."), "the version is shown");

  // A voice from an uploaded WAV with its transcript.
  await open(page, "voices");
  await page.fill("#clone-name", "Gate voice");
  await page.setInputFiles("form.clone input[type=file]", clip);
  await page.fill("form.clone textarea", "Ladies and gentlemen, welcome aboard.");
  await page.click("form.clone button[type=submit]");
  await page.locator("#voice-list tr", { hasText: "Gate voice" }).waitFor();

  // A voice from the microphone (Chromium's fake capture device plays the same WAV).
  await page.click("#record");
  await page.waitForTimeout(2500);
  await page.click("#record");
  await page.locator("form.clone fieldset.clip audio").waitFor();
  await page.fill("#clone-name", "Recorded voice");
  await page.fill("form.clone textarea", "This is the gate agent speaking.");
  await page.click("form.clone button[type=submit]");
  await page.locator("#voice-list tr", { hasText: "Recorded voice" }).waitFor();
  const voices = await (await api("/v1/voices")).json();
  const recorded = voices.voices.find((v) => v.display === "Recorded voice");
  assert.ok(recorded.clips[0].duration_ms >= 1500, `the recording lasts ${recorded.clips[0].duration_ms} ms`);

  // A bad clip is refused next to the form and nothing is lost.
  await page.fill("#clone-name", "Broken");
  await page.setInputFiles("form.clone input[type=file]", { name: "noise.wav", mimeType: "audio/wav", buffer: Buffer.from("not audio") });
  await page.fill("form.clone textarea", "Nothing.");
  await page.click("form.clone button[type=submit]");
  await page.locator("form.clone .message.error:not(:empty)").waitFor();
  assert.equal(await page.locator("#voice-list tbody tr").count(), 2);

  // Bind an airline to the first voice.
  await open(page, "broadcast");
  await page.fill("form.bind input[type=text]", "cca");
  await page.selectOption("form.bind select >> nth=2", { label: `Gate voice (${voices.voices.find((v) => v.display === "Gate voice").id})` });
  await page.click("form.bind button[type=submit]");
  await page.locator("#airline-list tr", { hasText: "CCA" }).waitFor();
  assert.match(await page.textContent("#airline-list"), /Gate voice/);
  // A language's default voice is set, then unbound, as soon as it is chosen.
  const gateId = voices.voices.find((v) => v.display === "Gate voice").id;
  const zhFemale = page.locator('select[aria-label="Default Female voice for 中文"]');
  await zhFemale.selectOption(gateId);
  await page.waitForFunction(async (id) => (await (await fetch("/v1/defaults", { headers: { Authorization: `Bearer ${sessionStorage.getItem("kavro.key")}` } })).json())["zh:female"] === id, gateId);
  await zhFemale.selectOption("");
  await page.waitForFunction(async () => !("zh:female" in (await (await fetch("/v1/defaults", { headers: { Authorization: `Bearer ${sessionStorage.getItem("kavro.key")}` } })).json())));

  // Preview a template: the texts as spoken follow the typing; then speak it.
  await open(page, "preview");
  await page.check("#preview-mode-template");
  await page.selectOption("#template-name", "boarding");
  await page.fill("#mode-template input[name=airline]", "CCA");
  await page.fill("#mode-template input[name=flight]", "981");
  await page.fill("#mode-template input[name=gate]", "B12");
  // A place the place list lacks is named where the texts would be.
  await page.fill("#mode-template input[name=destination]", "Atlantis");
  await page.locator("#template-spoken .error", { hasText: "ATLANTIS" }).waitFor();
  await page.fill("#mode-template input[name=destination]", "NRT");
  await page.locator("#template-spoken p[lang=en]", { hasText: "gate B one two" }).waitFor();
  await page.fill("#mode-template input[name=gate]", "C7");
  await page.locator("#template-spoken p[lang=en]", { hasText: "gate C seven" }).waitFor();
  await page.click("#mode-template button[type=submit]");
  await page.locator("#preview-player audio").waitFor();
  assert.match(await page.getAttribute("#preview-player a.download", "download"), /boarding\.wav/);

  // Add a key: shown once with a copy button; then revoke it.
  await open(page, "settings");
  await page.fill("form[aria-label='Create a key'] input[type=text]", "desk");
  await page.click("form[aria-label='Create a key'] button[type=submit]");
  const fresh = await page.inputValue("#new-key");
  assert.match(fresh, /^kavro_/);
  await page.click("#copy-key");
  await page.locator(".fresh-key .message:not(:empty)").waitFor();
  assert.equal((await fetch(`${base}/v1/voices`, { headers: { Authorization: `Bearer ${fresh}` } })).status, 200);
  await page.click("#key-list button[aria-label='Revoke desk']");
  await agree(page);
  await page.locator("#key-list tr", { hasText: "desk" }).waitFor({ state: "detached" });
  assert.equal((await fetch(`${base}/v1/voices`, { headers: { Authorization: `Bearer ${fresh}` } })).status, 401);

  // A setting changed on the page is saved and in force; only what changed is sent.
  await page.fill("#setting-cache-budgetMB", "64");
  await page.click("#settings-form button[type=submit]");
  await page.locator("#settings-form .message", { hasText: "Saved 1 settings." }).waitFor();
  const settings = (await (await api("/v1/settings")).json()).settings;
  assert.equal(settings.find((r) => r.name === "cache.budgetMB").value, 64);

  // The cache holds what was spoken; clear it.
  await open(page, "cache");
  await page.locator("#cache-list tbody tr").first().waitFor();
  await page.click("main button.danger");
  await agree(page);
  await page.locator("p#cache-list.empty").waitFor();

  // The log shows new lines without a reload.
  await open(page, "log");
  const before = await page.textContent("#log-lines");
  await api(`/v1/tts?text=${encodeURIComponent("log line check")}`);
  await page.waitForFunction((old) => document.querySelector("#log-lines").textContent !== old, before, { timeout: 10000 });
}

try {
  await waitFor(`${base}/v1/health`, 30000);
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
           `--use-file-for-fake-audio-capture=${clip}`],
  });

  // The files carry their protections.
  const index = await fetch(`${base}/console/`);
  assert.equal(index.status, 200);
  assert.match(index.headers.get("content-security-policy"), /frame-ancestors 'none'/);
  assert.match(index.headers.get("content-security-policy"), /script-src 'self'/);
  assert.equal(index.headers.get("x-content-type-options"), "nosniff");
  assert.equal((await fetch(`${base}/`, { redirect: "manual" })).headers.get("location"), "/console/");
  assert.equal((await fetch(`${base}/console/../data/config.json`)).status, 404);

  const scenarioContext = await browser.newContext({ locale: "en", viewport: { width: 1280, height: 900 } });
  await scenarioContext.grantPermissions(["microphone", "clipboard-read", "clipboard-write"], { origin: base });
  const scenarioPage = await scenarioContext.newPage();
  const errors = [];
  scenarioPage.on("pageerror", (e) => errors.push(e.message));
  await scenario(scenarioPage);
  // The key stays with the tab, never in the address or a cookie.
  assert.ok(!scenarioPage.url().includes(key));
  assert.equal((await scenarioContext.cookies()).length, 0);
  assert.deepEqual(errors, []);
  await scenarioContext.close();

  // Every page in each language, at a tablet's width for one of them; axe-core on each.
  for (const language of languages) {
    const width = language === "ja" ? 768 : 1280;
    const context = await browser.newContext({ locale: language === "zh" ? "zh-CN" : language, viewport: { width, height: 900 }, bypassCSP: true });
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push(`${language}: ${e.message}`));
    await page.goto(`${base}/console/`);
    await page.locator("#key").waitFor();
    assert.equal(await page.locator("html").getAttribute("lang"), language === "zh" ? "zh-CN" : language);
    if (shots) await page.screenshot({ path: path.join(shots, `console-signin-${language}.png`) });
    await page.addScriptTag({ content: axeSource });
    const check = async (stage) => {
      const result = await page.evaluate(async () => await window.axe.run());
      const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
      assert.deepEqual(bad.map((v) => `${language} ${stage}: ${v.id} ${v.help} ${v.nodes.map((n) => n.target).join(" ")}`), []);
    };
    await check("sign-in");
    await signIn(page, key);
    for (const id of pageIds) {
      await open(page, id);
      await page.waitForTimeout(300);
      if (shots) await page.screenshot({ path: path.join(shots, `console-${id}-${language}.png`), fullPage: true });
      // Nothing wider than the page: nothing is cut off at a tablet's width.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), `${language} ${id} is wider than the window`);
      await check(id);
    }
    await context.close();
  }
  assert.deepEqual(errors, []);

  // A node on a shared library shows the Fleet page, here with the library out of reach.
  const fleetHome = mkdtempSync(path.join(tmpdir(), "kavro-console-fleet-"));
  const fleetPort = await freePort();
  mkdirSync(path.join(fleetHome, "data"), { recursive: true });
  writeFileSync(path.join(fleetHome, "data", "config.json"), JSON.stringify({
    server: { port: fleetPort, bind: "127.0.0.1" },
    library: { postgres: "host=127.0.0.1 port=9 dbname=kavro user=kavro connect_timeout=1" },
  }));
  const fleetNode = spawn(server, ["--home", fleetHome], { stdio: ["ignore", "ignore", "inherit"] });
  try {
    await waitFor(`http://127.0.0.1:${fleetPort}/v1/health`, 30000);
    for (const language of languages) {
      const context = await browser.newContext({ locale: language === "zh" ? "zh-CN" : language, viewport: { width: 1024, height: 700 }, bypassCSP: true });
      const page = await context.newPage();
      page.on("pageerror", (e) => errors.push(`fleet ${language}: ${e.message}`));
      await page.goto(`http://127.0.0.1:${fleetPort}/console/#fleet`);
      await page.locator("#fleet-facts").waitFor();
      assert.match(await page.textContent("#fleet-facts"), /127\.0\.0\.1:9\/kavro as kavro/);
      if (shots) await page.screenshot({ path: path.join(shots, `console-fleet-${language}.png`), fullPage: true });
      await page.addScriptTag({ content: axeSource });
      const result = await page.evaluate(async () => await window.axe.run());
      assert.deepEqual(result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id), []);
      await context.close();
    }
  } finally {
    await stopServer(fleetNode);
    rmSync(fleetHome, { recursive: true, force: true });
  }
  assert.deepEqual(errors, []);

  // Another page cannot frame the console.
  const framer = await browser.newPage();
  await framer.setContent(`<iframe src="${base}/console/" width="800" height="600"></iframe>`);
  await framer.waitForTimeout(1000);
  const frame = framer.frames().find((f) => f !== framer.mainFrame());
  assert.ok(!frame || !(await frame.locator("#key, table.facts").count().catch(() => 0)), "the console loaded in a frame");
  await framer.close();
  // A lost connection is shown, retried, and forgotten once the service answers again.
  const lostContext = await browser.newContext({ locale: "en" });
  const lost = await lostContext.newPage();
  await lost.goto(`${base}/console/`);
  await signIn(lost, key);
  await stopServer(child);
  await lost.click('nav a[href="#cache"]');
  await lost.locator("#connection:not([hidden])").waitFor();
  child = spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "inherit"] });
  await waitFor(`${base}/v1/health`, 30000);
  await lost.locator("#connection[hidden]").waitFor({ state: "attached", timeout: 20000 });
  if (await lost.locator("main p.error").count()) await lost.click("main button:has-text('Try again')");
  await lost.locator("#cache-summary").waitFor();
  await lostContext.close();

  console.log("console: the operator's scenario, every page in three languages, axe clean, not framed, a lost connection retried");
} finally {
  if (browser) await browser.close();
  await stopServer(child);
  rmSync(home, { recursive: true, force: true });
}
