// Service: what runs (engine, model, health, library) and how clients reach it.
import { element } from "../ui.js";

export const servicePage = {
  id: "service",
  title: "服务",
  async render({ t, call }) {
    const health = await call("GET", "/v1/health");
    const rows = [
      [t("状态"), health.status === "ready" ? t("就绪") : t("降级(占位音或后备语音在说话)")],
      [t("版本"), health.version],
      [t("引擎"), `${health.engine} — ${health.engine_detail}`],
      [t("计算后端"), health.compute],
      [t("音色"), String(health.voices)],
      [t("音色库"), health.library.store === "postgresql" ? `PostgreSQL ${health.library.location}` : t("本机文件")],
    ];
    const table = element("table", { class: "facts" });
    for (const [name, value] of rows) table.append(element("tr", {}, element("th", { scope: "row", text: name }), element("td", { text: value })));
    const warnings = element("ul", { class: "warnings" });
    for (const w of health.warnings || []) warnings.append(element("li", { text: w }));
    const base = `${location.protocol}//${location.host}`;
    const help = element(
      "pre",
      { class: "help" },
      `curl --fail-with-body -o hello.wav "${base}/v1/tts?text=Flight+CA981+is+now+boarding&language=en&gender=female"\n` +
        `curl --fail-with-body "${base}/v1/selftest?format=text"`,
    );
    return element(
      "section",
      { class: "page" },
      element("h1", { text: t("服务") }),
      table,
      warnings,
      element("h2", { text: t("客户端怎么连接") }),
      element("p", { text: t("有 API 密钥时,每个 curl 都要带上 Authorization 请求头和密钥。") }),
      help,
    );
  },
};
