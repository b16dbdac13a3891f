// The speech service end to end, with the placeholder and with the stand-in server.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <csignal>

#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "http/tts_http_server.h"
#include "app/node.h"
#include "support/port_block.h"
#include "support/temp_home.h"
#include "types/names.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// A sine of 0.05 radians per sample, so its pitch follows the rate: at 22050 Hz it is about 175
// Hz. Six seconds at that rate are 132300 samples.
TBytes Tone(double seconds, int rate) {
  TPcmBuffer pcm;
  pcm.SampleRate = rate;
  for (int i = 0; i < static_cast<int>(seconds * rate); ++i) pcm.Data.push_back(0.3f * std::sin(i * 0.05f));
  return PcmToWav(pcm);
}

TS2Timing FastTiming() {
  TS2Timing t;
  t.LoadPollMs = 50;
  t.WatchPollMs = 150;
  t.ConnectProbeMs = 200;
  // Ports 26000-31999 belong to these tests; the engine tests use 20000-25999.
  t.FirstPort = test::PortBlock(26000, 60, 100);
  // Kept close to the first port, inside the range these tests own, so a probe never reaches a
  // server outside them.
  t.FallbackPort = t.FirstPort + 25;
  return t;
}

// Runs the whole node against a temporary home. The node works on the fixture's config object, so
// a binding set after Start takes effect for the next request; settings held by the cache or the
// engine need ApplyConfig as well.
class TtsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage(ulEn);
    TAppLog::Clear();
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Off by default here, so a missing binding shows as an error instead of being covered by a
    // voice made on the spot. Tests of default voices turn it on again.
    config.ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = false; });
  }
  void TearDown() override { SetUiLanguage(ulAuto); }

  // Without this the node has no engine and the placeholder speaks. It is called before Start, or
  // followed by ApplyConfig to make a running node look again.
  void InstallStandIn() {
    fs::create_directories(home.Path("engine"));
    fs::create_symlink(KAVRO_STANDIN, home.Path("engine/s2"));
    home.WriteText("models/s2.gguf", std::string(64, 'g'));
  }
  std::unique_ptr<TNode> Start() { return std::make_unique<TNode>(config, FastTiming()); }
  // The clip grows by a second with each voice already there: the first voice gets 6 s and the
  // second 7 s, so voices made in a row do not share the same reference audio.
  TVoiceInfo Clone(TNode& service, const std::string& display, const std::string& style = "") {
    TVoiceCloneSpec spec;
    spec.Display = display;
    spec.Language = "en";
    spec.Gender = tgFemale;
    spec.Style = style;
    spec.Clips.push_back({Tone(6 + service.Voices().Count(), 22050), display + " says hello"});
    return service.Service().CloneVoice(spec);
  }
  static TTtsRequest Request(const std::string& text, const std::string& language = "en", TTtsGender gender = tgFemale,
                             float speed = 1.0f) {
    return TTtsRequest::Make(text, language, gender, speed);
  }
  // Waits up to 20 s for the engine to reach `state`.
  static bool Reaches(const TS2LocalEngine& engine, TS2EngineState state) {
    // At most 1000 sleeps of 20 ms. The state is read once more afterwards, which decides the
    // result.
    for (int i = 0; i < 1000 && engine.State() != state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return engine.State() == state;
  }
  // Returns "" on success and sets `code` in both cases, so callers may pass an uninitialised
  // variable or reuse one. Exceptions other than ETtsError pass through.
  static std::string ErrorOf(TNode& service, const TTtsRequest& request, TTtsErrorCode& code) {
    try {
      service.Service().Synthesize(request);
    } catch (const ETtsError& e) {
      code = e.FCode;
      return e.what();
    }
    code = ecNone;
    return "";
  }

  test::TTempHome home;
  TAppConfig config;
};

TEST_F(TtsServiceTest, RoutesByIdAirlineAndDefault) {
  auto service = Start();
  const TVoiceInfo explicitVoice = Clone(*service, "Explicit");
  const TVoiceInfo airlineVoice = Clone(*service, "Airline");
  const TVoiceInfo defaultVoice = Clone(*service, "Default en");
  config.SetAirlineVoice("CCA", "", tgAuto, airlineVoice.Id);  // the airline speaks every language
  config.SetDefaultVoice("en", tgFemale, defaultVoice.Id);

  // An id in the request beats every binding: the default voice for English exists and is not
  // used.
  TTtsRequest byId = Request("Gate 5");
  byId.VoiceId = explicitVoice.Id;
  EXPECT_EQ(service->Service().Synthesize(byId).VoiceId, explicitVoice.Id);
  // The airline code is matched without regard to case, and the binding without a language answers
  // a Japanese request.
  TTtsRequest byAirline = Request("Gate 5", "ja");
  byAirline.Airline = "cca";
  EXPECT_EQ(service->Service().Synthesize(byAirline).VoiceId, airlineVoice.Id);
  EXPECT_EQ(service->Service().Synthesize(Request("Gate 5")).VoiceId, defaultVoice.Id);

  // An unknown id is an error, although a default voice would fit the request. Falling back would
  // let a line go out in the wrong voice.
  TTtsRequest unknown = Request("Gate 5");
  unknown.VoiceId = "v-unknown";
  TTtsErrorCode code;
  EXPECT_EQ(ErrorOf(*service, unknown, code), "no such voice: v-unknown");
  EXPECT_EQ(code, ecBadVoice);

  TTtsRequest unbound = Request("Gate 5", "ja");
  unbound.Airline = "MU";
  EXPECT_EQ(ErrorOf(*service, unbound, code),
            "no voice available: nothing is bound for airline MU · 日本語 · Female; MU has no language=Auto fallback "
            "either. Bind one on the Broadcast page or with PUT /v1/airlines - to let this airline speak in any language, "
            "set its language to Auto.");
  EXPECT_EQ(code, ecBadVoice);
  // Three lines were spoken and two were refused before any synthesis began.
  EXPECT_EQ(service->Service().Stats().Total, 3);  // routing failures are not counted

  // No language and nothing bound for Auto: the script of the text picks the binding.
  const TVoiceInfo zhVoice = Clone(*service, "Chinese");
  // The two bindings differ in language and gender: Chinese takes any gender, English only a
  // female request. No binding without a language exists, so the text has to settle it.
  config.SetAirlineVoice("CES", "zh", tgAuto, zhVoice.Id);
  config.SetAirlineVoice("CES", "en", tgFemale, defaultVoice.Id);
  config.SetDefaultVoice("ja", tgAuto, zhVoice.Id);
  // Chinese characters outweigh the Latin flight number in the first row, and kana make a line
  // Japanese. An airline's request never drops to the default voice: the same Japanese line is
  // refused for CES but spoken without an airline.
  const struct {
    const char* text;
    const char* airline;
    std::string voice;  // empty: refused
  } byScript[] = {
      {"东航 MU5101 现在登机", "CES", zhVoice.Id},
      {"Flight MU5101 is boarding", "CES", defaultVoice.Id},
      {"ご搭乗ください", "CES", ""},  // nothing bound for ja
      {"ご搭乗ください", "", zhVoice.Id},
      {"Gate 5", "", defaultVoice.Id},
      {"12345", "CES", ""},  // no script to go by
  };
  for (const auto& c : byScript) {
    SCOPED_TRACE(c.text);
    // The empty language is what sets the script detection going; with a language given, the text
    // would not be consulted.
    TTtsRequest request = Request(c.text, "", tgFemale);
    request.Airline = c.airline;
    if (c.voice.empty())
      EXPECT_FALSE(ErrorOf(*service, request, code).empty());
    else
      EXPECT_EQ(service->Service().Synthesize(request).VoiceId, c.voice);
  }
}

TEST_F(TtsServiceTest, CacheServesRepeatsAndEverySpeedFromOneClip) {
  auto service = Start();
  // Bound for no particular language and either gender, this voice answers every request below.
  config.SetDefaultVoice("", tgAuto, Clone(*service, "Any").Id);
  const TTtsResult first = service->Service().Synthesize(Request("Flight CA 981 is now boarding."));
  EXPECT_FALSE(first.FromCache);
  EXPECT_EQ(first.Engine, "placeholder");
  EXPECT_EQ(first.SampleRate, 44100);
  const TTtsResult second = service->Service().Synthesize(Request("Flight CA 981 is now boarding."));
  EXPECT_TRUE(second.FromCache);
  // A cached answer cost no synthesis, so it reports zero time and does not repeat the figure of
  // the first call.
  EXPECT_EQ(second.SynthMs, 0);
  EXPECT_EQ(second.ETag, first.ETag);
  EXPECT_EQ(second.Audio, first.Audio);

  const TTtsResult fast = service->Service().Synthesize(Request("Flight CA 981 is now boarding.", "en", tgFemale, 1.5f));
  EXPECT_TRUE(fast.FromCache);  // retimed from the stored normal-speed clip
  EXPECT_NE(fast.ETag, first.ETag);
  // Playing 1.5 times as fast should take two thirds of the time; 3 % of slack allows for the
  // retiming working in blocks.
  EXPECT_NEAR(fast.DurationMs, first.DurationMs / 1.5, first.DurationMs * 0.03);
  EXPECT_EQ(fast.Speed, 1.5f);
  // So close to normal speed that the audio keeps its length, yet the tag differs because the
  // requested speed is part of it.
  const TTtsResult barely = service->Service().Synthesize(Request("Flight CA 981 is now boarding.", "en", tgFemale, 1.005f));
  EXPECT_EQ(barely.DurationMs, first.DurationMs);
  EXPECT_NE(barely.ETag, first.ETag);
  // Three speeds were answered from one entry: the speed is not part of the cache key.
  EXPECT_EQ(service->Cache().Stats().Count, 1);

  // A new line asked for at half speed is a miss, and it adds a single entry like any other.
  const TTtsResult newSpeed = service->Service().Synthesize(Request("A new line.", "en", tgFemale, 0.5f));
  EXPECT_FALSE(newSpeed.FromCache);
  EXPECT_EQ(service->Cache().Stats().Count, 2);
  const TServiceStats stats = service->Service().Stats();
  EXPECT_EQ(stats.Total, 5);
  // The hits are the repeat, the 1.5 and the 1.005 request; the first line and the new one at half
  // speed make up the five.
  EXPECT_EQ(stats.CacheHits, 3);
  EXPECT_TRUE(stats.Placeholder);
}

TEST_F(TtsServiceTest, LinesOfAVoiceWhoseReferenceChangesAreMadeAgain) {
  auto service = Start();
  const TVoiceInfo gate = Clone(*service, "Gate");
  const TVoiceInfo other = Clone(*service, "Other");
  // Both voices say the same words, so only the voice can keep their cache entries apart.
  TTtsRequest line = Request("Gate 12 is now open.");
  line.VoiceId = gate.Id;
  TTtsRequest otherLine = Request("Gate 12 is now open.");
  otherLine.VoiceId = other.Id;
  for (const TTtsRequest& request : {line, otherLine}) {
    EXPECT_FALSE(service->Service().Synthesize(request).FromCache);
    EXPECT_TRUE(service->Service().Synthesize(request).FromCache);
  }

  // A clip added: the voice's lines are made again from its new reference, the other's stay.
  service->Voices().AddClip(gate.Id, {Tone(9, 22050), "and goodbye"});
  // The clip changed the voice's reference, so the stored line no longer matches. The repeat below
  // shows that the new version is cached in turn.
  EXPECT_FALSE(service->Service().Synthesize(line).FromCache);
  EXPECT_TRUE(service->Service().Synthesize(line).FromCache);
  EXPECT_TRUE(service->Service().Synthesize(otherLine).FromCache);

  // A voice deleted takes its lines with it: a voice made again under its id never hears them.
  ASSERT_TRUE(service->Voices().Remove(gate.Id));
  for (const auto& [key, entry] : service->Cache().Snapshot()) EXPECT_NE(entry.VoiceId, gate.Id) << entry.Text;
  // What is left is the other voice's line; both versions of the deleted voice's line are gone.
  EXPECT_EQ(service->Cache().Stats().Count, 1);
}

TEST_F(TtsServiceTest, OutputRateStyleAndLimits) {
  config.ChangeSettings([](TSettings& s) { s.OutputSampleRate = 22050; });
  config.ChangeSettings([](TSettings& s) { s.MaxTextLength = 10; });
  auto service = Start();
  const TVoiceInfo calm = Clone(*service, "Calm", "calm");
  config.SetDefaultVoice("en", tgAuto, calm.Id);
  // Eight characters pass a limit of 10 although the spoken text "[calm] Boarding" has 15: the
  // limit is applied to the text of the request, without the style.
  const TTtsResult result = service->Service().Synthesize(Request("Boarding"));
  EXPECT_EQ(result.SampleRate, 22050);
  TPcmBuffer pcm;
  TWavInfo info;
  // Reads the rate from the WAV header, since the field in the result could be right while the
  // audio is not.
  ASSERT_TRUE(ParseWav(result.Audio, pcm, info));
  EXPECT_EQ(info.SampleRate, 22050);
  // The voice's style is spoken and keyed: the stored entry shows the effective text.
  EXPECT_EQ(service->Cache().Snapshot().front().second.Text, "[calm] Boarding");

  TTtsErrorCode code;
  EXPECT_EQ(ErrorOf(*service, Request("   "), code), "no text to synthesise");
  EXPECT_EQ(code, ecEmptyText);
  EXPECT_EQ(ErrorOf(*service, Request("12345678901"), code), "text is 11 characters, over the 10 limit");
  EXPECT_EQ(code, ecTextTooLong);
  // These ten characters take 30 bytes in UTF-8, so a limit counted in bytes would refuse them.
  EXPECT_EQ(ErrorOf(*service, Request("中文中文中文中文中文"), code), "");  // ten UTF-16 units fit
}

TEST_F(TtsServiceTest, MissingDefaultVoiceIsCreatedOnceAndReused) {
  config.ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });
  auto service = Start();
  TTtsRequest airline = Request("Bonjour", "fr");
  airline.Airline = "AFR";
  TTtsErrorCode code;
  EXPECT_FALSE(ErrorOf(*service, airline, code).empty());  // airlines never get a default voice
  // The refused airline request must not leave a voice behind either.
  EXPECT_EQ(service->Voices().Count(), 0);

  // Four requests for the same missing voice at once. The first has to make it while the others
  // wait for it, or several default voices would appear.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and needs no lock.
  std::vector<std::string> ids(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { ids[i] = service->Service().Synthesize(Request("Bonjour " + std::to_string(i), "fr")).VoiceId; });
  for (auto& t : threads) t.join();
  ASSERT_EQ(service->Voices().Count(), 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  TVoiceInfo voice;
  ASSERT_TRUE(service->Voices().Find(ids[0], voice));
  EXPECT_EQ(voice.Display, "Default fr · Female");
  EXPECT_EQ(voice.Language, "fr");
  // The reference line is this fixed English sentence even for a French voice.
  EXPECT_EQ(voice.Clips[0].Text,
            "Ladies and gentlemen, we are now ready for departure. Please fasten your seat belt and stow your tray table.");
  EXPECT_EQ(config.DefaultVoice("fr", tgFemale), voice.Id);
  // A second config object loaded from disk proves that the new binding was saved and does not
  // live in memory alone.
  TAppConfig saved;
  saved.Load();
  EXPECT_EQ(saved.DefaultVoice("fr", tgFemale), voice.Id);

  // A binding naming a voice that no longer exists (a config.json from another home) is
  // replaced by one voice made once, whoever asks at the same time.
  config.SetDefaultVoice("en", tgFemale, "v-elsewhere");
  threads.clear();
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { ids[i] = service->Service().Synthesize(Request("Hello " + std::to_string(i), "en")).VoiceId; });
  for (auto& t : threads) t.join();
  // One French and one English voice: the binding to the unknown id led to a single replacement,
  // not to one per thread.
  ASSERT_EQ(service->Voices().Count(), 2);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(config.DefaultVoice("en", tgFemale), ids[0]);
  EXPECT_EQ(service->Service().Synthesize(Request("Hello again", "en")).VoiceId, ids[0]);
  EXPECT_EQ(service->Voices().Count(), 2);
}

TEST_F(TtsServiceTest, PrebakeSkipsCachedLinesAndFillsTheCache) {
  auto service = Start();
  config.SetDefaultVoice("", tgAuto, Clone(*service, "Any").Id);
  service->Service().Synthesize(Request("Already here"));
  // Of the four, one is cached already and one is blank. Neither may stop the rest, which leaves
  // two lines to make.
  service->Service().Prewarm({Request("Already here"), Request("   "), Request("Gate 7 is closing"), Request("Last call")});
  // A client waits for none pending, as the README says; every line is stored by then.
  const auto baked = [] {
    int count = 0;
    // Adds 1 for each matching entry, as the comparison converts to 0 or 1.
    for (const auto& e : TAppLog::Snapshot()) count += StartsWith(e.Text, "pre-baked one entry");
    return count;
  };
  for (int i = 0; i < 5000 && service->Service().PrewarmPending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The line spoken first plus the two baked ones; the blank request stored nothing.
  EXPECT_EQ(service->Cache().Stats().Count, 3);
  EXPECT_TRUE(service->Service().IsCached(Request("Gate 7 is closing")));
  EXPECT_TRUE(service->Service().IsCached(Request("Last call")));
  // The log is the proof that the cached line was skipped and not made again, since the entry
  // count would be 3 either way.
  EXPECT_EQ(baked(), 2);
}

TEST_F(TtsServiceTest, SelfTestWithThePlaceholder) {
  auto service = Start();
  // An empty text makes the self-test use a line of its own; it does not fail as empty text the
  // way a request does.
  const auto steps = service->Service().SelfTest("", "en", tgFemale, "");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].Name, "engine");
  // The step fails although audio is produced, because a placeholder is not what an operator wants
  // to hear reported as working.
  EXPECT_FALSE(steps[0].Ok);
  EXPECT_TRUE(StartsWith(steps[0].Detail, "it is producing placeholder audio, not real speech - ")) << steps[0].Detail;
  EXPECT_EQ(steps[0].Detail.find("placeholder audio right now"), std::string::npos) << steps[0].Detail;
  EXPECT_EQ(steps[1].Name, "voices");
  EXPECT_FALSE(steps[1].Ok);
  EXPECT_EQ(steps[1].Detail, "no voices at all - the first synthesis will create a default one");
  EXPECT_EQ(steps[2].Name, "synthesize");
  EXPECT_FALSE(steps[2].Ok);  // no voice and no automatic default
  EXPECT_TRUE(StartsWith(steps[2].Detail, "Synthesis failed: no voice available")) << steps[2].Detail;
  // The cache check needs a successful synthesis before it, so it is reported as not run and still
  // fills its place in the list of four.
  EXPECT_EQ(steps[3].Detail, "the previous check failed, so this one was not run");

  // Read at the time of each request, so this setting works without ApplyConfig.
  config.ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });
  const auto again = service->Service().SelfTest("", "en", tgFemale, "");
  EXPECT_TRUE(again[2].Ok) << again[2].Detail;
  EXPECT_NE(again[2].Detail.find(" · 44100 Hz · "), std::string::npos);
  EXPECT_TRUE(again[3].Ok);
  EXPECT_TRUE(StartsWith(again[3].Detail, "second call hit the cache, "));

  // The cache is told through ApplyConfig. The last step then fails because the second call is
  // made afresh, and the text names the likely cause.
  config.ChangeSettings([](TSettings& s) { s.CacheEnabled = false; });
  service->ApplyConfig();
  const auto uncached = service->Service().SelfTest("Another line", "en", tgFemale, "");
  EXPECT_FALSE(uncached[3].Ok);
  EXPECT_NE(uncached[3].Detail.find("caching may be turned off"), std::string::npos);

  // With espeak-ng as the fallback voice, both the self-test and health name it, not the tone.
  config.ChangeSettings([](TSettings& s) { s.FallbackVoice = fvEspeak; });
  service->ApplyConfig();
  const auto spoken = service->Service().SelfTest("Gate five", "en", tgFemale, "");
  EXPECT_FALSE(spoken[0].Ok);
  EXPECT_TRUE(StartsWith(spoken[0].Detail, "espeak-ng is speaking (a synthetic voice, not the model's) - ")) << spoken[0].Detail;
  EXPECT_EQ(spoken[0].Detail.find("placeholder"), std::string::npos) << spoken[0].Detail;
  const std::string health = service->Engines().Health().Detail;
  EXPECT_TRUE(health.ends_with("; espeak-ng speaks meanwhile")) << health;
}

TEST_F(TtsServiceTest, StandInServerSpeaksAndUnloadingKeepsTheCache) {
  InstallStandIn();
  auto service = Start();
  const auto engine = service->Engines().Local();
  ASSERT_TRUE(Reaches(*engine, esReady)) << engine->Detail();
  config.SetDefaultVoice("", tgAuto, Clone(*service, "Agent").Id);

  const TTtsResult spoken = service->Service().Synthesize(Request("Flight two to Oslo is boarding."));
  EXPECT_EQ(spoken.Engine, "fish-s2-pro (s2.cpp)");
  EXPECT_EQ(spoken.SampleRate, 22050);
  EXPECT_GT(spoken.DurationMs, 1000);
  const auto steps = service->Service().SelfTest("Self test line", "en", tgFemale, "");
  EXPECT_TRUE(steps[0].Ok) << steps[0].Detail;
  EXPECT_TRUE(StartsWith(steps[0].Detail, "fish-s2-pro (s2.cpp) · s2.gguf, port ")) << steps[0].Detail;
  EXPECT_TRUE(steps[1].Ok);
  EXPECT_TRUE(steps[2].Ok) << steps[2].Detail;
  EXPECT_TRUE(steps[3].Ok);

  service->Engines().Unload();
  EXPECT_TRUE(service->Engines().Unloaded());
  // A cached line needs no model, and neither does another speed of it, because retiming works on
  // the stored clip.
  EXPECT_TRUE(service->Service().Synthesize(Request("Flight two to Oslo is boarding.", "en", tgFemale, 1.5f)).FromCache);
  const std::int64_t failedBefore = service->Service().Stats().Failed;
  TTtsErrorCode code;
  // Because the line cannot be answered from the cache, the message says so and gives both ways to
  // load the model: the button and the HTTP call.
  EXPECT_EQ(ErrorOf(*service, Request("Not cached yet"), code),
            "The model is unloaded and this line is not in the cache.\r\nPress \"Load model\" on the Service tab to "
            "synthesize it (or restart the engine: POST /v1/engine/restart).");
  EXPECT_EQ(code, ecEngineNotConnected);
  // Unlike a routing error, a line that fails for lack of the engine is counted in the statistics.
  EXPECT_EQ(service->Service().Stats().Failed, failedBefore + 1);
  service->Engines().Restart();
  EXPECT_FALSE(service->Engines().Unloaded());
}

// A file that is there but cannot be read (here a folder in its place; out of descriptors
// in the field) fails the line: it is never made without the voice's clip and stored as that
// voice, and the cache keeps its entry for when the file can be read again.
TEST_F(TtsServiceTest, FilesThatCannotBeReadFailTheLineAndStoreNothing) {
  auto service = Start();
  const TVoiceInfo voice = Clone(*service, "Agent");
  config.SetDefaultVoice("", tgAuto, voice.Id);
  const std::string clip = TAppConfig::VoicesDir() + voice.Clips.front().FileName;
  // The clip is moved aside and a folder takes its name: the path still exists, but reading it as
  // a file fails. That differs from a missing clip.
  const std::string kept = clip + ".kept";
  fs::rename(clip, kept);
  fs::create_directory(clip);
  TTtsErrorCode code;
  EXPECT_NE(ErrorOf(*service, Request("Gate four is closing"), code), "");
  EXPECT_EQ(code, ecStorageFailed);
  EXPECT_EQ(service->Cache().Stats().Count, 0);
  // The lookup came before the clip was read, so the failed line already counts as a miss.
  EXPECT_EQ(service->Service().CacheMisses(), 1);
  // Removing works because nothing was put in the folder; the original clip then returns under its
  // old name.
  fs::remove(clip);
  fs::rename(kept, clip);

  service->Service().Synthesize(Request("Gate four is closing"));
  // The cache holds one entry by now, so the single .wav found is the line just made.
  std::string stored;
  for (const auto& entry : fs::directory_iterator(TAppConfig::CacheDir()))
    if (entry.path().extension() == ".wav") stored = entry.path().string();
  ASSERT_FALSE(stored.empty());
  fs::rename(stored, stored + ".kept");
  fs::create_directory(stored);
  // Another speed is not in memory: its answer must read the file.
  EXPECT_NE(ErrorOf(*service, Request("Gate four is closing", "en", tgFemale, 1.2f), code), "");
  EXPECT_EQ(code, ecStorageFailed);
  EXPECT_TRUE(service->Service().IsCached(Request("Gate four is closing")));  // the entry stays
  fs::remove(stored);
  fs::rename(stored + ".kept", stored);
  // Once the file is back, the same entry serves the speed that failed before.
  EXPECT_TRUE(service->Service().Synthesize(Request("Gate four is closing", "en", tgFemale, 1.2f)).FromCache);
  // The two misses are the failed attempt and the one that made the line. The unreadable stored
  // file was not counted as a miss, or the line would have been synthesised again.
  EXPECT_EQ(service->Service().CacheMisses(), 2);
}

// An engine that keeps dying ends "failed" whatever a request saw first, the fallback voice
// speaks meanwhile, and the engine is started again once the window has passed.
TEST_F(TtsServiceTest, EngineThatKeepsDyingFailsThenComesBackAfterTheWindow) {
  InstallStandIn();
  config.ChangeSettings([](TSettings& s) {
    s.FallbackVoice = fvEspeak;
    // Port 0 lets the system choose a free port; the number is asked for with BoundPort once the
    // server runs.
    s.Port = 0;
    s.BindAddress = "127.0.0.1";
  });
  TS2Timing timing = FastTiming();
  timing.MaxRestarts = 1;
  // Wide enough that both deaths fall in one window on a loaded machine, within what Reaches waits.
  timing.RestartWindowMs = 10000;
  auto service = std::make_unique<TNode>(config, timing);
  const auto engine = service->Engines().Local();
  ASSERT_TRUE(Reaches(*engine, esReady)) << engine->Detail();
  config.SetDefaultVoice("", tgAuto, Clone(*service, "Agent").Id);
  kill(engine->ProcessId(), SIGKILL);
  // Waits for the count first, since the state may still say ready for the dead process until the
  // watcher has looked.
  for (int i = 0; i < 500 && engine->Restarts() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Reaches(*engine, esReady)) << engine->Detail();
  kill(engine->ProcessId(), SIGKILL);
  TTtsErrorCode code;
  // The outcome does not matter here. The call is made so that a request may find the dead process
  // before the watcher does, and the engine must end up failed either way.
  ErrorOf(*service, Request("Seen by a request first"), code);  // may mark the engine "loading"
  ASSERT_TRUE(Reaches(*engine, esFailed)) << engine->Detail();
  EXPECT_NE(engine->Detail().find("the inference process keeps exiting"), std::string::npos) << engine->Detail();

  // The caller gets audio and no error while the engine is down. Both Engine and Fallback name the
  // speaker, so a client can tell that this was not the model.
  const TTtsResult fallback = service->Service().Synthesize(Request("Boarding continues at gate five"));
  EXPECT_EQ(fallback.Engine, "espeak-ng");
  EXPECT_EQ(fallback.Fallback, "espeak-ng");
  // Health says the engine failed and when it is tried again, not that a model is missing.
  const std::string health = service->Engines().Health().Detail;
  EXPECT_NE(health.find("started again by itself in"), std::string::npos) << health;
  EXPECT_NE(health.find("espeak-ng speaks meanwhile"), std::string::npos) << health;

  // Streamed or not, a line asked while the engine is down is espeak-ng's and says so...
  service->Http().Start();
  // Two sentences, so that the streamed request has more than one piece to send.
  const std::string url = "http://127.0.0.1:" + std::to_string(service->Http().BoundPort()) +
                          "/v1/tts?language=en&text=Gate+five+is+open.+Boarding+now.";
  for (const char* stream : {"&stream=true", ""}) {
    SCOPED_TRACE(stream);
    const auto r = HttpRequest("GET", url + stream, "", {}, {2000, 60000});
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("X-KAVRO-Fallback"), "espeak-ng");
    EXPECT_EQ(r.Header("X-KAVRO-Engine"), "espeak-ng");
  }

  // Reaches waits up to 20 s, which covers the 10 s window and the load after it; nobody starts
  // the engine by hand.
  ASSERT_TRUE(Reaches(*engine, esReady)) << engine->Detail();
  const TTtsResult spoken = service->Service().Synthesize(Request("Boarding continues at gate six"));
  EXPECT_EQ(spoken.Engine, "fish-s2-pro (s2.cpp)");
  // ...and none of it is kept: once the engine is back, both ways speak with the voice.
  for (const char* stream : {"&stream=true", "", "&stream=true", ""}) {
    SCOPED_TRACE(stream);
    // The second pair of rounds asks for lines the first pair may have stored, so an answer from
    // the cache has to name the model too.
    const auto r = HttpRequest("GET", url + stream, "", {}, {2000, 60000});
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("X-KAVRO-Fallback"), "");
    EXPECT_EQ(r.Header("X-KAVRO-Engine"), "fish-s2-pro (s2.cpp)");
  }
}

// Settings that do not change how the inference process starts leave it running.
TEST_F(TtsServiceTest, ApplyingSettingsRestartsTheEngineOnlyForItsOwn) {
  InstallStandIn();
  auto service = Start();
  const auto engine = service->Engines().Local();
  ASSERT_TRUE(Reaches(*engine, esReady)) << engine->Detail();
  const int pid = engine->ProcessId();
  // These three are used per request or by the service and appear nowhere on the command line.
  config.ChangeSettings([](TSettings& s) {
    s.QueueLimit = 10;
    s.Engine.Temperature = 0.3f;
    s.Engine.TimeoutMs = 9000;
  });
  service->ApplyConfig();
  EXPECT_EQ(engine->State(), esReady);
  EXPECT_EQ(engine->ProcessId(), pid);
  // The running engine still takes over the new value; it just does not need a new process for it.
  EXPECT_EQ(engine->Options().TimeoutMs, 9000);
  // Threads becomes -threads on the command line, so it can only take effect with a new process.
  // That one is in place when ApplyConfig returns, and the last check needs no wait.
  config.ChangeSettings([](TSettings& s) { s.Engine.Threads = 2; });
  service->ApplyConfig();
  EXPECT_NE(engine->ProcessId(), pid);
}

TEST_F(TtsServiceTest, DefaultVoiceIsMadeWithTheSettingsSampling) {
  InstallStandIn();
  const std::string record = home.Path("record");
  setenv("S2_STANDIN_RECORD", record.c_str(), 1);
  setenv("S2_STANDIN_DIE_AFTER", "1", 1);  // the only answer is the default voice's line
  config.ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });
  config.ChangeSettings([](TSettings& s) { s.Engine.RepetitionPenalty = 1.7f; });
  config.ChangeSettings([](TSettings& s) { s.Engine.TopK = 12; });
  auto service = Start();
  const auto engine = service->Engines().Local();
  ASSERT_TRUE(Reaches(*engine, esReady)) << engine->Detail();
  TTtsErrorCode code;
  ErrorOf(*service, Request("Gate nine", "fr"), code);  // the line itself meets the process gone
  unsetenv("S2_STANDIN_RECORD");
  unsetenv("S2_STANDIN_DIE_AFTER");
  // The voice was made and kept although the line it was made for then failed.
  EXPECT_EQ(service->Voices().Count(), 1);
  // File names start with the part's number, so the params file is found by the rest of its name.
  std::string params;
  for (const auto& entry : fs::directory_iterator(record))
    if (entry.path().filename().string().find("params.data") != std::string::npos)
      params = home.ReadText("record/" + entry.path().filename().string());
  // The form defaults are 40 and 1.1, so 12 and 1.7 can only have come from the settings.
  EXPECT_NE(params.find("\"top_k\":12"), std::string::npos) << params;
  EXPECT_NE(params.find("\"repetition_penalty\":1.7"), std::string::npos) << params;
}

// Default voices the placeholder made carry its tone as their reference; once the model
// speaks they are made again with it, keeping their bindings. Voices an operator made or
// renamed stay as they are.
TEST_F(TtsServiceTest, PlaceholderDefaultVoicesAreMadeAgainOnceTheModelSpeaks) {
  config.ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });
  auto service = Start();
  // Asking for a line in an unbound language creates its default voice. This one stays untouched,
  // while the French one is renamed below to count as an operator's own.
  const std::string toneId = service->Service().Synthesize(Request("Gate seven", "en", tgFemale)).VoiceId;
  const std::string renamedId = service->Service().Synthesize(Request("Porte sept", "fr", tgMale)).VoiceId;
  const std::string agentId = Clone(*service, "Agent").Id;
  TVoiceInfo tone;
  ASSERT_TRUE(service->Voices().Find(toneId, tone));
  EXPECT_EQ(tone.MadeBy, "placeholder");
  TVoiceInfo renamed;
  ASSERT_TRUE(service->Voices().Find(renamedId, renamed));
  renamed.Display = "Gate agent, French";
  service->Voices().Update(renamed);
  // The airline points at one voice that will be replaced and at one that will not, so both a
  // moved and an untouched binding can be checked.
  config.SetAirlineVoice("CCA", "en", tgFemale, toneId);
  config.SetAirlineVoice("CCA", "zh", tgAuto, agentId);
  ASSERT_TRUE(config.Save());

  // The program and model arrive while the node is running, and ApplyConfig makes it look for them
  // again.
  InstallStandIn();
  service->ApplyConfig();
  ASSERT_TRUE(Reaches(*service->Engines().Local(), esReady)) << service->Engines().Local()->Detail();
  // The voices are remade in the background after the engine is ready, so esReady alone is too
  // early. The log line naming the old id is the sign that the exchange is done.
  const auto remade = [&] {
    const auto logs = TAppLog::Snapshot();
    return std::any_of(logs.begin(), logs.end(), [&](const auto& e) {
      return e.Text.find("made again with the model: ") != std::string::npos &&
             e.Text.find(" replaces " + toneId) != std::string::npos;
    });
  };
  for (int i = 0; i < 1000 && !remade(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::string madeId = config.DefaultVoice("en", tgFemale);
  ASSERT_NE(madeId, toneId);
  TVoiceInfo made;
  ASSERT_TRUE(service->Voices().Find(madeId, made));
  EXPECT_EQ(made.Display, "Default en · Female");
  EXPECT_EQ(made.MadeBy, "");
  EXPECT_FALSE(service->Voices().Find(toneId, tone));
  // Every binding to the old id has moved to the new one, the airline's as well as the default.
  EXPECT_EQ(config.AirlineVoice("CCA", "en", tgFemale), madeId);
  EXPECT_EQ(config.AirlineVoice("CCA", "zh", tgAuto), agentId);
  EXPECT_EQ(config.DefaultVoice("fr", tgMale), renamedId);
  EXPECT_TRUE(service->Voices().Find(renamedId, renamed));
  // The remade voice, the renamed French one and the cloned agent. The old tone voice has left, so
  // the number is the same as before.
  EXPECT_EQ(service->Voices().Count(), 3);
  // Loads the file afresh: the moved bindings must survive a restart, or they would name a voice
  // that was deleted.
  TAppConfig saved;
  saved.Load();
  EXPECT_EQ(saved.DefaultVoice("en", tgFemale), madeId);
  EXPECT_EQ(saved.AirlineVoice("CCA", "en", tgFemale), madeId);
  const auto logs = TAppLog::Snapshot();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const auto& e) {
    return e.Text.find("made again with the model: " + madeId + " replaces " + toneId) != std::string::npos;
  }));
  // The same words were spoken by the placeholder earlier; the new voice must not be given that
  // old audio.
  EXPECT_EQ(service->Service().Synthesize(Request("Gate seven", "en", tgFemale)).Engine, "fish-s2-pro (s2.cpp)");
}

TEST(ServiceStatsTest, PercentilesAndRealTimeFactor) {
  // With an even count the higher of the two middle values is taken, so the answer is one of the
  // samples and not the average of 250.
  EXPECT_EQ(Percentile({100, 200, 300, 400}, 0.5), 300);
  // The samples may come in any order; the function does not expect a sorted list.
  EXPECT_EQ(Percentile({400, 300, 200, 100}, 0.95), 400);
  EXPECT_EQ(Percentile({70}, 0.95), 70);
  // No samples give 0, so statistics can be shown before the first synthesis.
  EXPECT_EQ(Percentile({}, 0.5), 0);
  // Pins the number itself: the seed depends on language and gender alone, so a default voice made
  // again starts from the same one.
  EXPECT_EQ(DefaultVoiceSeed("ja", tgFemale), 104193);
  TServiceStats stats;
  // With no audio yet the factor is 0 and not a division by zero.
  EXPECT_EQ(stats.RealTimeFactor(), 0.0);
  stats.TotalAudioMs = 10000;
  stats.TotalSynthMs = 2500;
  // Synthesis time over audio time: 2500 / 10000 = 0.25, so lower means faster and below 1 is
  // quicker than playback.
  EXPECT_DOUBLE_EQ(stats.RealTimeFactor(), 0.25);
}

}  // namespace
}  // namespace kavro
