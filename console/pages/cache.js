// Cache: what has been spoken and kept, its size, and clearing it.
import { action, confirmDialog, element, formatBytes, languageName, messageLine, table, voiceNames } from "../ui.js";

export const cachePage = {
  id: "cache",
  title: "缓存",
  async render(context) {
    const { t, call } = context;
    const section = element("section", { class: "page" });
    const draw = async (said = "") => {
      const [cache, { voices }] = await Promise.all([call("GET", "/v1/cache"), call("GET", "/v1/voices")]);
      const nameOf = voiceNames(voices);
      const status = messageLine();
      const clear = action(t("清空缓存"), async () => {
        if (!(await confirmDialog(t("清空缓存?"), [t("%d 条,共 %s;之后每句话都要重新合成。", cache.count, formatBytes(cache.bytes))], t("清空")))) return;
        await call("DELETE", "/v1/cache");
        await draw(t("缓存已清空。"));
      }, status, { class: "danger", disabled: cache.count === 0 ? true : undefined });
      const summary = cache.budget_bytes > 0
        ? t("%d 条,共 %s(上限 %s),命中率 %.0f%%", cache.count, formatBytes(cache.bytes), formatBytes(cache.budget_bytes), cache.hit_rate * 100)
        : t("%d 条,共 %s,命中率 %.0f%%", cache.count, formatBytes(cache.bytes), cache.hit_rate * 100);
      const rows = cache.entries.map((e) => [e.text, nameOf(e.voice), languageName(e.language), `${e.speed}`,
                                             `${(e.duration_ms / 1000).toFixed(1)} s`, formatBytes(e.bytes)]);
      section.replaceChildren(
        element("h1", { text: t("缓存") }),
        element("p", { id: "cache-summary", text: cache.enabled ? summary : t("缓存已关闭(设置里的 cache.enabled)。") }),
        element("div", { class: "buttons" }, clear),
        status,
        rows.length
          ? table(t("缓存"), [t("文字"), t("音色"), t("语言"), t("语速"), t("时长"), t("大小")], rows, { id: "cache-list" })
          : element("p", { class: "empty", id: "cache-list", text: t("缓存是空的。") }),
        cache.entries.length < cache.count ? element("p", { text: t("只列出最新的 %d 条。", cache.entries.length) }) : "");
      status.show(said);
    };
    await draw();
    return section;
  },
};
