// A terminal's visual paging screen: the board of one zone, the current announcements taking
// turns in large type (the one being heard in the language being heard, long texts fitted or
// paged), urgent ones first and set apart, the earlier ones below, a clock. It follows the
// board's event stream and comes back by itself when the server is lost.
const params = new URLSearchParams(location.search);
const zone = params.get("zone") || "";
const languages = (params.get("languages") || "zh,en,ja").split(",").map((l) => l.trim()).filter(Boolean);
const kMaxEarlier = 20;
const kSilentMs = 40000;  // the server sends at least a comment every 15 s

let rows = {};
let lastId = null;
let current = [];  // newest first
let earlier = [];  // newest first
let clockSkew = 0;  // the server's clock less this screen's, from the board's first view
let shown = "";
// The rotation of the current announcements: which one is shown, since when, which page of it.
const rotation = { id: null, since: 0, page: 0, pages: 1, pageSince: 0 };
// "&seconds=N": how long one announcement stays on screen at least (a page of a long text a little less).
const kMinShownMs = Math.max(0.5, Number(params.get("seconds")) || 9) * 1000;
const kPageMs = kMinShownMs * 0.8;

const serverNow = () => Date.now() + clockSkew;

// A key from "#key=..." is kept on this screen and taken out of the address.
const key = (() => {
  const hash = new URLSearchParams(location.hash.slice(1));
  if (hash.get("key")) {
    localStorage.setItem("kavro.displayKey", hash.get("key"));
    history.replaceState(null, "", location.pathname + location.search);
  }
  return localStorage.getItem("kavro.displayKey") || "";
})();

const uiLanguage = (language) => (["zh", "ja"].includes(language) ? language : "en");
const htmlLanguage = (language) => (language === "zh" ? "zh-CN" : language);

// A text of the page in each of the screen's languages: "紧急 / Urgent / 緊急".
function label(zh) {
  const texts = [];
  for (const language of languages) {
    const row = rows[zh];
    const text = row ? row[uiLanguage(language)] || zh : zh;
    if (!texts.includes(text)) texts.push(text);
  }
  return texts.join(" / ");
}

function element(tag, className, text, language) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (language) node.lang = htmlLanguage(language);
  return node;
}

// The entry's texts in the screen's order of languages; all of them when it has none of those.
function textsOf(entry) {
  const ordered = [];
  for (const language of languages) {
    const text = entry.texts.find((item) => item.language === language);
    if (text) ordered.push(text);
  }
  return ordered.length ? ordered : entry.texts;
}

// The language being heard now, or null before the audio began, after it ended, or when the
// screen does not know when it began (every language is shown then).
function heardText(entry) {
  if (!entry.spoken || entry.started_at_ms === null || entry.started_at_ms === undefined) return null;
  const spoken = entry.texts.filter((text) => text.start_ms !== null && text.end_ms !== null);
  if (!spoken.length) return null;
  // The clock's skew is known to within the first view's delay: just before the start is the start.
  const at = Math.max(0, serverNow() - entry.started_at_ms);
  const end = Math.max(...spoken.map((text) => text.end_ms));
  if (serverNow() - entry.started_at_ms < -3000 || at >= end) return null;
  let heard = spoken[0];
  for (const text of spoken) if (text.start_ms <= at && text.start_ms >= heard.start_ms) heard = text;
  return heard;
}

function clockText(ms) {
  const time = new Date(ms);
  return `${String(time.getHours()).padStart(2, "0")}:${String(time.getMinutes()).padStart(2, "0")}`;
}

// The current announcements in the order they take turns: urgent ones first, then the newest.
function inTurn() {
  return [...current].sort((a, b) => (b.priority === "urgent") - (a.priority === "urgent") || b.time_ms - a.time_ms);
}

// The announcement in large type: the one being heard, else the one whose turn it is. Each
// stays until all its pages were shown and it had its time, then the next takes its turn.
function mainAnnouncement(now) {
  const turns = inTurn();
  if (!turns.length) return null;
  const heard = turns.filter((entry) => heardText(entry)).sort((a, b) => b.started_at_ms - a.started_at_ms)[0];
  if (heard) return heard;
  let at = turns.findIndex((entry) => entry.id === rotation.id);
  if (at < 0) return turns[0];
  const done = rotation.page >= rotation.pages - 1 && now - rotation.pageSince >= kPageMs && now - rotation.since >= kMinShownMs;
  if (done && turns.length > 1) at = (at + 1) % turns.length;
  return turns[at];
}

// Type as large as the box holds, then pages of it when even the smallest does not fit.
function fit(card) {
  const box = card.querySelector(".text");
  const pages = card.querySelector(".pages");
  if (!box || !pages) return 1;
  for (const scale of [1, 0.9, 0.8]) {
    card.style.setProperty("--fit", scale);
    if (pages.scrollHeight <= box.clientHeight + 1) return 1;
  }
  const line = parseFloat(getComputedStyle(pages.querySelector(".line")).lineHeight) || 1;
  const step = Math.max(line, Math.floor(box.clientHeight / line) * line);
  box.style.height = `${step}px`;
  box.style.flex = "0 0 auto";
  card.dataset.step = step;
  return Math.max(1, Math.ceil((pages.scrollHeight - 1) / step));
}

function renderCurrent(box, main, heard) {
  if (!main) {
    box.append(element("p", "empty", label("现在没有广播")));
    return;
  }
  const card = element("article", `announcement${main.priority === "urgent" ? " urgent" : ""}`);
  card.dataset.id = main.id;
  const head = element("div", "head");
  if (main.priority === "urgent") head.append(element("div", "badge", label("紧急")));
  if (current.length > 1) {
    const turns = inTurn();
    head.append(element("div", "turn", `${turns.findIndex((e) => e.id === main.id) + 1} / ${turns.length}`));
  }
  if (head.childElementCount) card.append(head);
  const texts = heard && languages.includes(heard.language) ? [heard] : textsOf(main);
  if (!heard) card.classList.add("all");
  const text = element("div", "text");
  const pages = element("div", "pages");
  for (const item of texts) {
    const line = element("p", "line", item.text, item.language);
    line.dataset.language = item.language;
    pages.append(line);
  }
  text.append(pages);
  card.append(text);
  box.append(card);
}

function render() {
  const now = Date.now();
  const box = document.getElementById("current");
  const list = document.getElementById("earlier");
  const main = mainAnnouncement(now);
  const heard = main ? heardText(main) : null;
  if ((main && main.id) !== rotation.id) Object.assign(rotation, { id: main && main.id, since: now, page: 0, pages: 1, pageSince: now });
  else if (rotation.page < rotation.pages - 1 && now - rotation.pageSince >= kPageMs) Object.assign(rotation, { page: rotation.page + 1, pageSince: now });
  const state = JSON.stringify([current.map((e) => [e.id, e.started_at_ms]), earlier.map((e) => e.id), rotation.id, rotation.page,
                                heard && heard.language, languages, innerWidth, innerHeight]);
  if (state === shown) return;
  shown = state;
  box.replaceChildren();
  renderCurrent(box, main, heard);
  const card = box.querySelector(".announcement");
  if (card) {
    rotation.pages = fit(card);
    rotation.page = Math.min(rotation.page, rotation.pages - 1);
    const pages = card.querySelector(".pages");
    pages.style.transform = `translateY(${-rotation.page * (Number(card.dataset.step) || 0)}px)`;
    card.dataset.page = `${rotation.page + 1}/${rotation.pages}`;
    if (rotation.pages > 1) {
      // Which page of a long text this is: one mark per page, the shown one filled.
      const marks = element("div", "marks", Array.from({ length: rotation.pages }, (_, i) => (i === rotation.page ? "●" : "○")).join(" "));
      let head = card.querySelector(".head");
      if (!head) card.prepend((head = element("div", "head")));
      head.append(marks);
    }
  }
  list.replaceChildren(element("h2", "", label("此前的广播")));
  for (const entry of earlier.slice(0, kMaxEarlier)) {
    const item = element("div", `item${entry.priority === "urgent" ? " urgent" : ""}`);
    item.dataset.id = entry.id;
    item.append(element("time", "", clockText(entry.time_ms)));
    const texts = element("div", "texts");
    for (const text of textsOf(entry)) texts.append(element("span", "", text.text, text.language));
    item.append(texts);
    list.append(item);
  }
  list.hidden = earlier.length === 0;
}

function take(event, data, id) {
  if (id !== "") lastId = id;
  if (event === "board") {
    current = data.current;
    earlier = data.earlier;
    if (typeof data.now_ms === "number") clockSkew = data.now_ms - Date.now();
  } else if (event === "published") {
    current = [data, ...current.filter((e) => e.id !== data.id)];
  } else if (event === "playing") {
    current = current.map((e) => (e.id === data.id ? { ...e, started_at_ms: data.started_at_ms } : e));
  } else if (event === "withdrawn") {
    current = current.filter((e) => e.id !== data.id);
    earlier = earlier.filter((e) => e.id !== data.id);
  } else if (event === "expired") {
    current = current.filter((e) => e.id !== data.id);
    earlier = [data, ...earlier.filter((e) => e.id !== data.id)].slice(0, kMaxEarlier);
  }
  render();
}

// One Server-Sent Events message ("id:", "event:", "data:" lines; ":" a comment).
function handle(block) {
  let id = "", event = "message", data = "";
  for (const line of block.split("\n")) {
    if (line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
    if (field === "id") id = value;
    else if (field === "event") event = value;
    else if (field === "data") data += (data ? "\n" : "") + value;
  }
  if (data) take(event, JSON.parse(data), id);
}

// `why`: "" while connected, else what the banner says (the server lost, or the key refused).
function setLost(why) {
  const banner = document.getElementById("lost");
  banner.hidden = !why;
  banner.textContent = why;
  document.body.dataset.connected = why ? "no" : "yes";
}

// The board's events, read as they come with fetch (an EventSource cannot send a key).
async function follow() {
  for (;;) {
    let refused = false;
    const stop = new AbortController();
    let quiet;
    const watch = () => {
      clearTimeout(quiet);
      quiet = setTimeout(() => stop.abort(), kSilentMs);
    };
    try {
      const headers = { Accept: "text/event-stream" };
      if (key) headers.Authorization = `Bearer ${key}`;
      if (lastId !== null) headers["Last-Event-ID"] = lastId;
      watch();
      const answer = await fetch(`/v1/board/events${zone ? `?zone=${encodeURIComponent(zone)}` : ""}`,
                                 { headers, cache: "no-store", signal: stop.signal });
      if (!answer.ok) {
        refused = answer.status === 401 || answer.status === 403;
        throw new Error(`HTTP ${answer.status}`);
      }
      setLost("");
      const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        watch();
        buffer += value.replace(/\r\n?/g, "\n");
        for (let cut = buffer.indexOf("\n\n"); cut >= 0; cut = buffer.indexOf("\n\n")) {
          handle(buffer.slice(0, cut));
          buffer = buffer.slice(cut + 2);
        }
      }
    } catch {}
    clearTimeout(quiet);
    // A refused key is asked again now and then: the server may be given it meanwhile.
    setLost(refused ? label("服务器不接受这块屏幕的密钥:请用有 display 权限的密钥重新打开本页(地址末尾加 #key=密钥)")
                    : label("与服务器的连接断开了,正在重新连接…"));
    await new Promise((done) => setTimeout(done, refused ? 10000 : 2000));
  }
}

function tick() {
  document.getElementById("clock").textContent = clockText(serverNow());
  render();
}

async function start() {
  document.documentElement.lang = htmlLanguage(languages[0] || "en");
  try {
    const answer = await fetch("texts.json", { cache: "no-cache" });
    if (answer.ok) rows = await answer.json();
  } catch {}
  document.getElementById("zone").textContent = zone ? `${label("区域")} ${zone}` : "KAVRO";
  document.title = `KAVRO ${zone}`;
  tick();
  setInterval(tick, 200);
  addEventListener("resize", render);
  follow();
}

start();
