// Models: download a model variant with its progress, and cancel it.
import { action, choice, element, field, formatBytes, messageLine } from "../ui.js";

const VARIANTS = ["q2_k", "q3_k", "q4_k_m", "q5_k_m", "q6_k", "q8_0", "f16"];
const POLL_MS = 1000;

export const modelsPage = {
  id: "models",
  title: "模型",
  async render(context) {
    const { t, call } = context;
    const health = await call("GET", "/v1/health");
    const line = messageLine();
    const variant = choice(VARIANTS.map((v) => [v, v]), "q6_k");
    const source = choice([["primary", t("主站")], ["mirror", t("镜像")]], "primary");
    const bar = element("progress", { max: 100, value: 0, id: "download-progress", "aria-label": t("下载进度") });
    const progress = element("p", { id: "download-state", "aria-live": "polite" });
    const show = (state) => {
      bar.value = state.percent || 0;
      const parts = [state.message || state.stage];
      if (state.total > 0) parts.push(`${formatBytes(state.received)} / ${formatBytes(state.total)}`);
      if (state.bytes_per_sec > 0) parts.push(`${formatBytes(state.bytes_per_sec)}/s`);
      if (state.eta_seconds > 0) parts.push(t("还要 %d 秒", state.eta_seconds));
      progress.textContent = parts.join(" · ");
      if (state.error) line.show(state.error, true);
      start.disabled = state.busy;
      cancel.disabled = !state.busy;
    };
    const poll = async () => show(await call("GET", "/v1/models/download"));
    const start = action(t("下载"), async () => {
      show(await call("POST", "/v1/models/download", { variant: variant.value, source: source.value }));
    }, line, { class: "primary" });
    const cancel = action(t("取消下载"), async () => {
      await call("DELETE", "/v1/models/download");
      await poll();
    }, line);
    await poll();
    this.timer = setInterval(() => poll().catch(() => {}), POLL_MS);
    return element("section", { class: "page" },
      element("h1", { text: t("模型") }),
      element("p", { text: `${t("引擎")}: ${health.engine} — ${health.engine_detail}` }),
      element("h2", { text: t("下载模型") }),
      element("div", { class: "row" }, field(t("模型版本"), variant), field(t("来源"), source)),
      element("div", { class: "buttons" }, start, cancel),
      bar, progress, line);
  },
  leave() {
    clearInterval(this.timer);
  },
};
