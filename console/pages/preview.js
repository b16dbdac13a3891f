// Preview: a line, an announcement of several languages, or a template, spoken here and kept
// as a file; a template's texts as they will be spoken follow what is typed.
import { audioPlayer, choice, element, field, genderChoices, languageChoices, messageLine } from "../ui.js";

const ANNOUNCEMENT_LINES = 3;
const CHIME_PAUSE_MS = 400;
const LINE_PAUSE_MS = 700;

// The announcement route's parts for a chime and rows of [language, text]: blank rows left out.
export function announcementParts(chime, rows, gender) {
  const parts = chime ? [{ chime }, { pause_ms: CHIME_PAUSE_MS }] : [];
  for (const [language, text] of rows) {
    if (!text.trim()) continue;
    if (parts.length && !parts[parts.length - 1].pause_ms) parts.push({ pause_ms: LINE_PAUSE_MS });
    parts.push({ text: text.trim(), language, gender });
  }
  return parts;
}

// The template route's request: blank slots left out, languages as a list.
export function templateRequest(name, slots, languages, gender, chime) {
  const request = { template: name, gender };
  for (const [slot, value] of Object.entries(slots)) if (value.trim()) request[slot] = value.trim();
  const list = languages.split(/[\s,]+/).filter(Boolean).map((l) => l.toLowerCase());
  if (list.length) request.languages = list;
  if (chime !== undefined) request.chime = chime;
  return request;
}

export const previewPage = {
  id: "preview",
  title: "试听",
  async render(context) {
    const { t, call } = context;
    const [{ voices }, { templates }, { chimes }] = await Promise.all([
      call("GET", "/v1/voices"), call("GET", "/v1/templates"), call("GET", "/v1/chimes")]);
    const player = element("div", { class: "player-slot", id: "preview-player" });
    const line = messageLine();
    const speak = async (path, body, name) => {
      line.show(t("正在合成..."));
      player.replaceChildren();
      try {
        const answer = await call("POST", path, body, { raw: true });
        const result = answer.headers.get("X-KAVRO-Result") || "";
        player.replaceChildren(audioPlayer(await answer.blob(), name));
        line.show(result ? t("完成:%s", result) : t("完成。"));
      } catch (e) {
        line.fail(e);
      }
    };
    const chimeChoices = [["", t("(无)")], ...chimes.map((c) => [c.name, c.name])];

    // One line.
    const text = element("textarea", { rows: 3, id: "preview-text" }, t("各位旅客请注意，CA981 航班现在开始登机。"));
    const language = choice(languageChoices(), "auto");
    const gender = choice(genderChoices(), "default");
    const speed = element("input", { type: "number", min: 0.5, max: 2, step: 0.05, value: 1 });
    const voice = choice([["", t("(按语言和性别选)")], ...voices.map((v) => [v.id, v.display])], "");
    const airline = element("input", { type: "text", maxlength: 3, size: 5 });
    const single = element("form", { class: "mode", id: "mode-text" },
      field(t("文字"), text),
      element("div", { class: "row" }, field(t("语言"), language), field(t("性别"), gender), field(t("语速"), speed),
              field(t("音色"), voice), field(t("航空公司"), airline)),
      element("button", { type: "submit", text: t("朗读") }));
    single.addEventListener("submit", (event) => {
      event.preventDefault();
      const body = { text: text.value, language: language.value, gender: gender.value, speed: Number(speed.value) };
      if (voice.value) body.voice = voice.value;
      if (airline.value.trim()) body.airline = airline.value.trim().toUpperCase();
      speak("/v1/tts", body, "preview.wav");
    });

    // An announcement: a chime, then a line in each of up to three languages.
    const chime = choice(chimeChoices, chimes.length ? chimes[0].name : "");
    const announceGender = choice(genderChoices(), "default");
    const rows = [];
    const rowFields = element("div", { class: "lines" });
    ["zh", "en", "ja"].slice(0, ANNOUNCEMENT_LINES).forEach((code, i) => {
      const rowLanguage = choice(languageChoices().slice(1), code, { "aria-label": t("第 %d 行的语言", i + 1) });
      const rowText = element("input", { type: "text", "aria-label": t("第 %d 行的文字", i + 1) });
      rows.push([rowLanguage, rowText]);
      rowFields.append(element("div", { class: "row" }, rowLanguage, rowText));
    });
    const announcement = element("form", { class: "mode", id: "mode-announcement", hidden: true },
      element("div", { class: "row" }, field(t("提示音"), chime), field(t("性别"), announceGender)),
      rowFields,
      element("button", { type: "submit", text: t("朗读") }));
    announcement.addEventListener("submit", (event) => {
      event.preventDefault();
      const parts = announcementParts(chime.value, rows.map(([l, x]) => [l.value, x.value]), announceGender.value);
      if (!parts.some((p) => p.text)) return line.show(t("至少写一行文字。"), true);
      speak("/v1/announce", { parts }, "announcement.wav");
    });

    // A template: its slots, the languages and the texts as spoken, renewed while typing.
    const usable = templates.filter((x) => !x.error);
    const templateName = choice(usable.map((x) => [x.name, x.name]), usable.length ? usable[0].name : "", { id: "template-name" });
    const slotFields = element("div", { class: "row slots" });
    const templateLanguages = element("input", { type: "text", id: "template-languages" });
    const templateGender = choice(genderChoices(), "default");
    const templateChime = choice([["*", t("(模板自带)")], ...chimeChoices], "*");
    const spoken = element("div", { class: "spoken", id: "template-spoken", "aria-live": "polite" });
    const slots = {};
    let timer = 0;
    let asked = 0;
    const request = () => templateRequest(templateName.value, Object.fromEntries(Object.entries(slots).map(([k, v]) => [k, v.value])),
                                          templateLanguages.value, templateGender.value,
                                          templateChime.value === "*" ? undefined : templateChime.value);
    const renew = () => {
      clearTimeout(timer);
      // Asked only once every slot has a value: a half-filled form is not an error.
      if (Object.values(slots).some((input) => !input.value.trim())) {
        ++asked;
        spoken.replaceChildren(element("p", { class: "empty", text: t("填好所有栏位后,这里显示将要说的话。") }));
        return;
      }
      timer = setTimeout(async () => {
        const mine = ++asked;
        try {
          const answer = await call("POST", "/v1/announce/template", { ...request(), preview: true });
          if (mine !== asked) return;
          spoken.replaceChildren(...Object.entries(answer.spoken).map(([code, said]) =>
            element("p", { lang: code }, element("strong", { text: `${code}: ` }), said)));
        } catch (e) {
          if (mine !== asked) return;
          spoken.replaceChildren(element("p", { class: "error", role: "alert", text: e.message }));
        }
      }, 250);
    };
    const showSlots = () => {
      const chosen = usable.find((x) => x.name === templateName.value);
      for (const key of Object.keys(slots)) delete slots[key];
      slotFields.replaceChildren();
      if (!chosen) return;
      templateLanguages.value = chosen.languages.join(", ");
      for (const slot of chosen.slots) {
        slots[slot] = element("input", { type: "text", name: slot, oninput: renew });
        slotFields.append(field(slot, slots[slot]));
      }
      renew();
    };
    templateName.addEventListener("change", showSlots);
    for (const control of [templateLanguages, templateGender, templateChime]) control.addEventListener("input", renew);
    const fromTemplate = element("form", { class: "mode", id: "mode-template", hidden: true },
      element("div", { class: "row" }, field(t("模板"), templateName), field(t("语言(按播报顺序)"), templateLanguages),
              field(t("性别"), templateGender), field(t("提示音"), templateChime)),
      slotFields,
      element("h2", { text: t("将要说的话") }),
      spoken,
      element("button", { type: "submit", text: t("朗读") }));
    fromTemplate.addEventListener("submit", (event) => {
      event.preventDefault();
      speak("/v1/announce/template", request(), `${templateName.value}.wav`);
    });
    showSlots();

    // The mode switch.
    const modes = [["text", t("一句话"), single], ["announcement", t("多语言播报"), announcement], ["template", t("模板"), fromTemplate]];
    const switcher = element("div", { class: "tabs", role: "radiogroup", "aria-label": t("试听方式") });
    for (const [id, label, form] of modes) {
      const radio = element("input", { type: "radio", name: "preview-mode", value: id, id: `preview-mode-${id}`, checked: id === "text" });
      radio.addEventListener("change", () => {
        for (const [, , other] of modes) other.hidden = other !== form;
        line.show("");
      });
      switcher.append(element("label", { for: radio.id, class: "tab" }, radio, label));
    }
    return element("section", { class: "page" }, element("h1", { text: t("试听") }), switcher,
                   single, announcement, fromTemplate, line, player);
  },
};
