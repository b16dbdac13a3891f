#pragma once
// Prompts that answer by script and remember what the window asked and said.
#include <string>
#include <vector>

#include "prompts.h"

namespace kavro::test {

struct TPromptLog {
  std::vector<std::string> Notices, Questions, Informed, Opened;
  std::vector<std::pair<std::string, std::string>> Secrets;  // text, secret
  bool Answer = true;  // to every Yes/No question

  void Install(TPrompts& p) {
    p.Notice = [this](const QString& text) { Notices.push_back(text.toStdString()); };
    p.Question = [this](const QString& text) {
      Questions.push_back(text.toStdString());
      return Answer;
    };
    p.Information = [this](const QString& text) { Informed.push_back(text.toStdString()); };
    p.Secret = [this](const QString& text, const QString& secret) {
      Secrets.emplace_back(text.toStdString(), secret.toStdString());
    };
    p.Open = [this](const QUrl& url) { Opened.push_back(url.toString().toStdString()); };
  }
};

}  // namespace kavro::test
