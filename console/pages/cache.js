// Cache: what has been spoken and kept, its size, searching it a page at a time, removing one
// line or clearing it all.
import { action, confirmDialog, element, field, formatBytes, languageName, messageLine, table, voiceNames } from "../ui.js";

const PAGE_ROWS = 100;

// The query of one page of the list: its search text and where it starts.
export function cacheQuery(search, offset) {
  const query = new URLSearchParams({ limit: String(PAGE_ROWS), offset: String(Math.max(0, offset)) });
  if (search.trim()) query.set("q", search.trim());
  return `/v1/cache?${query}`;
}

export const cachePage = {
  id: "cache",
  title: "缓存",
  async render(context) {
    const { t, call } = context;
    const section = element("section", { class: "page" });
    const search = element("input", { type: "search", id: "cache-search" });
    let offset = 0;
    const draw = async (said = "") => {
      const [cache, { voices }] = await Promise.all([call("GET", cacheQuery(search.value, offset)), call("GET", "/v1/voices")]);
      const nameOf = voiceNames(voices);
      const status = messageLine();
      const clear = action(t("清空缓存"), async () => {
        if (!(await confirmDialog(t("清空缓存?"), [t("%d 条,共 %s;之后每句话都要重新合成。", cache.count, formatBytes(cache.bytes))], t("清空")))) return;
        await call("DELETE", "/v1/cache");
        offset = 0;
        await draw(t("缓存已清空。"));
      }, status, { class: "danger", disabled: cache.count === 0 ? true : undefined });
      const summary = cache.budget_bytes > 0
        ? t("%d 条,共 %s(上限 %s),命中率 %.0f%%", cache.count, formatBytes(cache.bytes), formatBytes(cache.budget_bytes), cache.hit_rate * 100)
        : t("%d 条,共 %s,命中率 %.0f%%", cache.count, formatBytes(cache.bytes), cache.hit_rate * 100);
      const rows = cache.entries.map((e) => [e.text, nameOf(e.voice), languageName(e.language), `${e.speed}`,
                                             `${(e.duration_ms / 1000).toFixed(1)} s`, formatBytes(e.bytes),
                                             action(t("删除"), async () => {
                                               await call("DELETE", `/v1/cache/${encodeURIComponent(e.key)}`);
                                               await draw(t("已删除:%s", e.text));
                                             }, status, { "aria-label": t("删除“%s”", e.text) })]);
      const finder = element("form", { class: "row", role: "search" }, field(t("查找(文字、音色或语言)"), search),
                             element("button", { type: "submit", text: t("查找") }));
      finder.addEventListener("submit", (event) => {
        event.preventDefault();
        offset = 0;
        draw().catch((e) => status.fail(e));
      });
      const turn = (label, to, usable) => action(label, async () => {
        offset = to;
        await draw();
      }, status, { disabled: usable ? undefined : true });
      const last = Math.min(cache.offset + cache.entries.length, cache.matched);
      const paging = element("div", { class: "buttons", id: "cache-pages" },
                             turn(t("上一页"), cache.offset - PAGE_ROWS, cache.offset > 0),
                             element("span", { text: cache.matched ? t("第 %d–%d 条,共 %d 条", cache.offset + 1, last, cache.matched) : "" }),
                             turn(t("下一页"), cache.offset + PAGE_ROWS, last < cache.matched));
      section.replaceChildren(
        element("h1", { text: t("缓存") }),
        element("p", { id: "cache-summary", text: cache.enabled ? summary : t("缓存已关闭(设置里的 cache.enabled)。") }),
        element("div", { class: "buttons" }, clear),
        finder,
        status,
        rows.length
          ? table(t("缓存"), [t("文字"), t("音色"), t("语言"), t("语速"), t("时长"), t("大小"), t("操作")], rows, { id: "cache-list" })
          : element("p", { class: "empty", id: "cache-list", text: search.value.trim() ? t("没有找到。") : t("缓存是空的。") }),
        paging);
      status.show(said);
    };
    await draw();
    return section;
  },
};
