#pragma once
// What the process learns from its environment: locale, folders.
#include <string>

namespace kavro {

// The first non-empty of LC_ALL, LC_MESSAGES and LANG ("" when none is set).
std::string UserLocaleName();
// Folder of the running executable, or KAVRO_HOME when set; always ends with "/".
std::string ProgramDir();
// Folder of the running executable, whatever KAVRO_HOME says; ends with "/".
std::string ExecutableDir();
// A file that ships with the program (a helper library or program): in ProgramDir when it
// is there, else beside the executable, so that a separate data folder still finds them.
std::string ProgramFile(const std::string& name);
// $XDG_CONFIG_HOME, else ~/.config; ends with "/"; "" when neither can be found.
std::string UserConfigDir();

}  // namespace kavro
