#pragma once
// A throw-away installation folder: KAVRO_HOME and XDG_CONFIG_HOME point into it for the
// lifetime of the object, and it is removed afterwards.
#include <string>

namespace kavro::test {

class TTempHome {
 public:
  TTempHome();
  ~TTempHome();
  TTempHome(const TTempHome&) = delete;
  TTempHome& operator=(const TTempHome&) = delete;

  // Ends with "/".
  const std::string& Dir() const { return FDir; }
  std::string Path(const std::string& relative) const { return FDir + relative; }
  void WriteText(const std::string& relative, const std::string& text) const;
  std::string ReadText(const std::string& relative) const;

 private:
  std::string FDir;
};

}  // namespace kavro::test
