// The HTTP API over real sockets on 127.0.0.1, and the kavro-server program itself.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <numeric>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "announce/announcer.h"
#include "config/api_keys.h"
#include "audio/audio_encoder.h"
#include "audio/loudness.h"
#include "audio/wav.h"
#include "engine/espeak_voice.h"
#include "http/http_listener.h"
#include "app/node.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "platform/mem_file.h"
#include "platform/tcp_probe.h"
#include "support/decode_answer.h"
#include "support/port_block.h"
#include "support/raw_client.h"
#include "support/temp_home.h"
#include "types/base64.h"
#include "voices/voice_library.h"
#include "kavro_version.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A quiet sine at 16 kHz: 0.07 radians a sample is about 178 Hz. The length matters more than the
// sound, since tests use it to hit the clip checks: Tone(6) has 96000 samples and is accepted,
// Tone(45) earns a warning, and Tone(0) is a valid WAV with no samples, reported as 0 ms.
TBytes Tone(double seconds) {
  TPcmBuffer pcm;
  pcm.SampleRate = 16000;
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) pcm.Data.push_back(0.3f * std::sin(i * 0.07f));
  return PcmToWav(pcm);
}

// Runs a whole node inside the test process and talks to it over a real socket. Tests therefore
// mix requests on the wire with direct looks at the config, the voices, the cache and the
// counters, which show whether an answer was made, kept or refused without side effects.
class HttpApiTest : public ::testing::Test {
 protected:
  // The settings are in place before the node is built from them. Port 0 lets the system choose,
  // so the address is known only after Start, through BoundPort(). English is set because many
  // messages are compared word for word, and the log is cleared because tests read its first
  // entries.
  void SetUp() override {
    SetUiLanguage(ulEn);
    TAppLog::Clear();
    config.ChangeSettings([](TSettings& s) { s.Port = 0; });  // any free port
    config.ChangeSettings([](TSettings& s) { s.BindAddress = "127.0.0.1"; });
    // With this off, a request for a language nobody bound is an error instead of the moment a
    // voice is made. Voice counts and "no such voice" answers then depend only on what the test
    // itself cloned.
    config.ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = false; });
    service = std::make_unique<TNode>(config);
    server = &service->Http();
    server->Start();
  }
  // The plain pointer leads into the node, so it is cleared before the node goes. The language
  // belongs to the whole process and has to be given back for the tests that follow.
  void TearDown() override {
    server = nullptr;
    service.reset();
    SetUiLanguage(ulAuto);
  }

  // A body goes out as JSON, as the clients send it, unless the call names its own type.
  THttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                     std::vector<std::string> headers = {}) {
    // The prefix is compared as written, letter case included, so a caller that names its own type
    // must spell the header "Content-Type:" to keep the JSON one from being added beside it.
    const bool typed = std::any_of(headers.begin(), headers.end(),
                                   [](const std::string& h) { return h.rfind("Content-Type:", 0) == 0; });
    if (!body.empty() && !typed) headers.push_back("Content-Type: application/json");
    return HttpRequest(method, "http://127.0.0.1:" + std::to_string(server->BoundPort()) + target, body, headers,
                       {2000, 30000});
  }
  static json Json(const THttpResponse& r) { return json::parse(r.Body); }
  // Clones over HTTP, so it also leaves an audit line, and once a key exists it would be turned
  // away because it sends none. The returned id is bound to nothing: a test that wants the voice
  // chosen by language, gender or airline binds it afterwards.
  std::string CloneVoice(const std::string& display) {
    const auto r = Call("POST", "/v1/voices/clone",
                        json{{"display", display}, {"language", "en"}, {"audio", Base64Encode(Tone(6))},
                             {"reference_text", "hello there"}}.dump());
    EXPECT_EQ(r.Status, 200) << r.Body;
    return Json(r)["id"];
  }

  // Declared first, so the temporary home exists before the config that lives in it and is removed
  // only after the config and the node are gone.
  test::TTempHome home;
  TAppConfig config;
  std::unique_ptr<TNode> service;
  TTtsHttpServer* server = nullptr;  // the node's
};

TEST_F(HttpApiTest, TtsAnswersWavWithHeadersAndEntityTags) {
  const std::string voice = CloneVoice("Broadcaster");
  // Bound with no language and no gender, so it serves the airline whatever else is asked. The
  // request below says "cca", "zh-CN" and "F" and still finds it, which shows that the code is
  // matched without regard to case.
  config.SetAirlineVoice("CCA", "", tgAuto, voice);
  const std::string body = json{{"text", "Flight 123 is boarding"}, {"airline", "cca"}, {"language", "zh-CN"},
                                {"gender", "F"}}.dump();
  const auto first = Call("POST", "/v1/tts", body);
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(first.Header("X-KAVRO-Cache"), "miss");
  EXPECT_EQ(first.Header("X-KAVRO-Voice"), voice);
  EXPECT_EQ(first.Header("X-KAVRO-Engine"), "placeholder");
  EXPECT_EQ(first.Header("X-KAVRO-Sample-Rate"), "44100");
  TPcmBuffer pcm;
  // The duration header is checked against the audio actually sent, decoded from the body, rather
  // than against a fixed length.
  ASSERT_TRUE(ParseWav(TBytes(first.Body.begin(), first.Body.end()), pcm));
  EXPECT_EQ(first.Header("X-KAVRO-Duration-Ms"), std::to_string(pcm.DurationMs()));
  const auto second = Call("POST", "/v1/tts", body);
  EXPECT_EQ(second.Header("X-KAVRO-Cache"), "hit");
  EXPECT_EQ(second.Header("X-KAVRO-Synth-Ms"), "0");
  const std::string etag = first.Header("ETag");
  EXPECT_EQ(second.Header("ETag"), etag);
  // Cuts the quotes off the tag. Clients that store it bare are served as well as those that send
  // it back exactly, and both get 304 with an empty body.
  const std::string bare = etag.substr(1, etag.size() - 2);
  for (const std::string& tag : {etag, bare}) {
    const auto unchanged = Call("POST", "/v1/tts", body, {"If-None-Match: " + tag});
    EXPECT_EQ(unchanged.Status, 304);
    EXPECT_EQ(unchanged.Header("X-KAVRO-Result"), "ok");
    EXPECT_TRUE(unchanged.Body.empty());
  }
  // A weak tag is not accepted as proof that the client holds the same bytes, so the whole answer
  // is sent again.
  EXPECT_EQ(Call("POST", "/v1/tts", body, {"If-None-Match: W/" + etag}).Status, 200);
  // The tag follows the voice's reference: a client that kept the line gets it made anew once
  // the voice has another clip, and the new tag stays as long as the clips do.
  const std::string before = etag;
  // The clip is added directly on the voice library. The tag and the cache must notice it without
  // any route being called, or clients would go on hearing the old reference.
  service->Voices().AddClip(voice, {Tone(5), "again"});
  const auto remade = Call("POST", "/v1/tts", body, {"If-None-Match: " + before});
  EXPECT_EQ(remade.Status, 200);
  EXPECT_EQ(remade.Header("X-KAVRO-Cache"), "miss");
  EXPECT_NE(remade.Header("ETag"), before);
  EXPECT_EQ(Call("POST", "/v1/tts", body, {"If-None-Match: " + remade.Header("ETag")}).Status, 304);

  // Query form: "1,5" is no number, and is refused rather than read as 1.0.
  const auto comma = Call("GET", "/v1/tts?text=Flight+123+is+boarding&airline=cca&language=zh&gender=f&speed=1,5");
  EXPECT_EQ(comma.Status, 400);
  // The query form writes the language as "zh" and the gender as "f" where the JSON form had
  // "zh-CN" and "F". An equal tag shows that both are reduced to the same line before it is
  // identified, and that speed 1.0 equals no speed.
  EXPECT_EQ(Call("GET", "/v1/tts?text=Flight+123+is+boarding&airline=cca&language=zh&gender=f&speed=1.0").Header("ETag"),
            remade.Header("ETag"));
  const auto faster = Call("GET", "/v1/tts?text=Flight+123+is+boarding&airline=cca&language=zh&gender=f&speed=1.25");
  EXPECT_NE(faster.Header("ETag"), remade.Header("ETag"));
  EXPECT_EQ(faster.Header("X-KAVRO-Engine"), "placeholder");  // retimed from the disk's clip
  // Only speech requests are expected here: the clone came first and yet the first record is
  // /v1/tts. Counting from 0, record 0 is the synthesis, 1 the cache hit and 2 the first 304.
  const auto records = TAppLog::RequestSnapshot();
  ASSERT_GE(records.size(), 7u);
  EXPECT_EQ(records.front().Route, "/v1/tts");
  EXPECT_EQ(records.front().Status, 200);
  EXPECT_FALSE(records.front().CacheHit);
  EXPECT_EQ(records[2].Status, 304);
}

TEST_F(HttpApiTest, BadInputGetsTheErrorEnvelope) {
  // Each row is one request and its exact refusal. Rows differ in where the fault lies: the JSON
  // itself, the route, the method, the text's encoding, a value out of range, or a voice that does
  // not exist. The prewarm row has a good item before the bad one, and the zero pending count at
  // the end shows that neither was queued.
  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
    std::string message;
  } cases[] = {
      {"POST", "/v1/tts", "[1,2]", 400, "bad_json", "request body is not valid JSON"},
      {"POST", "/v1/tts", "", 400, "bad_json", "request body is not valid JSON"},
      {"POST", "/v1/tts", std::string(100, '[') + std::string(100, ']'), 400, "bad_json", "request body is nested too deeply"},
      {"POST", "/v1/tts", R"({"text":"   "})", 400, "empty_text", "no text to synthesise"},
      {"POST", "/v1/tts", R"({"text":"hi","voice":"v-missing"})", 404, "bad_voice", "no such voice: v-missing"},
      {"GET", "/v1/tts/", "", 404, "not_found", "no such path: /v1/tts/"},
      {"GET", "/v1/tts?text=hi&normalize=maybe", "", 400, "bad_request", "\"normalize\" is on or off, not \"maybe\""},
      {"POST", "/v1/tts", R"({"text":"hi","normalize":2})", 400, "bad_request", "\"normalize\" is on or off, not \"2\""},
      {"POST", "/v1/cache", "{}", 404, "not_found", "no such path: /v1/cache"},
      {"GET", "/v1/cache?limit=many", "", 400, "bad_request", "limit must be a whole number from 1 to 20000"},
      {"POST", "/v1/airlines", "{}", 405, "method_not_allowed", "POST is not allowed on this path"},
      {"PUT", "/v1/airlines", R"({"voice":""})", 400, "bad_json", "missing airline (ICAO three-letter code)"},
      {"PUT", "/v1/defaults", R"({"language":"en","female":"v-nope"})", 404, "not_found", "no such voice: v-nope"},
      {"POST", "/v1/voices/clone", "{}", 400, "bad_audio",
       "missing the audio field (base64 reference audio), or use the clips array for several"},
      {"POST", "/v1/voices/clone", R"({"clips":[{"text":"a"},7]})", 400, "bad_audio", "clips contains no usable audio"},
      {"POST", "/v1/voices/clone", R"({"audio":"@@@not base64@@@","reference_text":"x"})", 400, "bad_audio",
       "audio is not valid base64"},
      {"POST", "/v1/voices/clone", R"({"clips":[{"audio":"!!","text":"x"}]})", 400, "bad_audio",
       "one entry in clips is not valid base64"},
      {"POST", "/v1/voices", "{}", 404, "not_found", "to create a voice POST /v1/voices/clone with reference audio"},
      {"DELETE", "/v1/voices/MyVoice", "", 404, "not_found", "no such voice: MyVoice"},
      {"PATCH", "/v1/voices", "", 405, "method_not_allowed", "PATCH is not allowed on this path"},
      {"GET", "/v1/tts?text=%FF%FE%C0%AF", "", 400, "bad_request", "the request text is not valid UTF-8"},
      {"GET", "/v1/tts?text=hi&voice=%C0%AF", "", 400, "bad_request", "the request text is not valid UTF-8"},
      {"GET", "/v1/prewarm?text=%ED%A0%80", "", 400, "bad_request", "the request text is not valid UTF-8"},
      {"GET", "/v1/tts?text=hi&sample_rate=1", "", 400, "bad_request",
       "sample rate 1 is not supported: use 0 (the engine's own rate) or 8000-192000 Hz"},
      {"POST", "/v1/tts", R"({"text":"hi","sample_rate":200000000})", 400, "bad_request",
       "sample rate 200000000 is not supported: use 0 (the engine's own rate) or 8000-192000 Hz"},
      {"GET", "/v1/tts?text=hi&sample_rate=7999", "", 400, "bad_request",
       "sample rate 7999 is not supported: use 0 (the engine's own rate) or 8000-192000 Hz"},
      {"GET", "/v1/tts?text=hi&sample_rate=-44100", "", 400, "bad_request",
       "sample rate -44100 is not supported: use 0 (the engine's own rate) or 8000-192000 Hz"},
      {"POST", "/v1/prewarm", R"({"items":[{"text":"a"},{"text":"b","voice":"v-missing"}]})", 404, "bad_voice",
       "no such voice: v-missing"},
      {"POST", "/v1/voices/clone",
       json{{"audio", Base64Encode(Tone(0))}, {"reference_text", "x"}}.dump(), 400, "bad_audio",
       "the reference clip is only 0 ms, too short (the vendor recommends 5-30 s)"},
      {"GET", "/v1/engine/restart", "", 405, "method_not_allowed", "GET is not allowed on this path"},
      {"GET", "/v1/tts?text=hi&format=aac", "", 400, "bad_request",
       "Unsupported audio format \"aac\": use wav, mp3, opus, flac or pcm"},
      {"POST", "/v1/tts", R"({"text":"hi","format":"wav;x"})", 400, "bad_request",
       "Unsupported audio format \"wav;x\": use wav, mp3, opus, flac or pcm"},
      {"POST", "/v1/prewarm", R"({"items":[{"text":"a","format":"ogg"}]})", 400, "bad_request",
       "Unsupported audio format \"ogg\": use wav, mp3, opus, flac or pcm"},
      {"GET", "/v1/tts?text=hi&loudness=-3", "", 400, "bad_request",
       "Unsupported loudness target \"-3\": use a number from -70 to -5 LUFS, or off"},
      {"POST", "/v1/tts", R"({"text":"hi","loudness":"nan"})", 400, "bad_request",
       "Unsupported loudness target \"nan\": use a number from -70 to -5 LUFS, or off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.Status, c.status);
    // The body is compared as bytes, so the envelope has these two members and nothing more. The
    // comparison works because the JSON library writes object members in sorted order and without
    // spaces, whichever order they were given in.
    EXPECT_EQ(r.Body, json({{"error", c.error}, {"message", c.message}}).dump());
  }
  EXPECT_EQ(Call("PUT", "/v1/defaults", R"({"language":"en","female":"v-nope"})").Status, 404);
  // Bindings take only the languages this service speaks, and a default names its language.
  const struct {
    // These messages end in the list of languages, which may grow, so only their beginning is
    // compared.
    const char* target;
    const char* body;
    const char* message;
  } bindings[] = {
      {"/v1/defaults", R"({"language":"xx","female":""})", "unknown language \"xx\": use one of "},
      {"/v1/defaults", R"({"female":""})", "missing language: the language to bind the default voice for"},
      {"/v1/airlines", R"({"airline":"CCA","language":"xx","voice":""})", "unknown language \"xx\": use one of "},
  };
  for (const auto& c : bindings) {
    SCOPED_TRACE(c.body);
    const auto r = Call("PUT", c.target, c.body);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Json(r).value("error", ""), "bad_request");
    EXPECT_TRUE(StartsWith(Json(r).value("message", ""), c.message)) << r.Body;
  }
  // The refused bindings above named the voice "v-nope", unknown languages or no airline. Had a
  // handler stored first and checked later, an entry would be left here.
  EXPECT_TRUE(config.DefaultsSnapshot().empty());  // nothing stored by refused requests
  EXPECT_TRUE(config.AirlinesSnapshot().empty());
  EXPECT_EQ(service->Voices().Count(), 0);
  EXPECT_EQ(service->Service().PrewarmPending(), 0);
  EXPECT_EQ(service->Cache().Stats().Count, 0);
}

// The routes that change or inspect the service answer only the addresses in
// server.adminFrom; speaking goes on for everyone, and a refused request changes nothing.
TEST_F(HttpApiTest, OperatorRoutesAnswerOnlyTheAdminAddresses) {
  // The voice and one cached line are made while this client still counts as an operator. They
  // give the refused DELETE requests something real to destroy, so the counts compared later mean
  // something.
  const std::string voice = CloneVoice("Agent");
  ASSERT_EQ(Call("GET", "/v1/tts?text=Gate%20four&voice=" + voice).Status, 200);
  const int cached = service->Cache().Stats().Count;
  config.ChangeSettings([](TSettings& s) { s.AdminFrom = {"10.0.0.0/8", "fd00::/8"}; });
  const struct {
    const char* method;
    std::string target;
    std::string body;
  } refused[] = {
      {"DELETE", "/v1/cache", ""},
      {"DELETE", "/v1/voices/" + voice, ""},
      {"PUT", "/v1/airlines", json{{"airline", "CCA"}, {"voice", voice}}.dump()},
      {"GET", "/v1/airlines", ""},
      {"POST", "/v1/engine/restart", ""},
      {"GET", "/v1/stats", ""},
      {"GET", "/v1/log", ""},
      {"GET", "/metrics", ""},
      {"POST", "/v1/prewarm", json{{"text", "Gate five"}, {"voice", voice}}.dump()},
      {"POST", "/v1/voices/clone", json{{"display", "X"}, {"audio", Base64Encode(Tone(6))}}.dump()},
      {"GET", "/v1/cache", ""},
      {"GET", "/v1/voices/reference/" + voice, ""},
      {"GET", "/v1/keys", ""},
      {"POST", "/v1/keys", json{{"name", "desk"}, {"scopes", "speak"}}.dump()},
      {"DELETE", "/v1/keys/desk", ""},
  };
  // The rows cover reading as well as changing: lists of bindings, keys and cache entries,
  // statistics, the log and a voice's recording are refused just as deletions are.
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = Call(c.method, c.target, c.body);
    ASSERT_EQ(r.Status, 403) << r.Body;
    EXPECT_EQ(Json(r)["error"], "forbidden");
    const std::string message = Json(r)["message"];
    // The refusal has to help whoever runs the server, so it says both what is allowed at present
    // and which setting to extend.
    EXPECT_NE(message.find("10.0.0.0/8, fd00::/8"), std::string::npos) << message;  // what is allowed now
    EXPECT_NE(message.find("add this address or its network to server.adminFrom"), std::string::npos) << message;
  }
  EXPECT_EQ(service->Voices().Count(), 1);
  EXPECT_EQ(service->Cache().Stats().Count, cached);
  EXPECT_TRUE(config.AirlinesSnapshot().empty());
  // A key slipping through would do more than break this line: once one exists, the calls below
  // that send none would be answered with 401.
  EXPECT_TRUE(config.ApiKeys().empty());
  for (const char* open : {"/v1/health", "/v1/voices", "/v1/chimes", "/v1/models"}) EXPECT_EQ(Call("GET", open).Status, 200) << open;
  EXPECT_EQ(Call("GET", "/v1/tts?text=Gate%20four&voice=" + voice).Status, 200);

  // The operator's actions are in the log: who, what, and how it ended.
  config.ChangeSettings([](TSettings& s) { s.AdminFrom = {"127.0.0.1"}; });
  // With this address allowed again, one action succeeds and one fails, so the log can be checked
  // for both endings.
  ASSERT_EQ(Call("DELETE", "/v1/cache").Status, 200);
  ASSERT_EQ(Call("DELETE", "/v1/voices/v-nobody").Status, 404);
  std::vector<std::string> audit;
  for (const TLogEntry& e : TAppLog::Snapshot())
    if (e.Source == "audit") audit.push_back(e.Text);
  ASSERT_GE(audit.size(), 3u);
  // The first entry is the clone from the start of the test, before any refusal. Details in
  // brackets appear for actions that were carried out; the refused clearing and the deletion of an
  // unknown voice are logged with the bare request and its status.
  EXPECT_EQ(audit.front(), "address 127.0.0.1: POST /v1/voices/clone (voice " + voice + " cloned from 1 clip(s)) -> 200");
  EXPECT_NE(std::find(audit.begin(), audit.end(), "address 127.0.0.1: DELETE /v1/cache -> 403"), audit.end());
  EXPECT_EQ(std::vector<std::string>(audit.end() - 2, audit.end()),
            (std::vector<std::string>{"address 127.0.0.1: DELETE /v1/cache (cache cleared) -> 200",
                                      "address 127.0.0.1: DELETE /v1/voices/v-nobody -> 404"}));
}

// Once keys exist, every route but health needs one with the route's scope; operators' and
// collectors' routes still answer only server.adminFrom. Refusals change nothing, never
// repeat the key, and the audit line names the key.
TEST_F(HttpApiTest, KeysOpenEachRouteToItsScopeOnly) {
  // Cloned before the first key is added, because the helper sends none and would be refused
  // afterwards.
  const std::string voice = CloneVoice("Agent");
  std::string speak, admin, metrics, revoked, fault;
  ASSERT_TRUE(config.AddApiKey("desk", ksSpeak, speak, fault));
  ASSERT_TRUE(config.AddApiKey("ops", ksAdmin, admin, fault));
  ASSERT_TRUE(config.AddApiKey("scraper", ksMetrics, metrics, fault));
  // This key had every scope used here before it was revoked. If revoking failed to take effect,
  // it would open each route in the table, so its 401 answers test exactly that.
  ASSERT_TRUE(config.AddApiKey("old", ksSpeak | ksAdmin | ksMetrics, revoked, fault));
  ASSERT_TRUE(config.RevokeApiKey("old"));
  // Routes are chosen so that passing the checks does no harm. Deleting a voice that does not
  // exist gives 404 once the caller is let through, which tells permission from refusal without
  // changing anything.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    unsigned scope;  // 0: open
    int served;      // the status once let through
  } routes[] = {
      {"GET", "/v1/health", "", 0, 200},
      {"GET", "/v1/tts?text=Gate%20four&voice=" + voice, "", ksSpeak, 200},
      {"POST", "/v1/audio/speech", json{{"input", "Gate four"}, {"voice", voice}}.dump(), ksSpeak, 200},
      {"GET", "/v1/voices", "", ksSpeak, 200},
      {"GET", "/v1/stats", "", ksAdmin, 200},
      {"DELETE", "/v1/voices/v-nobody", "", ksAdmin, 404},
      {"GET", "/metrics", "", ksMetrics, 200},
  };
  const struct {
    const char* name;
    std::string key;
    unsigned scopes;  // 0: not a valid key
  } callers[] = {{"none", "", 0},          {"wrong", "kavro_wrong", 0}, {"old", revoked, 0},
                 {"desk", speak, ksSpeak}, {"ops", admin, ksAdmin},     {"scraper", metrics, ksMetrics}};
  for (const bool allowedAddress : {true, false}) {
    config.ChangeSettings([&](TSettings& s) { s.AdminFrom = {allowedAddress ? "127.0.0.0/8" : "10.0.0.0/8"}; });
    for (const auto& route : routes)
      for (const auto& caller : callers) {
        SCOPED_TRACE(fmt::format("{} {} with {} key from {} address", route.method, route.target, caller.name,
                                 allowedAddress ? "an allowed" : "another"));
        std::vector<std::string> headers;
        if (!caller.key.empty()) headers.push_back("Authorization: Bearer " + caller.key);
        const auto r = Call(route.method, route.target, route.body, headers);
        // Checked for valid, wrong and revoked keys alike, on successes as well as refusals: an
        // answer may end up in a client's log.
        if (!caller.key.empty()) { EXPECT_EQ(r.Body.find(caller.key), std::string::npos); }
        // The OpenAI-style route wraps its error in an object of its own, so the code and the
        // message sit one level deeper there.
        const bool openAi = route.target == "/v1/audio/speech";
        // The branches stand in the order in which the checks must win. An invalid key is 401
        // before anything else; a missing scope comes before the address, so "desk" asking for
        // /v1/stats from another address hears about the scope. With the right scope, "ops" gets
        // 403 naming server.adminFrom from another address and 200 from an allowed one. Speaking
        // is exempt from the address check.
        if (route.scope == 0) {
          EXPECT_EQ(r.Status, 200);
        } else if (caller.scopes == 0) {
          ASSERT_EQ(r.Status, 401) << r.Body;
          EXPECT_EQ(r.Header("WWW-Authenticate").rfind("Bearer realm=\"kavro\"", 0), 0u);
          EXPECT_EQ(openAi ? Json(r)["error"]["code"] : Json(r)["error"], "unauthorized");
        } else if (!(caller.scopes & route.scope)) {
          ASSERT_EQ(r.Status, 403) << r.Body;
          const std::string message = openAi ? Json(r)["error"]["message"] : Json(r)["message"];
          EXPECT_NE(message.find(fmt::format("the key \"{}\" lacks the", caller.name)), std::string::npos) << message;
        } else if (route.scope != ksSpeak && !allowedAddress) {
          ASSERT_EQ(r.Status, 403) << r.Body;
          EXPECT_NE(std::string(Json(r)["message"]).find("server.adminFrom"), std::string::npos);
        } else {
          EXPECT_EQ(r.Status, route.served) << r.Body;
        }
      }
  }
  EXPECT_EQ(service->Voices().Count(), 1);
  std::vector<std::string> audit;
  for (const TLogEntry& e : TAppLog::Snapshot()) {
    // Looks at the whole log, not just the audit lines, since a key could leak through an ordinary
    // message too.
    for (const std::string& key : {speak, admin, metrics, revoked}) EXPECT_EQ(e.Text.find(key), std::string::npos) << e.Text;
    if (e.Source == "audit") audit.push_back(e.Text);
  }
  // A valid key is named together with its address, also when its scope falls short. Callers
  // without a valid key appear by address only, so the log does not repeat a name nobody proved.
  for (const char* line : {"key ops from 127.0.0.1: DELETE /v1/voices/v-nobody -> 404",
                           "address 127.0.0.1: DELETE /v1/voices/v-nobody -> 401",
                           "key desk from 127.0.0.1: DELETE /v1/voices/v-nobody -> 403"})
    EXPECT_NE(std::find(audit.begin(), audit.end(), line), audit.end()) << line;
}

// A browser page from a listed origin may call the API (its preflight answered without a
// key); any other origin gets no CORS headers and no preflight.
TEST_F(HttpApiTest, CorsAnswersListedOriginsOnly) {
  // A key exists throughout, so calls without one are refused. That makes the unauthenticated
  // preflight below a real exception and not just an open server.
  std::string key, fault;
  ASSERT_TRUE(config.AddApiKey("console", ksSpeak, key, fault));
  // The first origin is written with a trailing slash, as people copy it from the address bar.
  // Browsers send the origin without one, and the two must still match.
  config.ChangeSettings([](TSettings& s) { s.CorsOrigins = {"https://console.example/", "http://10.0.0.9:8080"}; });
  const std::vector<std::string> preflight = {"Access-Control-Request-Method: POST",
                                              "Access-Control-Request-Headers: authorization, content-type"};
  // A browser sends its preflight without credentials. If this needed the key, no page could ever
  // get as far as sending it.
  auto asked = preflight;
  asked.push_back("Origin: https://console.example");
  auto r = Call("OPTIONS", "/v1/tts", "", asked);
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://console.example");
  EXPECT_NE(r.Header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
  EXPECT_NE(r.Header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  r = Call("GET", "/v1/voices", "", {"Origin: http://10.0.0.9:8080", "Authorization: Bearer " + key});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://10.0.0.9:8080");
  // The answer differs by origin, so Vary keeps a cache from handing one page's permission header
  // to another page.
  EXPECT_EQ(r.Header("Vary"), "Origin");
  r = Call("GET", "/v1/voices", "", {"Origin: https://console.example"});  // refused, and the page may read why
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://console.example");

  // The second origin begins with the whole of a listed one and would pass a mere prefix
  // comparison. "null" is what browsers send for pages without a proper origin, such as sandboxed
  // frames.
  for (const char* origin : {"https://evil.example", "https://console.example.evil", "null"}) {
    SCOPED_TRACE(origin);
    asked = preflight;
    asked.push_back(std::string("Origin: ") + origin);
    r = Call("OPTIONS", "/v1/tts", "", asked);
    EXPECT_EQ(r.Status, 204);  // answered without a route, and without leave for the page
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "");
    // The key is good, so the server answers normally. Keeping the body from the page is the
    // browser's part, and it does so because the permission header is missing.
    r = Call("GET", "/v1/voices", "", {std::string("Origin: ") + origin, "Authorization: Bearer " + key});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  }
  // An empty list allows no origin, not every origin: the one that was accepted a moment ago now
  // gets nothing.
  config.ChangeSettings([](TSettings& s) { s.CorsOrigins.clear(); });
  asked = preflight;
  asked.push_back("Origin: https://console.example");
  r = Call("OPTIONS", "/v1/tts", "", asked);
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(HttpApiTest, OutputRatesFromEightToOneHundredNinetyTwoKilohertz) {
  const std::string voice = CloneVoice("Rates");
  // 8000 and 192000 are the ends of the accepted range; 7999 is among the refusals tested above. 0
  // means the engine's own rate, so for it the answer only has to be a readable WAV and the rate
  // is not compared.
  for (const int rate : {0, 8000, 22050, 192000}) {
    SCOPED_TRACE(rate);
    const auto r = Call("GET", "/v1/tts?text=Gate+two&voice=" + voice + "&sample_rate=" + std::to_string(rate));
    ASSERT_EQ(r.Status, 200) << r.Body;
    TPcmBuffer pcm;
    ASSERT_TRUE(ParseWav(TBytes(r.Body.begin(), r.Body.end()), pcm));
    if (rate != 0) { EXPECT_EQ(pcm.SampleRate, rate); }
  }
}

TEST_F(HttpApiTest, EngineRestartRoute) {
  // The restart is accepted with 202 and goes on after the answer, so the reply reports that it
  // has begun, not that it has ended.
  const auto r = Call("POST", "/v1/engine/restart");
  EXPECT_EQ(r.Status, 202);
  EXPECT_EQ(Json(r)["restarting"], true);
  EXPECT_EQ(Json(Call("GET", "/v1/health"))["status"], "degraded");  // no engine installed here
}

// A full disk, as a file-size limit of this process: stores fail, the client hears why
// (503 with the disk's error), and nothing half-written stays behind.
TEST_F(HttpApiTest, FullDiskIsReportedAndLeavesNothingBehind) {
  // Stored before the disk "fills", so the end of the test can show that an older voice survives
  // the failed writes.
  const std::string kept = CloneVoice("Kept");
  // Writing past a file-size limit raises SIGXFSZ, whose default action ends the process. Ignored,
  // the write fails with EFBIG instead, an ordinary error the service can report.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{}, before{};
  getrlimit(RLIMIT_FSIZE, &before);
  limit.rlim_cur = 4096;
  // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
  // again, so lowering that too would cap file sizes for the rest of the test program.
  limit.rlim_max = before.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Three seconds of tone are 48000 samples, far over 4096 bytes, so the clip cannot be written in
  // full.
  const auto clone = Call("POST", "/v1/voices/clone",
                          json{{"display", "Lost"}, {"audio", Base64Encode(Tone(3))}, {"reference_text", "x"}}.dump());
  // Nobody bound a French male voice, so this request must first make one, and storing it fails.
  // The point is that the disk's error reaches the client instead of the usual answer for a
  // missing voice.
  config.ChangeSettings([](TSettings& s) { s.AutoCreateDefaultVoice = true; });
  const auto tts = Call("GET", "/v1/tts?text=Now+boarding&language=fr&gender=male");
  // Both the limit and the signal belong to the whole process, the test framework included. They
  // are put back before the answers are checked, so a failed check cannot leave later tests under
  // the limit.
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_EQ(clone.Status, 503);
  EXPECT_EQ(Json(clone)["error"], "storage_failed");
  EXPECT_EQ(tts.Status, 503) << tts.Body;  // not 404 "nothing is bound"
  EXPECT_EQ(Json(tts)["error"], "storage_failed");
  EXPECT_NE(Json(tts)["message"].get<std::string>().find("File too large"), std::string::npos) << tts.Body;
  EXPECT_EQ(service->Voices().Count(), 1);
  // A store that writes to a temporary name and then fails must remove it, and no file may be left
  // empty. Both folders are searched to the bottom.
  for (const char* folder : {"clone", "data"})
    for (const auto& entry : fs::recursive_directory_iterator(home.Path(folder))) {
      if (entry.is_directory()) continue;
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      EXPECT_GT(entry.file_size(), 0u) << name;
    }
  // The earlier voice must still be listed and its clip must still be on disk, so the failed clone
  // disturbed neither the list nor the files.
  TVoiceInfo voice;
  ASSERT_TRUE(service->Voices().Find(kept, voice));
  EXPECT_TRUE(fs::exists(TVoiceLibrary::ClipPath(voice.Clips[0])));
  EXPECT_EQ(service->Service().Stats().Failed, 1);  // the 503 of the synthesis; the refused clone is no synthesis
}

// A line asked for again comes from memory at any speed, until something happens that
// would make a new answer differ: then it is made or read afresh.
TEST_F(HttpApiTest, MemoryAnswersNeverOutliveWhatMadeThemStale) {
  // The speed is part of the remembered line on purpose: an answer at 1.5 needs retiming, so
  // serving it from memory saves that work as well as the read from disk.
  const std::string voice = CloneVoice("Memory");
  const std::string line = "/v1/tts?voice=" + voice + "&speed=1.5&text=Gate+B12+is+now+open";
  // Asks twice and expects the second answer from memory, byte for byte the same. Every case calls
  // it first, so there is a remembered answer for its change to make stale; without that the check
  // after the change would prove nothing.
  const auto remember = [&] {
    const auto made = Call("GET", line);
    EXPECT_EQ(made.Status, 200) << made.Body;
    const std::int64_t before = service->Service().MemoryHits();
    const auto again = Call("GET", line);
    EXPECT_EQ(service->Service().MemoryHits(), before + 1);  // no disk read, no time-stretch
    EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
    EXPECT_EQ(again.Header("ETag"), made.Header("ETag"));
    EXPECT_EQ(again.Body, made.Body);
    return made;
  };
  // Each change states how far back the next request has to go: "miss" when the clip itself is no
  // longer valid, "hit" when the clip on disk still is but the finished answer is not. The
  // deletion comes last because the line cannot be spoken after it.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* cache;  // what the next answer says, or "" when it is an error
  } cases[] = {
      {"clearing the cache", [&] { EXPECT_EQ(Call("DELETE", "/v1/cache").Status, 200); }, "miss"},
      {"restyling the voice",
       [&] {
         TVoiceInfo v;
         ASSERT_TRUE(service->Voices().Find(voice, v));
         v.Style = "calm and slow";
         service->Voices().Update(v);
       },
       "miss"},
      {"changing the output settings",
       [&] {
         // Flipped, not set, so it is a change whatever the default is. The node takes it over
         // when ApplyConfig is called.
         config.ChangeSettings([](TSettings& s) { s.LevelPeaks = !s.LevelPeaks; });
         service->ApplyConfig();
       },
       "hit"},  // the disk's clip, read and retimed again
      {"deleting the voice", [&] { EXPECT_EQ(Call("DELETE", "/v1/voices/" + voice).Status, 200); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remember();
    c.change();
    // The counter is read after the change and must stand still over the next request. This is the
    // real check: a header alone could not tell an answer from memory from one read off the disk.
    const std::int64_t before = service->Service().MemoryHits();
    const auto after = Call("GET", line);
    EXPECT_EQ(service->Service().MemoryHits(), before);
    if (*c.cache) EXPECT_EQ(after.Header("X-KAVRO-Cache"), c.cache);
    else EXPECT_EQ(after.Status, 404) << after.Body;  // no such voice
  }
}

// Each format from both speech routes, asked by parallel clients for one new line: one
// synthesis, one stored WAV, an entity tag per format, and bytes that decode to the line.
TEST_F(HttpApiTest, EveryFormatFromBothRoutesInParallel) {
  // All ten requests name one line that was never spoken before, so they race for the same
  // synthesis while each also needs an encoding of it.
  const std::string voice = CloneVoice("Formats");
  const std::string line = "/v1/tts?voice=" + voice + "&text=Gate+A1+is+open&format=";
  const char* const formats[] = {"wav", "mp3", "opus", "flac", "pcm"};
  // Sized before the threads start, so each client writes an element of its own and no lock is
  // needed; the results are read only after the joins.
  std::vector<THttpResponse> viaTts(5), viaOpenAi(5);
  std::vector<std::thread> clients;
  // Each lambda takes its own copy of i, which would otherwise change under the running thread;
  // the rest is shared by reference.
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back([&, i] {
      viaTts[i] = Call("GET", line + formats[i]);
    });
    clients.emplace_back([&, i] {
      // The voice by its display name, in any letter case; the model's name is not checked.
      viaOpenAi[i] = Call("POST", "/v1/audio/speech",
                          json{{"model", "tts-1"}, {"input", "Gate A1 is open"}, {"voice", "formats"},
                               {"response_format", formats[i]}}.dump());
    });
  }
  for (auto& t : clients) t.join();
  std::set<std::string> tags;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(formats[i]);
    const THttpResponse& r = viaTts[i];
    // The message prints the body because a failure is a short JSON text; on success it is audio
    // and nothing is printed.
    ASSERT_EQ(r.Status, 200) << r.Body;
    TAudioFormat format = afWav;
    ASSERT_TRUE(ParseAudioFormat(formats[i], format));
    const int rate = std::stoi(r.Header("X-KAVRO-Sample-Rate"));
    EXPECT_EQ(r.Header("Content-Type"), AudioContentType(format, rate));
    TPcmBuffer pcm;
    ASSERT_TRUE(test::DecodeAnswer(format, r.Body, rate, pcm));
    // Lossy formats work in frames, so a few milliseconds of difference are allowed between the
    // decoded length and the one announced in the header. The level check after it rules out an
    // answer of the right length with nothing in it.
    EXPECT_NEAR(pcm.DurationMs(), std::stoi(r.Header("X-KAVRO-Duration-Ms")), 5);
    EXPECT_GT(test::Rms(pcm), 0.01);
    EXPECT_EQ(viaOpenAi[i].Status, 200) << viaOpenAi[i].Body;
    // Both routes must describe the same answer in the same way. A client that switches from one
    // to the other can then use the tag it already holds.
    EXPECT_EQ(viaOpenAi[i].Header("ETag"), r.Header("ETag"));
    EXPECT_EQ(viaOpenAi[i].Header("Content-Type"), r.Header("Content-Type"));
    const std::string etag = r.Header("ETag");
    // The file name takes 12 characters of the tag from position 1, past the opening quote, so two
    // formats or two lines do not overwrite each other in a download folder.
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"kavro-" + etag.substr(1, 12) + "." + formats[i] + "\"");
    EXPECT_EQ(viaOpenAi[i].Header("Content-Disposition"), r.Header("Content-Disposition"));
    tags.insert(r.Header("ETag"));
    const auto again = Call("GET", line + formats[i]);
    EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
    EXPECT_EQ(again.Body, r.Body);
  }
  // Five formats give five tags but a single synthesis and a single stored clip: encodings are
  // derived from the WAV and never become entries on the disk.
  EXPECT_EQ(tags.size(), 5u);
  EXPECT_EQ(service->Service().CacheMisses(), 1);
  EXPECT_EQ(service->Cache().Stats().Count, 1);  // the disk keeps the one WAV
}

// A loudness target levels the answer and is part of its entity tag; the disk keeps the one
// unlevelled clip; the setting gives the default, which "off" overrides.
TEST_F(HttpApiTest, LoudnessTargetsLevelTheAnswer) {
  const std::string line = "/v1/tts?voice=" + CloneVoice("Level") + "&text=Boarding+at+gate+B12";
  const auto plain = Call("GET", line);
  ASSERT_EQ(plain.Status, 200) << plain.Body;
  EXPECT_EQ(plain.Header("X-KAVRO-Loudness"), "");
  // Collects the tags of the unlevelled answer and of both targets. Three different ones at the
  // end mean that a client cannot be told "unchanged" for another level.
  std::set<std::string> tags{plain.Header("ETag")};
  for (const double target : {-23.0, -16.0}) {
    SCOPED_TRACE(target);
    const auto levelled = Call("GET", line + "&loudness=" + std::to_string(static_cast<int>(target)));
    ASSERT_EQ(levelled.Status, 200) << levelled.Body;
    // Checked twice, once as the server states it and once as measured from the samples received,
    // since the header alone could be right while the audio is not.
    EXPECT_NEAR(std::stod(levelled.Header("X-KAVRO-Loudness")), target, 0.5);
    TPcmBuffer pcm;
    ASSERT_TRUE(ParseWav(TBytes(levelled.Body.begin(), levelled.Body.end()), pcm));
    const TLoudness measured = MeasureLoudness(pcm);
    EXPECT_NEAR(measured.IntegratedLufs, target, 0.5);
    // Raising the level must not push peaks into clipping, so the true peak stays at or under -1
    // dBTP even for the louder target of -16.
    EXPECT_LE(measured.TruePeakDbtp, -1.0);
    tags.insert(levelled.Header("ETag"));
  }
  EXPECT_EQ(tags.size(), 3u);
  EXPECT_EQ(service->Cache().Stats().Count, 1);

  // With the setting in place a request that says nothing gets the same tag as one that asks for
  // -16 outright. The default is therefore resolved before the tag is formed.
  config.ChangeSettings([](TSettings& s) { s.LoudnessLufs = -16; });
  EXPECT_EQ(Call("GET", line).Header("ETag"), Call("GET", line + "&loudness=-16").Header("ETag"));
  // The only voice in the library, so the first entry is the one cloned above.
  const std::string voice = Json(Call("GET", "/v1/voices"))["voices"][0]["id"];
  const auto off =
      Call("POST", "/v1/tts", json{{"text", "Boarding at gate B12"}, {"voice", voice}, {"loudness", "off"}}.dump());
  // "off" leads back to the very first tag although the setting is still on, so the explicit word
  // and the absence of any target mean one and the same answer.
  EXPECT_EQ(off.Header("ETag"), plain.Header("ETag"));
  EXPECT_EQ(off.Header("X-KAVRO-Loudness"), "");
}

// The loudness (root mean square) of the samples between two times.
double Rms(const TPcmBuffer& pcm, int fromMs, int toMs) {
  // Times become sample positions by multiplying before dividing: 10 to 20 ms at 44100 Hz are
  // samples 441 to 882, the last excluded. The end is cut to the recording's length, and an empty
  // range gives 0 instead of a division by zero.
  const std::size_t first = static_cast<std::size_t>(fromMs) * pcm.SampleRate / 1000;
  const std::size_t last = std::min(pcm.Data.size(), static_cast<std::size_t>(toMs) * pcm.SampleRate / 1000);
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += pcm.Data[i] * pcm.Data[i];
  return last > first ? std::sqrt(sum / static_cast<double>(last - first)) : 0;
}

// A chime, a Chinese and an English line between pauses, asked for by parallel clients.
TEST_F(HttpApiTest, AnnouncementIsOneLevelledRecordingInOrderAndCachedWhole) {
  // One voice serves both languages, so the two lines differ only by text and language, and the
  // voice header of the whole announcement has a single value to report.
  const std::string voice = CloneVoice("Announcer");
  config.SetDefaultVoice("zh", tgFemale, voice);
  config.SetDefaultVoice("en", tgFemale, voice);
  const json zh{{"text", "CA981 航班现在开始登机"}, {"language", "zh"}, {"gender", "f"}};
  const json en{{"text", "Flight CA981 to Frankfurt is now boarding at gate B12"}, {"language", "en"}, {"gender", "f"}};
  const std::string body =
      json{{"parts", json::array({json{{"chime", "two-note"}}, json{{"pause_ms", 300}}, zh, json{{"pause_ms", 500}}, en})},
           {"loudness", -16}}
          .dump();
  const std::int64_t missesBefore = service->Service().CacheMisses();
  std::vector<THttpResponse> answers(6);
  std::vector<std::thread> clients;
  // Six clients ask for the same announcement at the same moment, each writing to its own element
  // of a vector that is not resized meanwhile.
  for (auto& answer : answers) clients.emplace_back([&] { answer = Call("POST", "/v1/announce", body); });
  for (auto& t : clients) t.join();
  // Six announcements of two lines each ask for twelve lines, and only two are synthesised. The
  // chime and the pauses are no synthesis and do not count.
  EXPECT_EQ(service->Service().CacheMisses(), missesBefore + 2);  // each line made once
  for (const auto& a : answers) {
    ASSERT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(a.Body, answers[0].Body);
    EXPECT_EQ(a.Header("ETag"), answers[0].Header("ETag"));
  }
  const auto& first = answers[0];
  EXPECT_EQ(first.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(first.Header("X-KAVRO-Voice"), voice);
  EXPECT_EQ(first.Header("X-KAVRO-Engine"), "placeholder");
  EXPECT_NEAR(std::stod(first.Header("X-KAVRO-Loudness")), -16, 0.5);

  // The lines on their own give the lengths the recording must be made of.
  const auto Length = [&](const json& line) {
    const auto r = Call("POST", "/v1/tts", line.dump());
    EXPECT_EQ(r.Header("X-KAVRO-Cache"), "hit");
    return std::stoi(r.Header("X-KAVRO-Duration-Ms"));
  };
  const int zhMs = Length(zh), enMs = Length(en), chimeMs = 2250;
  TPcmBuffer pcm;
  ASSERT_TRUE(ParseWav(TBytes(first.Body.begin(), first.Body.end()), pcm));
  EXPECT_EQ(pcm.SampleRate, 44100);
  // The expected length is a plain sum: 2250 for the chime, 300, the Chinese line, 500 and the
  // English line. The 3 ms allow for rounding each piece to whole samples.
  EXPECT_NEAR(pcm.DurationMs(), chimeMs + 300 + zhMs + 500 + enMs, 3);
  EXPECT_EQ(first.Header("X-KAVRO-Duration-Ms"), std::to_string(pcm.DurationMs()));
  const TLoudness measured = MeasureLoudness(pcm);
  EXPECT_NEAR(measured.IntegratedLufs, -16, 0.5);
  EXPECT_LE(measured.TruePeakDbtp, -1.0);
  // Sound where the pieces are, silence where the pauses are: the order is the parts' order.
  const int zhAt = chimeMs + 300, enAt = zhAt + zhMs + 500;
  EXPECT_GT(Rms(pcm, 50, chimeMs - 1000), 0.02);
  // The Chinese line starts at 2250 + 300 = 2550 ms, so the silent stretch runs from 2260 to 2540
  // ms. Ten milliseconds are left out at each end because the pieces are rounded to samples.
  EXPECT_LT(Rms(pcm, chimeMs + 10, zhAt - 10), 1e-4);
  EXPECT_GT(Rms(pcm, zhAt, zhAt + zhMs), 0.02);
  EXPECT_LT(Rms(pcm, zhAt + zhMs + 10, enAt - 10), 1e-4);
  EXPECT_GT(Rms(pcm, enAt, enAt + enMs), 0.02);
  // Speech and chime at like loudness, whatever the voice's own level.
  TPcmBuffer line(pcm), chime(pcm);
  line.Data.assign(pcm.Data.begin() + enAt * 44100LL / 1000, pcm.Data.end());
  chime.Data.resize(chimeMs * 44100LL / 1000);
  EXPECT_NEAR(MeasureLoudness(line).IntegratedLufs, -16, 1.5);
  // The chime is expected about 3 LU under the target of the speech, so it introduces the lines
  // without drowning them.
  EXPECT_NEAR(MeasureLoudness(chime).IntegratedLufs, -19, 1.5);

  // Asked again: neither synthesised nor put together.
  const std::int64_t assembled = service->Announcer().Assembled();
  const auto again = Call("POST", "/v1/announce", body);
  EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
  EXPECT_EQ(again.Header("X-KAVRO-Synth-Ms"), "0");
  EXPECT_EQ(again.Body, first.Body);
  EXPECT_EQ(service->Service().CacheMisses(), missesBefore + 2);
  EXPECT_EQ(service->Announcer().Assembled(), assembled);
  EXPECT_EQ(Call("POST", "/v1/announce", body, {"If-None-Match: " + first.Header("ETag")}).Status, 304);

  // Another format or level is another answer from the same lines.
  json opus = json::parse(body);
  // Starts from the same parts and changes only how they are delivered, so the lines must come
  // from the cache while the answer is built anew.
  opus["format"] = "opus";
  opus["loudness"] = "off";
  const auto encoded = Call("POST", "/v1/announce", opus.dump());
  ASSERT_EQ(encoded.Status, 200) << encoded.Body;
  EXPECT_EQ(encoded.Header("Content-Type"), "audio/ogg; codecs=opus");
  EXPECT_EQ(encoded.Header("X-KAVRO-Loudness"), "");
  EXPECT_NE(encoded.Header("ETag"), first.Header("ETag"));
  TPcmBuffer decoded;
  ASSERT_TRUE(test::DecodeAnswer(afOpus, encoded.Body, 44100, decoded));
  // Opus codes in frames, so the decoded length may differ from the WAV's by a little; 25 ms
  // covers that without hiding a missing part.
  EXPECT_NEAR(decoded.DurationMs(), pcm.DurationMs(), 25);
  EXPECT_EQ(service->Service().CacheMisses(), missesBefore + 2);

  const json chimes = Json(Call("GET", "/v1/chimes"))["chimes"];
  // The listed length of 2250 ms is the figure the timing checks above rely on. The file is at
  // 48000 Hz while the announcement came out at 44100, so a chime is converted to the rate of the
  // recording.
  ASSERT_EQ(chimes.size(), 3u);
  EXPECT_EQ(chimes[2], (json{{"name", "two-note"}, {"file", "two-note.wav"}, {"builtin", true},
                             {"duration_ms", 2250}, {"sample_rate", 48000}}));
}

TEST_F(HttpApiTest, AnnouncementErrorsNameThePartThatFailed) {
  config.SetDefaultVoice("en", tgAuto, CloneVoice("Parts"));
  // A good part, used beside the bad ones. It would be synthesised if the handler worked through
  // the parts before checking them.
  const json line{{"text", "Now boarding"}, {"language", "en"}};
  const auto Parts = [](std::vector<json> parts) { return json{{"parts", parts}}.dump(); };
  const struct {
    std::string body;
    int status;
    const char* error;
    int part;  // -1: the request as a whole
    const char* message;
  } cases[] = {
      {Parts({json{{"chime", "four-note"}}, line, json{{"text", "Gate B12"}, {"voice", "v-missing"}}}), 404, "bad_voice",
       2, "part 2: no such voice: v-missing"},
      {Parts({line, json{{"chime", "fanfare"}}}), 404, "not_found", 1, "part 1: no such chime: fanfare"},
      {Parts({json{{"pause_ms", 20000}}}), 400, "bad_request", 0, "part 0: A pause must be from 0 to 10000 milliseconds"},
      {Parts({line, json{{"pause_ms", "long"}}}), 400, "bad_request", 1, "part 1: A pause must be"},
      {Parts({json{{"chime", "two-note"}, {"text", "both"}}}), 400, "bad_request", 0, "part 0: Each part is exactly one"},
      {Parts({line, json{{"text", "  "}}}), 400, "empty_text", 1, "part 1: no text to synthesise"},
      {Parts({json{{"text", "x"}, {"format", "aac"}}}), 400, "bad_request", 0, "part 0: Unsupported audio format"},
      {Parts({}), 400, "bad_request", -1, "The announcement has no parts"},
      {Parts(std::vector<json>(33, json{{"pause_ms", 1}})), 400, "bad_request", -1, "The announcement has 33 parts"},
      {Parts(std::vector<json>(5000, json{{"pause_ms", "long"}})), 400, "bad_request", -1,
       "The announcement has 5000 parts"},
      // Silence at the highest rate costs output only: its sum is bounded.
      {json{{"parts", std::vector<json>(32, json{{"pause_ms", 10000}})}, {"sample_rate", 192000}}.dump(), 400,
       "bad_request", -1, "The pauses may add up to 30 s at most"},
      {json{{"parts", "chime"}}.dump(), 400, "bad_request", -1, "The request needs a parts array"},
      {json{{"parts", json::array({line})}, {"format", "aac"}}.dump(), 400, "bad_request", -1, "Unsupported audio format"},
      {json{{"parts", json::array({json{{"pause_ms", 500}}})}, {"sample_rate", 100000000}}.dump(), 400, "bad_request", -1,
       "sample rate 100000000 is not supported"},
      {json{{"parts", json::array({line})}, {"sample_rate", "fast"}}.dump(), 400, "bad_request", -1,
       "\"sample_rate\" must be a number, not \"fast\""},
      {Parts({line, json{{"text", "Gate 7"}, {"speed", "abc"}}}), 400, "bad_request", 1,
       "part 1: \"speed\" must be a number, not \"abc\""},
      {Parts({line, json{{"text", "Gate 7"}, {"airline", "A:B"}}}), 400, "bad_request", 1,
       "part 1: The airline code \"A:B\" cannot contain"},
      {"[]", 400, "bad_json", -1, "request body is not valid JSON"},
  };
  const std::int64_t misses = service->Service().CacheMisses();
  for (const auto& c : cases) {
    // Asked to be streamed, the same refusals come before the first byte.
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(c.body + (stream ? " streamed" : ""));
      // Parsed without exceptions, since the body may be no object at all. The array case cannot
      // take a "stream" member and is therefore sent unchanged in both rounds.
      json asked = json::parse(c.body, nullptr, false);
      if (stream && asked.is_object()) asked["stream"] = true;
      const auto r = Call("POST", "/v1/announce", stream && asked.is_object() ? asked.dump() : c.body);
      EXPECT_EQ(r.Status, c.status);
      // A chunked answer would mean the stream had begun, and its status could no longer be taken
      // back. These refusals have to be whole answers.
      EXPECT_EQ(r.Header("Transfer-Encoding"), "");
      const json error = Json(r);
      EXPECT_EQ(error["error"], c.error);
      EXPECT_EQ(error["message"].get<std::string>().rfind(c.message, 0), 0u) << error["message"];
      // A missing "part" member reads as -1, the table's sign for the request as a whole, so the
      // check also fails when a part is named that should not be.
      EXPECT_EQ(error.contains("part") ? error["part"].get<int>() : -1, c.part);
    }
  }
  // Every part is checked before any line is made: the good lines were not made either.
  EXPECT_EQ(service->Service().CacheMisses(), misses);
  EXPECT_EQ(Json(Call("GET", "/v1/voices"))["count"], 1);
  EXPECT_EQ(Call("GET", "/v1/announce").Status, 405);
}

TEST_F(HttpApiTest, AviationReadingIsWhatIsSpokenAndCachedAndSaidBack) {
  // One voice for both languages; what varies in this test is only how the text is read.
  const std::string voice = CloneVoice("Reader");
  config.SetDefaultVoice("en", tgAuto, voice);
  config.SetDefaultVoice("zh", tgAuto, voice);
  const std::string line = "/v1/tts?language=en&text=CA981+departs+14:05";
  const auto off = Call("GET", line);
  ASSERT_EQ(off.Status, 200) << off.Body;
  // Nothing is said back when the text was spoken as written, so the header's presence alone tells
  // a client that the rules were applied.
  EXPECT_EQ(off.Header("X-KAVRO-Spoken"), "");
  const auto on = Call("GET", line + "&normalize=on");
  ASSERT_EQ(on.Status, 200) << on.Body;
  // The flight number is read letter by letter and digit by digit, and 14:05 becomes "fourteen oh
  // five". The header is percent-encoded, because a header cannot be relied on to carry text
  // outside ASCII.
  EXPECT_EQ(on.Header("X-KAVRO-Spoken"), "C%20A%20nine%20eight%20one%20departs%20fourteen%20oh%20five");
  EXPECT_NE(on.Header("ETag"), off.Header("ETag"));
  // The spelling the rules produce is the same line: one clip, one tag.
  const auto spelled = Call("POST", "/v1/tts",
                            json{{"text", "C A nine eight one departs fourteen oh five"}, {"language", "en"},
                                 {"normalize", true}}.dump());
  EXPECT_EQ(spelled.Header("ETag"), on.Header("ETag"));
  EXPECT_EQ(spelled.Header("X-KAVRO-Cache"), "hit");
  const auto chinese = Call("GET", "/v1/tts?language=zh&normalize=1&text=" + PercentEncode("CA981航班14:05登机"));
  // Chinese has its own rules: the 1 of a flight number is read as 幺, and the time takes the words
  // for hour and minute. Decoding the header must give the characters back intact.
  EXPECT_EQ(PercentDecode(chinese.Header("X-KAVRO-Spoken")), "C A 九八幺航班十四点零五分登机");
  // The setting turns the reading on for every request; the member still turns it off.
  config.ChangeSettings([](TSettings& s) { s.AviationReading = true; });
  // Tags stand for readings: with the setting on, a plain request matches the earlier "on" answer,
  // and an explicit "off" matches the earliest one. Neither the setting nor the switch is part of
  // the tag itself.
  EXPECT_EQ(Call("GET", line).Header("ETag"), on.Header("ETag"));
  EXPECT_EQ(Call("GET", line + "&normalize=off").Header("ETag"), off.Header("ETag"));
}

TEST_F(HttpApiTest, FallbackVoiceSpeaksRealWordsWhileNoModelIsInstalled) {
  const std::string voice = CloneVoice("Fallback");
  config.SetDefaultVoice("en", tgAuto, voice);
  config.SetDefaultVoice("zh", tgAuto, voice);
  // The same call in two languages, written out because both the requests and the comparison with
  // direct speech use it.
  const std::string enText = "Flight CA981 to Frankfurt is now boarding at gate B12";
  const std::string zhText = "CA981航班现在开始登机,请到B12登机口";
  const std::string en = "/v1/tts?language=en&text=" + PercentEncode(enText);
  const std::string zh = "/v1/tts?language=zh&text=" + PercentEncode(zhText);
  // The placeholder's answer is fetched first and stays in the cache. The fallback must not be
  // answered with that clip once it is switched on, although text, voice and language are the
  // same.
  const auto tone = Call("GET", en);
  EXPECT_EQ(tone.Header("X-KAVRO-Engine"), "placeholder");
  EXPECT_EQ(tone.Header("X-KAVRO-Fallback"), "");

  config.ChangeSettings([](TSettings& s) { s.FallbackVoice = fvEspeak; });
  // Pairs the request with its text, because the text is also given to espeak-ng directly for the
  // comparison.
  for (const auto& [line, text] : {std::pair{en, enText}, std::pair{zh, zhText}}) {
    SCOPED_TRACE(text);
    const auto spoken = Call("GET", line);
    ASSERT_EQ(spoken.Status, 200) << spoken.Body;
    EXPECT_EQ(spoken.Header("X-KAVRO-Engine"), "espeak-ng");
    EXPECT_EQ(spoken.Header("X-KAVRO-Fallback"), "espeak-ng");
    TPcmBuffer pcm;
    ASSERT_TRUE(ParseWav(TBytes(spoken.Body.begin(), spoken.Body.end()), pcm));
    EXPECT_GT(pcm.DurationMs(), 1500);  // a sentence, not a beep
    EXPECT_LT(pcm.DurationMs(), 8000);
    EXPECT_GT(Rms(pcm, 0, pcm.DurationMs()), 0.02);
    // espeak-ng's own speech of the line (Chinese by its script), not the placeholder's babble.
    // espeak-ng varies its length by a few samples from call to call: the loudness contours
    // (10 ms frames) are compared.
    const TPcmBuffer direct = EspeakSpeak(text, "en", tgAuto);
    EXPECT_NEAR(pcm.DurationMs(), direct.DurationMs(), 20);
    // One loudness value for every 10 ms of both recordings, over their common length, so both
    // lists have the same size.
    std::vector<double> a, b;
    for (int ms = 0; ms + 10 <= std::min(pcm.DurationMs(), direct.DurationMs()); ms += 10) {
      a.push_back(Rms(pcm, ms, ms + 10));
      b.push_back(Rms(direct, ms, ms + 10));
    }
    const double ma = std::accumulate(a.begin(), a.end(), 0.0) / a.size();
    const double mb = std::accumulate(b.begin(), b.end(), 0.0) / b.size();
    // The correlation of the two curves: each is taken relative to its mean and scaled by its
    // spread, so a different overall level does not matter. 1 would be the same shape; over 0.9 is
    // asked.
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ab += (a[i] - ma) * (b[i] - mb);
      aa += (a[i] - ma) * (a[i] - ma);
      bb += (b[i] - mb) * (b[i] - mb);
    }
    EXPECT_GT(ab / std::sqrt(aa * bb), 0.9);
  }
  // Its clips are its own, never taken for another engine's.
  config.ChangeSettings([](TSettings& s) { s.FallbackVoice = fvPlaceholder; });
  // Switching back finds the placeholder's clip under its old tag, and switching forward again
  // finds the fallback's clip. Each kind of voice has its own entries, so neither change loses or
  // mixes anything.
  EXPECT_EQ(Call("GET", en).Header("ETag"), tone.Header("ETag"));
  config.ChangeSettings([](TSettings& s) { s.FallbackVoice = fvEspeak; });
  const auto again = Call("GET", en);
  EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
  EXPECT_EQ(again.Header("X-KAVRO-Fallback"), "espeak-ng");
  // Even with real words coming out, health still reports that the proper engine is not at work.
  EXPECT_EQ(Json(Call("GET", "/v1/health"))["placeholder"], true);
}

TEST_F(HttpApiTest, OpenAiRouteSpeaksThatApisErrorsAndListsTheModel) {
  // "param" names the member at fault in that API's own words, "response_format" rather than
  // "format". Where no single member is to blame the table has "", which the loop turns into a
  // JSON null.
  const struct {
    const char* method;
    std::string body;
    int status;
    const char* code;
    const char* param;  // "" for none
  } cases[] = {
      {"POST", R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"aac"})", 400, "bad_request",
       "response_format"},
      {"POST", R"({"model":"tts-1","input":"hi","voice":"alloy","speed":4.5})", 400, "bad_speed", "speed"},
      {"POST", R"({"model":"tts-1","input":"hi","voice":"alloy","speed":"fast"})", 400, "bad_speed", "speed"},
      {"POST", R"({"model":"tts-1","input":"hi","voice":"alloy","language":"qaaa"})", 400, "bad_request", "language"},
      {"POST", R"({"model":"tts-1","input":"  ","voice":"alloy"})", 400, "empty_text", ""},
      {"POST", "not json", 400, "bad_json", ""},
      {"GET", "", 405, "method_not_allowed", ""},
      // No library voice is called "alloy", and nothing is bound for English.
      {"POST", R"({"model":"tts-1","input":"hi","voice":"alloy","language":"en"})", 404, "bad_voice", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A body that is not JSON and a wrong method have to come back in this shape too, since
    // clients of that API read only error.code and error.message.
    const auto r = Call(c.method, "/v1/audio/speech", c.body);
    EXPECT_EQ(r.Status, c.status);
    const json error = Json(r)["error"];
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_FALSE(error["message"].get<std::string>().empty());
    EXPECT_EQ(error["param"], *c.param ? json(c.param) : json(nullptr));
  }
  // An unknown voice name routes by language and gender, so an unmodified client gets speech.
  config.SetDefaultVoice("en", tgFemale, CloneVoice("Bound"));
  // Neither the model nor "alloy" exists here; the request is served because a voice is now bound
  // for English and female. Speed 0.25 lies within the accepted range, while 4.5 was refused
  // above, and "instructions" does no harm.
  const auto spoken = Call("POST", "/v1/audio/speech",
                           R"({"model":"gpt-4o-mini-tts","input":"Boarding","voice":"alloy","language":"en",)"
                           R"("gender":"female","speed":0.25,"instructions":"calm"})");
  EXPECT_EQ(spoken.Status, 200) << spoken.Body;
  EXPECT_EQ(spoken.Header("Content-Type"), "audio/mpeg");  // that API's default format
  const json models = Json(Call("GET", "/v1/models"));
  EXPECT_EQ(models["object"], "list");
  ASSERT_EQ(models["data"].size(), 1u);
  EXPECT_EQ(models["data"][0]["object"], "model");
  EXPECT_EQ(service->Cache().Stats().Count, 1);  // refused requests stored nothing
}

TEST_F(HttpApiTest, MetricsPassPromtoolAndCountWhatHappened) {
  const std::string voice = CloneVoice("Metrics");
  // The first of the two is synthesised and the second comes from memory. The MP3 request after
  // them is a success but raises neither of the two counters, which is how the figures 3, 1 and 1
  // further down fit together.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Call("GET", "/v1/tts?voice=" + voice + "&text=Hello").Status, 200);
  EXPECT_EQ(Call("GET", "/v1/tts?voice=" + voice + "&text=Hello&format=mp3").Status, 200);
  // An unknown path is counted under the route "other". Were the path itself the label, every
  // mistyped address would add a new series.
  EXPECT_EQ(Call("GET", "/v1/nowhere").Status, 404);
  EXPECT_EQ(Call("GET", "/v1/selftest").Status, 503);  // the placeholder fails the engine check
  const auto r = Call("GET", "/metrics");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string file = home.Path("metrics.txt");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before promtool opens it.
  std::ofstream(file) << r.Body;
  // Needs promtool on the PATH. Its words go to a second file, shown if the check fails, so the
  // report says which line of the output was not acceptable.
  const std::string check = "promtool check metrics < '" + file + "' > '" + file + ".out' 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << home.ReadText("metrics.txt.out") << r.Body;
  // Complete lines with their newline, so a count of 1 cannot match 10. The last one stops before
  // its number because the count of open connections depends on the moment.
  for (const char* line : {"kavro_requests_total{route=\"/v1/tts\",status=\"200\"} 3\n",
                           "kavro_requests_total{route=\"other\",status=\"404\"} 1\n",
                           "kavro_cache_misses_total 1\n", "kavro_memory_cache_hits_total 1\n",
                           "kavro_synthesis_seconds_count 1\n", "kavro_engine_placeholder 1\n",
                           "kavro_selftest_passed 0\n", "kavro_open_connections "})
    EXPECT_NE(r.Body.find(line), std::string::npos) << line << r.Body;
}

// More blocking routes at once than there are work threads, each waiting for a synthesis
// of its own: every one is answered.
TEST_F(HttpApiTest, ParallelSelfTestsAndSpeechAllGetAnswers) {
  // Bound once and used by both kinds of request, which name only the language.
  config.SetDefaultVoice("en", tgAuto, CloneVoice("Parallel"));
  std::vector<THttpResponse> answers(24);
  std::vector<std::thread> clients;
  // Odd clients ask for a self-test and even ones for speech. The number in the text makes each
  // line new, so no client can be served by another's synthesis.
  for (int i = 0; i < 24; ++i)
    clients.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      answers[i] = i % 2 ? Call("GET", "/v1/selftest?language=en&text=Check+" + n)
                         : Call("GET", "/v1/tts?language=en&text=Line+" + n);
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    if (i % 2) {
      // The placeholder engine fails the engine check: the report itself is the answer.
      EXPECT_TRUE(answers[i].Status == 200 || answers[i].Status == 503) << answers[i].Status;
      EXPECT_TRUE(Json(answers[i])["checks"][2]["ok"].get<bool>()) << answers[i].Body;  // its synthesis worked
    } else {
      EXPECT_EQ(answers[i].Status, 200) << answers[i].Body;
    }
  }
}

TEST_F(HttpApiTest, RoutesForVoicesBindingsCacheStatsAndLog) {
  // Paths are matched without regard to letter case, and /health answers beside /v1/health. An
  // authorization scheme the server does not know does no harm while no keys exist.
  EXPECT_EQ(Call("GET", "/V1/Health").Status, 200);
  const json health = Json(Call("GET", "/health", "", {"Authorization: Weird scheme"}));
  EXPECT_EQ(health["status"], "degraded");
  EXPECT_EQ(health["version"], KAVRO_VERSION_TEXT);
  EXPECT_EQ(health["placeholder"], true);
  EXPECT_EQ(health["compute"], "auto");

  const std::string voice = CloneVoice("Ansage 日本");
  const json voices = Json(Call("GET", "/v1/voices"));
  EXPECT_EQ(voices["count"], 1);
  EXPECT_EQ(voices["voices"][0]["display"], "Ansage 日本");
  // The six seconds of tone come back as 6000 ms, so the length is read from the clip that was
  // sent.
  EXPECT_EQ(voices["voices"][0]["clips"][0]["duration_ms"], 6000);
  EXPECT_NE(Call("GET", "/v1/voices").Body.find("\\u65e5"), std::string::npos);  // answers are pure ASCII

  // Renamed and edited over HTTP; a refused edit leaves the voice as it was.
  const auto edited = Call("PATCH", "/v1/voices/" + voice,
                           json{{"display", "Gate agent"}, {"language", "ja"}, {"gender", "male"}, {"style", "calm"},
                                {"note", "T2"}}.dump());
  ASSERT_EQ(edited.Status, 200) << edited.Body;
  // Each member is read back through the list, not from the answer to the edit, so the change must
  // have reached the library.
  for (const auto& [member, value] : {std::pair{"display", "Gate agent"}, {"language", "ja"}, {"gender", "male"},
                                      {"style", "calm"}, {"note", "T2"}})
    EXPECT_EQ(Json(Call("GET", "/v1/voices"))["voices"][0][member], value) << member;
  // The blank name is refused and the note beside it must not be taken either; the note is still
  // "T2" a few lines down. An edit counts as a whole.
  const auto blank = Call("PATCH", "/v1/voices/" + voice, R"({"display":"  ","note":"lost"})");
  EXPECT_EQ(blank.Status, 400);
  EXPECT_EQ(Json(blank)["message"], "The name cannot be empty.");
  // A caller's own language, when the catalogue has it, words the message.
  for (const auto& [accept, message] : {std::pair{"ja-JP,ja;q=0.9,en;q=0.8", "名前は空にできません。"},
                                        {"zh-CN", "名称不能为空。"}, {"fr-FR, en", "The name cannot be empty."}}) {
    // "ja-JP" is served by the Japanese text and French, which the catalogue lacks, falls through
    // to English. The choice holds for one answer only and leaves the server's own language alone.
    const auto asked = Call("PATCH", "/v1/voices/" + voice, R"({"display":""})", {std::string("Accept-Language: ") + accept});
    EXPECT_EQ(Json(asked)["message"], message) << accept;
  }
  EXPECT_EQ(Json(Call("GET", "/v1/voices"))["voices"][0]["note"], "T2");
  EXPECT_EQ(Call("PATCH", "/v1/voices/v-none", R"({"display":"x"})").Status, 404);
  EXPECT_EQ(Call("PATCH", "/v1/voices/" + voice, "not json").Status, 400);
  // A long clip is taken, and the answer says what the engine hears of it.
  const auto long45 = Call("POST", "/v1/voices/clone",
                           json{{"display", "Long"}, {"audio", Base64Encode(Tone(45))}, {"reference_text", "x"}}.dump());
  ASSERT_EQ(long45.Status, 200) << long45.Body;
  // A warning and not a refusal: the clone succeeded with status 200. The clip of six seconds
  // below has no "warnings" member at all, so a client can test for its presence.
  EXPECT_EQ(Json(long45)["warnings"],
            json::array({"the reference audio lasts 45.0 s, over 30 s: the engine uses only its first 30 s"}));
  EXPECT_FALSE(Json(Call("POST", "/v1/voices/clone",
                         json{{"display", "Six"}, {"audio", Base64Encode(Tone(6))}, {"reference_text", "x"}}.dump()))
                   .contains("warnings"));
  const json listed = Json(Call("GET", "/v1/voices"));
  // Removes the two extra voices, because the bindings and deletions that follow assume a single
  // one.
  for (const json& v : listed["voices"])
    if (v["id"] != voice) Call("DELETE", "/v1/voices/" + v["id"].get<std::string>());

  auto airlines = Call("PUT", "/v1/airlines", json{{"airline", "cca"}, {"voice", voice}}.dump());
  // The key shows how a binding is stored: the code in capitals, then an empty language and
  // "default" for no gender. An empty voice id takes the binding away.
  EXPECT_EQ(Json(airlines), json({{"CCA::default", voice}}));
  airlines = Call("PUT", "/v1/airlines", json{{"airline", "cca"}, {"voice", ""}}.dump());
  EXPECT_EQ(Json(airlines), json::object());
  const auto defaults = Call("PUT", "/v1/defaults", json{{"language", "en-GB"}, {"female", voice}}.dump());
  // "en-GB" is kept as "en", so one binding serves each regional form of the language.
  EXPECT_EQ(Json(defaults), json({{"en:female", voice}}));
  // An empty id unbinds; a member left out stays as it is.
  EXPECT_EQ(Json(Call("PUT", "/v1/defaults", json{{"language", "ja"}, {"male", voice}}.dump())),
            json({{"en:female", voice}, {"ja:male", voice}}));
  EXPECT_EQ(Json(Call("PUT", "/v1/defaults", json{{"language", "ja"}, {"male", ""}}.dump())), json({{"en:female", voice}}));
  // A second config reads the files afresh, which shows the binding was saved and not just held in
  // memory.
  TAppConfig saved;
  saved.Load();
  EXPECT_EQ(saved.DefaultVoice("en", tgFemale), voice);

  // The only speech request of this test so far, hence a total of 1: clones, edits and bindings
  // are not counted as speech.
  ASSERT_EQ(Call("POST", "/v1/tts", R"({"text":"Gate two","language":"en","gender":"female"})").Status, 200);
  const json stats = Json(Call("GET", "/v1/stats"));
  EXPECT_EQ(stats["total"], 1);
  EXPECT_EQ(stats["cache_count"], 1);
  EXPECT_EQ(stats["engine"], "placeholder waveform");
  EXPECT_EQ(Json(Call("DELETE", "/v1/cache")), json({{"cleared", true}}));
  EXPECT_EQ(service->Cache().Stats().Count, 0);

  const auto lastLine = Call("GET", "/v1/log?lines=0");
  // Zero lines is raised to one instead of giving an empty answer.
  EXPECT_EQ(std::count(lastLine.Body.begin(), lastLine.Body.end(), '\n'), 1);
  EXPECT_EQ(lastLine.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Json(Call("DELETE", "/v1/voices/" + voice)), json({{"removed", voice}}));
  // Deleting the voice takes its default bindings with it. Left behind, they would send requests
  // to a voice that no longer exists.
  EXPECT_TRUE(config.DefaultsSnapshot().empty());
}

// What the console lists besides voices: the cache's entries, a voice's recording and the
// keys, which are made (the secret in that one answer), listed and revoked over HTTP.
TEST_F(HttpApiTest, CacheEntriesVoiceRecordingsAndKeys) {
  const std::string voice = CloneVoice("Agent");
  const auto recording = Call("GET", "/v1/voices/reference/" + voice);
  ASSERT_EQ(recording.Status, 200) << recording.Body;
  EXPECT_EQ(recording.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(recording.Body.substr(0, 4), "RIFF");
  EXPECT_GT(recording.Body.size(), 100000u);  // six seconds at 16 kHz
  EXPECT_EQ(Call("GET", "/v1/voices/reference/v-nobody").Status, 404);
  // Without an id the same path is an ordinary list of voices, so the word "reference" must not be
  // taken for the id of a voice.
  EXPECT_EQ(Json(Call("GET", "/v1/voices/reference"))["count"], 1);  // the folder of voices, as before

  // Both texts have their space at position 4, where it is replaced by %20 for the query. Two
  // lines made in this order give the later checks a newest and an oldest entry.
  for (const char* text : {"Gate one", "Gate two"})
    ASSERT_EQ(Call("GET", fmt::format("/v1/tts?text={}&voice={}", std::string(text).replace(4, 1, "%20"), voice)).Status, 200);
  const json cache = Json(Call("GET", "/v1/cache"));
  EXPECT_EQ(cache["count"], 2);
  ASSERT_EQ(cache["entries"].size(), 2u);
  EXPECT_EQ(cache["entries"][0]["text"], "Gate two");  // newest first
  EXPECT_EQ(cache["entries"][0]["voice"], voice);
  // 44 bytes is the usual size of a WAV header, so more than that means the entry holds sound.
  EXPECT_GT(cache["entries"][0]["bytes"].get<int>(), 44);
  EXPECT_EQ(cache["bytes"], service->Cache().Stats().Bytes);
  const json one = Json(Call("GET", "/v1/cache?limit=1"));
  // "count" stays the number of entries in the cache, while the list is cut to the limit. A pager
  // needs both.
  EXPECT_EQ(one["count"], 2);
  EXPECT_EQ(one["entries"].size(), 1u);
  // Paged, searched, and one entry removed by its key; refusals remove nothing.
  const json second = Json(Call("GET", "/v1/cache?limit=1&offset=1"));
  // With the newest first, skipping one entry leads to the older line.
  ASSERT_EQ(second["entries"].size(), 1u);
  EXPECT_EQ(second["entries"][0]["text"], "Gate one");
  EXPECT_EQ(second["offset"], 1);
  // Written in capitals to show that the search ignores case. "matched" counts what was found,
  // apart from the total.
  const json found = Json(Call("GET", "/v1/cache?q=ONE"));
  EXPECT_EQ(found["matched"], 1);
  ASSERT_EQ(found["entries"].size(), 1u);
  EXPECT_EQ(found["entries"][0]["text"], "Gate one");
  EXPECT_EQ(Call("GET", "/v1/cache?offset=-1").Status, 400);
  EXPECT_EQ(Call("DELETE", "/v1/cache/nothing-here").Status, 404);
  EXPECT_EQ(Json(Call("GET", "/v1/cache"))["count"], 2);
  // The key is taken from an entry of the list, which is the way a client learns it. One entry
  // goes, and the other line is still answered from the cache.
  const std::string key = found["entries"][0]["key"];
  EXPECT_EQ(Json(Call("DELETE", "/v1/cache/" + key)), json({{"removed", key}}));
  const json after = Json(Call("GET", "/v1/cache"));
  EXPECT_EQ(after["count"], 1);
  EXPECT_EQ(after["entries"][0]["text"], "Gate two");
  ASSERT_EQ(Call("GET", fmt::format("/v1/tts?text=Gate%20two&voice={}", voice)).Header("X-KAVRO-Cache"), "hit");

  // The first key closes the server to callers without one, the console's caller included.
  EXPECT_EQ(Json(Call("GET", "/v1/keys")), json({{"keys", json::array()}}));
  // Sent without a key, which works only because there is none yet. Any later change to the keys
  // has to carry this one, which has the admin scope.
  const auto made = Call("POST", "/v1/keys", json{{"name", "ops"}, {"scopes", "speak,admin"}}.dump());
  ASSERT_EQ(made.Status, 201) << made.Body;
  // The single moment at which the secret can be read. The listing further down has names and
  // scopes only, so it has to be kept from this answer.
  const std::string secret = Json(made)["key"];
  EXPECT_EQ(secret.rfind("kavro_", 0), 0u);
  const std::vector<std::string> asOps{"Authorization: Bearer " + secret};
  EXPECT_EQ(Call("GET", "/v1/keys").Status, 401);
  // Each refused request carries the valid admin key, so a 400 is about the name or the scopes and
  // not about permission.
  const struct {
    json body;
    std::string message;
  } refused[] = {
      {{{"name", "a b"}, {"scopes", "speak"}}, "a key's name is 1 to 64 letters, digits, \".\", \"_\" and \"-\""},
      {{{"name", "ops"}, {"scopes", "speak"}}, "there is already a key named \"ops\""},
      {{{"name", "root"}, {"scopes", "speak,root"}}, "there is no scope \"root\"; choose from speak, admin, metrics, display, publish"},
      {{{"name", "none"}, {"scopes", ""}}, "a key needs at least one scope: speak, admin, metrics, display or publish"},
  };
  for (const auto& c : refused) {
    const auto r = Call("POST", "/v1/keys", c.body.dump(), asOps);
    EXPECT_EQ(r.Status, 400) << c.body.dump();
    EXPECT_EQ(Json(r)["message"], c.message);
  }

  // Keys made by parallel clients are all kept, on disk as digests only.
  std::vector<std::string> secrets(6);
  {
    std::vector<std::thread> clients;
    // Six clients add a key at the same time. If each read the list, added its own and wrote it
    // back without taking turns, some of the six would be lost.
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&, i] {
        const auto r = Call("POST", "/v1/keys", json{{"name", fmt::format("desk{}", i)}, {"scopes", "speak"}}.dump(), asOps);
        EXPECT_EQ(r.Status, 201) << r.Body;
        if (r.Status == 201) secrets[i] = Json(r)["key"];
      });
    for (auto& c : clients) c.join();
  }
  const json keys = Json(Call("GET", "/v1/keys", "", asOps));
  // Six new keys and "ops". The first entry is compared whole, so it has no member beside the name
  // and the scopes, and no text of a key appears anywhere in the list.
  ASSERT_EQ(keys["keys"].size(), 7u);
  EXPECT_EQ(keys["keys"][0], json({{"name", "ops"}, {"scopes", "speak,admin"}}));
  EXPECT_EQ(keys.dump().find("kavro_"), std::string::npos);
  {
    // Reads the saved file twice over: as a config, which must know all seven keys, and as plain
    // text, in which none of the six secrets may be found.
    TAppConfig saved;
    saved.Load();
    EXPECT_EQ(saved.ApiKeys().size(), 7u);
    const std::string text = home.ReadText("data/config.json");
    for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos);
  }
  const std::vector<std::string> asDesk{"Authorization: Bearer " + secrets[0]};
  // The speak scope opens the voices but not the keys. After the revocation the same request is
  // 401 at once, with no restart in between, and revoking again finds nothing.
  EXPECT_EQ(Call("GET", "/v1/voices", "", asDesk).Status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/keys/desk0", "", asDesk).Status, 403);
  EXPECT_EQ(Json(Call("DELETE", "/v1/keys/desk0", "", asOps)), json({{"revoked", "desk0"}}));
  EXPECT_EQ(Call("GET", "/v1/voices", "", asDesk).Status, 401);
  EXPECT_EQ(Call("DELETE", "/v1/keys/desk0", "", asOps).Status, 404);
  TAppConfig saved;
  saved.Load();
  EXPECT_EQ(saved.ApiKeys().size(), 6u);
}

// The settings table over HTTP: every row with its checks, a password never shown, refused
// values changing nothing, accepted ones saved and in force at once, parallel changes all kept.
TEST_F(HttpApiTest, SettingsAreListedCheckedSavedAndInForce) {
  // Starts with no connection string, so the later part of the test can set one and show that it
  // stays hidden.
  config.ChangeSettings([](TSettings& s) { s.LibraryPostgres = ""; });
  const json listed = Json(Call("GET", "/v1/settings"));
  // Compared with the table itself, so a setting added there must also appear over HTTP.
  ASSERT_EQ(listed["settings"].size(), SettingRows().size());
  // Finds a row by name, since the order is not promised; a missing row gives a JSON null, which
  // fails the comparison that follows.
  const auto row = [&](const json& doc, const std::string& name) {
    for (const json& r : doc["settings"])
      if (r["name"] == name) return r;
    return json();
  };
  EXPECT_EQ(row(listed, "synthesis.maxTextLength"),
            json({{"name", "synthesis.maxTextLength"}, {"type", "integer"}, {"takes_effect", "reload"},
                  {"description", "characters one text may have, at most"}, {"value", 5000}, {"default", 5000}, {"min", 1},
                  {"max", 100000}}));
  EXPECT_EQ(row(listed, "synthesis.speedMode")["choices"], json({"engine", "stretch", "resample"}));
  EXPECT_EQ(row(listed, "server.port")["takes_effect"], "start");

  // The file's exact text before the refusals. It is compared again afterwards, so even a rewrite
  // with the same meaning but other bytes would be noticed.
  const std::string before = home.ReadText("data/config.json");
  // Type and range are both checked: 12.5 is no whole number, "yes" is no boolean, and 0 is under
  // the minimum of 1. The case with two members has a good value next to a bad one and must change
  // neither.
  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"synthesis.maxTextLength": 0})", "synthesis.maxTextLength must be a whole number from 1 to 100000"},
      {R"({"synthesis.maxTextLength": 12.5})", "synthesis.maxTextLength must be a whole number from 1 to 100000"},
      {R"({"cache.enabled": "yes"})", "cache.enabled must be true or false"},
      {R"({"synthesis.speedMode": "faster"})", "synthesis.speedMode must be one of: engine, stretch, resample"},
      {R"({"engine.topP": "high"})", "engine.topP must be a number from 0.01 to 1"},
      {R"({"server.secret": 1})", "there is no setting \"server.secret\""},
      {R"({"synthesis.queueLimit": 8, "cache.budgetMB": -1})", "cache.budgetMB must be a whole number from 0 to 8192"},
      {R"({})", "the request names no setting to change"},
  };
  for (const auto& c : refused) {
    const auto r = Call("PUT", "/v1/settings", c.body);
    EXPECT_EQ(r.Status, 400) << c.body;
    EXPECT_EQ(Json(r)["message"], c.message) << c.body;
  }
  EXPECT_EQ(config.Settings().QueueLimit, 64);  // the good half of a refused change is not taken
  EXPECT_EQ(home.ReadText("data/config.json"), before);

  // The library's connection string is set on the machine, never over HTTP, and never shown.
  config.ChangeSettings([](TSettings& s) { s.LibraryPostgres = "host=db password=hunter2"; });
  const auto changed = Call("PUT", "/v1/settings", R"({"synthesis.maxTextLength": 40})");
  ASSERT_EQ(changed.Status, 200) << changed.Body;
  // The answer to a change is the whole table again, so a client need not ask a second time to see
  // the new value.
  EXPECT_EQ(row(Json(changed), "synthesis.maxTextLength")["value"], 40);
  const json secret = row(Json(Call("GET", "/v1/settings")), "library.postgres");
  // An empty value with "set" true tells a client that something is stored without telling what.
  EXPECT_EQ(secret["value"], "");
  EXPECT_EQ(secret["set"], true);
  EXPECT_EQ(Call("GET", "/v1/settings").Body.find("hunter2"), std::string::npos);
  // Sixty characters against the new limit of 40, on the next request and without a restart.
  EXPECT_EQ(Call("GET", "/v1/tts?text=" + std::string(60, 'x')).Status, 413);  // in force at once
  TAppConfig saved;
  saved.Load();
  EXPECT_EQ(saved.Settings().MaxTextLength, 40);

  std::vector<std::thread> clients;
  const std::vector<std::pair<std::string, int>> changes{
      {"synthesis.queueLimit", 9}, {"cache.memoryMB", 17}, {"engine.topK", 33}, {"server.rateLimitPerMinute", 500}};
  // Each client changes a different setting at the same time. The name and the value are copied
  // into the lambda because the loop moves on before the thread has run.
  for (const auto& [name, value] : changes)
    clients.emplace_back([&, name, value] { EXPECT_EQ(Call("PUT", "/v1/settings", json{{name, value}}.dump()).Status, 200); });
  for (auto& c : clients) c.join();
  // Checked in the service's own table and in a config read from disk: a change may not be lost to
  // a neighbour in either place.
  const json after = Json(Call("GET", "/v1/settings"));
  for (const auto& [name, value] : changes) EXPECT_EQ(row(after, name)["value"], value) << name;
  TAppConfig reread;
  reread.Load();
  EXPECT_EQ(reread.Settings().QueueLimit, 9);
  EXPECT_EQ(reread.Settings().Engine.TopK, 33);
}

TEST_F(HttpApiTest, PrewarmItemsInheritTheTopLevel) {
  const std::string voice = CloneVoice("Any");
  // No language and no gender: the binding of last resort, which here serves Japanese in both
  // genders.
  config.SetDefaultVoice("", tgAuto, voice);
  const auto r = Call("POST", "/v1/prewarm",
                      R"({"language":"ja","gender":"male","items":[{"text":"A"},{"text":" "},{"text":"B","gender":"female"},5]})");
  // 202 because the lines are still to be made. Of the four items "A" takes the language and
  // gender from the top, "B" keeps the language but has its own gender, the blank one is counted
  // as skipped, and the number 5 is no item and is not counted.
  EXPECT_EQ(r.Status, 202);
  const json counts = Json(r);
  EXPECT_EQ(counts["queued"], 2);
  EXPECT_EQ(counts["cached"], 0);
  EXPECT_EQ(counts["skipped_empty"], 1);
  // Prewarming goes on in the background, so the cache is polled, for at most 500 x 20 ms = 10 s.
  for (int i = 0; i < 500 && service->Cache().Stats().Count < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Builds the lines as they should have been understood. That they are in the cache proves the
  // inheritance: had "A" lost its gender or language, it would be stored as another line.
  TTtsRequest a = TTtsRequest::Make("A", "ja", tgMale, 1.0f);
  TTtsRequest b = TTtsRequest::Make("B", "ja", tgFemale, 1.0f);
  EXPECT_TRUE(service->Service().IsCached(a));
  EXPECT_TRUE(service->Service().IsCached(b));
  EXPECT_EQ(Json(Call("GET", "/v1/prewarm?text=A&language=ja&gender=male"))["cached"], 1);
}

TEST_F(HttpApiTest, SelfTestAsJsonAndText) {
  // The format is written in capitals to show that it is read without regard to case. A failing
  // self-test answers 503, so a monitor can go by the status alone.
  const auto failing = Call("GET", "/v1/selftest?format=TEXT");
  EXPECT_EQ(failing.Status, 503);
  EXPECT_EQ(failing.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(failing.Body.find("[FAIL] engine  it is producing placeholder audio"), std::string::npos);
  EXPECT_NE(failing.Body.find("Some checks failed - fix the item shown above.\r\nService address: http://127.0.0.1:"),
            std::string::npos);
  // The short path gives the same report as JSON when no format is named. Its four checks keep
  // their order, which another test uses to find "synthesize" at index 2.
  const json report = Json(Call("GET", "/selftest"));
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["checks"].size(), 4u);
  EXPECT_EQ(report["checks"][2]["name"], "synthesize");
}

TEST_F(HttpApiTest, RateLimitUsesOneMinuteWindowsPerClient) {
  config.ChangeSettings([](TSettings& s) { s.RateLimitPerMinute = 2; });
  // The server reads this variable as its clock, so a minute passes by assignment. The test
  // changes it only between requests, after the previous answer has arrived.
  auto now = std::chrono::steady_clock::now();
  server->SetClock([&] { return now; });
  // The limit is 2: this request and the unknown path below use it up, while health is free. The
  // fourth request is the third that counts and is refused.
  EXPECT_EQ(Call("GET", "/v1/voices").Status, 200);
  EXPECT_EQ(Call("GET", "/v1/health").Status, 200);  // never counted
  EXPECT_EQ(Call("GET", "/nowhere").Status, 404);     // counted
  const auto refused = Call("GET", "/v1/voices");
  EXPECT_EQ(refused.Status, 429);
  // The clock has not moved since the window opened, so the whole minute is still ahead.
  EXPECT_EQ(refused.Header("Retry-After"), "60");
  EXPECT_EQ(Json(refused), json({{"error", "rate_limited"}, {"message", "over the limit of 2 requests per minute"}}));
  // At 59 s the window is still closed; one second more makes 60 and opens a new one. Both sides
  // of the edge are tested.
  now += std::chrono::seconds(59);
  EXPECT_EQ(Call("GET", "/v1/voices").Status, 429);
  now += std::chrono::seconds(1);
  EXPECT_EQ(Call("GET", "/v1/voices").Status, 200);  // a new window
  // 0 switches the limit off and does not mean "no requests".
  config.ChangeSettings([](TSettings& s) { s.RateLimitPerMinute = 0; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call("GET", "/v1/voices").Status, 200);

  // With keys, each key has its own count, wherever its requests come from.
  config.ChangeSettings([](TSettings& s) { s.RateLimitPerMinute = 1; });
  // All three requests come from one address. If the address were still counted, the second key
  // would be refused for what the first one used.
  std::string first, second, fault;
  ASSERT_TRUE(config.AddApiKey("first", ksSpeak, first, fault));
  ASSERT_TRUE(config.AddApiKey("second", ksSpeak, second, fault));
  EXPECT_EQ(Call("GET", "/v1/voices", "", {"Authorization: Bearer " + first}).Status, 200);
  EXPECT_EQ(Call("GET", "/v1/voices", "", {"Authorization: Bearer " + first}).Status, 429);
  EXPECT_EQ(Call("GET", "/v1/voices", "", {"Authorization: Bearer " + second}).Status, 200);
}

TEST_F(HttpApiTest, SecondServerOnTheSamePortReportsItInUse) {
  // A second node in the same process, told to use the port the first one holds.
  TAppConfig other;
  other.ChangeSettings([](TSettings& s) { s.BindAddress = "127.0.0.1"; });
  other.ChangeSettings([&](TSettings& s) { s.Port = server->BoundPort(); });
  TNode otherNode(other);
  TTtsHttpServer& second = otherNode.Http();
  try {
    second.Start();
    FAIL();
  } catch (const std::exception& e) {
    // The whole text is compared, line ends included, since it is shown to a person. It names the
    // port and gives both likely reasons.
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(other.Settings().Port) +
                                         " is already in use.\r\neither another KAVRO is already running (check the "
                                         "tray),\r\nor another program has taken it - you can pick a different port "
                                         "under Settings.");
  }
  // A failed start must leave the server stopped and usable: the same object starts once it is
  // given another port.
  EXPECT_FALSE(second.Running());
  other.ChangeSettings([](TSettings& s) { s.Port = 0; });
  second.Start();  // another port works
  EXPECT_TRUE(second.Running());
}

TEST_F(HttpApiTest, OversizedBodyIsRefused) {
  // One mebibyte more than 64. The server must refuse the body and still be there for the next
  // request.
  const auto r = Call("POST", "/v1/tts", std::string(65u * 1024 * 1024, 'x'));
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(Call("GET", "/v1/health").Status, 200);
}

// A synthesis that takes its time holds up nobody else.
// A service whose stand-in engine takes `slowMs` more for every answer.
class SlowEngineTest : public ::testing::Test {
 protected:
  void StartSlowEngine(const char* slowMs) {
    SetUiLanguage(ulEn);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("S2_STANDIN_SLOW_MS", slowMs, 1);
    fs::create_directories(home.Path("engine"));
    fs::create_symlink(KAVRO_STANDIN, home.Path("engine/s2"));
    home.WriteText("models/s2.gguf", "model");
    config.ChangeSettings([](TSettings& s) { s.Port = 0; });
    config.ChangeSettings([](TSettings& s) { s.BindAddress = "127.0.0.1"; });
    // Polls for readiness every 50 ms to keep the tests quick, and takes its ports from a block
    // reserved for tests, with the fallback ports starting 25 above the first.
    TS2Timing timing;
    timing.LoadPollMs = 50;
    timing.FirstPort = test::PortBlock(26000, 60, 100) + 30;
    timing.FallbackPort = timing.FirstPort + 25;
    service = std::make_unique<TNode>(config, timing);
    // Starting the engine takes time of its own. Waiting here, for at most 10 s, keeps that time
    // out of the delays the tests measure and keeps the placeholder from answering in its place.
    for (int i = 0; i < 500 && service->Engines().Local()->State() != esReady; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(service->Engines().Local()->State(), esReady);
  }
  // A voice cloned from a tone, bound to English.
  void BindEnglishVoice() {
    // Goes to the service directly instead of over HTTP, so it can be used before the server is
    // started.
    TVoiceCloneSpec spec;
    spec.Language = "en";
    spec.Clips.push_back({Tone(6), "hello there"});
    config.SetDefaultVoice("en", tgAuto, service->Service().CloneVoice(spec).Id);
  }
  void TearDown() override {
    // The node goes first, and only then is the variable removed, so no engine it starts can run
    // with a different delay.
    service.reset();
    unsetenv("S2_STANDIN_SLOW_MS");
    SetUiLanguage(ulAuto);
  }

  test::TTempHome home;
  TAppConfig config;
  std::unique_ptr<TNode> service;
};

TEST_F(SlowEngineTest, SlowSynthesisDoesNotBlockOtherClients) {
  StartSlowEngine("1500");
  // A local reference under the name of the fixture's pointer, so the rest of the test reads as if
  // it held the node itself.
  TNode& service = *this->service;
  TTtsHttpServer& server = service.Http();
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort());
  // Read by this thread while the request is still running, hence atomic. The status beside it is
  // a plain number because it is read only after the join.
  std::atomic<bool> ttsDone{false};
  long ttsStatus = 0;
  std::thread slow([&] {
    ttsStatus = HttpRequest("GET", base + "/v1/tts?text=Please+wait&language=en", "", {}, {2000, 60000}).Status;
    ttsDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(HttpRequest("GET", base + "/v1/health", "", {}, {2000, 10000}).Status, 200);
  EXPECT_EQ(HttpRequest("GET", base + "/v1/stats", "", {}, {2000, 10000}).Status, 200);
  EXPECT_FALSE(ttsDone.load());  // both answered while the synthesis was still running
  slow.join();
  EXPECT_EQ(ttsStatus, 200);
}

// Many clients asking for one new line at once: it is synthesised once and every one of
// them gets the same bytes; asked again, it comes from memory.
TEST_F(SlowEngineTest, IdenticalRequestsAreSynthesisedOnce) {
  StartSlowEngine("800");
  TNode& service = *this->service;
  BindEnglishVoice();
  TTtsHttpServer& server = service.Http();
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/v1/tts?language=en&text=Gate+C7";
  // The first round finds nothing stored: one of 32 clients starts the synthesis and 31 join it.
  // In the second round all 32 are answered from memory, which gives the 31 and 32 checked at the
  // end.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<THttpResponse> answers(32);
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) clients.emplace_back([&, i] { answers[i] = HttpRequest("GET", url, "", {}, {2000, 60000}); });
    for (auto& t : clients) t.join();
    for (const auto& a : answers) {
      EXPECT_EQ(a.Status, 200) << a.Body;
      EXPECT_EQ(a.Body, answers[0].Body);
      EXPECT_EQ(a.Header("ETag"), answers[0].Header("ETag"));
    }
    TPcmBuffer pcm;
    ASSERT_TRUE(ParseWav(TBytes(answers[0].Body.begin(), answers[0].Body.end()), pcm));
    // The total grows with every synthesis, so after 64 answers it must still equal the length of
    // one clip.
    EXPECT_EQ(service.Service().Stats().TotalAudioMs, pcm.DurationMs());  // one synthesis in all
  }
  EXPECT_EQ(service.Service().Coalesced(), 31);
  EXPECT_EQ(service.Service().MemoryHits(), 32);
}

// The samples of a streamed answer: a WAV of unknown length, raw PCM, or an encoding.
TPcmBuffer StreamedSamples(TAudioFormat format, const THttpResponse& r) {
  // Reduces the three kinds of stream to samples that can be compared. For a WAV, the two size
  // fields at bytes 4 and 40 are all ones, because the length is not known when the header is
  // sent; the 44 bytes are cut off and the rest is read as raw PCM.
  const int rate = std::stoi(r.Header("X-KAVRO-Sample-Rate"));
  std::string bytes = r.Body;
  if (format == afWav) {
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(4, 4), "\xFF\xFF\xFF\xFF");
    EXPECT_EQ(bytes.substr(40, 4), "\xFF\xFF\xFF\xFF");
    bytes = bytes.substr(44);
  }
  TPcmBuffer pcm;
  EXPECT_TRUE(test::DecodeAnswer(format == afWav ? afPcm : format, bytes, rate, pcm));
  return pcm;
}

// A streamed line goes out sentence by sentence: the samples of each sentence asked alone,
// in order, in every format that streams; asked again, it is an ordinary hit.
TEST_F(SlowEngineTest, StreamedLinesComeSentenceBySentenceInEveryFormat) {
  StartSlowEngine("0");
  BindEnglishVoice();
  TTtsHttpServer& server = service->Http();
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort());
  const std::vector<std::string> sentences{"Flight 981 is now boarding.", "Please go to gate 12 at 14:05.", "Thank you!"};
  // Each sentence is first spoken alone. This gives the samples to compare with and also fills the
  // cache, so the streams below need no synthesis of their own.
  std::vector<TPcmBuffer> alone;
  for (const auto& sentence : sentences) {
    const auto r = HttpRequest("POST", base + "/v1/tts", json{{"text", sentence}, {"language", "en"}, {"format", "pcm"}}.dump(),
                               {}, {2000, 60000});
    ASSERT_EQ(r.Status, 200) << r.Body;
    alone.emplace_back();
    ASSERT_TRUE(test::DecodeAnswer(afPcm, r.Body, std::stoi(r.Header("X-KAVRO-Sample-Rate")), alone.back()));
  }
  // Keeps fractions of a millisecond, since WAV and PCM are allowed only 0.1 ms of difference.
  const auto Ms = [](const TPcmBuffer& pcm) { return pcm.Data.size() * 1000.0 / pcm.SampleRate; };
  double totalMs = 0;
  for (const auto& pcm : alone) totalMs += Ms(pcm);
  const std::string text = sentences[0] + " " + sentences[1] + " " + sentences[2];
  // Taken after the single sentences were made. The same figure at the very end shows that the
  // streams were put together from those clips.
  const std::int64_t misses = service->Service().CacheMisses();
  // Ogg Opus is one stream per piece, each with its exact length; MP3 is one stream per piece
  // too, and a decoder keeps the encoder's delay (about 50 ms at 22 kHz) at each later join.
  const struct {
    TAudioFormat format;
    // How far the decoded length may be off. Three sentences have two joins, hence twice 60 ms for
    // MP3.
    double slackMs;
  } cases[] = {{afWav, 0.1}, {afPcm, 0.1}, {afOpus, 3}, {afMp3, 2 * 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(AudioFormatName(c.format));
    const std::string body = json{{"text", text}, {"language", "en"}, {"format", AudioFormatName(c.format)}, {"stream", true}}.dump();
    const auto streamed = HttpRequest("POST", base + "/v1/tts", body, {}, {2000, 60000});
    ASSERT_EQ(streamed.Status, 200) << streamed.Body;
    EXPECT_EQ(streamed.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(streamed.Header("X-KAVRO-Sentences"), "3");
    const TPcmBuffer pcm = StreamedSamples(c.format, streamed);
    EXPECT_NEAR(Ms(pcm), totalMs, c.slackMs);
    if (c.format == afWav || c.format == afPcm) {
      const double rate = pcm.SampleRate / 1000.0;
      // In order and unchanged (to the last bit's rounding) but for the 5 ms fades at each sentence's edges.
      std::size_t at = 0;
      // 6 ms in samples, a little more than the fade, are skipped at both ends of a sentence; at
      // 22050 Hz that is 132 samples. Within them the streamed samples differ on purpose.
      const auto edge = static_cast<std::size_t>(6 * rate);
      for (const auto& sentence : alone) {
        // Every 97th sample is compared, enough to notice a shift or a swapped sentence without
        // millions of checks. "at" moves on by the sentence's full length, so a lost or doubled
        // sample shows in all later sentences.
        for (std::size_t i = edge; i + edge < sentence.Data.size(); i += 97)
          ASSERT_NEAR(Sample16(pcm.Data[at + i]), Sample16(sentence.Data[i]), 1) << "sample " << at + i;
        at += sentence.Data.size();
      }
    }
    // Asked again: the whole answer from memory, with its length, as any hit.
    const auto again = HttpRequest("POST", base + "/v1/tts", body, {}, {2000, 60000});
    ASSERT_EQ(again.Status, 200);
    // Once the whole is known it is sent with its length and not in chunks, even though the
    // request still asks for a stream.
    EXPECT_EQ(again.Header("Transfer-Encoding"), "");
    EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
    EXPECT_EQ(again.Header("Content-Length"), std::to_string(again.Body.size()));
    TPcmBuffer whole;
    ASSERT_TRUE(test::DecodeAnswer(c.format, again.Body, std::stoi(streamed.Header("X-KAVRO-Sample-Rate")), whole));
    EXPECT_NEAR(Ms(whole), totalMs, c.slackMs);
  }
  EXPECT_EQ(service->Service().CacheMisses(), misses);  // every sentence came from the cache
}

// Who spoke a streamed line is who speaks the same line unstreamed, before and after the
// bindings change; HEAD starts nothing; a half-closing client gets its stream; a text of many
// tiny sentences goes out in pieces of useful size.
TEST_F(SlowEngineTest, StreamedAndWholeAnswersAgreeAndStreamsCostWhatTheyCarry) {
  StartSlowEngine("0");
  // Two voices with different clips, so an answer can be told by its voice id. Only the first is
  // bound to begin with, for English and any gender.
  TVoiceCloneSpec spec;
  spec.Language = "en";
  spec.Clips.push_back({Tone(6), "hello there"});
  const std::string first = service->Service().CloneVoice(spec).Id;
  spec.Clips[0] = {Tone(7), "hello again"};
  const std::string second = service->Service().CloneVoice(spec).Id;
  config.SetDefaultVoice("en", tgAuto, first);
  TTtsHttpServer& server = service->Http();
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort());
  // The same line with and without "stream", always asking for a female voice. That lets a binding
  // for en/female take over from the general one for English.
  const auto Ask = [&](bool stream, const std::string& airline = "") {
    json line{{"text", "Gate two is open. Boarding starts now."}, {"language", "en"}, {"gender", "female"}};
    if (stream) line["stream"] = true;
    if (!airline.empty()) line["airline"] = airline;
    const auto r = HttpRequest("POST", base + "/v1/tts", line.dump(), {}, {2000, 60000});
    EXPECT_EQ(r.Status, 200) << r.Body;
    return r;
  };
  const auto Put = [&](const char* path, const json& body) {
    ASSERT_EQ(HttpRequest("PUT", base + path, body.dump(), {"Content-Type: application/json"}, {2000, 60000}).Status, 200);
  };
  // Each step builds on the bindings left by the one before. The second adds a default for female
  // speakers that outranks the general one; the last two bind and rebind an airline, which in turn
  // outranks the default.
  const struct {
    const char* change;
    std::function<void()> make;
    std::string airline, voice;
  } steps[] = {
      {"as bound at first", [] {}, "", first},
      {"the default for en/female rebound", [&] { Put("/v1/defaults", {{"language", "en"}, {"female", second}}); }, "",
       second},
      {"an airline bound", [&] { Put("/v1/airlines", {{"airline", "CCA"}, {"language", "en"}, {"voice", first}}); }, "CCA",
       first},
      {"the airline rebound", [&] { Put("/v1/airlines", {{"airline", "CCA"}, {"language", "en"}, {"voice", second}}); },
       "CCA", second},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    // The second round matters most: by then the streamed and the whole answer may both be kept,
    // and neither may bring back a voice from before the change.
    for (int round = 0; round < 2; ++round) {  // made, then asked again (kept or cached)
      EXPECT_EQ(Ask(true, step.airline).Header("X-KAVRO-Voice"), step.voice);
      EXPECT_EQ(Ask(false, step.airline).Header("X-KAVRO-Voice"), step.voice);
    }
  }

  // HEAD of a stream answers its header and makes nothing.
  std::int64_t misses = service->Service().CacheMisses();
  const auto head = HttpRequest("HEAD", base + "/v1/tts?text=A+line+never+made.&language=en&stream=true", "", {}, {2000, 60000});
  EXPECT_EQ(head.Status, 200);
  // The cache header says "stream", as a GET would, though no sentence is ever spoken for it.
  EXPECT_EQ(head.Header("X-KAVRO-Cache"), "stream");
  EXPECT_EQ(service->Service().CacheMisses(), misses);

  // A client that half-closes after its request reads the whole stream.
  const std::string line = json{{"text", "Last call. Flight 9 to Oslo. Gate 4."}, {"language", "en"}, {"stream", true}}.dump();
  // A raw socket, because an ordinary client would not close its sending side and go on reading.
  // The length must be exact, as the body follows it directly.
  test::TRawClient client(static_cast<unsigned short>(server.BoundPort()));
  client.Send("POST /v1/tts HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(line.size()) + "\r\n\r\n" + line);
  client.ShutdownWrite();
  const std::string got = client.ReadUntilClosed(20000);
  EXPECT_NE(got.find("X-KAVRO-Sentences: 3"), std::string::npos) << got.substr(0, 400);
  // A chunked answer ends with an empty chunk. Finding it at the very end shows that the stream
  // was finished and not cut when the client stopped sending.
  EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got.size();

  // Two hundred tiny sentences: a few dozen pieces, not two hundred syntheses.
  std::string tiny;
  for (int i = 0; i < 200; ++i) tiny += "Yes. ";
  // The counter is read again just before the request, so the difference counts only this text.
  // Each distinct piece may cost a synthesis, and 40 bounds both the pieces and the cost.
  misses = service->Service().CacheMisses();
  const auto many = HttpRequest("POST", base + "/v1/tts", json{{"text", tiny}, {"language", "en"}, {"stream", true}}.dump(),
                                {}, {2000, 120000});
  ASSERT_EQ(many.Status, 200);
  EXPECT_LE(std::stoi(many.Header("X-KAVRO-Sentences")), 40);
  EXPECT_LE(service->Service().CacheMisses() - misses, 40);
}

// With the queue nearly full, streamed lines and announcements wait their turn as whole
// groups: none is refused and none is cut after its first piece, while single unstreamed
// lines may be told to try again.
TEST_F(SlowEngineTest, StreamsAndAnnouncementsWaitTogetherForAFullQueue) {
  // Slow enough for twelve clients to pile up in front of a queue of two.
  StartSlowEngine("150");
  BindEnglishVoice();
  config.ChangeSettings([](TSettings& s) { s.QueueLimit = 2; });
  service->ApplyConfig();
  TTtsHttpServer& server = service->Http();
  server.Start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort());
  // Client c: a streamed line (c % 3 == 0), an unstreamed line (1) or an announcement of
  // three parts (2), streamed every other time.
  const auto Body = [](int c) {
    // Twelve clients make four of each kind; of the announcements 2, 5, 8 and 11, the even two are
    // streamed. The client's number is in every text, so nobody is served by another's synthesis.
    if (c % 3 != 2)
      return json{{"text", fmt::format("Flight {0} is boarding. Row {0} may board now. Gate {0} closes soon.", c)},
                  {"language", "en"},
                  {"format", "pcm"},
                  {"stream", c % 3 == 0}};
    json parts = json::array();
    for (int part = 0; part < 3; ++part)
      parts.push_back({{"text", fmt::format("Announcement {} part {}.", c, part)}, {"language", "en"}});
    return json{{"parts", parts}, {"loudness", "off"}, {"format", "pcm"}, {"stream", c % 2 == 0}};
  };
  const auto Ask = [&](int c) {
    return HttpRequest("POST", base + (c % 3 == 2 ? "/v1/announce" : "/v1/tts"), Body(c).dump(),
                       {"Content-Type: application/json"}, {2000, 120000});
  };
  // Compares samples and not headers, so a streamed answer and the same one from memory can be set
  // side by side.
  const auto Samples = [](const THttpResponse& a) {
    TPcmBuffer pcm;
    EXPECT_TRUE(test::DecodeAnswer(afPcm, a.Body, std::stoi(a.Header("X-KAVRO-Sample-Rate")), pcm));
    return pcm.Data;
  };
  std::vector<THttpResponse> answers(12);
  std::vector<std::thread> clients;
  for (int c = 0; c < 12; ++c) clients.emplace_back([&, c] { answers[c] = Ask(c); });
  for (auto& t : clients) t.join();
  for (int c = 0; c < 12; ++c) {
    SCOPED_TRACE(c);
    const auto& a = answers[c];
    // A stream that breaks off has already sent its status of 200. Only an incomplete transfer
    // shows that it was cut, so this is checked before the status.
    ASSERT_TRUE(a.Transferred) << a.Error;
    if (c % 3 == 1 && a.Status == 503) continue;  // a single line may be turned away
    ASSERT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(a.Header("X-KAVRO-Error"), "");
    // Whole answers are done with here; the repetition below is for those that were streamed.
    if (a.Header("X-KAVRO-Cache") != "stream") continue;
    // Streamed to its end: the whole was kept, and asking again answers it from memory.
    const auto again = Ask(c);
    EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
    EXPECT_EQ(Samples(again), Samples(a));
  }
}

// Clients streaming the same line share one synthesis per sentence; a client that leaves
// after its first sentence has no further sentence started for it.
TEST_F(SlowEngineTest, IdenticalStreamsShareSentencesAndALeavingClientStopsTheWork) {
  StartSlowEngine("1000");
  BindEnglishVoice();
  TTtsHttpServer& server = service->Http();
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/v1/tts";
  const std::string body =
      json{{"text", "Gate change. Flight 77 now leaves from gate 9. We are sorry."}, {"language", "en"}, {"stream", true}}.dump();
  // Three sentences of a second each. Six clients that did not share would need eighteen
  // syntheses; the check after the joins allows three.
  const std::int64_t misses = service->Service().CacheMisses();
  std::vector<THttpResponse> answers(6);
  std::vector<std::thread> clients;
  for (auto& answer : answers) clients.emplace_back([&] { answer = HttpRequest("POST", url, body, {}, {2000, 60000}); });
  for (auto& t : clients) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(a.Body, answers[0].Body);
  }
  EXPECT_EQ(service->Service().CacheMisses(), misses + 3);

  // Streams `line` on a connection of its own and leaves once the first sentence has come.
  const auto LeaveAfterFirst = [&](const std::string& line) {
    // The connection lives as long as this object, so returning from the lambda is what makes the
    // client leave.
    test::TRawClient client(static_cast<unsigned short>(server.BoundPort()));
    client.Send("POST /v1/tts HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(line.size()) + "\r\n\r\n" + line);
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got += client.ReadSome(100);
      // "RIFF" is looked for only after the blank line that ends the header, since it marks the
      // first bytes of sound. Reading goes in short steps so the client can leave as soon as they
      // are there.
      const auto head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.find("RIFF", head) != std::string::npos) break;
    }
    EXPECT_NE(got.find("RIFF"), std::string::npos) << got;
  };
  const std::int64_t before = service->Service().CacheMisses();
  LeaveAfterFirst(json{{"text", "One. Two. Three. Four. Five."}, {"language", "en"}, {"stream", true}}.dump());
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // time for three more sentences
  // Five sentences were asked for. While the first was being sent the second had already started
  // and is allowed to end; the remaining three must not begin, although there was time for them.
  EXPECT_EQ(service->Service().CacheMisses(), before + 2);  // the first, and the one running when it left

  // One of two identical streams leaves: the other gets every sentence.
  const std::string both = json{{"text", "Six. Seven. Eight."}, {"language", "en"}, {"stream", true}}.dump();
  THttpResponse stayed;
  // Both clients ask for the same text at about the same time and share its sentences, so the
  // leaving one must not take the work away from the other.
  std::thread staying([&] { stayed = HttpRequest("POST", url, both, {}, {2000, 60000}); });
  LeaveAfterFirst(both);
  staying.join();
  ASSERT_EQ(stayed.Status, 200);
  const auto again = HttpRequest("POST", url, both, {}, {2000, 60000});
  EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
  EXPECT_EQ(again.Body.size(), stayed.Body.size());  // the whole, with its real sizes in the header
  // The first 44 bytes differ by design: the stream's header has all ones for its sizes and the
  // stored answer the true ones. Everything after them must be the same.
  EXPECT_EQ(again.Body.substr(44), stayed.Body.substr(44));
}

// Whatever stops a streamed answer before its first byte is the usual JSON error.
TEST_F(HttpApiTest, StreamRefusalsComeBeforeTheFirstByte) {
  config.SetDefaultVoice("en", tgAuto, CloneVoice("Desk"));
  // Starts from a good streamed line and lets each case replace or add members, so a case shows
  // only what is wrong with it.
  const auto Line = [](json extra) {
    json line{{"text", "Hello. Goodbye."}, {"language", "en"}, {"stream", true}};
    line.update(extra);
    return line.dump();
  };
  // Flac is refused because it is asked to stream; other tests get it as a whole answer. In the
  // last row the query says true and the body "sometimes", and the body's value is the one that is
  // judged.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"POST", "/v1/tts", Line({{"format", "flac"}}), 400, "flac cannot be streamed: the formats that stream are wav, mp3, opus and pcm"},
      {"GET", "/v1/tts?text=Hello.&language=en&format=flac&stream=1", "", 400, "flac cannot be streamed"},
      {"GET", "/v1/tts?text=Hello.&language=en&stream=maybe", "", 400, "\"stream\" is on or off, not \"maybe\""},
      {"POST", "/v1/tts", Line({{"voice", "v-missing"}}), 404, "no such voice: v-missing"},
      {"POST", "/v1/tts", Line({{"text", " "}}), 400, "no text to synthesise"},
      {"POST", "/v1/tts?stream=true", Line({{"stream", "sometimes"}}), 400, "\"stream\" is on or off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Header("Transfer-Encoding"), "");
    EXPECT_EQ(Json(r)["message"].get<std::string>().rfind(c.message, 0), 0u) << r.Body;
  }
  // The OpenAI route answers in its own shape and names the member.
  const auto flac = Call("POST", "/v1/audio/speech", json{{"input", "Hello."}, {"response_format", "flac"}, {"stream", true}}.dump());
  EXPECT_EQ(flac.Status, 400);
  // The format is one that route supports, so the member at fault is "stream".
  EXPECT_EQ(Json(flac)["error"]["param"], "stream");
  const auto mp3 = Call("POST", "/v1/audio/speech", json{{"input", "Hello. Goodbye."}, {"language", "en"}, {"stream", true}}.dump());
  // With no format named the route falls back to MP3, which does stream, so the same request
  // without "flac" goes through.
  EXPECT_EQ(mp3.Status, 200);
  EXPECT_EQ(mp3.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(mp3.Header("Content-Type"), "audio/mpeg");
}

// A streamed announcement: its chime, sentences and pause in order, each levelled; asked
// again, the same from the cache.
TEST_F(HttpApiTest, AnnouncementsStreamPartByPart) {
  config.SetDefaultVoice("en", tgAuto, CloneVoice("Announcer"));
  // Four pieces in three parts: the chime, two sentences from one text, and a pause. Only the
  // spoken ones are counted in the header below.
  const std::string body =
      json{{"parts", json::array({json{{"chime", "two-note"}}, json{{"text", "Flight 12 is boarding. Gate 4."}, {"language", "en"}},
                                  json{{"pause_ms", 400}}})},
           {"format", "pcm"}, {"loudness", -16}, {"stream", true}}
          .dump();
  const auto streamed = Call("POST", "/v1/announce", body);
  ASSERT_EQ(streamed.Status, 200) << streamed.Body;
  EXPECT_EQ(streamed.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.Header("X-KAVRO-Sentences"), "2");
  const TPcmBuffer pcm = StreamedSamples(afPcm, streamed);
  // 400 ms in samples, 17640 of them at 44100 Hz. They must be exactly zero and stand at the very
  // end, which fixes the pause as the last part.
  const std::size_t pause = static_cast<std::size_t>(pcm.SampleRate * 0.4);
  ASSERT_GT(pcm.Data.size(), pause);
  for (std::size_t i = pcm.Data.size() - pause; i < pcm.Data.size(); ++i) ASSERT_EQ(pcm.Data[i], 0.0f);  // the pause last
  EXPECT_GT(Rms(pcm, 0, 100), 0.01);  // the chime first
  // Asked again: the placeholder spoke it, so no whole was kept as the voice's answer; it
  // streams again, every sentence from the cache.
  const std::int64_t misses = service->Service().CacheMisses();
  const auto again = Call("POST", "/v1/announce", body);
  EXPECT_EQ(again.Header("X-KAVRO-Cache"), "stream");
  // The samples are the same as before although the answer was streamed anew, so cutting,
  // levelling and joining give the same result each time.
  EXPECT_EQ(StreamedSamples(afPcm, again).Data, pcm.Data);
  EXPECT_EQ(service->Service().CacheMisses(), misses);
}

// A boarding call in three languages from flight data: listed, previewed without synthesis,
// announced as /v1/announce would, and kept whole.
TEST_F(HttpApiTest, TemplatesAnnounceFromFlightData) {
  config.SetDefaultVoice("", tgAuto, CloneVoice("Desk"));
  const json listed = Json(Call("GET", "/v1/templates"));
  // Looked up by name, as other templates may be listed before or after it.
  bool boarding = false;
  for (const auto& t : listed["templates"])
    if (t["name"] == "boarding") {
      boarding = true;
      EXPECT_EQ(t["slots"], json({"airline", "flight", "destination", "gate"}));
      EXPECT_EQ(t["languages"], json({"zh", "en", "ja"}));
    }
  EXPECT_TRUE(boarding) << listed;

  // Codes and not words: the server has to find the names for the airline and for FRA in each of
  // the three languages by itself.
  json request{{"template", "boarding"}, {"languages", {"zh", "en", "ja"}}, {"airline", "CCA"}, {"flight", "CA981"},
               {"destination", "FRA"},   {"gate", "B12"}};
  const std::int64_t misses = service->Service().CacheMisses();
  json preview = request;
  preview["preview"] = true;
  const auto shown = Call("POST", "/v1/announce/template", preview.dump());
  ASSERT_EQ(shown.Status, 200) << shown.Body;
  const json texts = Json(shown);
  EXPECT_EQ(texts["parts"].size(), 6u);  // chime, zh, pause, en, pause, ja
  // "spoken" has the text after the reading rules, with the flight number spelled out; "texts" has
  // it as written. The same code FRA gives Frankfurt in English and its Japanese name in Japanese.
  EXPECT_NE(texts["spoken"]["en"].get<std::string>().find("C A nine eight one to Frankfurt"), std::string::npos) << texts;
  EXPECT_NE(texts["texts"]["ja"].get<std::string>().find("フランクフルト"), std::string::npos) << texts;
  EXPECT_EQ(service->Service().CacheMisses(), misses);  // nothing synthesised for a preview

  // Without "preview" the same request now makes sound: one synthesis for each of the three
  // languages, and none when it is asked again, since the whole announcement is kept.
  request["format"] = "mp3";
  const auto first = Call("POST", "/v1/announce/template", request.dump());
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(service->Service().CacheMisses(), misses + 3);
  const auto again = Call("POST", "/v1/announce/template", request.dump());
  EXPECT_EQ(again.Header("X-KAVRO-Cache"), "hit");
  EXPECT_EQ(again.Body, first.Body);
  EXPECT_EQ(service->Service().CacheMisses(), misses + 3);

  // Each refusal changes one member of the good request. A gate of null counts as missing, and an
  // airport without a name is refused with advice on where to add it, rather than read out as a
  // code.
  const struct {
    json change;
    int status;
    const char* message;
  } refusals[] = {
      {{{"template", "boarding_pass"}}, 404, "no template named \"boarding_pass\""},
      {{{"gate", nullptr}}, 400, "slot \"Gate\" (gate) is missing: template \"Boarding\" needs it"},
      {{{"destination", "XYZ"}}, 400, "no name for airport XYZ in zh (add it to places.json or give destination.zh)"},
  };
  for (const auto& r : refusals) {
    json asked = request;
    asked.update(r.change);
    const auto refused = Call("POST", "/v1/announce/template", asked.dump());
    EXPECT_EQ(refused.Status, r.status);
    EXPECT_EQ(Json(refused)["message"], r.message) << refused.Body;
  }
}

// The board shows a template's texts as written, in the order spoken, each where it is heard.
TEST_F(HttpApiTest, TemplatesPutTheirWrittenTextsOnTheBoard) {
  config.SetDefaultVoice("", tgAuto, CloneVoice("Desk"));
  // The "display" block turns the spoken announcement into a board entry as well, for one zone and
  // for 300 seconds.
  json request{{"template", "boarding"}, {"languages", {"zh", "en", "ja"}}, {"airline", "CCA"}, {"flight", "CA981"},
               {"destination", "FRA"},   {"gate", "B12"}, {"display", {{"zones", {"T1-A"}}, {"expires_s", 300}}}};
  const auto spoken = Call("POST", "/v1/announce/template", request.dump());
  ASSERT_EQ(spoken.Status, 200) << spoken.Body;
  const json board = Json(Call("GET", "/v1/board?zone=T1-A"));
  ASSERT_EQ(board["current"].size(), 1u) << board;
  const json entry = board["current"][0];
  // The audio answer names the entry it made, so a client can later withdraw it or report on it.
  EXPECT_EQ(entry["id"], spoken.Header("X-KAVRO-Board-Id"));
  EXPECT_EQ(entry["expires_s"], 300);
  const json& texts = entry["texts"];
  ASSERT_EQ(texts.size(), 3u) << entry;
  int previousEnd = 0;
  // The three texts must follow the order of the languages asked for, and their times may not
  // overlap. The first has to start after 0, because the chime comes before it.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(texts[i]["language"], request["languages"][i]);
    const std::string text = texts[i]["text"];
    EXPECT_NE(text.find("CA981"), std::string::npos) << text;
    // The board gets the written form: "CA981" is there and no spelled-out "nine", though the
    // voice did say it.
    EXPECT_EQ(text.find("nine"), std::string::npos) << text;
    EXPECT_GT(texts[i]["start_ms"].get<int>(), previousEnd) << entry;  // a chime or pause before each
    EXPECT_GT(texts[i]["end_ms"].get<int>(), texts[i]["start_ms"].get<int>());
    previousEnd = texts[i]["end_ms"];
  }
  EXPECT_LE(previousEnd, std::stoi(spoken.Header("X-KAVRO-Duration-Ms")));
  EXPECT_NE(texts[2]["text"].get<std::string>().find("フランクフルト"), std::string::npos);

  // Shown only, and refused: a bad display block on a template changes nothing.
  request["speak"] = false;
  // With "speak" off there is no audio to answer with, so the entry itself comes back as something
  // created, 201 instead of 200.
  const auto shown = Call("POST", "/v1/announce/template", request.dump());
  ASSERT_EQ(shown.Status, 201) << shown.Body;
  EXPECT_EQ(Json(shown)["board"]["spoken"], false);
  request["display"]["zones"] = {"T1 A"};
  EXPECT_EQ(Call("POST", "/v1/announce/template", request.dump()).Status, 400);
  // The spoken entry and the one that was only shown. The zone with a space in its name was
  // refused and added no third.
  EXPECT_EQ(Json(Call("GET", "/v1/board?zone=T1-A"))["current"].size(), 2u);
}

// Limits on what a request may say: each refusal is the usual JSON error, and nothing is
// made or stored for it.
TEST_F(HttpApiTest, LimitsAreCheckedAndRefusalsStoreNothing) {
  // One voice is bound for everything, so no request below can fail merely for want of a voice.
  const std::string voice = CloneVoice("Desk");
  config.SetDefaultVoice("", tgAuto, voice);
  const auto airlinesBefore = Call("GET", "/v1/airlines").Body;
  // Mostly numbers that are none, or that no voice could follow: text, NaN, infinity, zero and
  // negative speeds, sent by query and by JSON. "A:B" is refused because the colon separates the
  // parts of a stored binding. A method the server does not know at all is 501, one that this path
  // does not take is 405.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/v1/tts?text=Gate+4&speed=abc", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&language=qaaa", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&language=%FF%FE", "", 400, "bad_request"},
      {"POST", "/v1/tts", json{{"text", "Gate 4"}, {"language", "klingon"}}.dump(), 400, "bad_request"},
      {"POST", "/v1/prewarm", json{{"text", "Gate 4"}, {"language", "xx"}}.dump(), 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&speed=0", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&speed=-1", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&speed=NaN", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&speed=inf", "", 400, "bad_request"},
      {"POST", "/v1/tts", json{{"text", "Gate 4"}, {"speed", 0}}.dump(), 400, "bad_request"},
      {"POST", "/v1/tts", json{{"text", "Gate 4"}, {"speed", -0.5}}.dump(), 400, "bad_request"},
      {"POST", "/v1/tts", json{{"text", "Gate 4"}, {"speed", "nan"}}.dump(), 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&sample_rate=abc", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&seed=1x", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&deadline_ms=soon", "", 400, "bad_request"},
      {"GET", "/v1/tts?text=Gate+4&airline=A:B", "", 400, "bad_request"},
      {"POST", "/v1/tts", json{{"text", "Gate 4"}, {"speed", "abc"}}.dump(), 400, "bad_request"},
      {"POST", "/v1/tts", json{{"text", "Gate 4"}, {"sample_rate", json::array()}}.dump(), 400, "bad_request"},
      {"POST", "/v1/prewarm", json{{"text", "Gate 4"}, {"speed", "quick"}}.dump(), 400, "bad_request"},
      {"POST", "/v1/announce", json{{"sample_rate", 100000000}, {"parts", json::array({json{{"pause_ms", 500}}})}}.dump(),
       400, "bad_request"},
      {"FOO", "/v1/tts?text=Gate+4", "", 501, "not_implemented"},
      {"PROPFIND", "/v1/airlines", "", 501, "not_implemented"},
      {"PUT", "/v1/tts?text=Gate+4", "", 405, "method_not_allowed"},
      {"PUT", "/v1/airlines", json{{"airline", "A:B"}, {"language", "en"}, {"voice", voice}}.dump(), 400, "bad_request"},
      {"PUT", "/v1/airlines", json{{"airline", "C A"}, {"voice", voice}}.dump(), 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    EXPECT_EQ(Json(r)["error"], c.error);
  }
  // No clip made, none stored, no binding changed and no voice added: a refusal has to come before
  // the first effect.
  EXPECT_EQ(service->Service().CacheMisses(), 0);
  EXPECT_EQ(service->Cache().Stats().Count, 0);
  EXPECT_EQ(Call("GET", "/v1/airlines").Body, airlinesBefore);
  EXPECT_EQ(service->Voices().Count(), 1);
  // An airline code without the separator is bound as before, and found after a restart.
  EXPECT_EQ(Call("PUT", "/v1/airlines", json{{"airline", "cca"}, {"language", "en"}, {"voice", voice}}.dump()).Status, 200);
  // A fresh config reads the file, as a restarted server would, and finds the binding under the
  // code in capitals though it was sent in small letters.
  TAppConfig reread;
  reread.Load();
  EXPECT_EQ(reread.AirlineVoice("CCA", "en", tgAuto), voice);
}

// Many announcements at once against a short queue: the lines of each are one admission and
// wait for room, so none is refused.
TEST_F(HttpApiTest, ParallelAnnouncementsWaitForTheQueueInsteadOfBeingRefused) {
  config.SetDefaultVoice("", tgAuto, CloneVoice("Desk"));
  // Room for 2 lines, against 8 announcements of 6 lines each. Taken line by line, even a single
  // announcement would not fit.
  config.ChangeSettings([](TSettings& s) { s.QueueLimit = 2; });
  service->ApplyConfig();
  std::vector<std::thread> clients;
  std::vector<int> statuses(8);
  for (int a = 0; a < 8; ++a)
    clients.emplace_back([&, a] {
      // The numbers of the announcement and of the line are in the text, so all 48 lines are
      // different and have to be made.
      json parts = json::array();
      for (int line = 0; line < 6; ++line)
        parts.push_back({{"text", fmt::format("Flight {} row {} please board", a, line)}, {"language", "en"}});
      statuses[a] = Call("POST", "/v1/announce", json{{"parts", parts}, {"loudness", "off"}}.dump()).Status;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(statuses, std::vector<int>(8, 200));
  // 8 x 6 = 48: each line was made exactly once, none dropped and none repeated on a second
  // attempt.
  EXPECT_EQ(service->Service().CacheMisses(), 48);
}

// Answers kept in memory do not hold a descriptor each: thousands of small ones leave the
// process's descriptor count where it was, and fresh clients are served.
TEST_F(HttpApiTest, ManySmallAnswersKeepTheDescriptorCountFlat) {
  config.SetDefaultVoice("", tgAuto, CloneVoice("Desk"));
  const auto descriptors = [] {
    // Reading the folder opens a descriptor of its own, which is then listed too. It is there in
    // both counts, so it cancels out.
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  };
  // Makes the clip first. The thousands of answers that follow are that clip retimed and encoded,
  // so the count begins with the lasting files and connections already open.
  ASSERT_EQ(Call("GET", "/v1/tts?text=Belt+3&format=mp3").Status, 200);
  const int before = descriptors();
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      // The four threads share the numbers by stepping in fours, each from its own start. Speeds
      // run from 0.7000 to 1.2998 in steps of 0.0002, which four decimals keep apart.
      for (int i = t; i < 3000; i += 4) {
        const std::string speed = fmt::format("{:.4f}", 0.7 + i * 0.0002);  // 3000 distinct answers of one line
        if (Call("GET", "/v1/tts?text=Belt+3&format=mp3&speed=" + speed).Status != 200) ++failed;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed, 0);
  // A few connections may still be closing when the count is taken, hence the margin of 16.
  // Against 3000 answers it is far too small to hide one descriptor for each.
  EXPECT_LE(descriptors(), before + 16);
  EXPECT_LE(TMemFile::Live(), TMemFile::kMaxLive);
  EXPECT_EQ(Call("GET", "/v1/health").Status, 200);
}

// A reload of config.json racing parallel binding changes loses none of them, and one that
// changes no engine setting leaves the inference process alone.
TEST_F(HttpApiTest, ReloadRacingBindingChangesLosesNone) {
  const std::string voice = CloneVoice("Desk");
  // Stops the reloader once the clients are done, so the file is read again and again for as long
  // as bindings change.
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::thread reloader([&] {
    while (!done) {
      // The danger is a reload that reads the file just before a binding is saved and then
      // replaces the newer state in memory with the older one.
      config.Reload();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      // Codes Q000 to Q199, split among four clients without overlap, so 200 entries at the end
      // mean that none was lost.
      for (int i = t; i < 200; i += 4) {
        const json body{{"airline", fmt::format("Q{:03d}", i)}, {"language", "en"}, {"voice", voice}};
        if (Call("PUT", "/v1/airlines", body.dump()).Status != 200) ++refused;
      }
    });
  for (auto& c : clients) c.join();
  done = true;
  reloader.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(config.AirlinesSnapshot().size(), 200u);
  // The state in memory was checked above; this reads the file, since a binding could be lost in
  // one place and kept in the other.
  TAppConfig reread;
  reread.Load();
  EXPECT_EQ(reread.AirlinesSnapshot().size(), 200u);
}

// A gate must not go silent: past its deadline a request gets the best that exists, and the
// engine's own answer still reaches the cache for next time.
TEST_F(SlowEngineTest, DeadlineAnswersWithTheBestThatExists) {
  // The engine needs 2500 ms and the requests allow 500, so a deadline passes long before the
  // engine can answer.
  StartSlowEngine("2500");
  TNode& service = *this->service;
  BindEnglishVoice();
  config.ChangeSettings([](TSettings& s) { s.FallbackVoice = fvEspeak; });
  TTtsHttpServer& server = service.Http();
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/v1/tts?language=en&text=Gate+C7+is+closing";
  const auto Get = [&](const std::string& query) { return HttpRequest("GET", url + query, "", {}, {2000, 60000}); };

  // Nothing cached yet: the fallback voice, before the engine's answer has landed.
  const TTtsRequest line = TTtsRequest::Make("Gate C7 is closing", "en", tgAuto, 1.0f);
  const auto first = Get("&deadline_ms=500");
  // Looked at right after the answer: if the clip were stored already, the engine would have been
  // in time and the fallback would not have been tested.
  EXPECT_FALSE(service.Service().IsCached(line));
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Header("X-KAVRO-Fallback"), "espeak-ng");
  EXPECT_EQ(first.Header("X-KAVRO-Engine"), "espeak-ng");
  // The deadline ends the waiting of the client and not the work. The clip is awaited for up to 10
  // s.
  for (int i = 0; i < 500 && !service.Service().IsCached(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(service.Service().IsCached(line));  // the engine's answer landed all the same
  // A hit from the moment the clip is stored, even while its flight is still landing.
  const auto later = Get("&deadline_ms=500");
  EXPECT_EQ(later.Header("X-KAVRO-Cache"), "hit");
  EXPECT_EQ(later.Header("X-KAVRO-Fallback"), "");
  // What the fallback spoke and what the engine made have different tags, so a client that kept
  // the first is not told that nothing has changed.
  EXPECT_NE(later.Header("ETag"), first.Header("ETag"));

  // A streamed line past its deadline is marked as the unstreamed one is, and what the
  // fallback spoke is never kept: once the engine's sentence is stored, both carry the voice.
  const TTtsRequest streamedLine = TTtsRequest::Make("Gate C9 is closing.", "en", tgAuto, 1.0f);
  const std::string streamUrl = "http://127.0.0.1:" + std::to_string(server.BoundPort()) +
                                "/v1/tts?language=en&text=Gate+C9+is+closing.&deadline_ms=500";
  const auto early = HttpRequest("GET", streamUrl + "&stream=true", "", {}, {2000, 60000});
  ASSERT_EQ(early.Status, 200) << early.Body;
  // The stream too begins within its deadline, and its header must already say that the fallback
  // is speaking, because nothing can be added to it afterwards.
  EXPECT_EQ(early.Header("X-KAVRO-Cache"), "stream");
  EXPECT_EQ(early.Header("X-KAVRO-Fallback"), "espeak-ng");
  for (int i = 0; i < 500 && !service.Service().IsCached(streamedLine); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(service.Service().IsCached(streamedLine));
  // Asked as a stream, as a whole and as a stream again. A fallback answer kept by mistake would
  // show up in one of the three, whichever way it had been stored.
  for (const char* stream : {"&stream=true", "", "&stream=true"}) {
    SCOPED_TRACE(stream);
    const auto r = HttpRequest("GET", streamUrl + stream, "", {}, {2000, 60000});
    EXPECT_EQ(r.Header("X-KAVRO-Fallback"), "");
    EXPECT_EQ(r.Header("X-KAVRO-Engine"), later.Header("X-KAVRO-Engine"));
    EXPECT_EQ(r.Header("X-KAVRO-Voice"), later.Header("X-KAVRO-Voice"));
  }

  // Another speed of the stored line is that clip retimed, at once.
  const auto faster = Get("&speed=1.25&deadline_ms=500");
  EXPECT_EQ(faster.Header("X-KAVRO-Cache"), "hit");
  EXPECT_EQ(faster.Header("X-KAVRO-Fallback"), "");
  // A deadline is a length of time, so a negative one is refused and not treated as already past.
  EXPECT_EQ(Get("&deadline_ms=-5").Status, 400);

  // A language with no voice yet, whose default voice the engine must first make: the
  // deadline covers that too.
  const auto chinese = HttpRequest("GET", "http://127.0.0.1:" + std::to_string(server.BoundPort()) +
                                              "/v1/tts?language=zh&deadline_ms=500&text=" + PercentEncode("登机口已关闭"),
                                   "", {}, {2000, 60000});
  // Two seconds or more would go by with the making of the voice alone. The answer still comes
  // from the fallback, because the deadline starts with the request and not with the synthesis.
  EXPECT_EQ(chinese.Status, 200) << chinese.Body;
  EXPECT_EQ(chinese.Header("X-KAVRO-Fallback"), "espeak-ng");
}

// Stop leaves a request being answered alone; shutting down refuses what waits in the
// queue with 503 and lets the running synthesis end.
TEST_F(SlowEngineTest, StopNeverWaitsAndShutDownRefusesQueuedWork) {
  StartSlowEngine("2000");
  TNode& service = *this->service;
  BindEnglishVoice();
  TTtsHttpServer& server = service.Http();
  server.Start();
  // The text goes into the address as it is, so callers write a plus for each space.
  const auto ask = [&](const std::string& text) {
    return HttpRequest("GET", "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/v1/tts?language=en&text=" + text,
                       "", {}, {2000, 60000});
  };

  std::atomic<bool> done{false};
  THttpResponse first;
  std::thread running([&] {
    first = ask("First+line");
    done = true;
  });
  // Long enough for the request to have reached the engine, and far less than the 2000 ms it takes
  // there.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  server.Stop();
  // Checked before the join: had Stop waited for the answer, the flag would be set by now. The
  // client must still get its 200 from a server that no longer listens.
  EXPECT_FALSE(done.load());  // Stop returned while the answer was still being made
  running.join();
  EXPECT_EQ(first.Status, 200);

  // The same server starts again after Stop, and a free port may be a new one, which is why the
  // address is formed anew for each request.
  server.Start();
  std::vector<THttpResponse> answers(3);
  std::vector<std::thread> clients;
  // The pauses put the clients in order, so the first is being synthesised and the other two are
  // queued when the shutdown comes.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] { answers[i] = ask("Line+" + std::to_string(i)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // one runs, two wait
  }
  server.ShutDown();
  for (auto& t : clients) t.join();
  std::vector<long> statuses;
  for (const auto& a : answers) statuses.push_back(a.Status);
  // Sorted, since what counts is one answer and two refusals, whichever client got which.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 503, 503}));
  for (const auto& a : answers)
    if (a.Status == 503) {
      EXPECT_EQ(json::parse(a.Body)["message"], "the service is shutting down; this request was dropped");
    }
}

TEST(HttpHelpersTest, RequestsReadFromRawBytes) {
  THttpLimits limits;
  // Sixteen bytes, so a declared length of 17 is just too long. That case has no body at all in
  // its bytes: it is refused on the strength of the header alone.
  limits.MaxBodyBytes = 16;
  // The bytes are given as they would come from a socket. A body shorter than its declared length
  // must fail rather than be passed on cut short, and a chunked one has to arrive without its
  // framing.
  const struct {
    const char* name;
    std::string raw;
    bool ok;
    const char* body;
  } cases[] = {
      {"plain GET", "GET /v1/health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", true, ""},
      {"POST with a body", "POST /v1/tts HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", true, "abcd"},
      {"chunked body", "POST /v1/tts HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "abc"},
      {"body cut short", "POST /v1/tts HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", false, ""},
      {"body over the limit", "POST /v1/tts HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false, ""},
      {"bad request line", "GARBAGE\r\n\r\n", false, ""},
      {"header without a colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, ""},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, ""},
      {"nothing", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpRequest request;
    std::string error;
    // A refusal must also say why; an accepted request is compared by its body, which shows where
    // the header was taken to end.
    EXPECT_EQ(ParseRequestBytes(c.raw, limits, request, error), c.ok) << error;
    if (c.ok) EXPECT_EQ(request.Body, c.body);
    else EXPECT_FALSE(error.empty());
  }
}

TEST(HttpHelpersTest, QueryParameters) {
  // Covers the rules in one string: the first of two equal names wins, names ignore case, plus and
  // %2D are decoded. A name without "=" counts as not given and yields the default, while "empty="
  // is given and yields an empty text.
  const std::string q = "a=1&text=hello+world&text=second&flag&Lang=ja%2DJP&empty=";
  EXPECT_EQ(QueryParam(q, "text"), "hello world");
  EXPECT_EQ(QueryParam(q, "TEXT"), "hello world");
  EXPECT_EQ(QueryParam(q, "lang"), "ja-JP");
  EXPECT_EQ(QueryParam(q, "flag", "d"), "d");
  EXPECT_EQ(QueryParam(q, "empty", "d"), "");
  EXPECT_EQ(QueryParam("", "a", "d"), "d");
  EXPECT_EQ(QueryParam("Text=x", "text"), "x");
}

TEST(HttpHelpersTest, AddressesAreRankedForTheUsageText) {
  EXPECT_EQ(RankAddresses({"10.0.0.5", "192.168.1.20", "172.20.0.1", "172.40.0.1", "8.8.8.8", "127.0.0.1",
                           "169.254.3.3"}),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "172.20.0.1", "8.8.8.8", "172.40.0.1"}));
  TAppConfig config;
  config.ChangeSettings([](TSettings& s) { s.BindAddress = "127.0.0.1"; });
  config.ChangeSettings([](TSettings& s) { s.Port = 18000; });
  EXPECT_EQ(ReachableUrls(config), (std::vector<std::string>{"http://127.0.0.1:18000"}));
  config.ChangeSettings([](TSettings& s) { s.BindAddress = "0.0.0.0"; });
  // Listening on every interface, the result depends on the machine that runs the test, so only
  // its presence is checked.
  EXPECT_FALSE(ReachableUrls(config).empty());
}

// kavro-server as a user runs it: start, serve, and on SIGTERM stop cleanly with the
// cache index written.
TEST(KavroServerTest, ServesAndStopsCleanlyOnSigterm) {
  test::TTempHome home;
  // The process id spreads parallel runs over 32000 to 32699. Linux hands out ephemeral ports from
  // 32768 by default, so an outgoing connection should not take it.
  const int port = 32000 + static_cast<int>(getpid() % 700);  // below the ephemeral range
  home.WriteText("data/config.json", json{{"server", {{"port", port}, {"bind", "127.0.0.1"}}},
                                          {"synthesis", {{"autoDefaultVoice", true}}}}.dump());
  // The real program needs a process of its own, because a signal and an exit code are being
  // tested. If it cannot be started the child leaves by _exit, without running the clean-up of the
  // test program it was copied from.
  const pid_t child = fork();
  if (child == 0) {
    execl(KAVRO_SERVER, "kavro-server", "--home", home.Dir().c_str(), nullptr);
    _exit(127);
  }
  // There is no other sign that the server is up, so its port is tried until it answers, for 500
  // rounds at most.
  for (int i = 0; i < 500 && !PortAnswers(port, 100); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(json::parse(HttpRequest("GET", base + "/v1/health", "", {}, {2000, 10000}).Body)["status"], "degraded");
  // Makes a default voice and a clip, so that there is something to be written when the server
  // stops.
  const auto tts = HttpRequest("GET", base + "/v1/tts?text=Now+boarding&language=fr&gender=female", "", {}, {2000, 30000});
  EXPECT_EQ(tts.Status, 200) << tts.Body;
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A process killed by the signal would not count as exited. The server must catch SIGTERM,
  // finish its work and return 0 by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The index has the text of the line spoken above, so the entry was saved on the way out and the
  // next start can find the clip.
  const std::string index = home.ReadText("temp/index.json");
  EXPECT_NE(index.find("Now boarding"), std::string::npos);
  EXPECT_NE(home.ReadText("data/voices.json").find("Default fr"), std::string::npos);
}

// --port and --bind choose where one run listens and leave config.json as it was; a port
// taken is reported in words for a server without a window.
TEST(KavroServerTest, PortAndBindFromTheCommandLineWinForThatRun) {
  test::TTempHome home;
  // The file's port is held here, so nothing else answers on it while the server runs.
  const test::THeldPort held;
  const int filePort = held.Port();
  ASSERT_GT(filePort, 0);
  // Another range than the test before uses, 31000 to 31699, so the two cannot meet even when they
  // run side by side.
  const int port = 31000 + static_cast<int>(getpid() % 700);  // below the ephemeral range
  home.WriteText("data/config.json",
                 json{{"server", {{"port", filePort}, {"bind", "0.0.0.0"}, {"uiLanguage", "en"}}}}.dump());
  // Kept to show at the end that the file was indeed written during the run. Without that,
  // unchanged port and address would prove nothing.
  const std::string before = home.ReadText("data/config.json");
  const std::string portText = std::to_string(port);
  const pid_t child = fork();
  if (child == 0) {
    execl(KAVRO_SERVER, "kavro-server", "--home", home.Dir().c_str(), "--port", portText.c_str(), "--bind",
          "127.0.0.1", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500 && !PortAnswers(port, 100); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string base = "http://127.0.0.1:" + portText;
  EXPECT_EQ(HttpRequest("GET", base + "/v1/health", "", {}, {2000, 10000}).Status, 200);
  // The file's port is only held and not served, so an answer on it could come only from the
  // server listening in the wrong place.
  EXPECT_FALSE(PortAnswers(filePort, 200));
  // A change saved meanwhile keeps the file's own port and address.
  const auto clone = HttpRequest("POST", base + "/v1/voices/clone",
                                 json{{"display", "Desk"}, {"audio", Base64Encode(Tone(6))}, {"reference_text", "x"}}.dump(),
                                 {"Content-Type: application/json"}, {2000, 30000});
  ASSERT_EQ(clone.Status, 200) << clone.Body;
  const std::string voice = json::parse(clone.Body)["id"];
  // Binding the voice makes the server save its config while it runs with the port and the address
  // from the command line, which must not slip into the file.
  EXPECT_EQ(HttpRequest("PUT", base + "/v1/defaults", json{{"language", "en"}, {"female", voice}}.dump(),
                        {"Content-Type: application/json"}, {2000, 10000})
                .Status,
            200);

  // A second server on the same port says what to change, and exits 1.
  const std::string command = std::string(KAVRO_SERVER) + " --home " + home.Dir() + " --port " + portText + " 2>&1";
  // The error output is joined to the normal one by the shell, so the message is found whichever
  // of the two it is written to.
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  // Exit code 1 and not a signal: the failed start is reported and ended in order, and a service
  // manager can see it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << output;
  EXPECT_NE(output.find("port " + portText + " is already in use."), std::string::npos) << output;
  EXPECT_NE(output.find("start with --port, or change server.port in " + home.Path("data/config.json")),
            std::string::npos)
      << output;
  // The message for the desktop program speaks of the tray. A server without a window must not
  // send its user to look there.
  EXPECT_EQ(output.find("tray"), std::string::npos) << output;

  kill(child, SIGTERM);
  int exited = 0;
  ASSERT_EQ(waitpid(child, &exited, 0), child);
  EXPECT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 0);
  std::string text = home.ReadText("data/config.json");
  // The saved file may begin with a UTF-8 byte order mark, three bytes that are taken off before
  // the text is parsed.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  const json after = json::parse(text);
  // Port and address are the file's own, although the server ran with others, and the new binding
  // is there beside them. Saving therefore wrote the stored values and not those in force.
  EXPECT_EQ(after["server"]["port"], filePort);
  EXPECT_EQ(after["server"]["bind"], "0.0.0.0");
  EXPECT_EQ(after["defaultVoices"]["en:female"], voice);  // it was written, with the file's address
  EXPECT_NE(home.ReadText("data/config.json"), before);
}

}  // namespace
}  // namespace kavro
