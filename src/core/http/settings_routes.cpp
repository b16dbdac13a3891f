// The settings table over HTTP: every row with its type, value and checks, and changes that are
// checked whole, saved, and carried into the running service as a reload carries them.
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "config/settings.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "platform/pg_connection.h"
#include "types/names.h"
#include "types/text.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Settings whose value may hold a password: written, never read back.
bool SecretSetting(const std::string& name) { return name == "library.postgres"; }

// Builds the dotted name by which clients address a setting, such as library.postgres.
// HandleSettingsChange() looks for this same form among the members of the request to choose the
// rows of its answer.
std::string RowName(const TSettingRow& row) { return std::string(row.Section) + "." + row.Key; }

const char* EffectName(TSettingEffect effect) {
  switch (effect) {
    case seStart: return "start";
    case seFiles: return "files";
    case seWindow: return "window";
    // seReload ends here. An effect added to the enum needs its own case, or clients would read
    // that a change applies at once.
    default: return "reload";
  }
}

// Trimming lets the table put spaces after its commas: "on, off" gives "on" and "off". RowJson()
// lists these names and Fault() checks against them, so what is offered is what is accepted.
std::vector<std::string> ChoiceNames(const TChoiceSetting& field) {
  std::vector<std::string> names;
  for (const std::string& name : SplitText(field.Names, ',')) names.push_back(Trim(name));
  return names;
}

// The listing, the defaults and the undo in HandleSettingsChange() all read a setting through
// here, so they agree on its JSON form.
ojson Value(const TSettingRow& row, const TSettings& settings) { return SettingsSection(settings, row.Section)[row.Key]; }

ojson RowJson(const TSettingRow& row, const TSettings& settings) {
  // Indexed by the position of the type that row.Field holds. The words must stay in the order of
  // the variant's types; a type added or moved there needs the same change here.
  static const char* const kTypes[] = {"integer", "number", "boolean", "text", "list", "choice"};
  static const TSettings kDefaults;
  const std::string name = RowName(row);
  ojson item{{"name", name}, {"type", kTypes[row.Field.index()]}, {"takes_effect", EffectName(row.Effect)}};
  if (GuardedSetting(name)) item["read_only"] = true;
  item["description"] = Tr(SettingPurpose(name));
  // The stored text is not copied into the item. An empty value next to "set" being true means
  // hidden, and "set" being false means there is nothing to hide.
  if (SecretSetting(name)) {
    const std::string value = Value(row, settings).get<std::string>();
    item["value"] = "";
    item["secret"] = true;
    item["set"] = !value.empty();
    if (!value.empty()) item["location"] = PgLocation(value);
  } else {
    item["value"] = Value(row, settings);
  }
  item["default"] = Value(row, kDefaults);
  if (const auto* number = std::get_if<TIntSetting>(&row.Field)) {
    item["min"] = number->Lo;
    // The largest int stands for "no upper bound" and is left out, so that clients do not take it
    // for a real limit. Fault() chooses its wording by the same test.
    if (number->Hi != std::numeric_limits<int>::max()) item["max"] = number->Hi;
  }
  if (const auto* real = std::get_if<TFloatSetting>(&row.Field)) {
    // As written in the table (0.01, not the float nearest to it).
    item["min"] = std::round(double{real->Lo} * 10000) / 10000;
    // A float 0.01 widened to double is about 0.0099999998; times 10000 and rounded it is 100, and
    // divided again it is 0.01. A bound with more than four decimals would lose the rest.
    item["max"] = std::round(double{real->Hi} * 10000) / 10000;
  }
  if (const auto* choice = std::get_if<TChoiceSetting>(&row.Field)) item["choices"] = ChoiceNames(*choice);
  return item;
}

// Empty when `value` suits the row; else why not, naming the setting.
std::string Fault(const TSettingRow& row, const json& value) {
  const std::string name = RowName(row);
  return std::visit(
      [&](const auto& field) -> std::string {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, TIntSetting>) {
          // A float without a fraction counts as whole, so 5.0 passes, while 5.5 and the text "5"
          // do not.
          const bool whole = value.is_number_integer() || (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
          // Compared as a double, so an integer too large for int is refused by the bounds and not
          // wrapped into range by a conversion.
          const double number = value.is_number() ? value.get<double>() : 0;
          if (!whole || number < field.Lo || number > field.Hi)
            return field.Hi == std::numeric_limits<int>::max()
                       ? TrFormat("%s 要是不小于 %d 的整数", name, field.Lo)
                       : TrFormat("%s 要是 %d 到 %d 的整数", name, field.Lo, field.Hi);
        } else if constexpr (std::is_same_v<T, TFloatSetting>) {
          // Anything that is not a number becomes NaN, which isfinite() turns down, so a wrong
          // type and a value out of range share one message.
          const double number = value.is_number() ? value.get<double>() : std::nan("");
          if (!std::isfinite(number) || number < field.Lo || number > field.Hi)
            return TrFormat("%s 要是 %s 到 %s 之间的数", name, fmt::format("{:g}", field.Lo), fmt::format("{:g}", field.Hi));
        } else if constexpr (std::is_same_v<T, TBoolSetting>) {
          if (!value.is_boolean()) return TrFormat("%s 要是 true 或 false", name);
        } else if constexpr (std::is_same_v<T, TTextSetting>) {
          if (!value.is_string()) return TrFormat("%s 要是文字", name);
        } else if constexpr (std::is_same_v<T, TListSetting>) {
          // A value that is no array makes the loop run over an empty one and stays refused. An
          // empty list passes.
          bool texts = value.is_array();
          for (const json& item : texts ? value : json::array()) texts = texts && item.is_string();
          if (!texts) return TrFormat("%s 要是文字的列表", name);
        } else {
          const std::vector<std::string> names = ChoiceNames(field);
          if (!value.is_string() || std::find(names.begin(), names.end(), value.get<std::string>()) == names.end())
            return TrFormat("%s 只能是这些值之一:%s", name, field.Names);
        }
        return "";
      },
      row.Field);
}

}  // namespace

THttpReply TTtsHttpServer::HandleSettings() {
  const TSettings settings = FConfig.Settings();
  ojson rows = ojson::array();
  for (const TSettingRow& row : SettingRows()) rows.push_back(RowJson(row, settings));
  return SendJson(200, ojson{{"settings", std::move(rows)}});
}

// Works in three stages: check every member, apply and save, then pass the former settings on. A
// failed save takes the change back before the error is returned.
THttpReply TTtsHttpServer::HandleSettingsChange(const THttpRequest& request) {
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  // Every value is checked before any is taken: a refused change changes nothing.
  json sections = json::object();
  std::string changed;
  for (const auto& [name, value] : doc.items()) {
    const TSettingRow* row = FindSettingRow(name);
    if (!row) return SendError(400, "bad_request", TrFormat("没有“%s”这个设置", ValidUtf8(name)));
    // A stolen key must not widen who gets in or change what the node runs.
    if (GuardedSetting(name))
      return SendError(403, "forbidden",
                       TrFormat("%s 决定谁能连进来、节点运行或信任什么,不能通过 HTTP 改:在本机改 config.json 再发 SIGHUP(或重启),或者在窗口的设置页改", name));
    if (const std::string fault = Fault(*row, value); !fault.empty()) return SendError(400, "bad_request", fault);
    // Regroups the flat names into the nested layout that ReadSettings() takes: a member "a.b"
    // with the value 5 becomes b inside a.
    sections[row->Section][row->Key] = value;
    changed += (changed.empty() ? "" : ", ") + name;
  }
  // The body {} is valid JSON and passes every check above, so it has to be caught here.
  if (sections.empty()) return SendError(400, "bad_request", Tr("请求里没有要改的设置"));
  const TSettings before = FConfig.Settings();
  FConfig.ChangeSettings([&](TSettings& s) { ReadSettings(sections, s); });
  if (THttpReply refused; !SaveConfig(refused)) {
    // What is in force stays what is on disk.
    FConfig.ChangeSettings([&](TSettings& s) {
      // Puts back only the settings this request named, so that a change made to another setting
      // in the meantime is kept.
      for (const auto& [section, members] : sections.items())
        for (const auto& [key, value] : members.items()) {
          // The row needs no test for null, as sections was filled from rows that FindSettingRow()
          // had found.
          const TSettingRow* row = FindSettingRow(section + "." + key);
          ReadSettings(json{{section, {{key, json(Value(*row, before))}}}}, s);
        }
    });
    return refused;
  }
  if (FParts.TakeSettings) FParts.TakeSettings(before);
  const TSettings after = FConfig.Settings();
  ojson rows = ojson::array();
  for (const TSettingRow& row : SettingRows())
    if (doc.contains(RowName(row))) {
      // In force now, or saved and waiting for the next start (or the window).
      ojson item = RowJson(row, after);
      item["in_force"] = row.Effect == seReload;
      rows.push_back(std::move(item));
    }
  // Only the names go into the audit note, not the values, since a value may hold a password.
  return Noted("settings changed: " + changed, SendJson(200, ojson{{"settings", std::move(rows)}}));
}

}  // namespace kavro
