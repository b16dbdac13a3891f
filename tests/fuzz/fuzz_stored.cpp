// Arbitrary bytes as the program's stored files and as clone packs. The first byte picks
// what is read: 0 config.json, 1 voices.json, 2 a clone pack to import. Loading never
// crashes (a config.json that cannot be used is refused with an error), and whatever is
// saved afterwards is valid UTF-8 JSON.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "clonepack/clone_pack.h"
#include "config/json_file.h"
#include "fuzz_home.h"
#include "log/app_log.h"
#include "platform/files.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string home = kavro::fuzz::Home();
  if (size < 1) return 0;
  kavro::TAppLog::Clear();
  std::error_code ec;
  std::filesystem::remove_all(home + "data", ec);
  std::filesystem::remove_all(home + "clone", ec);
  const std::uint8_t target = data[0] % 3;
  ++data;
  --size;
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
