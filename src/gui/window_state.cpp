/*
 * Turns the window's geometry and page into a small JSON file and back. Both directions report
 * problems through the log source "window" and let the program carry on.
 */
#include "window_state.h"

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/json_file.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/files.h"

namespace kavro {

namespace {
const char* const kSource = "window";
}

std::string WindowStatePath() { return TAppConfig::DataDir() + "window.json"; }

TWindowState LoadWindowState(const std::string& path) {
  TWindowState state;
  nlohmann::json doc;
  if (LoadJsonFile(path, doc, kSource, "the window opens at its default place") != jfRead) return state;
  state.Geometry = QByteArray::fromBase64(QByteArray::fromStdString(JsonTextMember(doc, "geometry")));
  // A missing page keeps the default -1; one that does not convert to an integer is set back to
  // -1.
  if (const nlohmann::json* page = JsonMember(doc, "page"); page && !JsonToInt(*page, state.Page)) state.Page = -1;
  return state;
}

void SaveWindowState(const std::string& path, const TWindowState& state) {
  nlohmann::ordered_json doc;
  // Geometry is raw bytes, which JSON text cannot hold as they are, hence base64.
  doc["geometry"] = state.Geometry.toBase64().toStdString();
  doc["page"] = state.Page;
  try {
    CreateDirectories(TAppConfig::DataDir());
    TDurableFile::WriteNow(path, JsonFileText(doc));
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot remember the window's place in %s: %s", path, e.what());
  }
}

}  // namespace kavro
