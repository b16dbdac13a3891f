// The console in Debian's chromium: Lighthouse's accessibility and best-practices scores on
// every page (goal: 95 or more), the bytes of the first load (goal: 150 KB at most), and the
// time from choosing the Voices page to its list of 1,000 voices on screen (goal: 300 ms).
// The node runs without keys and is called from 127.0.0.1, an operator's address.
// usage: node console.bench.mjs KAVRO_SERVER   (BENCH_VOICES, default 1000)
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import * as chromeLauncher from "chrome-launcher";
import lighthouse from "lighthouse";
import { chromium } from "playwright-core";
import { freePort, stopServer, toneWav, waitFor } from "../../tests/browser/support.mjs";

const server = process.argv[2];
const VOICES = Number(process.env.BENCH_VOICES || 1000);
const pages = ["service", "voices", "broadcast", "preview", "cache", "log", "models", "settings"];
const home = mkdtempSync(path.join(tmpdir(), "kavro-console-bench-"));

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
mkdirSync(path.join(home, "data"), { recursive: true });
writeFileSync(path.join(home, "data", "config.json"), JSON.stringify({ server: { port, bind: "127.0.0.1", uiLanguage: "en" } }));
const child = spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "ignore"] });
let chrome;
let browser;
try {
  await waitFor(`${base}/v1/health`, 30000);

  // The library: VOICES voices, cloned four at a time.
  const audio = toneWav(1.5, 16000).toString("base64");
  const started = Date.now();
  let next = 0;
  await Promise.all([0, 1, 2, 3].map(async () => {
    while (next < VOICES) {
      const n = next++;
      const answer = await fetch(`${base}/v1/voices/clone`, {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ display: `Voice ${n}`, language: ["zh", "ja", "en"][n % 3], gender: n % 2 ? "male" : "female",
                               audio, reference_text: "Gate announcement" }),
      });
      if (!answer.ok) throw new Error(`clone ${n}: ${answer.status} ${await answer.text()}`);
    }
  }));
  console.log(`library: ${VOICES} voices cloned in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // Lighthouse on every page.
  chrome = await chromeLauncher.launch({ chromePath: "/usr/bin/chromium", chromeFlags: ["--headless=new", "--no-sandbox"] });
  const worst = { accessibility: 100, "best-practices": 100 };
  for (const id of pages) {
    const result = await lighthouse(`${base}/console/#${id}`, {
      port: chrome.port, output: "json", logLevel: "error", onlyCategories: ["accessibility", "best-practices"],
      formFactor: "desktop", screenEmulation: { mobile: false, width: 1280, height: 800, deviceScaleFactor: 1, disabled: false },
    });
    const { categories, audits } = result.lhr;
    const scores = Object.fromEntries(Object.entries(categories).map(([k, c]) => [k, Math.round(c.score * 100)]));
    for (const [k, v] of Object.entries(scores)) worst[k] = Math.min(worst[k], v);
    const failing = Object.values(audits).filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode === "binary").map((a) => a.id);
    console.log(`lighthouse ${id}: accessibility ${scores.accessibility}, best practices ${scores["best-practices"]}` +
                (failing.length ? ` (failing: ${failing.join(", ")})` : ""));
  }
  console.log(`lighthouse lowest: accessibility ${worst.accessibility} (goal 95), best practices ${worst["best-practices"]} (goal 95)`);

  // The first load's bytes, and the Voices page's time with the library above.
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  let bytes = 0;
  page.on("requestfinished", async (request) => {
    const sizes = await request.sizes().catch(() => null);
    if (sizes) bytes += sizes.responseBodySize + sizes.responseHeadersSize;
  });
  await page.goto(`${base}/console/`, { waitUntil: "networkidle" });
  await page.locator("table.facts").waitFor();
  console.log(`first load: ${(bytes / 1024).toFixed(1)} KB transferred (goal 150 KB, ratio ${(bytes / 1024 / 150).toFixed(2)})`);
  // Usable: the first screen of the list on screen; whole: every row.
  const measure = (rows) => page.evaluate((count) => new Promise((done) => {
    const t0 = performance.now();
    document.querySelector('nav a[href="#voices"]').click();
    const check = () => {
      if (document.querySelectorAll("#voice-list tbody tr").length >= count) requestAnimationFrame(() => done(performance.now() - t0));
      else requestAnimationFrame(check);
    };
    check();
  }), rows);
  for (const [what, rows] of [["usable (first 50 rows shown)", Math.min(50, VOICES)], ["every row shown", VOICES]]) {
    const times = [];
    for (let round = 0; round < 7; ++round) {
      await page.evaluate(() => { location.hash = "#service"; });
      await page.locator("table.facts").waitFor();
      times.push(await measure(rows));
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    console.log(`voices page with ${VOICES} voices, ${what}: ${median.toFixed(0)} ms median of ${times.length} ` +
                `(goal 300 ms, ratio ${(median / 300).toFixed(2)})`);
  }
} finally {
  if (browser) await browser.close();
  if (chrome) chrome.kill();
  await stopServer(child);
  rmSync(home, { recursive: true, force: true });
}
