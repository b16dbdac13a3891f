// Small building blocks the pages share: elements, labelled fields, choices, tables, errors
// shown next to what caused them, audio answers and confirmation dialogs.
import { t } from "./i18n.js";

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "text") node.textContent = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : value);
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

let serial = 0;
export function uniqueId(prefix) {
  serial += 1;
  return `${prefix}-${serial}`;
}

// A label and its control, joined by the control's id.
export function field(label, control, hint) {
  if (!control.id) control.id = uniqueId("field");
  return element("div", { class: "field" }, element("label", { for: control.id, text: label }), control,
                 hint ? element("small", { text: hint }) : null);
}

export function choice(options, value, attributes = {}) {
  const select = element("select", attributes);
  for (const [code, label] of options) select.append(element("option", { value: code, text: label }));
  if (value !== undefined) select.value = value;
  return select;
}

export const languageChoices = () => [["auto", t("自动")], ["zh", "中文"], ["ja", "日本語"], ["en", "English"]];
export const genderChoices = () => [["default", t("不限")], ["female", t("女声")], ["male", t("男声")]];

export function genderName(gender) {
  return gender === "female" ? t("女声") : gender === "male" ? t("男声") : t("不限");
}

export function languageName(code) {
  if (!code) return t("自动");
  const found = languageChoices().find(([c]) => c === code);
  return found ? found[1] : code;
}

// A table with a caption for screen readers, column heads and rows of cells (texts or nodes).
export function table(caption, heads, rows, attributes = {}) {
  const body = element("tbody");
  for (const row of rows) body.append(element("tr", {}, ...row.map((cell) => element("td", {}, cell))));
  return element("table", { class: "list", ...attributes },
                 element("caption", { class: "visually-hidden", text: caption }),
                 element("thead", {}, element("tr", {}, ...heads.map((h) => element("th", { scope: "col", text: h })))),
                 body);
}

// The line under a form or a row where its errors and results appear.
export function messageLine() {
  const line = element("p", { class: "message", role: "status", "aria-live": "polite" });
  line.show = (text, bad = false) => {
    line.textContent = text;
    line.classList.toggle("error", bad);
    line.setAttribute("role", bad ? "alert" : "status");
  };
  line.fail = (e) => line.show(e && e.message ? e.message : String(e), true);
  return line;
}

// A button that runs its work once at a time and reports failures on `line`.
export function action(label, work, line, attributes = {}) {
  const button = element("button", { type: "button", text: label, ...attributes });
  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      if (line) line.show("");
      await work();
    } catch (e) {
      if (line) line.fail(e);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// An audio answer played in the page, with a link to keep it.
export function audioPlayer(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const audio = element("audio", { controls: true, src: url, "aria-label": t("试听") });
  const save = element("a", { href: url, download: fileName, class: "download", text: t("下载 %s", fileName) });
  const box = element("div", { class: "player" }, audio, save);
  audio.play().catch(() => {});
  return box;
}

// A modal question with the page's own buttons; resolves true when the operator agrees.
export function confirmDialog(title, lines, agree) {
  return new Promise((resolve) => {
    const dialog = element("dialog", { class: "confirm", "aria-labelledby": "confirm-title" });
    const done = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    const list = element("ul");
    for (const line of lines) list.append(element("li", { text: line }));
    dialog.append(
      element("h2", { id: "confirm-title", text: title }),
      lines.length ? list : "",
      element("div", { class: "buttons" },
              element("button", { type: "button", class: "danger", text: agree, onclick: () => done(true) }),
              element("button", { type: "button", text: t("取消"), onclick: () => done(false) })),
    );
    dialog.addEventListener("cancel", () => done(false));
    document.body.append(dialog);
    dialog.showModal();
  });
}

// A file's bytes as base64, the way the API takes audio.
export async function base64Of(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// A voice's name by its id (the id itself for one the list lacks), looked up in a map.
export function voiceNames(voices) {
  const names = new Map(voices.map((voice) => [voice.id, voice.display]));
  return (id) => names.get(id) ?? id;
}

export function formatBytes(bytes) {
  if (bytes >= 1 << 30) return `${(bytes / (1 << 30)).toFixed(1)} GB`;
  if (bytes >= 1 << 20) return `${(bytes / (1 << 20)).toFixed(1)} MB`;
  if (bytes >= 1 << 10) return `${(bytes / (1 << 10)).toFixed(1)} KB`;
  return `${bytes} B`;
}
