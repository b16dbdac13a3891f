// Voices: the library's voices, listening, cloning from files or the microphone, editing and
// deleting (with the bindings a voice takes along).
import { MicRecorder } from "../recorder.js";
import {
  audioPlayer, base64Of, choice, confirmDialog, element, field, genderChoices, genderName,
  languageChoices, languageName, messageLine, table,
} from "../ui.js";

// The bindings that name `id`: airline rows and language defaults, as the operator reads them.
export function bindingsOf(id, airlines, defaults, t) {
  const found = [];
  for (const [key, voice] of Object.entries(airlines)) {
    if (voice !== id) continue;
    const [airline, language, gender] = key.split(":");
    found.push(t("航空公司 %s · %s · %s", airline, languageName(language), genderName(gender)));
  }
  for (const [key, voice] of Object.entries(defaults)) {
    if (voice !== id) continue;
    const [language, gender] = key.split(":");
    found.push(t("默认 · %s · %s", languageName(language), genderName(gender)));
  }
  return found;
}

// The list's rows, made by copying one prepared row. The first screenful is there at once;
// the rest follow a few hundred a frame, so a library of thousands is usable straight away.
const FIRST_ROWS = 50;
const ROWS_PER_FRAME = 250;

export function voiceRows(voices, t) {
  const labels = { listen: t("试听"), edit: t("编辑"), remove: t("删除") };
  const named = { listen: t("试听 %s", "\u0000"), edit: t("编辑 %s", "\u0000"), remove: t("删除 %s", "\u0000") };
  const prototype = element("tr", {}, element("td", {}, element("span"), element("small", { class: "id" })),
    ...Array.from({ length: 4 }, () => element("td")),
    element("td", {}, element("div", { class: "buttons" },
      ...["listen", "edit", "remove"].map((action) => element("button", {
        type: "button", "data-action": action, text: labels[action], class: action === "remove" ? "danger" : undefined })))));
  const languages = new Map();
  const genders = new Map();
  const rowOf = (voice) => {
    const row = prototype.cloneNode(true);
    const cells = row.children;
    if (!languages.has(voice.language)) languages.set(voice.language, languageName(voice.language));
    if (!genders.has(voice.gender)) genders.set(voice.gender, genderName(voice.gender));
    cells[0].firstChild.textContent = voice.display;
    cells[0].lastChild.textContent = voice.id;
    cells[1].textContent = languages.get(voice.language);
    cells[2].textContent = genders.get(voice.gender);
    cells[3].textContent = voice.style || "";
    cells[4].textContent = String(voice.clip_count);
    const buttons = cells[5].firstChild;
    buttons.dataset.id = voice.id;
    for (const button of buttons.children) button.setAttribute("aria-label", named[button.dataset.action].replace("\u0000", voice.display));
    return row;
  };
  const body = document.createElement("tbody");
  const add = (from, to) => {
    const rows = document.createDocumentFragment();
    for (let i = from; i < Math.min(to, voices.length); ++i) rows.append(rowOf(voices[i]));
    body.append(rows);
    if (to < voices.length) requestAnimationFrame(() => add(to, to + ROWS_PER_FRAME));
  };
  add(0, FIRST_ROWS);
  return body;
}

function clipRow(t, removable, onRemove, recorded) {
  const file = recorded ? null : element("input", { type: "file", accept: ".wav,.mp3,.ogg,audio/wav,audio/mpeg,audio/ogg", required: true });
  const text = element("textarea", { rows: 2, required: true });
  const row = element("fieldset", { class: "clip" },
                      element("legend", { text: recorded ? t("录音片段(%.1f 秒)", recorded.seconds) : t("音频片段") }),
                      file ? field(t("音频文件(WAV、MP3 或 Ogg)"), file) : element("audio", { controls: true, src: URL.createObjectURL(recorded.blob), "aria-label": t("试听") }),
                      field(t("这段音频说的文字"), text),
                      removable ? element("button", { type: "button", class: "link", text: t("去掉这一段"), onclick: () => onRemove(row) }) : null);
  row.untouched = () => !recorded && !file.files.length && !text.value.trim();
  row.clip = async () => {
    const blob = recorded ? recorded.blob : file.files[0];
    if (!blob) throw new Error(t("请选择一个音频文件。"));
    if (!text.value.trim()) throw new Error(t("请填写这段音频说的文字。"));
    return { audio: await base64Of(blob), text: text.value.trim() };
  };
  return row;
}

function cloneForm(context, reload) {
  const { t, call } = context;
  const display = element("input", { type: "text", required: true, maxlength: 100, id: "clone-name" });
  const language = choice(languageChoices(), "auto");
  const gender = choice(genderChoices(), "default");
  const style = element("input", { type: "text" });
  const note = element("input", { type: "text" });
  const clips = element("div", { class: "clips" });
  const line = messageLine();
  const remove = (row) => row.remove();
  clips.append(clipRow(t, false));
  let recorder = null;
  const record = element("button", { type: "button", id: "record", text: t("用麦克风录一段") });
  record.addEventListener("click", async () => {
    try {
      if (!recorder) {
        recorder = new MicRecorder();
        await recorder.start();
        record.textContent = t("停止录音");
        record.classList.add("recording");
        return;
      }
      const seconds = recorder.seconds();
      const blob = await recorder.stop();
      recorder = null;
      record.textContent = t("用麦克风录一段");
      record.classList.remove("recording");
      const recorded = clipRow(t, true, remove, { blob, seconds });
      // A recording takes the place of an untouched file row, so a clone may be of recordings only.
      const first = clips.firstElementChild;
      if (clips.children.length === 1 && first.untouched()) first.replaceWith(recorded);
      else clips.append(recorded);
    } catch (e) {
      recorder = null;
      record.textContent = t("用麦克风录一段");
      line.show(t("没法使用麦克风:%s", e.message || String(e)), true);
    }
  });
  const form = element("form", { class: "card clone", "aria-labelledby": "clone-title" },
    element("h2", { id: "clone-title", text: t("克隆新音色") }),
    element("div", { class: "row" }, field(t("名称"), display), field(t("语言"), language), field(t("性别"), gender)),
    element("div", { class: "row" }, field(t("风格"), style), field(t("备注"), note)),
    clips,
    element("div", { class: "buttons" },
            element("button", { type: "button", text: t("再加一段音频"), onclick: () => clips.append(clipRow(t, true, remove)) }),
            record,
            element("button", { type: "submit", text: t("克隆") })),
    line);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const submit = form.querySelector("button[type=submit]");
    submit.disabled = true;
    try {
      line.show(t("正在克隆..."));
      const list = await Promise.all([...clips.children].map((row) => row.clip()));
      const made = await call("POST", "/v1/voices/clone", {
        display: display.value.trim(), language: language.value, gender: gender.value,
        style: style.value, note: note.value, clips: list,
      });
      const warnings = made.warnings && made.warnings.length ? ` ${made.warnings.join(" ")}` : "";
      await reload(t("已克隆“%s”。", made.display) + warnings);
    } catch (e) {
      line.fail(e);
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

function editDialog(context, voice, done) {
  const { t, call } = context;
  const display = element("input", { type: "text", value: voice.display, required: true, maxlength: 100 });
  const language = choice(languageChoices(), voice.language || "auto");
  const gender = choice(genderChoices(), voice.gender || "default");
  const style = element("input", { type: "text", value: voice.style || "" });
  const note = element("input", { type: "text", value: voice.note || "" });
  const line = messageLine();
  const dialog = element("dialog", { class: "edit", "aria-labelledby": "edit-title" });
  const form = element("form", {},
    element("h2", { id: "edit-title", text: t("编辑音色") }),
    field(t("名称"), display), field(t("语言"), language), field(t("性别"), gender), field(t("风格"), style), field(t("备注"), note),
    line,
    element("div", { class: "buttons" },
            element("button", { type: "submit", text: t("保存") }),
            element("button", { type: "button", text: t("取消"), onclick: () => { dialog.close(); dialog.remove(); } })));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      await call("PATCH", `/v1/voices/${encodeURIComponent(voice.id)}`, {
        display: display.value.trim(), language: language.value, gender: gender.value, style: style.value, note: note.value,
      });
      dialog.close();
      dialog.remove();
      await done(t("已保存“%s”。", display.value.trim()));
    } catch (e) {
      line.fail(e);
    }
  });
  dialog.append(form);
  document.body.append(dialog);
  dialog.showModal();
}

export const voicesPage = {
  id: "voices",
  title: "音色",
  async render(context) {
    const { t, call } = context;
    const section = element("section", { class: "page" });
    const status = messageLine();
    const draw = async (said = "") => {
      const [list, airlines, defaults] = await Promise.all([
        call("GET", "/v1/voices"), call("GET", "/v1/airlines"), call("GET", "/v1/defaults")]);
      const player = element("div", { class: "player-slot" });
      const byId = new Map(list.voices.map((voice) => [voice.id, voice]));
      // Each row's action reports next to its buttons.
      const report = (buttons, e) => {
        let line = buttons.querySelector(".message");
        if (!line) buttons.append((line = messageLine()));
        line.fail(e);
      };
      const actions = {
        async listen(voice) {
          const answer = await call("GET", `/v1/voices/reference/${encodeURIComponent(voice.id)}`, undefined, { raw: true });
          player.replaceChildren(audioPlayer(await answer.blob(), `${voice.id}.wav`));
        },
        async edit(voice) {
          editDialog(context, voice, draw);
        },
        async remove(voice) {
          const bound = bindingsOf(voice.id, airlines, defaults, t);
          const lines = bound.length ? [t("这些绑定会一起删除:"), ...bound] : [];
          if (!(await confirmDialog(t("删除音色“%s”?", voice.display), lines, t("删除")))) return;
          await call("DELETE", `/v1/voices/${encodeURIComponent(voice.id)}`);
          await draw(t("已删除“%s”。", voice.display));
        },
      };
      const rows = list.voices.length ? voiceRows(list.voices, t) : null;
      if (rows) rows.addEventListener("click", async (event) => {
        const button = event.target.closest("button[data-action]");
        if (!button || button.disabled) return;
        const buttons = button.parentElement;
        button.disabled = true;
        try {
          buttons.querySelector(".message")?.remove();
          await actions[button.dataset.action](byId.get(buttons.dataset.id));
        } catch (e) {
          report(buttons, e);
        } finally {
          button.disabled = false;
        }
      });
      const listing = rows
        ? table(t("音色"), [t("名称"), t("语言"), t("性别"), t("风格"), t("片段"), t("操作")], [], { id: "voice-list", class: "list voices" })
        : element("p", { class: "empty", id: "voice-list", text: t("还没有音色:在下面上传或录一段声音来克隆。") });
      if (rows) listing.querySelector("tbody").replaceWith(rows);
      section.replaceChildren(element("h1", { text: t("音色") }), status, player, listing, cloneForm(context, draw));
      status.show(said);
    };
    await draw();
    return section;
  },
};
