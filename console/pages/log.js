// Log: the service's recent lines, new ones appearing as they are written.
import { element } from "../ui.js";

const POLL_MS = 2000;
const LINES = 500;

export const logPage = {
  id: "log",
  title: "日志",
  async render(context) {
    const { t, call } = context;
    const view = element("pre", { class: "log", id: "log-lines", tabindex: 0, "aria-label": t("日志") });
    const fetchLines = async () => {
      const answer = await call("GET", `/v1/log?lines=${LINES}`, undefined, { raw: true });
      const text = await answer.text();
      if (text === view.textContent) return;
      const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 20;
      view.textContent = text;
      if (atEnd) view.scrollTop = view.scrollHeight;
    };
    await fetchLines();
    // Opened at the newest line, once the view is on the page.
    requestAnimationFrame(() => { view.scrollTop = view.scrollHeight; });
    // Polled while the page is shown; a failed poll is retried at the next tick.
    this.timer = setInterval(() => fetchLines().catch(() => {}), POLL_MS);
    return element("section", { class: "page" }, element("h1", { text: t("日志") }),
                   element("p", { text: t("最新的 %d 行,每 %d 秒刷新一次。", LINES, POLL_MS / 1000) }), view);
  },
  leave() {
    clearInterval(this.timer);
  },
};
