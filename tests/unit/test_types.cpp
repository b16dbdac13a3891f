/*
 * Checks the small value types and text helpers by example: names and labels, request tidying,
 * error statuses, audio length, hashing, Base64 and parsing. The fixture forces the English
 * interface before each test, since several expected labels are translated, and returns the choice
 * to automatic afterwards. Larger groups of cases are tables walked in a loop, with a trace naming
 * the row, so one wrong row does not hide the rest.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "types/base64.h"
#include "types/names.h"
#include "types/sha256.h"
#include "types/tts_types.h"

namespace kavro {
namespace {

class TypesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(ulEn); }
  // The language setting outlives the test object. LanguageNamesAndLabels leaves it on Japanese,
  // and without this reset tests outside the fixture would inherit that.
  void TearDown() override { SetUiLanguage(ulAuto); }
};

// What follows "-" or "_" is dropped, so "en-US_x" gives "en". A digit or an inner blank makes the
// code invalid, and the result is the same empty string that "auto" gives. Well-formed but unknown
// codes such as "xx" pass through.
TEST_F(TypesTest, NormalizeLanguageTable) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ZH-cn", "zh"}, {" Jp ", "ja"},  {"kr", "ko"},  {"auto", ""},     {"AUTO", ""},  {"", ""},
      {"zh1", ""},     {"中文", "zh"},  {"e n", ""},   {"zh_TW", "zh"},  {"pt-BR", "pt"}, {"xx", "xx"},
      {"cn", "zh"},    {"en-US_x", "en"},
      // ISO 639-2 and 639-3 codes, English and own names of our languages
      {"jpn", "ja"},   {"English", "en"}, {"fra", "fr"}, {"fre", "fr"}, {"deu", "de"}, {"ZHO", "zh"},
      {"Japanese", "ja"}, {"日本語", "ja"}, {"nob", "no"}, {"qaaa", "qaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeLanguage(c.in), c.out);
  }
}

TEST_F(TypesTest, LanguageNamesAndLabels) {
  EXPECT_EQ(LanguageNativeName("ja-JP"), "日本語");
  EXPECT_EQ(LanguageNativeName("xx"), "xx");
  EXPECT_EQ(LanguageNativeName(""), "Auto");
  EXPECT_EQ(LanguageLabel(""), "Auto (auto)");
  EXPECT_EQ(LanguageLabel("ja"), "日本語 (ja)");
  // Asserted, not expected: an empty list has no front or back to read.
  ASSERT_EQ(LanguageCodes().size(), 28u);
  EXPECT_EQ(LanguageCodes().front(), "zh");
  EXPECT_EQ(LanguageCodes().back(), "hu");
  SetUiLanguage(ulJa);
  // The word for automatic follows the interface language, while "日本語" above was expected under
  // the English one.
  EXPECT_EQ(LanguageNativeName("auto"), "自動");
}

TEST_F(TypesTest, ClampSpeedTable) {
  const struct {
    float in, out;
  } cases[] = {{0.0f, 1.0f}, {-1.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f},
               {0.3f, 0.5f}, {3.0f, 2.0f},  {1.25f, 1.25f}, {5.0f, 2.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClampSpeed(c.in), c.out);
  }
}

TEST_F(TypesTest, RequestNormalizeAndEffectiveText) {
  TTtsRequest r = TTtsRequest::Make("  Boarding now \t", "ZH-cn", tgMale, 3.0f);
  EXPECT_EQ(r.Text, "Boarding now");
  EXPECT_EQ(r.Language, "ZH-cn");  // the request's own normalization leaves the language alone
  EXPECT_EQ(r.Speed, 2.0f);
  EXPECT_EQ(r.Priority, tpNormal);

  // Fields assigned after Make stay raw until Tidy runs.
  r.Style = " [ news ] ";
  r.Airline = " cca ";
  r.VoiceId = " v-1 ";
  r.SampleRate = -5;
  r.Tidy();
  EXPECT_EQ(r.Style, "news");
  EXPECT_EQ(r.Airline, "CCA");
  EXPECT_EQ(r.VoiceId, "v-1");
  EXPECT_EQ(r.SampleRate, 0);
  EXPECT_EQ(r.EffectiveText(), "[news] Boarding now");

  // Brackets around blanks alone reduce to an empty style, so EffectiveText adds no prefix.
  r.Style = "[  ]";
  r.Tidy();
  EXPECT_EQ(r.Style, "");
  EXPECT_EQ(r.EffectiveText(), "Boarding now");
}

TEST_F(TypesTest, RequestDescribe) {
  TTtsRequest r = TTtsRequest::Make("Hello", "en", tgFemale, 1.5f);
  EXPECT_EQ(r.Describe(), "[en/female/- x1.50] Hello");
  r.VoiceId = "v-abc";
  r.Style = "calm";
  EXPECT_EQ(r.Describe(), "[en/female/v-abc x1.50 calm] Hello");
}

TEST_F(TypesTest, NameTablesRoundTripAndFallBack) {
  // Every name a table writes must parse back to its own value. Unknown text gives the automatic
  // or engine value instead of an error.
  for (TTtsGender g : {tgAuto, tgFemale, tgMale}) EXPECT_EQ(ParseGender(GenderName(g)), g);
  for (TComputeBackend b : {cbAuto, cbCpu, cbCuda, cbVulkan}) EXPECT_EQ(ParseComputeBackend(ComputeBackendName(b)), b);
  for (TTtsSpeedMode m : {smEngine, smLocalStretch, smLocalResample}) EXPECT_EQ(ParseSpeedMode(SpeedModeName(m)), m);

  EXPECT_EQ(ParseGender(" F "), tgFemale);
  EXPECT_EQ(ParseGender("男"), tgMale);
  EXPECT_EQ(ParseGender("robot"), tgAuto);
  EXPECT_EQ(ParseComputeBackend(" CUDA"), cbCuda);
  EXPECT_EQ(ParseComputeBackend("metal"), cbAuto);
  EXPECT_EQ(ParseSpeedMode("  Resample "), smLocalResample);
  EXPECT_EQ(ParseSpeedMode("fast"), smEngine);

  EXPECT_EQ(GenderLabel(tgMale), "Male");
  EXPECT_EQ(ComputeBackendLabel(cbVulkan), "Vulkan (AMD/NVIDIA/iGPU)");
  EXPECT_EQ(SpeedModeLabel(smLocalStretch), "local time-stretch (WSOLA)");
}

TEST_F(TypesTest, ErrorCodesNamesAndStatuses) {
  const struct {
    TTtsErrorCode code;
    const char* name;
    int status;
  } cases[] = {
      {ecNone, "ok", 500},           {ecEmptyText, "empty_text", 400},
      {ecTextTooLong, "text_too_long", 413}, {ecBadVoice, "bad_voice", 404},
      {ecBadSpeed, "bad_speed", 400}, {ecBadAudio, "bad_audio", 400},
      {ecEngineNotConnected, "engine_not_connected", 503}, {ecEngineFailed, "engine_failed", 500},
      {ecQueueFull, "queue_full", 503}, {ecTimeout, "timeout", 504},
      {ecCloneFailed, "clone_failed", 500}, {ecNotFound, "not_found", 404},
      {ecBadRequest, "bad_request", 400}, {ecStorageFailed, "storage_failed", 503},
      {static_cast<TTtsErrorCode>(99), "unknown", 500},
  };
  // The row with code 99 lies outside the named codes and checks the fallback name and status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorCodeName(c.code), c.name);
    EXPECT_EQ(ETtsError(c.code, "x").HttpStatus(), c.status);
  }
  try {
    ETtsError::Raise_(ecTimeout, "too slow");
    // Reached only if Raise_ returns instead of throwing.
    FAIL();
  } catch (const ETtsError& e) {
    EXPECT_EQ(e.FCode, ecTimeout);
    EXPECT_STREQ(e.what(), "too slow");
  }
}

TEST_F(TypesTest, PcmDurationAndSilence) {
  TPcmBuffer pcm;
  pcm.SampleRate = 44100;
  pcm.Data.assign(22050, 0.0f);
  EXPECT_EQ(pcm.DurationMs(), 500);
  // A rate of zero must not reach the division.
  pcm.SampleRate = 0;
  EXPECT_EQ(pcm.DurationMs(), 0);
  // At 2000 Hz a sample lasts 0.5 ms. Rounding half up would turn 0.5 into 1, and truncating would
  // turn 1.5 into 1, so the two cases together pin down half-to-even.
  pcm.SampleRate = 2000;
  pcm.Data.assign(1, 0.0f);  // 0.5 ms rounds to the even neighbour
  EXPECT_EQ(pcm.DurationMs(), 0);
  pcm.Data.assign(3, 0.0f);  // 1.5 ms
  EXPECT_EQ(pcm.DurationMs(), 2);

  EXPECT_EQ(TPcmBuffer::Silence(22050, 100).Data.size(), 2205u);
  EXPECT_TRUE(TPcmBuffer::Silence(22050, -10).IsEmpty());
}

TEST_F(TypesTest, EngineOptionsDescribeAndDefaults) {
  TEngineOptions o;
  EXPECT_EQ(EngineOptionsLabel(o), "local s2.cpp · Auto (generic build, CPU) · temp 0.58 / top_p 0.80 / top_k 40");
  const TS2Params p;
  EXPECT_EQ(p.MaxNewTokens, 1024);
  // The f suffix matters: 0.58 as a double differs from the nearest float.
  EXPECT_EQ(p.Temperature, 0.58f);
  EXPECT_EQ(p.TopK, 40);
  EXPECT_EQ(p.Seed, 0);
}

TEST_F(TypesTest, Sha256Hex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const TBytes bytes{'a', 'b', 'c'};
  EXPECT_EQ(Sha256Hex(bytes), Sha256Hex("abc"));
}

TEST_F(TypesTest, Base64RoundTrip) {
  // Four bytes make one full group of three and one left over, hence the two padding signs.
  EXPECT_EQ(Base64Encode(TBytes{'a', 'b', 'c', 'd'}), "YWJjZA==");
  TBytes bytes;
  ASSERT_TRUE(Base64Decode("YWJj\nZA==", bytes));  // line breaks are allowed
  EXPECT_EQ(bytes, (TBytes{'a', 'b', 'c', 'd'}));
  EXPECT_FALSE(Base64Decode("@@@", bytes));
}

TEST_F(TypesTest, TextHelpers) {
  // Control characters are trimmed like blanks, and the inner blank stays.
  EXPECT_EQ(Trim("\x01 a b\t\n"), "a b");
  EXPECT_EQ(UpperAscii("abcé"), "ABCé");
  EXPECT_EQ(Utf16Length("a中😀"), 4);  // the emoji takes a surrogate pair
  EXPECT_EQ(Utf16Length("\xff\xfe"), 2);  // malformed bytes count one unit each
  int n = 0;
  EXPECT_TRUE(ParseInt("8080", n));
  EXPECT_EQ(n, 8080);
  // Trailing characters fail the whole parse; the leading 80 is not accepted.
  EXPECT_FALSE(ParseInt("80x", n));
  double d = 0;
  EXPECT_TRUE(ParseFloat("0.7", d));
  EXPECT_DOUBLE_EQ(d, 0.7);
}

}  // namespace
}  // namespace kavro
