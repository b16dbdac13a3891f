/*
 * Checks the pure text and state builders behind the service window: each test passes plain values
 * or a filled struct and compares the returned wording, button flags or download plan, with no
 * window, engine or network involved. The wording follows a process-wide UI language, so the
 * fixture pins it before a test and releases it afterwards. Long texts are matched by prefix, by
 * fragment or by suffix, so unrelated passages can change without breaking a test.
 */
#include <gtest/gtest.h>

#include "i18n/catalogue.h"
#include "service_texts.h"

namespace kavro {
namespace {

class ServiceTextsTest : public ::testing::Test {
 protected:
  // The expected strings are the English ones, so the machine's own locale must not choose the
  // language.
  void SetUp() override { SetUiLanguage(ulEn); }
  // The setting outlives the fixture; left as it is, it would leak into whichever test runs next
  // in this process.
  void TearDown() override { SetUiLanguage(ulAuto); }
};

// The figures are converted on the way to the text: 1572864 bytes / 1048576 gives 1.5 MB, a hit
// rate of 0.25 gives 25%, and 500 ms of synthesis over 1000 ms of audio gives RTF 0.50. Failures
// are shown beside the total, not subtracted from it.
TEST_F(ServiceTextsTest, StatusBar) {
  TServiceStats s;
  s.QueueDepth = 3;
  s.Busy = true;
  s.PrewarmPending = 2;
  s.Total = 10;
  s.Failed = 1;
  s.CacheCount = 4;
  s.CacheBytes = 1572864;
  s.CacheHitRate = 0.25;
  s.P50Ms = 800;
  s.P95Ms = 1200;
  s.TotalSynthMs = 500;
  s.TotalAudioMs = 1000;
  s.EngineName = "fish-s2-pro";
  EXPECT_EQ(StatusBarText(s),
            "queue 3 (busy) · 2 left to pre-bake · spoken 10 (1 failed) · cache 4 / 1.5 MB / 25% hit · p50 800 ms · "
            "p95 1200 ms · RTF 0.50 · fish-s2-pro");
  // Starts from fresh defaults so no figure above carries over. Idle and empty, the line drops
  // "(busy)" and the pre-bake part, and zero audio must print RTF 0.00 rather than a division by
  // zero.
  s = TServiceStats{};
  // This flag wins over EngineName: the warning takes the place of the engine's name.
  s.Placeholder = true;
  s.EngineName = "placeholder";
  EXPECT_EQ(StatusBarText(s), "queue 0 · spoken 0 (0 failed) · cache 0 / 0.0 MB / 0% hit · p50 0 ms · p95 0 ms · "
                              "RTF 0.00 · ⚠ placeholder audio (no model yet)");
  // The same struct now yields Chinese, so the language is read on each call and not remembered
  // from the first one.
  SetUiLanguage(ulZh);
  EXPECT_EQ(StatusBarText(s).rfind("队列 0 · 合成 0 句", 0), 0u);
}

TEST_F(ServiceTextsTest, StateButtonsAndTray) {
  EXPECT_EQ(StateLine(true, "http://10.0.0.5:17150"), "Status: running — http://10.0.0.5:17150");
  EXPECT_EQ(StateLine(false, "http://10.0.0.5:17150"), "Status: stopped");
  EXPECT_EQ(EngineLine("placeholder", "no model"), "Engine: placeholder — no model");
  // All four combinations. Start and Stop depend on running alone and are opposites; Show depends
  // on hidden alone.
  const struct {
    bool running, hidden;
    bool start, stop, show;
  } cases[] = {{false, false, true, false, false}, {true, false, false, true, false},
               {false, true, true, false, true},   {true, true, false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.running) + "/" + std::to_string(c.hidden));
    const TServiceButtons buttons = ServiceButtons(c.running);
    EXPECT_EQ(buttons.Start, c.start);
    EXPECT_EQ(buttons.Stop, c.stop);
    const TTrayMenuState tray = TrayMenuState(c.running, c.hidden);
    // The tray is held to the same columns as the window's buttons, so the two can't offer
    // different actions for one state.
    EXPECT_EQ(tray.Start, c.start);
    EXPECT_EQ(tray.Stop, c.stop);
    EXPECT_EQ(tray.Show, c.show);
  }
  // Either flag alone disables the button, but the first also changes its caption.
  EXPECT_EQ(QuickModelButton(false, false).Caption, "Download recommended model (4.53 GB)");
  EXPECT_TRUE(QuickModelButton(false, false).Enabled);
  EXPECT_FALSE(QuickModelButton(false, true).Enabled);
  EXPECT_EQ(QuickModelButton(true, false).Caption, "Model is in place");
  EXPECT_FALSE(QuickModelButton(true, false).Enabled);
}

TEST_F(ServiceTextsTest, UsageText) {
  // The bind address picks the opening sentence, the list supplies the addresses printed under it,
  // and the third argument is the base URL of the examples. The empty options mean plain HTTP
  // without keys.
  const std::string all =
      UsageText("0.0.0.0", {"http://10.0.0.5:17150", "http://127.0.0.1:17150"}, "http://10.0.0.5:17150", {});
  EXPECT_EQ(all.rfind("# Listening on all interfaces. Other machines can connect via any of these:\n"
                      "#   http://10.0.0.5:17150\n#   http://127.0.0.1:17150\n\n"
                      "# Mode: the speaking routes are open to every address; routes that change the service answer only "
                      "server.adminFrom (this computer by default)\n"
                      "#   To require keys from clients: add an API key on the Settings page, or run kavro-server --add-key "
                      "NAME --scopes speak\n\n# Synthesize one line, get the WAV stream back\n"
                      "curl --fail-with-body -X POST http://10.0.0.5:17150/v1/tts \\\n",
                      0),
            0u);
  // Without required keys no example may mention the header, not even as an optional extra.
  EXPECT_EQ(all.find("Authorization"), std::string::npos);
  // What a Linux integrator reaches for: curl, the OpenAI-style route and the C++ header.
  EXPECT_NE(all.find("\ncurl --fail-with-body -X POST http://10.0.0.5:17150/v1/audio/speech "), std::string::npos);
  EXPECT_NE(all.find("\n# C++ programs: a single-header client (libcurl) lives in interface/kavro_client.h\n"
                     "#   #include \"kavro_client.h\""),
            std::string::npos);
  EXPECT_EQ(all.find("BASS"), std::string::npos);
  EXPECT_NE(all.find("\n  DELETE /v1/cache       clear the cache\n"), std::string::npos);
  EXPECT_NE(all.find("http://10.0.0.5:17150/v1/tts?text=hello&language=en&gender=female&speed=1.1"), std::string::npos);
  // The examples keep the base URL exactly as passed, http here, although the listed address is
  // https.
  const std::string one = UsageText("127.0.0.1", {"https://127.0.0.1:17150"}, "http://127.0.0.1:17150", {true, true});
  EXPECT_EQ(one.rfind("# Listening on 127.0.0.1 only\n\n# HTTPS only (certificate in server.tlsCert, read again on "
                      "SIGHUP). With a self-signed certificate: curl --cacert CERTIFICATE-FILE ...\n\n# Mode: API keys required.",
                      0),
            0u);
  // Every example sends the key.
  for (const char* example : {"\nexport KAVRO_KEY=...\n",
                              "curl --fail-with-body -X POST http://127.0.0.1:17150/v1/tts -H \"Authorization: Bearer $KAVRO_KEY\" \\\n",
                              "curl --fail-with-body -H \"Authorization: Bearer $KAVRO_KEY\" \"http://127.0.0.1:17150/v1/tts?",
                              "/v1/audio/speech -H \"Authorization: Bearer $KAVRO_KEY\" -H",
                              "kavro_client::TClient client(\"http://127.0.0.1:17150\", std::getenv(\"KAVRO_KEY\"));",
                              "#   an operator route: it takes an admin key ($KAVRO_ADMIN_KEY), sent from an address in server.adminFrom\n",
                              "/v1/prewarm -H \"Authorization: Bearer $KAVRO_ADMIN_KEY\" -H"})
    EXPECT_NE(one.find(example), std::string::npos) << example;
  // The keyless counterpart of the client example above: the constructor takes the URL alone, with
  // no second argument.
  EXPECT_NE(all.find("kavro_client::TClient client(\"http://10.0.0.5:17150\");"), std::string::npos);
  EXPECT_NE(all.find("#   an operator route: only addresses in server.adminFrom may call it\n"), std::string::npos);
  // Compared as a suffix, so text appended after this hint, even a blank line, fails the test.
  const std::string last = "\n#   Done yet? Watch prewarm_pending in /v1/stats — 0 means finished\n";
  EXPECT_EQ(one.substr(one.size() - last.size()), last);
}

TEST_F(ServiceTextsTest, QuickModelPlan) {
  // The first flag asks for the model, the second says an NVIDIA card was found, the third rules
  // the engine pack out, and the fourth says a pack is published. With nothing to fetch, the batch
  // is empty and the question becomes a plain notice.
  TQuickModelPlan plan = QuickModelPlan(false, false, false, true, "https://mirror");
  EXPECT_TRUE(plan.Batch.empty());
  EXPECT_EQ(plan.Question, "Everything you need is already here.\nTo try a different quantisation, use the Models tab.");
  // The tokenizer travels as a flag beside the batch, not as an item in it, so the count stays 1
  // and the stated total equals the model's 4.53 GB.
  plan = QuickModelPlan(true, false, false, true, "https://mirror");
  ASSERT_EQ(plan.Batch.size(), 1u);
  EXPECT_TRUE(plan.WithTokenizer);
  EXPECT_EQ(plan.Question,
            "About to download 4.53 GB in total:\n· model s2-pro-q6_k.gguf (4.53 GB)\n\n(No NVIDIA card found, so CUDA is "
            "skipped — this PC uses Vulkan, whose engine already ships with the installer.)\n\nOne-time job — once it "
            "lands the service can speak. Interrupted downloads resume, no restart needed.\nSource: https://mirror");
  // A card without its engine pack, the model already present: only the pack is fetched, and the
  // tokenizer flag stays off because no model comes with it.
  plan = QuickModelPlan(false, true, false, true, "https://host");
  ASSERT_EQ(plan.Batch.size(), 1u);
  EXPECT_EQ(plan.Batch[0].Kind, dkEnginePack);
  EXPECT_FALSE(plan.WithTokenizer);
  EXPECT_EQ(plan.Question.rfind("About to download 538.0 MB in total:\n· CUDA engine (NVIDIA GPU) (538.0 MB) — an NVIDIA", 0), 0u);
  // Both needs together give two items; on the next line the third flag alone empties a batch that
  // would have held the pack.
  EXPECT_EQ(QuickModelPlan(true, true, false, true, "h").Batch.size(), 2u);
  EXPECT_TRUE(QuickModelPlan(false, true, true, true, "h").Batch.empty());
  // No engine package published: an NVIDIA card gets the model alone, never a download that cannot work.
  const TQuickModelPlan unpublished = QuickModelPlan(true, true, false, false, "h");
  ASSERT_EQ(unpublished.Batch.size(), 1u);
  EXPECT_EQ(unpublished.Batch[0].Kind, dkModel);
}

}  // namespace
}  // namespace kavro
