// Stored files under parallel clients: clones, pack imports and binding changes against one
// home while a reader parses voices.json and config.json the whole time; then a restart
// must find every voice and binding that was answered with success.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "clonepack/clone_pack.h"
#include "config/json_file.h"
#include "app/node.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "platform/durable_file.h"
#include "support/temp_home.h"
#include "types/base64.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Samples a sine at 16 kHz whose phase advances by step radians per sample, so 1.5 seconds give
// 24000 samples. Changing step changes the WAV bytes, which is how the clients below get distinct
// clips.
TBytes Tone(double seconds, float step) {
  TPcmBuffer pcm;
  pcm.SampleRate = 16000;
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) pcm.Data.push_back(0.3f * std::sin(i * step));
  return PcmToWav(pcm);
}

// Parses the file as the program would; a missing file counts as parsed (not yet written).
bool ParsesOrMissing(const std::string& path) {
  if (!fs::exists(path)) return true;
  const TBytes bytes = ReadFileBytes(path);
  json doc;
  // Text that parses but has no object at its root, such as a bare null, counts as broken too.
  return ParseJsonText(BytesView(bytes), doc) && doc.is_object();
}

// Starting and stopping the service are kept apart from SetUp and TearDown so that a test can
// restart halfway on the same home and see what reached the disk.
class StoredFilesUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage(ulEn);
    TAppLog::Clear();
    StartService();
  }
  void TearDown() override {
    StopService();
    SetUiLanguage(ulAuto);
  }
  // Each start builds a new config and loads it before applying the overrides, so nothing carries
  // over in memory from the previous run. The config must exist before the node, which is built on
  // it.
  void StartService() {
    config = std::make_unique<TAppConfig>();
    config->Load();
    // Port 0 lets the system choose a free port; Call asks the server for the real one each time,
    // so it also works after a restart.
    config->ChangeSettings([](TSettings& s) { s.Port = 0; });
    config->ChangeSettings([](TSettings& s) { s.BindAddress = "127.0.0.1"; });
    // With no automatic default voice, the voices counted later are just those the test makes
    // itself.
    config->ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = false; });
    service = std::make_unique<TNode>(*config);
    server = &service->Http();
    server->Start();
  }
  // The order matters: the server stops first, its pointer is cleared because the node owns it,
  // and the node goes before the config it was built on. A second call finds everything null and
  // does nothing.
  void StopService() {
    if (server) server->ShutDown();
    server = nullptr;
    service.reset();
    config.reset();
  }
  THttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return HttpRequest(method, "http://127.0.0.1:" + std::to_string(server->BoundPort()) + target, body,
                       {"Content-Type: application/json"}, {5000, 60000});
  }
  std::vector<std::string> WarningsFrom(const std::string& source) {
    std::vector<std::string> found;
    for (const auto& e : TAppLog::Snapshot())
      if (e.Source == source && e.Level >= llWarn) found.push_back(e.Text);
    return found;
  }

  // Declared first, so it is destroyed last, after the service and config that work inside it.
  test::TTempHome home;
  std::unique_ptr<TAppConfig> config;
  std::unique_ptr<TNode> service;
  TTtsHttpServer* server = nullptr;  // the node's
};

TEST_F(StoredFilesUnderLoad, ParallelClonesImportsAndBindingsLoseNothing) {
  // A pack to import again and again while the clients work.
  const TVoiceInfo packVoice = service->Service().CloneVoice([] {
    TVoiceCloneSpec spec;
    spec.Display = "Pack voice";
    spec.Language = "en";
    spec.Clips.push_back({Tone(1.5, 0.05f), "from the pack"});
    return spec;
  }());
  // The binding has to exist before the export, which selects it by its airline:language:gender
  // key.
  config->SetAirlineVoice("PKG", "en", tgFemale, packVoice.Id);
  const std::string pack = home.Path("shared.cln");
  ExportClonePack(pack, {"PKG:en:female"}, service->Voices(), *config);

  // The expected totals follow from these: 8 * 30 = 240 clones and 60 bindings, while 20 imports
  // repeat the same pack.
  constexpr int kCloners = 8, kRounds = 30, kBindings = 60, kImports = 20;
  std::mutex lock;  // guards cloned and bound
  std::set<std::string> cloned;
  std::set<std::string> bound;
  std::atomic<bool> running{true};
  std::atomic<int> reads{0}, brokenReads{0}, failedCalls{0};

  std::thread reader([&] {
    // Reads without a pause, to raise the chance of catching a file halfway through a write.
    while (running) {
      for (const char* file : {"data/voices.json", "data/config.json"}) {
        ++reads;
        if (!ParsesOrMissing(home.Path(file))) ++brokenReads;
      }
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kCloners; ++c)
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        // c * kRounds + round runs from 0 to 239 without repeats, so every clone sends its own
        // pitch, from a step of 0.01 up to 0.249.
        const std::string audio = Base64Encode(Tone(1.2, 0.01f + 0.001f * (c * kRounds + round)));
        const auto r = Call("POST", "/v1/voices/clone",
                            json{{"display", "c" + std::to_string(c) + "-" + std::to_string(round)},
                                 {"language", "en"}, {"audio", audio}, {"reference_text", "a line"}}.dump());
        if (r.Status != 200) {
          ++failedCalls;
          continue;
        }
        // Taken only after the call has returned, so the requests themselves still overlap.
        std::lock_guard guard(lock);
        // A set, so an id handed out twice would leave fewer than 240 entries and fail the size
        // check.
        cloned.insert(json::parse(r.Body)["id"].get<std::string>());
      }
    });
  clients.emplace_back([&] {
    for (int n = 0; n < kBindings; ++n) {
      const std::string airline = "A" + std::to_string(n);
      const auto r = Call("PUT", "/v1/airlines", json{{"airline", airline}, {"voice", packVoice.Id}}.dump());
      if (r.Status != 200) {
        ++failedCalls;
        continue;
      }
      std::lock_guard guard(lock);
      // The request names neither language nor gender, so the key expected for it is the one with
      // "auto" and tgAuto.
      bound.insert(TAppConfig::AirlineKey(airline, "auto", tgAuto));
    }
  });
  clients.emplace_back([&] {
    // Goes straight to the stores instead of through HTTP, competing with the handlers for the
    // same voices and config.
    for (int n = 0; n < kImports; ++n) ImportClonePack(pack, service->Voices(), *config);
  });
  for (auto& t : clients) t.join();
  // Cleared only after the clients have joined, so the reader covers their whole run; the join
  // below would never return without it.
  running = false;
  reader.join();

  EXPECT_EQ(failedCalls, 0);
  // Zero broken reads would prove nothing if the reader had hardly run.
  EXPECT_GT(reads, 100);
  EXPECT_EQ(brokenReads, 0);
  EXPECT_EQ(cloned.size(), static_cast<std::size_t>(kCloners * kRounds));
  EXPECT_EQ(bound.size(), static_cast<std::size_t>(kBindings));
  for (const char* source : {"voices", "config", "clonepack"})
    for (const auto& text : WarningsFrom(source))
      if (text.find("cannot") != std::string::npos) ADD_FAILURE() << text;

  StopService();
  StartService();
  // The 240 clones and the one pack voice: importing a pack whose voice is already present must
  // not add another.
  EXPECT_EQ(service->Voices().Count(), kCloners * kRounds + 1);
  TVoiceInfo found;
  for (const auto& id : cloned) EXPECT_TRUE(service->Voices().Find(id, found)) << id;
  for (const auto& key : bound) {
    const auto parts = TAppConfig::SplitKey(key);
    EXPECT_EQ(config->AirlineVoice(parts[0], parts[1], tgAuto), packVoice.Id) << key;
  }
  EXPECT_EQ(config->AirlineVoice("PKG", "en", tgFemale), packVoice.Id);
  EXPECT_EQ(TDurableFile::RemoveLeftovers(home.Path("data/")), 0);
  EXPECT_EQ(TDurableFile::RemoveLeftovers(home.Path("clone/")), 0);
}

TEST_F(StoredFilesUnderLoad, ParallelMissesAndHitsOfOneLineGiveOneClip) {
  config->ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });  // the first callers also wait for one default voice
  constexpr int kClients = 16, kRounds = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  // 16 clients with 10 rounds each send 160 requests for one line, and all of them must end in a
  // single stored clip.
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        // Half ask at another speed: the same stored clip, retimed.
        const auto r = Call("GET", std::string("/v1/tts?text=Gate+5+is+closing&language=en&speed=") +
                                       (c % 2 ? "1.0" : "1.3"));
        if (r.Status != 200) ++failed;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  // Stricter than the test above: a cache warning fails the test whatever its text.
  for (const auto& text : WarningsFrom("cache")) ADD_FAILURE() << text;
  int clips = 0;
  for (const auto& entry : fs::directory_iterator(home.Path("temp/"))) {
    const std::string name = entry.path().filename().string();
    // A name with the marker would be a temporary file left behind by a durable write.
    EXPECT_EQ(name.find(TDurableFile::kTempMarker), std::string::npos) << name;
    // The comparison adds 1 for a .wav file and 0 for anything else in the folder.
    clips += entry.path().extension() == ".wav";
  }
  EXPECT_EQ(clips, 1);
  EXPECT_EQ(service->Cache().Stats().Count, 1);
  EXPECT_EQ(service->Voices().Count(), 1);
}

}  // namespace
}  // namespace kavro
