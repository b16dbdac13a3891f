/*
 * Creates a uniquely named folder, points the two environment variables into it and undoes both at
 * the end. The environment belongs to the whole process, so only one such object should live at a
 * time.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavro::test {

TTempHome::TTempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FDir = pattern + "/";
  setenv("KAVRO_HOME", FDir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (FDir + "xdg").c_str(), 1);
}

TTempHome::~TTempHome() {
  unsetenv("KAVRO_HOME");
  unsetenv("XDG_CONFIG_HOME");
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(FDir, ec);
}

void TTempHome::WriteText(const std::string& relative, const std::string& text) const {
  const std::filesystem::path path = Path(relative);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string TTempHome::ReadText(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kavro::test
