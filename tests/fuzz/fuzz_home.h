#pragma once
// A throw-away program folder for a fuzz run: created once, removed at exit.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavro::fuzz {

inline const std::string& Home() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string& home = *new std::string([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    setenv("KAVRO_HOME", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (pattern + "/xdg").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Home(), ec);
    });
    return pattern + "/";
  }());
  return home;
}

}  // namespace kavro::fuzz
