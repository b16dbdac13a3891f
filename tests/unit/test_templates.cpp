// Announcement templates filled in with flight data, read as announcers read them.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "i18n/catalogue.h"
#include "support/temp_home.h"
#include "templates/template_filling.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

using json = nlohmann::json;

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(ulEn); }
  void TearDown() override { SetUiLanguage(ulAuto); }

  TAnnouncementTemplate Template(const std::string& name) {
    const auto all = LoadTemplates(home.Path("data/templates"));
    EXPECT_TRUE(all.count(name)) << name;
    return all.count(name) ? all.at(name) : TAnnouncementTemplate{};
  }
  TPlaceNames Places() { return LoadPlaceNames(home.Path("data/places.json")); }
  // The error message FillTemplate raises, or "" when it fills the template.
  std::string Refusal(const std::string& name, const json& request) {
    try {
      FillTemplate(Template(name), request, Places(), true, bindings);
      return "";
    } catch (const ETtsError& e) {
      EXPECT_EQ(e.HttpStatus(), 400);
      return e.what();
    }
  }

  test::TTempHome home;
  // Air China speaks English by its own voice; every other language by the defaults.
  const std::vector<std::pair<std::string, std::string>> bindings{{TAppConfig::AirlineKey("CCA", "en", tgFemale), "v-1"},
                                                                  {TAppConfig::AirlineKey("MU", "auto", tgAuto), "v-2"}};
  const json flight{{"airline", "CCA"}, {"flight", "CA981"}, {"destination", "FRA"}, {"gate", "B12"}, {"old_gate", "A3"},
                    {"time", "14:05"},  {"minutes", 40},     {"belt", "7"},           {"counter", "H12"}};
};

TEST_F(TemplatesTest, EveryStandardTemplateSpeaksInEveryLanguage) {
  const struct {
    const char* name;
    const char* language;
    std::vector<const char*> spoken;  // each found in the text as spoken
  } cases[] = {
      {"boarding", "en", {"Air China flight C A nine eight one to Frankfurt", "gate B one two"}},
      {"boarding", "zh", {"中国国际航空C A 九八幺次航班", "法兰克福", "B十二号登机口"}},
      {"boarding", "ja", {"中国国際航空", "フランクフルト", "B十二番搭乗口"}},
      {"final_call", "en", {"Final call", "C A nine eight one", "gate B one two"}},
      {"gate_change", "en", {"gate B one two instead of gate A three"}},
      {"gate_change", "zh", {"A三号登机口改为B十二号登机口"}},
      {"delay", "en", {"fourteen oh five"}},
      {"delay", "zh", {"十四点零五分"}},
      {"delay", "ja", {"十四時五分"}},
      {"delay_minutes", "en", {"about 40 minutes"}},
      {"cancellation", "ja", {"欠航", "フランクフルト"}},
      {"baggage_belt", "en", {"belt seven"}},
      {"checkin_open", "en", {"counter H twelve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.language);
    json request = flight;
    request["languages"] = {c.language};
    const TFilledTemplate filled = FillTemplate(Template(c.name), request, Places(), true, bindings);
    ASSERT_EQ(filled.Spoken.size(), 1u);
    for (const char* part : c.spoken) EXPECT_NE(filled.Spoken[0].second.find(part), std::string::npos) << filled.Spoken[0].second;
  }
  // The parts: the template's chime, then each language in the order asked, paused between,
  // routed by the airline and read as flight information.
  json request = flight;
  request["languages"] = {"en", "zh"};
  const TFilledTemplate both = FillTemplate(Template("boarding"), request, Places(), true, bindings);
  ASSERT_EQ(both.Parts.size(), 4u);
  EXPECT_EQ(both.Parts[0], json({{"chime", "two-note"}}));
  EXPECT_EQ(both.Parts[1]["language"], "en");
  EXPECT_EQ(both.Parts[1]["airline"], "CCA");
  EXPECT_EQ(both.Parts[1]["normalize"], "on");
  EXPECT_EQ(both.Parts[2], json({{"pause_ms", 600}}));
  EXPECT_EQ(both.Parts[3]["language"], "zh");
  EXPECT_FALSE(both.Parts[3].contains("airline"));  // no Chinese voice of its own: the defaults speak
}

TEST_F(TemplatesTest, AnAirlinesBindingRoutesTheLanguagesItServes) {
  const struct {
    const char* airline;
    const char* boundLanguage;  // as the binding route takes it
    TTtsGender boundGender;
    const char* spoken;
    bool routed;
  } cases[] = {
      {"CCA", "en", tgFemale, "en", true},  {"CCA", "en", tgFemale, "zh", false}, {"CCA", "auto", tgAuto, "zh", true},
      {"CCA", "auto", tgMale, "ja", true},  {"CCA", "", tgAuto, "en", true},      {"CAX", "auto", tgAuto, "zh", false},
      {"cca", "zh-CN", tgAuto, "zh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.airline) + ":" + c.boundLanguage + " speaking " + c.spoken);
    const std::vector<std::pair<std::string, std::string>> bound{
        {TAppConfig::AirlineKey(c.airline, c.boundLanguage, c.boundGender), "v-9"}};
    json request = flight;
    request["languages"] = {c.spoken};
    const TFilledTemplate filled = FillTemplate(Template("boarding"), request, Places(), true, bound);
    const json& line = filled.Parts.back();
    EXPECT_EQ(line.contains("airline"), c.routed) << line.dump();
  }
}

TEST_F(TemplatesTest, WhatIsMissingIsNamed) {
  // By the caption a reader knows, with the member's name beside it.
  for (const auto& [slot, caption] : std::vector<std::pair<std::string, std::string>>{
           {"airline", "Airline code"}, {"flight", "Flight"}, {"destination", "Destination airport"}, {"gate", "Gate"}}) {
    json request = flight;
    request.erase(slot);
    EXPECT_EQ(Refusal("boarding", request),
              "slot \"" + caption + "\" (" + slot + ") is missing: template \"Boarding\" needs it");
  }
  json unknown = flight;
  unknown["destination"] = "XYZ";
  unknown["languages"] = {"zh", "ja"};
  EXPECT_EQ(Refusal("boarding", unknown), "no name for airport XYZ in zh (add it to places.json or give destination.zh)");
  unknown["destination"] = {{"code", "XYZ"}, {"zh", "某地"}};
  EXPECT_EQ(Refusal("boarding", unknown), "no name for airport XYZ in ja (add it to places.json or give destination.ja)");
  unknown["destination"]["ja"] = "どこか";
  EXPECT_EQ(Refusal("boarding", unknown), "");  // a name given per language wins
  json airline = flight;
  airline["airline"] = "ZZZ";
  EXPECT_EQ(Refusal("boarding", airline), "no name for airline ZZZ in zh (add it to places.json or give airline.zh)");
  json korean = flight;
  korean["languages"] = {"ko"};
  EXPECT_EQ(Refusal("boarding", korean), "template boarding has no text in ko");
  korean["languages"] = "zh";
  EXPECT_EQ(Refusal("boarding", korean).rfind("\"languages\" must be an array", 0), 0u);
  // Sizes are checked before anything is filled in.
  json huge = flight;
  huge["flight"] = std::string(10 << 20, '9');
  EXPECT_EQ(Refusal("boarding", huge), "the value of slot \"Flight\" (flight) is longer than 200 characters");
  huge["flight"] = std::string(200, '9');
  EXPECT_EQ(Refusal("boarding", huge), "");
  huge = flight;
  huge["destination"] = {{"code", "XYZ"}, {"zh", std::string(300, 'x')}};
  EXPECT_EQ(Refusal("boarding", huge), "the value of slot \"Destination airport\" (destination) is longer than 200 characters");
  json many = flight;
  many["languages"] = std::vector<std::string>(100000, "zh");
  EXPECT_EQ(Refusal("boarding", many), "\"languages\" may name 16 languages at most");
}

TEST_F(TemplatesTest, TheOperatorsEditsAreUsedAndKept) {
  Template("boarding");  // the standard files are written
  home.WriteText("data/templates/boarding.json",
                 R"({"slots":["flight","destination","gate"],"chime":"","pause_ms":300,
                     "texts":{"en":"Now boarding: {flight} for {destination}, gate {gate}."}})");
  home.WriteText("data/places.json", R"({"airports":{"XYZ":{"en":"Xanadu"}},"airlines":{}})");
  home.WriteText("data/templates/broken.json", "{ not json");
  json request = flight;
  request["destination"] = "XYZ";
  const TFilledTemplate filled = FillTemplate(Template("boarding"), request, Places(), true, bindings);
  ASSERT_EQ(filled.Parts.size(), 1u);  // no chime, one language
  EXPECT_EQ(filled.Texts[0].second, "Now boarding: CA981 for Xanadu, gate B12.");
  // A value is filled in once, as it is: marks in it stay text.
  json marks = request;
  marks["flight"] = "{gate}{destination}";
  marks["gate"] = "{flight}";
  EXPECT_EQ(FillTemplate(Template("boarding"), marks, Places(), true, bindings).Texts[0].second,
            "Now boarding: {gate}{destination} for Xanadu, gate {flight}.");
  EXPECT_EQ(LoadTemplates(home.Path("data/templates")).size(), StandardTemplateNames().size() + 1);
  EXPECT_NE(Template("broken").Error.find("broken.json"), std::string::npos);
  // A file that cannot be read (even by root: the system refuses to read this one) is listed
  // with its reason beside the others.
  std::filesystem::create_symlink("/proc/self/mem", home.Path("data/templates/unreadable.json"));
  EXPECT_NE(Template("unreadable").Error.find("unreadable.json cannot be read"), std::string::npos)
      << Template("unreadable").Error;
  EXPECT_TRUE(Template("boarding").Error.empty());
  // Loading again writes no standard file over the operator's.
  EXPECT_NE(home.ReadText("data/templates/boarding.json").find("Now boarding"), std::string::npos);
  // A places file that is not JSON is refused with its name, and left as it is.
  home.WriteText("data/places.json", "{ broken");
  try {
    Places();
    ADD_FAILURE() << "a broken places.json was read";
  } catch (const ETtsError& e) {
    EXPECT_NE(std::string(e.what()).find("places.json is not valid JSON"), std::string::npos) << e.what();
  }
  EXPECT_EQ(home.ReadText("data/places.json"), "{ broken");
  // A folder in its place is refused the same way (503), not an internal error.
  std::filesystem::remove(home.Path("data/places.json"));
  std::filesystem::create_directory(home.Path("data/places.json"));
  try {
    Places();
    ADD_FAILURE() << "a folder was read as places.json";
  } catch (const ETtsError& e) {
    EXPECT_EQ(e.HttpStatus(), 503);
    EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kavro
