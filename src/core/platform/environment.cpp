/*
 * Works out the program's folders and the user's locale from environment variables and the /proc
 * link to the executable. An unset variable and an empty one count the same. An empty folder stays
 * empty instead of gaining a slash, which would make it the root.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <filesystem>

namespace kavro {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string UserLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = EnvOrEmpty(name);
    if (!v.empty()) return v;
  }
  return "";
}

std::string ExecutableDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the current folder stands in for the executable's.
  if (ec) return WithSlash(std::filesystem::current_path(ec).string());
  return WithSlash(exe.parent_path().string());
}

std::string ProgramDir() {
  if (std::string home = EnvOrEmpty("KAVRO_HOME"); !home.empty()) return WithSlash(home);
  return ExecutableDir();
}

std::string ProgramFile(const std::string& name) {
  const std::string inProgramDir = ProgramDir() + name;
  std::error_code ec;
  if (std::filesystem::exists(inProgramDir, ec)) return inProgramDir;
  const std::string besideExecutable = ExecutableDir() + name;
  // When neither folder has the file, the ProgramDir path comes back, so a returned path does not
  // prove that the file exists.
  return std::filesystem::exists(besideExecutable, ec) ? besideExecutable : inProgramDir;
}

std::string UserConfigDir() {
  if (std::string xdg = EnvOrEmpty("XDG_CONFIG_HOME"); !xdg.empty()) return WithSlash(xdg);
  if (std::string home = EnvOrEmpty("HOME"); !home.empty()) return WithSlash(home) + ".config/";
  return "";
}

}  // namespace kavro
