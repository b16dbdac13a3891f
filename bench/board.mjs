// The display board under 2,000 screens: each screen a Server-Sent Events stream on its own
// connection. Measures a publication's latency on the largest board the bounds allow against a
// small one, publishing latency to the last screen, the announce route's latency with the
// screens open against none, and the server's resident memory per open stream. The server runs
// on two cores (BENCH_CORES, a taskset list; "" for all of them).
// usage: node bench/board.mjs KAVRO_SERVER (an engine path after it is not used)
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { freePort, stopServer, waitFor } from "../tests/browser/support.mjs";

const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
const median = (values) => quantile(values, 0.5);

// A POST of `body` as JSON: its time in milliseconds and the answer's bytes, in the pieces
// they came in (joined only by a caller that reads them, so that timing costs no copy).
function post(url, body, agent) {
  const started = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method: "POST", agent, headers: { "Content-Type": "application/json" } }, (answer) => {
      const pieces = [];
      answer.on("data", (piece) => pieces.push(piece));
      answer.on("end", () => resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, pieces }));
    });
    request.on("error", reject);
    request.end(JSON.stringify(body));
  });
}

// On a thread of its own (this file run as a worker): the announce route timed `rounds` times.
async function timeAnnouncements({ url, body, rounds }) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const times = [];
  for (let i = 0; i < rounds; ++i) times.push((await post(url, body, agent)).ms);
  parentPort.postMessage(times);
  agent.destroy();
}

// A screen: resolves once its first view arrived; `onEvent(id)` tells when it was sent the
// announcement `id` (a publication may come with the expiry of the oldest, another event).
function openScreen(base, onEvent) {
  return new Promise((resolve, reject) => {
    const request = http.get(`${base}/v1/board/events?zone=T1`, { agent: false }, (answer) => {
      if (answer.statusCode !== 200) return reject(new Error(`screen refused: ${answer.statusCode}`));
      let text = "";
      answer.setEncoding("utf8");
      answer.on("data", (chunk) => {
        text += chunk;
        for (let cut = text.indexOf("\n\n"); cut >= 0; cut = text.indexOf("\n\n")) {
          const block = text.slice(0, cut);
          text = text.slice(cut + 2);
          const id = /^data: \{"id":"([^"]+)"/m.exec(block);
          if (/^event: board$/m.test(block)) resolve(answer);
          else if (id && /^event: published$/m.test(block)) onEvent(id[1]);
        }
      });
    });
    request.on("error", reject);
  });
}

// The largest announcement the board takes: each text at synthesis.maxTextLength (5,000), the
// whole just under the bound on one announcement.
const largest = (i) => ({
  speak: false,
  display: { zones: ["T0"], expires_s: 86400 },
  parts: [{ text: `${i} ` + "Passengers for flight CA981 please go to gate B12. ".repeat(100).slice(0, 4990), language: "en" },
          { text: "Passengers for flight CA981 please go to gate B12. ".repeat(100).slice(0, 5000), language: "en" },
          { text: "前往法兰克福的CA981航班的旅客请到B12登机口。".repeat(230).slice(0, 5000), language: "zh" },
          { text: "CA981便のお客様はB12ゲートへお進みください。".repeat(230).slice(0, 5000), language: "ja" }],
});
const small = (i) => ({ speak: false, display: { zones: ["T0"] }, parts: [{ text: `Gate change ${i}`, language: "en" }] });

const spokenAnnouncement = {
  display: { zones: ["T1"], expires_s: 600 },
  parts: [{ chime: "two-note" }, { text: "Flight CA981 to Frankfurt is now boarding at gate B12.", language: "en" }],
};

async function main() {
  const server = process.argv[2];
  const screens = Number(process.env.BENCH_SCREENS || 2000);
  const rounds = Number(process.env.BENCH_ROUNDS || 50);
  const home = mkdtempSync(path.join(tmpdir(), "kavro-board-bench-"));
  const port = await freePort();
  mkdirSync(path.join(home, "data"), { recursive: true });
  writeFileSync(path.join(home, "data", "config.json"),
                JSON.stringify({ server: { port, bind: "127.0.0.1", uiLanguage: "en", maxBoardClients: screens,
                                           boardClientsPerAddress: screens, boardClientsPerKey: screens, publishPerMinute: 0 } }));
  const cores = process.env.BENCH_CORES ?? "0,1";
  const child = cores ? spawn("taskset", ["-c", cores, server, "--home", home], { stdio: ["ignore", "ignore", "inherit"] })
                      : spawn(server, ["--home", home], { stdio: ["ignore", "ignore", "inherit"] });
  const base = `http://127.0.0.1:${port}`;
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const announce = (body) => post(`${base}/v1/announce`, body, agent);
  const rssKiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, "utf8"))[1]);

  // Timed on a thread of its own: the 2,000 screens' copies arriving on this thread would
  // otherwise delay reading the answer and count as the server's time.
  const announceLatencies = (zone = "T1") => {
    const body = { ...spokenAnnouncement, display: { ...spokenAnnouncement.display, zones: [zone] } };
    return new Promise((resolve, reject) => {
      const worker = new Worker(new URL(import.meta.url), { workerData: { url: `${base}/v1/announce`, rounds, body } });
      worker.once("message", resolve);
      worker.once("error", reject);
    });
  };

  try {
    await waitFor(`${base}/v1/health`, 30000);
    // A publication on a small board, then on the largest the bounds allow.
    for (let i = 0; i < 10; ++i) await announce(small(i));
    const onSmall = [];
    for (let i = 0; i < rounds; ++i) onSmall.push((await announce(small(i))).ms);
    const boardFile = path.join(home, "data", "board.json");
    const largestTimes = [];
    for (let i = 0; i < 60; ++i) largestTimes.push((await announce(largest(i))).ms);
    const onLargest = [];
    for (let i = 0; i < rounds; ++i) onLargest.push((await announce(small(i))).ms);
    const largestFileKiB = Math.round(readFileSync(boardFile).length / 1024);
    const firstView = (await new Promise((resolve) => http.get(`${base}/v1/board`, (a) => {
      let n = 0;
      a.on("data", (d) => (n += d.length));
      a.on("end", () => resolve(n));
    })));
    await announce(spokenAnnouncement);  // the audio made once; later rounds are hits
    // The board at its usual size (it keeps the last 200 events) before anything is timed.
    for (let i = 0; i < 500; ++i)
      await announce({ speak: false, display: { zones: ["T0"] }, parts: [{ text: `Filler ${i}`, language: "en" }] });
    const alone = await announceLatencies();
    const before = rssKiB();

    // The screens: announcement id -> how many screens got it.
    const arrivals = new Map();
    const onEvent = (id) => arrivals.set(id, (arrivals.get(id) || 0) + 1);
    const opened = [];
    for (let i = 0; i < screens; i += 100)
      opened.push(...(await Promise.all(Array.from({ length: Math.min(100, screens - i) }, () => openScreen(base, onEvent)))));
    await new Promise((r) => setTimeout(r, 1000));
    const after = rssKiB();

    // Shown-only announcements: from the request's start to the last screen's copy.
    const toLast = [];
    for (let i = 0; i < rounds; ++i) {
      const started = process.hrtime.bigint();
      let answerId = null;
      const last = new Promise((resolve) => {
        const check = setInterval(() => {
          if (answerId !== null && arrivals.get(answerId) === screens) {
            clearInterval(check);
            resolve(process.hrtime.bigint());
          }
        }, 0);
      });
      const { pieces } = await announce({ speak: false, display: { zones: ["T1"] }, parts: [{ text: `Gate change ${i}`, language: "en" }] });
      answerId = JSON.parse(Buffer.concat(pieces)).board.id;
      toLast.push(Number((await last) - started) / 1e6);
    }
    const crowded = await announceLatencies();
    const elsewhere = await announceLatencies("T9");  // the screens open, none of them shows it
    for (const screen of opened) screen.destroy();

    const figures = {
      screens,
      rounds,
      cores: cores || "all",
      publish_ms_small_board: { p50: median(onSmall), p99: quantile(onSmall, 0.99) },
      publish_ms_largest_board: { p50: median(onLargest), p99: quantile(onLargest, 0.99) },
      publish_ratio_p50_largest_to_small: median(onLargest) / median(onSmall),
      publish_largest_announcement_ms: { p50: median(largestTimes.slice(20)), p99: quantile(largestTimes.slice(20), 0.99) },
      board_file_kib_largest: largestFileKiB,
      first_view_bytes_largest: firstView,
      publish_to_last_screen_ms: { p50: median(toLast), p99: quantile(toLast, 0.99) },
      announce_ms_no_screens: { p50: median(alone), p99: quantile(alone, 0.99) },
      announce_ms_with_screens: { p50: median(crowded), p99: quantile(crowded, 0.99) },
      announce_ms_screens_of_another_zone: { p50: median(elsewhere), p99: quantile(elsewhere, 0.99) },
      announce_ratio_p50: median(crowded) / median(alone),
      announce_ratio_p50_another_zone: median(elsewhere) / median(alone),
      rss_kib_before: before,
      rss_kib_with_screens: after,
      rss_kib_per_stream: (after - before) / screens,
    };
    console.log(JSON.stringify(figures, null, 2));
  } finally {
    agent.destroy();
    await stopServer(child);
    rmSync(home, { recursive: true, force: true });
  }
}

if (isMainThread) await main();
else await timeAnnouncements(workerData);
