// Log: the service's recent lines, new ones appearing as they are written; filtered by level
// and text, and kept as a file.
import { choice, element, field } from "../ui.js";

const POLL_MS = 2000;
const LINES = 2000;  // all the service keeps

// The lines of `text` at `level` or above ("" for every line) that contain `search` (any case).
export function logLines(text, level, search) {
  const order = ["DEBUG", "INFO", "WARN", "ERROR"];
  const lowest = level ? order.indexOf(level) : 0;
  const wanted = search.trim().toLowerCase();
  return text.split(/\r?\n/).filter((line) => {
    if (!line) return false;
    const shown = /\[(DEBUG|INFO|WARN|ERROR)\]/.exec(line);
    if (lowest > 0 && (!shown || order.indexOf(shown[1]) < lowest)) return false;
    return !wanted || line.toLowerCase().includes(wanted);
  });
}

export const logPage = {
  id: "log",
  title: "日志",
  async render(context) {
    const { t, call } = context;
    const view = element("pre", { class: "log", id: "log-lines", tabindex: 0, "aria-label": t("日志") });
    const level = choice([["", t("全部")], ["INFO", "INFO"], ["WARN", "WARN"], ["ERROR", "ERROR"]], "", { id: "log-level" });
    const search = element("input", { type: "search", id: "log-search" });
    let all = "";
    const showLines = () => {
      const text = logLines(all, level.value, search.value).join("\n");
      if (text === view.textContent) return;
      const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 20;
      view.textContent = text;
      if (atEnd) view.scrollTop = view.scrollHeight;
    };
    const fetchLines = async () => {
      const answer = await call("GET", `/v1/log?lines=${LINES}`, undefined, { raw: true });
      all = await answer.text();
      showLines();
    };
    for (const control of [level, search]) control.addEventListener("input", showLines);
    const download = element("button", { type: "button", id: "log-download", text: t("下载日志") });
    download.addEventListener("click", () => {
      const link = element("a", { href: URL.createObjectURL(new Blob([all], { type: "text/plain" })), download: "kavro-log.txt" });
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    });
    await fetchLines();
    // Opened at the newest line, once the view is on the page.
    requestAnimationFrame(() => { view.scrollTop = view.scrollHeight; });
    // Polled while the page is shown; a failed poll is retried at the next tick.
    this.timer = setInterval(() => fetchLines().catch(() => {}), POLL_MS);
    return element("section", { class: "page" }, element("h1", { text: t("日志") }),
                   element("p", { text: t("最新的 %d 行,每 %d 秒刷新一次。", LINES, POLL_MS / 1000) }),
                   element("div", { class: "row" }, field(t("级别"), level), field(t("包含"), search), download), view);
  },
  leave() {
    clearInterval(this.timer);
  },
};
