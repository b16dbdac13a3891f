// Arbitrary bytes as every file the service reads back and as clone packs. The first byte
// picks what is read: 0 config.json, 1 voices.json, 2 a clone pack to import, 3 board.json,
// 4 the cache's index.json, 5 a template file, 6 places.json. Loading never crashes or reads
// a value out of its range (a file that cannot be used is refused with an error or set
// aside), and whatever is saved afterwards is valid UTF-8 JSON.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "board/board.h"
#include "cache/wav_cache.h"
#include "clonepack/clone_pack.h"
#include "config/json_file.h"
#include "fuzz_home.h"
#include "log/app_log.h"
#include "platform/files.h"
#include "templates/place_names.h"
#include "templates/template_library.h"
#include "types/tts_types.h"

namespace {

void WriteRaw(const std::string& path, const std::uint8_t* data, std::size_t size) {
  kavro::CreateDirectories(std::filesystem::path(path).parent_path().string());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
}

void MustBeValid(const std::string& path) {
  if (!kavro::FileExists(path)) return;
  const kavro::TBytes bytes = kavro::ReadFileBytes(path);
  nlohmann::json doc;
  if (!kavro::IsValidUtf8(kavro::BytesView(bytes)) || !kavro::ParseJsonText(kavro::BytesView(bytes), doc)) __builtin_trap();
}

// The files read by the board, the cache, the templates and the place names.
void ReadOtherFile(std::uint8_t target, const std::string& home, const std::uint8_t* data, std::size_t size) {
  try {
    if (target == 3) {
      WriteRaw(home + "data/board.json", data, size);
      kavro::TBoard board(home + "data/board.json");
      (void)board.View("");
      MustBeValid(home + "data/board.json");
    } else if (target == 4) {
      WriteRaw(home + "cache/index.json", data, size);
      kavro::TWavCache cache(home + "cache/", 1 << 20);
      (void)cache.Stats();
    } else if (target == 5) {
      WriteRaw(home + "templates/fuzz.json", data, size);
      (void)kavro::LoadTemplates(home + "templates/");
    } else {
      WriteRaw(home + "data/places.json", data, size);
      (void)kavro::LoadPlaceNames(home + "data/places.json");
    }
  } catch (const kavro::ETtsError&) {
    // a file refused with its reason is a normal outcome
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string home = kavro::fuzz::Home();
  if (size < 1) return 0;
  kavro::TAppLog::Clear();
  std::error_code ec;
  std::filesystem::remove_all(home + "data", ec);
  std::filesystem::remove_all(home + "clone", ec);
  std::filesystem::remove_all(home + "cache", ec);
  std::filesystem::remove_all(home + "templates", ec);
  const std::uint8_t target = data[0] % 7;
  ++data;
  --size;
  if (target >= 3) {
    ReadOtherFile(target, home, data, size);
    return 0;
  }
  kavro::TAppConfig config;
  if (target == 0) WriteRaw(kavro::TAppConfig::ConfigFile(), data, size);
  try {
    config.Load();
  } catch (const std::runtime_error&) {
    return 0;  // a config.json that cannot be used stops the start, and is left as it is
  }
  if (target == 1) WriteRaw(kavro::TAppConfig::VoicesFile(), data, size);
  kavro::TVoiceLibrary library(config);
  library.Load();
  if (target == 2) {
    const std::string pack = home + "fuzz.cln";
    WriteRaw(pack, data, size);
    try {
      kavro::ImportClonePack(pack, library, config);
    } catch (const kavro::ETtsError&) {
      // a refused pack is a normal outcome
    }
  }
  config.Save();
  library.Save();
  MustBeValid(kavro::TAppConfig::ConfigFile());
  MustBeValid(kavro::TAppConfig::VoicesFile());
  return 0;
}
