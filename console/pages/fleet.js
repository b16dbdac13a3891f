// Fleet: the shared PostgreSQL library this node reads and writes, when one is set.
import { element, table } from "../ui.js";

export const fleetPage = {
  id: "fleet",
  title: "机群",
  // Shown only on a node whose library.postgres is set.
  shownFor: (health) => health.library && health.library.store === "postgresql",
  async render(context) {
    const { t, call } = context;
    const health = await call("GET", "/v1/health");
    const library = health.library;
    const rows = [
      [t("共享音色库"), library.location || ""],
      [t("连接"), library.connected ? t("已连接") : t("未连接:%s", library.error || "")],
      [t("库的版本"), String(library.version ?? "")],
      [t("上次同步"), library.sync_age_s === null || library.sync_age_s === undefined ? t("还没有同步过") : t("%.1f 秒前", library.sync_age_s)],
    ];
    if (library.problem) rows.push([t("问题"), library.problem]);
    const facts = element("table", { class: "facts", id: "fleet-facts" });
    for (const [name, value] of rows) facts.append(element("tr", {}, element("th", { scope: "row", text: name }), element("td", { text: value })));
    return element("section", { class: "page" }, element("h1", { text: t("机群") }), facts,
                   element("p", { text: t("音色和绑定存在这个库里,每个节点都读写同一份;这个节点在库连不上时用自己的副本。") }));
  },
};
