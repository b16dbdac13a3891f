// A terminal's visual paging screen: the board of one zone, the current announcement in the
// language being heard (then in all of them), urgent ones set apart, the earlier ones below,
// a clock. It follows the board's event stream and comes back by itself when the server is lost.
const params = new URLSearchParams(location.search);
const zone = params.get("zone") || "";
const languages = (params.get("languages") || "zh,en,ja").split(",").map((l) => l.trim()).filter(Boolean);
const kMaxEarlier = 20;
const kSilentMs = 40000;  // the server sends at least a comment every 15 s

let rows = {};
let lastId = null;
let current = [];  // newest first
let earlier = [];  // newest first
const heardFrom = new Map();  // entry id -> when its audio began here (performance.now())
let shown = "";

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

// The language being heard now, or null once the audio has ended (or was never heard here).
function heardText(entry) {
  const began = heardFrom.get(entry.id);
  if (began === undefined || !entry.spoken) return null;
  const spoken = entry.texts.filter((text) => text.start_ms !== null && text.end_ms !== null);
  if (!spoken.length) return null;
  const at = performance.now() - began;
  const end = Math.max(...spoken.map((text) => text.end_ms));
  if (at >= end) {
    heardFrom.delete(entry.id);
    return null;
  }
  let heard = spoken[0];
  for (const text of spoken) if (text.start_ms <= at && text.start_ms >= heard.start_ms) heard = text;
  return heard;
}

function clockText(ms) {
  const time = new Date(ms);
  return `${String(time.getHours()).padStart(2, "0")}:${String(time.getMinutes()).padStart(2, "0")}`;
}

// The announcement in large type: urgent ones first, then the newest.
function mainAnnouncement() {
  return [...current].sort((a, b) => (b.priority === "urgent") - (a.priority === "urgent"))[0];
}

function renderCurrent(box, main, heard) {
  if (!main) {
    box.append(element("p", "empty", label("现在没有广播")));
    return;
  }
  const card = element("article", `announcement${main.priority === "urgent" ? " urgent" : ""}`);
  card.dataset.id = main.id;
  if (main.priority === "urgent") card.append(element("div", "badge", label("紧急")));
  const texts = heard && languages.includes(heard.language) ? [heard] : textsOf(main);
  if (!heard) card.classList.add("all");
  for (const text of texts) {
    const line = element("p", "line", text.text, text.language);
    line.dataset.language = text.language;
    card.append(line);
  }
  box.append(card);
}

function render() {
  const box = document.getElementById("current");
  const list = document.getElementById("earlier");
  const main = mainAnnouncement();
  const heard = main ? heardText(main) : null;
  const state = JSON.stringify([current.map((e) => e.id), earlier.map((e) => e.id), heard && heard.language, languages]);
  if (state === shown) return;
  shown = state;
  box.replaceChildren();
  renderCurrent(box, main, heard);
  list.replaceChildren(element("h2", "", label("此前的广播")));
  for (const entry of [...current.filter((e) => e !== main), ...earlier].slice(0, kMaxEarlier)) {
    const item = element("div", `item${entry.priority === "urgent" ? " urgent" : ""}`);
    item.dataset.id = entry.id;
    item.append(element("time", "", clockText(entry.time_ms)));
    const texts = element("div", "texts");
    for (const text of textsOf(entry)) texts.append(element("span", "", text.text, text.language));
    item.append(texts);
    list.append(item);
  }
}

function take(event, data, id) {
  if (id !== "") lastId = id;
  if (event === "board") {
    current = data.current;
    earlier = data.earlier;
  } else if (event === "published") {
    current = [data, ...current.filter((e) => e.id !== data.id)];
    heardFrom.set(data.id, performance.now());
  } else if (event === "withdrawn") {
    current = current.filter((e) => e.id !== data.id);
    earlier = earlier.filter((e) => e.id !== data.id);
    heardFrom.delete(data.id);
  } else if (event === "expired") {
    current = current.filter((e) => e.id !== data.id);
    earlier = [data, ...earlier.filter((e) => e.id !== data.id)].slice(0, kMaxEarlier);
    heardFrom.delete(data.id);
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
  document.getElementById("clock").textContent = clockText(Date.now());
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
  follow();
}

start();
