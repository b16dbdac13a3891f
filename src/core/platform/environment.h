#pragma once
// What the process learns from its environment: locale, folders.
#include <string>

namespace kavro {

// The first non-empty of LC_ALL, LC_MESSAGES and LANG ("" when none is set).
std::string UserLocaleName();
// Folder of the running executable, or KAVRO_HOME when set; always ends with "/".
std::string ProgramDir();
// $XDG_CONFIG_HOME, else ~/.config; ends with "/"; "" when neither can be found.
std::string UserConfigDir();

}  // namespace kavro
