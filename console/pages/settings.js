// Settings: the settings table's rows (each control checked as the service checks it, only
// changed values sent) and the API keys (a new key shown once, with a copy button; revoking).
import { keepKey } from "../api.js";
import { action, choice, confirmDialog, element, field, messageLine, table } from "../ui.js";

const EFFECTS = {
  reload: "保存后立即生效",
  start: "下次启动时生效",
  files: "证书文件立即重新读取;开关下次启动时生效",
  window: "只有桌面窗口使用",
};

// The control of one row and how its value is read back; null when left as it was.
export function settingControl(row, t) {
  const label = { "aria-label": row.name, id: `setting-${row.name.replace(/\./g, "-")}` };
  if (row.type === "boolean") {
    const box = element("input", { type: "checkbox", ...label, checked: row.value ? true : undefined });
    return [box, () => (box.checked !== row.value ? box.checked : null)];
  }
  if (row.type === "choice") {
    const select = choice(row.choices.map((c) => [c, c]), row.value, label);
    return [select, () => (select.value !== row.value ? select.value : null)];
  }
  if (row.type === "integer" || row.type === "number") {
    const input = element("input", { type: "number", ...label, value: row.value, min: row.min, max: row.max,
                                     step: row.type === "integer" ? 1 : "any" });
    return [input, () => (input.value !== "" && Number(input.value) !== row.value ? Number(input.value) : null)];
  }
  if (row.type === "list") {
    const input = element("input", { type: "text", ...label, value: row.value.join(", ") });
    const read = () => input.value.split(",").map((x) => x.trim()).filter(Boolean);
    return [input, () => (read().join(",") !== row.value.join(",") ? read() : null)];
  }
  if (row.secret) {
    // Never shown: a new value replaces it, an empty box keeps it.
    const input = element("input", { type: "password", ...label, autocomplete: "off",
                                      placeholder: row.set ? t("已设置(%s);留空则不变", row.location || "") : "" });
    return [input, () => (input.value !== "" ? input.value : null)];
  }
  const input = element("input", { type: "text", ...label, value: row.value });
  return [input, () => (input.value !== row.value ? input.value : null)];
}

async function settingsTable(context) {
  const { t, call } = context;
  const { settings } = await call("GET", "/v1/settings");
  const line = messageLine();
  const readers = [];
  const body = element("tbody");
  let section = "";
  for (const row of settings) {
    const [name] = row.name.split(".");
    if (name !== section) {
      section = name;
      body.append(element("tr", { class: "section" }, element("th", { scope: "colgroup", colspan: 3, text: section })));
    }
    const [control, read] = settingControl(row, t);
    // Who may connect and what the node runs: shown, changed only on the machine itself.
    if (row.read_only) control.disabled = true;
    else readers.push([row.name, read]);
    const effect = row.read_only ? t("只能在本机改:config.json 加重新载入、窗口或命令") : t(EFFECTS[row.takes_effect]);
    // What the service takes: a number's range, the default.
    const range = row.min !== undefined ? (row.max !== undefined ? `${row.min} – ${row.max}` : `≥ ${row.min}`) : "";
    const fallback = Array.isArray(row.default) ? row.default.join(", ") : String(row.default);
    const hint = [range, row.secret || fallback === "" ? "" : t("默认:%s", fallback)].filter(Boolean).join(" · ");
    body.append(element("tr", {}, element("td", {}, element("label", { for: control.id, text: row.name }),
                                          element("div", { class: "hint", text: row.description || "" })),
                        element("td", {}, control, element("div", { class: "hint", text: hint })),
                        element("td", { class: "effect", text: effect })));
  }
  const save = element("button", { type: "submit", text: t("保存") });
  const form = element("form", { id: "settings-form" },
    element("table", { class: "list settings" },
            element("caption", { class: "visually-hidden", text: t("设置") }),
            element("thead", {}, element("tr", {}, ...[t("设置"), t("值"), t("生效")].map((h) => element("th", { scope: "col", text: h })))),
            body),
    element("div", { class: "buttons" }, save, line));
  // A "Saved" never stays beside values changed since.
  form.addEventListener("input", () => line.show(""));
  form.addEventListener("invalid", () => line.show(t("有的值不在允许的范围里:看标出来的那一格。"), true), true);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const changes = {};
    for (const [name, read] of readers) {
      const value = read();
      if (value !== null) changes[name] = value;
    }
    if (!Object.keys(changes).length) return line.show(t("没有改动。"));
    save.disabled = true;
    try {
      const answer = await call("PUT", "/v1/settings", changes);
      for (const row of answer.settings) {
        const old = settings.find((r) => r.name === row.name);
        Object.assign(old, row);
      }
      line.show(t("已保存 %d 项设置。", answer.settings.length));
    } catch (e) {
      line.fail(e);
    } finally {
      save.disabled = false;
    }
  });
  return form;
}

async function copyText(input) {
  try {
    await navigator.clipboard.writeText(input.value);
    return true;
  } catch {
    // Plain HTTP away from localhost has no clipboard API: the selected text is copied instead.
    input.select();
    return document.execCommand("copy");
  }
}

export const settingsPage = {
  id: "settings",
  title: "设置",
  async render(context) {
    const { t, call } = context;
    const section = element("section", { class: "page" });
    const settings = await settingsTable(context);
    const draw = async (said = "", fresh = null) => {
      const { keys } = await call("GET", "/v1/keys");
      const status = messageLine();
      const rows = keys.map((key) => [key.name, key.scopes,
        action(t("吊销"), async () => {
          if (!(await confirmDialog(t("吊销密钥“%s”?", key.name), [t("用这个密钥的客户端会马上被拒绝。")], t("吊销")))) return;
          await call("DELETE", `/v1/keys/${encodeURIComponent(key.name)}`);
          await draw(t("已吊销“%s”。", key.name));
        }, status, { class: "danger", "aria-label": t("吊销 %s", key.name) })]);
      const name = element("input", { type: "text", required: true, maxlength: 64, pattern: "[A-Za-z0-9._\\-]+", autocomplete: "off" });
      // The first key must be an operator's: once it exists, only admin keys reach these pages.
      const kinds = [["speak", "speak"], ["speak,admin", "speak, admin"], ["metrics", "metrics"], ["display", "display"],
                     ["speak,publish", "speak, publish"], ["speak,admin,metrics", "speak, admin, metrics"]];
      const scopes = keys.length ? choice(kinds, "speak") : choice(kinds.filter(([v]) => v.includes("admin")), "speak,admin");
      const addLine = messageLine();
      const add = element("form", { class: "row", "aria-label": t("新建密钥") },
        field(t("名称"), name), field(t("权限"), scopes), element("button", { type: "submit", text: t("新建密钥") }));
      add.addEventListener("submit", async (event) => {
        event.preventDefault();
        try {
          const made = await call("POST", "/v1/keys", { name: name.value.trim(), scopes: scopes.value });
          // The first key switches the service to keys: this console goes on with it.
          if (!keys.length) keepKey(made.key);
          await draw(t("已新建“%s”。", made.name), made);
        } catch (e) {
          addLine.fail(e);
        }
      });
      let shown = "";
      if (fresh) {
        const secret = element("input", { type: "text", readonly: true, value: fresh.key, id: "new-key", class: "secret" });
        const copied = messageLine();
        shown = element("div", { class: "card fresh-key", role: "region", "aria-label": t("新密钥") },
          element("p", { text: t("这是密钥“%s”,只显示这一次:现在复制并交给要用它的客户端。", fresh.name) }),
          field(t("密钥"), secret),
          element("button", { type: "button", id: "copy-key", text: t("复制"), onclick: async () => {
            copied.show((await copyText(secret)) ? t("已复制。") : t("复制不了:请手动选中复制。"), false);
          } }),
          copied);
      }
      section.replaceChildren(
        element("h1", { text: t("设置") }),
        element("h2", { text: t("API 密钥") }),
        element("p", { text: keys.length ? t("有密钥时,每个请求都要带 Authorization: Bearer <密钥>。")
                                          : t("还没有密钥:说话的接口对所有地址开放,管理接口只对 server.adminFrom 里的地址开放。") }),
        status, shown,
        rows.length ? table(t("API 密钥"), [t("名称"), t("权限"), t("操作")], rows, { id: "key-list" }) : "",
        add, addLine);
      section.append(element("h2", { text: t("全部设置") }), settings);
      status.show(said);
    };
    await draw();
    return section;
  },
};
