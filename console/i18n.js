// Texts from the program's own catalogue (GET texts.json: the rows this console uses, keyed by
// their Chinese source text), with printf-style placeholders as the catalogue writes them.
let rows = {};
let language = "en";

export const languages = ["zh", "ja", "en"];

export async function loadTexts() {
  const answer = await fetch("texts.json", { cache: "no-cache" });
  rows = answer.ok ? await answer.json() : {};
}

// The browser's first language the console speaks, unless one was chosen on this machine.
export function preferredLanguage() {
  const chosen = localStorage.getItem("kavro.language");
  if (languages.includes(chosen)) return chosen;
  for (const wanted of navigator.languages || [navigator.language]) {
    const code = String(wanted).toLowerCase().slice(0, 2);
    if (languages.includes(code)) return code;
  }
  return "en";
}

export function setLanguage(code) {
  language = languages.includes(code) ? code : "en";
  localStorage.setItem("kavro.language", language);
  document.documentElement.lang = language === "zh" ? "zh-CN" : language;
}

export function currentLanguage() {
  return language;
}

// "%s", "%d", "%.1f" in order, or "%2$s" by number.
export function t(zh, ...args) {
  const row = rows[zh];
  const text = row ? row[language] || zh : zh;
  let next = 0;
  return text.replace(/%(?:(\d+)\$)?([-.\d]*)([sdf%])/g, (match, index, width, kind) => {
    if (kind === "%") return "%";
    const value = args[index ? Number(index) - 1 : next++];
    if (kind === "f") {
      const digits = /\.(\d+)/.exec(width);
      return Number(value).toFixed(digits ? Number(digits[1]) : 6);
    }
    return kind === "d" ? String(Math.trunc(Number(value))) : String(value);
  });
}
