#pragma once
// Core texts are UTF-8 std::string; widgets take QString.
#include <string>

#include <QString>

namespace kavro {

inline QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace kavro
