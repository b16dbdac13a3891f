#pragma once
// Core texts are UTF-8 std::string; widgets take QString. Also the two label looks the
// window uses for headings and hints.
#include <string>

#include <QFont>
#include <QString>

namespace kavro {

inline QString Q(const std::string& text) { return QString::fromStdString(text); }

// A heading: the label in bold.
template <typename Label>
Label* Bold(Label* label) {
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

// A hint: the label in grey.
template <typename Label>
Label* Grey(Label* label) {
  label->setStyleSheet("color: gray");
  return label;
}

}  // namespace kavro
