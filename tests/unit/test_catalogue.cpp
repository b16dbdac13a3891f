#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "i18n/catalogue.h"

namespace kavro {
namespace {

class CatalogueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetUiLanguage(ulAuto);
    unsetenv("LC_ALL");
  }
};

std::vector<std::string> Placeholders(const std::string& text) {
  static const std::regex re(R"(%(\d+\$)?[-+ #0]*\d*(\.\d+)?[sdfxu%])");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

TEST_F(CatalogueTest, EveryRowIsCompleteUniqueAndKeepsItsPlaceholders) {
  const auto& rows = CatalogueRows();
  ASSERT_GT(rows.size(), 20u);
  std::set<std::string> keys;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Zh);
    EXPECT_FALSE(row.Ja.empty());
    EXPECT_FALSE(row.En.empty());
    EXPECT_TRUE(keys.insert(row.Zh).second) << "duplicate Chinese text";
    auto zh = Placeholders(row.Zh), ja = Placeholders(row.Ja), en = Placeholders(row.En);
    const bool positional = std::any_of(zh.begin(), zh.end(), [](const std::string& p) { return p.find('$') != std::string::npos; });
    if (positional) {  // numbered arguments may stand in any order
      std::sort(zh.begin(), zh.end());
      std::sort(ja.begin(), ja.end());
      std::sort(en.begin(), en.end());
    }
    EXPECT_EQ(zh, ja);
    EXPECT_EQ(zh, en);
  }
}

// How many texts the `call` pattern finds in the files under `folder` ending in one of `exts`;
// each one's first group must be a catalogue row.
int CheckCataloguedTexts(const std::string& folder, const std::set<std::string>& exts, const std::regex& call) {
  std::set<std::string> keys;
  for (const auto& row : CatalogueRows()) keys.insert(row.Zh);
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!exts.count(entry.path().extension().string())) continue;
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      ++seen;
      EXPECT_TRUE(keys.count((*it)[1].str())) << entry.path() << ": " << (*it)[1].str();
    }
  }
  return seen;
}

// Every text the code passes through Tr or TrFormat must have its row, and so must every
// caption and text hint the window translates by widget name.
TEST_F(CatalogueTest, EveryTranslatedLiteralInTheSourcesHasARow) {
  static const std::regex call(
      R"re((?:\bTr(?:Format)?\(\s*|Named\(new Q\w+\(|setPlaceholderText\()"((?:[^"\\]|\\.)*)")re");
  EXPECT_GT(CheckCataloguedTexts(KAVRO_SOURCE_DIR "/src", {".cpp", ".h"}, call), 10);
}

// The console in the browser looks its texts up by their Chinese text, through t("...") (the
// display screen through label("...")) and its pages' titles: each must have its row, or the
// page shows Chinese in every language.
TEST_F(CatalogueTest, EveryTextOfTheConsoleHasARow) {
  static const std::regex call(R"re((?:\b(?:t|label)\(\s*|\btitle: )"((?:[^"\\]|\\.)*)")re");
  EXPECT_GT(CheckCataloguedTexts(KAVRO_SOURCE_DIR "/console", {".js"}, call), 100);
}

// The window's texts also come from tables of captions (list headers, selector entries):
// every literal in the window's sources that holds Chinese must have its row.
TEST_F(CatalogueTest, EveryChineseLiteralOfTheWindowHasARow) {
  std::set<std::string> keys;
  for (const auto& row : CatalogueRows()) keys.insert(row.Zh);
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  const auto chinese = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0xE3 && byte <= 0xE9;  // lead bytes of U+3000..U+9FFF
    });
  };
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KAVRO_SOURCE_DIR "/src/gui")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(' ') != std::string::npos && line.compare(line.find_first_not_of(' '), 2, "//") == 0)
        continue;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), literal); it != std::sregex_iterator(); ++it) {
        const std::string text = (*it)[1].str();
        if (!chinese(text)) continue;
        ++seen;
        EXPECT_TRUE(keys.count(text)) << entry.path() << ": " << text;
      }
    }
  }
  EXPECT_GT(seen, 100);
}

TEST_F(CatalogueTest, LookupFollowsTheLanguage) {
  SetUiLanguage(ulEn);
  EXPECT_EQ(Tr("服务"), "Service");
  EXPECT_EQ(Tr("合成并播放"), "Synthesize && play");
  EXPECT_EQ(Tr("没有这个音色：") + "v-1", "no such voice: v-1");
  EXPECT_EQ(Tr("不在目录里的话"), "不在目录里的话");
  SetUiLanguage(ulJa);
  EXPECT_EQ(Tr("服务"), "サービス");
  EXPECT_EQ(Tr("不在目录里的话"), "不在目录里的话");
  SetUiLanguage(ulZh);
  EXPECT_EQ(Tr("服务"), "服务");
  EXPECT_EQ(Tr("没有这个音色：") + "v-1", "没有这个音色：v-1");
  EXPECT_EQ(Tr("anything at all"), "anything at all");
}

TEST_F(CatalogueTest, AutoFollowsTheLocale) {
  SetUiLanguage(ulAuto);
  const struct {
    const char* locale;
    TUiLang lang;
    const char* service;
  } cases[] = {{"ja_JP.UTF-8", ulJa, "サービス"}, {"de_DE.UTF-8", ulEn, "Service"}, {"zh_CN.UTF-8", ulZh, "服务"},
               {"C", ulEn, "Service"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    setenv("LC_ALL", c.locale, 1);
    EXPECT_EQ(CurrentUiLanguage(), c.lang);
    EXPECT_EQ(Tr("服务"), c.service);
  }
}

TEST_F(CatalogueTest, FormattingAfterLookup) {
  SetUiLanguage(ulEn);
  EXPECT_EQ(TrFormat("绑定 %1$s 指向的音色 %2$s 已经不在了,没打进包里", "CCA:zh:male", "v-1"),
            "the voice v-1 referenced by binding CCA:zh:male no longer exists and was left out");
  SetUiLanguage(ulZh);
  EXPECT_EQ(TrFormat("绑定 %1$s 指向的音色 %2$s 已经不在了,没打进包里", "CCA:zh:male", "v-1"),
            "绑定 CCA:zh:male 指向的音色 v-1 已经不在了,没打进包里");
}

TEST_F(CatalogueTest, LanguageCodesNamesAndFonts) {
  EXPECT_EQ(ParseUiLang(" JA "), ulJa);
  EXPECT_EQ(ParseUiLang("fr"), ulAuto);
  for (TUiLang l : {ulAuto, ulZh, ulJa, ulEn}) EXPECT_EQ(ParseUiLang(UiLangCode(l)), l);
  SetUiLanguage(ulJa);
  EXPECT_EQ(UiLangDisplayName(ulAuto), "自動");
  EXPECT_EQ(UiLangDisplayName(ulEn), "English");
  const auto fonts = UiFontCandidates(ulJa);
  EXPECT_EQ(fonts.front(), "Yu Gothic UI");
  EXPECT_NE(std::find(fonts.begin(), fonts.end(), "Noto Sans CJK JP"), fonts.end());
}

}  // namespace
}  // namespace kavro
