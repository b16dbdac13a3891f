// The fallback voice: which espeak-ng voice speaks a line, and that it speaks in parallel
// callers' turn without mixing their lines.
#include <gtest/gtest.h>

#include <thread>

#include "engine/espeak_voice.h"

namespace kavro {
namespace {

TEST(EspeakVoiceTest, VoiceByScriptThenLanguage) {
  const struct {
    const char* text;
    const char* language;
    TTtsGender gender;
    const char* voice;
  } cases[] = {
      {"Flight CA981", "en", tgFemale, "en+f3"}, {"CA981 航班", "en", tgAuto, "cmn"},
      {"搭乗口へ", "zh", tgMale, "ja+m3"},       {"Bonjour", "fr-FR", tgAuto, "fr"},
      {"Gate B12", "zh", tgAuto, "en"},          {"Gate B12", "auto", tgAuto, "en"},
      {"안녕하세요", "", tgAuto, "ko"},
  };
  for (const auto& c : cases) EXPECT_EQ(EspeakVoiceName(c.text, c.language, c.gender), c.voice) << c.text;
}

TEST(EspeakVoiceTest, ParallelCallersEachGetTheirOwnLine) {
  const TPcmBuffer english = EspeakSpeak("Flight CA981 is now boarding", "en", tgAuto);
  const TPcmBuffer chinese = EspeakSpeak("航班现在开始登机", "zh", tgAuto);
  ASSERT_GT(english.SampleRate, 0);
  EXPECT_GT(english.DurationMs(), 1000);
  EXPECT_GT(chinese.DurationMs(), 1000);
  std::vector<TPcmBuffer> answers(6);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] {
      answers[i] = i % 2 ? EspeakSpeak("Flight CA981 is now boarding", "en", tgAuto)
                         : EspeakSpeak("航班现在开始登机", "zh", tgAuto);
    });
  for (auto& t : callers) t.join();
  // Each caller got its own line whole: no samples of another's, none lost.
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_NEAR(answers[i].DurationMs(), (i % 2 ? english : chinese).DurationMs(), 50) << i;
}

}  // namespace
}  // namespace kavro
