// Broadcast: which voice speaks for an airline in a language, and each language's default
// female and male voices.
import {
  action, choice, element, field, genderChoices, genderName, languageChoices, languageName, messageLine, table, voiceNames,
} from "../ui.js";

// "CCA:zh:female" → { airline, language, gender }, sorted by airline, then language.
export function airlineRows(map) {
  return Object.entries(map)
    .map(([key, voice]) => {
      const [airline, language, gender] = key.split(":");
      return { airline, language, gender, voice };
    })
    .sort((a, b) => (a.airline + a.language + a.gender).localeCompare(b.airline + b.language + b.gender));
}

function voiceChoices(t, voices) {
  return [["", t("(不绑定)")], ...voices.map((v) => [v.id, `${v.display} (${v.id})`])];
}

export const broadcastPage = {
  id: "broadcast",
  title: "播音",
  async render(context) {
    const { t, call } = context;
    const section = element("section", { class: "page" });
    const draw = async (said = "") => {
      const [{ voices }, airlines, defaults] = await Promise.all([
        call("GET", "/v1/voices"), call("GET", "/v1/airlines"), call("GET", "/v1/defaults")]);
      const nameOf = voiceNames(voices);
      const status = messageLine();

      // Airline bindings, each with its unbind button, and a form for a new one.
      const languageOf = (code) => (!code || code === "auto" ? t("全部语言") : languageName(code));
      const rows = airlineRows(airlines).map((row) => [
        row.airline, languageOf(row.language), genderName(row.gender), nameOf(row.voice),
        action(t("解除"), async () => {
          await call("PUT", "/v1/airlines", { airline: row.airline, language: row.language, gender: row.gender, voice: "" });
          await draw(t("已解除 %s 的绑定。", row.airline));
        }, status, { "aria-label": t("解除 %s %s %s", row.airline, languageOf(row.language), genderName(row.gender)) }),
      ]);
      const airline = element("input", { type: "text", required: true, maxlength: 3, pattern: "[A-Za-z]{3}", size: 5, autocomplete: "off" });
      const language = choice(languageChoices(), "auto");
      const gender = choice(genderChoices(), "default");
      const voice = choice(voiceChoices(t, voices).slice(1), voices.length ? voices[0].id : "");
      const bindLine = messageLine();
      const bind = element("form", { class: "row bind", "aria-label": t("绑定航空公司") },
        field(t("航空公司(ICAO 三字码)"), airline), field(t("语言"), language), field(t("性别"), gender), field(t("音色"), voice),
        element("button", { type: "submit", text: t("绑定"), disabled: voices.length ? undefined : true }));
      bind.addEventListener("submit", async (event) => {
        event.preventDefault();
        try {
          await call("PUT", "/v1/airlines", { airline: airline.value.trim().toUpperCase(), language: language.value, gender: gender.value, voice: voice.value });
          await draw(t("已把 %s 绑定到“%s”。", airline.value.trim().toUpperCase(), nameOf(voice.value)));
        } catch (e) {
          bindLine.fail(e);
        }
      });

      // Defaults: a female and a male voice per language, changed as soon as one is chosen.
      const defaultsLine = messageLine();
      const defaultRows = ["zh", "ja", "en"].map((code) => {
        const pick = (g) => {
          const select = choice(voiceChoices(t, voices), defaults[`${code}:${g}`] || "",
                                { "aria-label": t("%1$s的%2$s默认音色", languageName(code), genderName(g)) });
          select.addEventListener("change", async () => {
            try {
              await call("PUT", "/v1/defaults", { language: code, [g]: select.value });
              defaultsLine.show(t("%1$s的%2$s默认音色已改为“%3$s”。", languageName(code), genderName(g), nameOf(select.value)));
            } catch (e) {
              defaultsLine.fail(e);
            }
          });
          return select;
        };
        return [languageName(code), pick("female"), pick("male")];
      });

      section.replaceChildren(
        element("h1", { text: t("播音") }),
        status,
        element("h2", { text: t("航空公司绑定") }),
        rows.length ? table(t("航空公司绑定"), [t("航空公司"), t("语言"), t("性别"), t("音色"), t("操作")], rows, { id: "airline-list" })
                    : element("p", { class: "empty", id: "airline-list", text: t("还没有航空公司绑定。") }),
        bind, bindLine,
        element("h2", { text: t("各语言的默认音色") }),
        table(t("各语言的默认音色"), [t("语言"), t("女声"), t("男声")], defaultRows, { id: "default-list" }),
        defaultsLine);
      status.show(said);
    };
    await draw();
    return section;
  },
};
