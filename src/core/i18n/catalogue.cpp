/*
 * Turns the Chinese text held in code into the text of the current UI language. The generated
 * catalogue is parsed into rows on first use, and an index from Chinese text to row number is
 * built over them; both are then kept unchanged, so lookups take no lock. Each lookup settles the
 * language first: the thread's own, else the process-wide choice, else the one detected from the
 * locale. A text that has no row or no translation falls back to the Chinese.
 */
#include "i18n/catalogue.h"

#include <atomic>
#include <unordered_map>

#include "platform/environment.h"
#include "types/text.h"

namespace kavro {

std::string_view CatalogueText();  // generated from catalogue.tsv

namespace {

std::atomic<TUiLang> gUiLang{ulAuto};

// Cells escape a line break as \n, a tab as \t and a backslash as \\.
std::string Unescape(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (std::size_t i = 0; i < cell.size(); ++i) {
    // A backslash that ends the cell has nothing to escape and is kept as it is.
    if (cell[i] == '\\' && i + 1 < cell.size()) {
      const char next = cell[++i];
      // Any character other than n or t stands for itself, which is how a doubled backslash
      // becomes one.
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += cell[i];
    }
  }
  return out;
}

std::vector<TCatalogueRow> ParseCatalogue(std::string_view text) {
  std::vector<TCatalogueRow> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without a line break this is size + 1, which still ends the loop.
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t t1 = line.find('\t');
    const std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    // A line with fewer than two tabs is skipped; a third tab would stay in the English cell.
    if (t2 == std::string_view::npos) continue;
    // Unescaped only after the split, so an escaped tab never separates cells.
    rows.push_back({Unescape(line.substr(0, t1)), Unescape(line.substr(t1 + 1, t2 - t1 - 1)),
                    Unescape(line.substr(t2 + 1))});
  }
  return rows;
}

// Chinese text -> row; the first row of a text wins.
const std::unordered_map<std::string_view, std::size_t>& Dictionary() {
  // The keys are views into the strings of the static rows, so those rows must never be changed or
  // moved.
  static const std::unordered_map<std::string_view, std::size_t> dict = [] {
    std::unordered_map<std::string_view, std::size_t> d;
    const auto& rows = CatalogueRows();
    d.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) d.emplace(rows[i].Zh, i);
    return d;
  }();
  return dict;
}

}  // namespace

const std::vector<TCatalogueRow>& CatalogueRows() {
  static const std::vector<TCatalogueRow> rows = ParseCatalogue(CatalogueText());
  return rows;
}

extern thread_local TUiLang tThreadLanguage;  // a request's own language, see thread_language.h

std::string Tr(std::string_view zh) {
  const TUiLang lang = tThreadLanguage != ulAuto ? tThreadLanguage : CurrentUiLanguage();
  if (lang == ulZh) return std::string(zh);
  const auto& dict = Dictionary();
  const auto it = dict.find(zh);
  if (it == dict.end()) return std::string(zh);
  const TCatalogueRow& row = CatalogueRows()[it->second];
  const std::string& cell = lang == ulJa ? row.Ja : row.En;
  // An empty cell marks a missing translation.
  return cell.empty() ? std::string(zh) : cell;
}

// Relaxed order is enough: no other data is published along with the value.
void SetUiLanguage(TUiLang lang) { gUiLang.store(lang, std::memory_order_relaxed); }

TUiLang CurrentUiLanguage() {
  const TUiLang stored = gUiLang.load(std::memory_order_relaxed);
  // While ulAuto is stored, detection runs again on every call.
  return stored != ulAuto ? stored : DetectUiLanguage();
}

TUiLang DetectUiLanguage() {
  const std::string locale = LowerAscii(UserLocaleName());
  // Only the prefix counts: "zh-TW" gives ulZh, and an empty or other locale gives English.
  if (StartsWith(locale, "zh")) return ulZh;
  if (StartsWith(locale, "ja")) return ulJa;
  return ulEn;
}

std::string UiLangCode(TUiLang lang) {
  switch (lang) {
    case ulZh: return "zh";
    case ulJa: return "ja";
    case ulEn: return "en";
    default: return "auto";
  }
}

TUiLang ParseUiLang(std::string_view text) {
  const std::string t = LowerAscii(Trim(text));
  if (t == "zh") return ulZh;
  if (t == "ja") return ulJa;
  if (t == "en") return ulEn;
  // Unknown text means ulAuto, so "auto" from UiLangCode reads back correctly.
  return ulAuto;
}

std::string UiLangDisplayName(TUiLang lang) {
  switch (lang) {
    case ulZh: return "中文";
    case ulJa: return "日本語";
    case ulEn: return "English";
    default: return Tr("自动");
  }
}

std::vector<std::string> UiFontCandidates(TUiLang lang) {
  // The Windows families first, then what a Debian desktop has.
  std::vector<std::string> fonts;
  switch (lang) {
    case ulZh: fonts = {"Microsoft YaHei UI", "Microsoft YaHei", "Segoe UI"}; break;
    case ulJa: fonts = {"Yu Gothic UI", "Meiryo UI", "Meiryo", "MS UI Gothic"}; break;
    case ulEn: fonts = {"Segoe UI", "Tahoma"}; break;
    default: fonts = {"Segoe UI"}; break;
  }
  // Japanese text takes the Japanese glyph forms first.
  const char* cjk[] = {"Noto Sans CJK SC", "Noto Sans CJK JP"};
  if (lang == ulJa) std::swap(cjk[0], cjk[1]);
  for (const char* linux : {cjk[0], cjk[1], "Noto Sans", "DejaVu Sans"}) fonts.emplace_back(linux);
  return fonts;
}

}  // namespace kavro
