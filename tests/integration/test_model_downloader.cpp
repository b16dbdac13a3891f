/*
 * Exercises the model and engine package downloader against a local HTTP server whose answers can
 * be made to fail in chosen ways. The tests drive it at three levels: the downloader object
 * itself, the kavro-server program run as a child process, and the download route of a node living
 * in the test process. In each, a test sets what the host serves and how it behaves, starts a
 * download, waits for it to end, then compares stage, messages, recorded requests and the files in
 * a temporary home. Transfers run beside the test thread, so waiting is done by polling, and the
 * served content is replaced only between transfers.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/catalogue.h"
#include "platform/http_client.h"
#include "app/node.h"
#include "http/tts_http_server.h"
#include "online/model_downloader.h"
#include "support/port_block.h"
#include "support/raw_http_server.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"
#include "types/text.h"
#include "kavro_version.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first three differ only in how they treat a Range header, and Serve chains them by
// fall-through. The last three send the start of their content whatever range was asked for.
enum TMode { mRanges, mIgnoreRange, mRefuseRange, mNoLength, mCutHalfway, mSlow };

// The seed is fixed, so the same size gives the same bytes on each run and a failure can be
// repeated. Varied content also makes a resume at a wrong offset show up as a difference, which a
// file of equal bytes would hide.
std::string RandomBytes(std::size_t size) {
  std::mt19937 rng(7);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// Polls every 10 ms on the calling thread. The condition is tested before the clock, so one that
// already holds succeeds even with a zero limit. False means the limit passed, and the caller has
// to assert on it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Plays the model host: every path serves the same file, the way the mode says.
class TModelHost {
 public:
  // The handler captures this and reads Served, Mode and Missing, so the host must stay at one
  // address for as long as its server lives.
  TModelHost() : FServer([this](const test::TRawRequest& r, test::TRawConnection& c) { Serve(r, c); }) {}

  // 5 MiB, or 5242880 bytes: enough for several progress reports 1 MiB apart and for a cancel in
  // the middle. It has no lock, unlike the atomics below, so a test may replace it only while no
  // transfer is running.
  std::string Served = RandomBytes(5u << 20);
  std::atomic<TMode> Mode{mRanges};
  std::atomic<int> Missing{0};  // paths containing this text answer 404 while set

  std::string Base() const { return FServer.Base(); }
  // The list grows over the whole life of the host and is not cleared between runs, so the request
  // counts in the tests are running totals.
  std::vector<test::TRawRequest> Requests() const { return FServer.Requests(); }

 private:
  void Serve(const test::TRawRequest& r, test::TRawConnection& c) {
    // Missing works as a plain flag: while it is non-zero, a target containing "tokenizer" gets
    // 404 before Mode is looked at, and other paths are served as usual.
    if (Missing && r.Target.find("tokenizer") != std::string::npos) {
      c.Reply(404, "<html>not found</html>", "text/html");
      return;
    }
    std::size_t from = 0;
    const std::string range = r.Header("range");
    // For "bytes=2097152-" the text after the prefix is "2097152-", and stoul stops at the dash,
    // giving 2097152. Without the prefix the offset stays 0, which means the whole file.
    if (range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
    switch (Mode.load()) {
      case mRefuseRange:
        // Only a request that carries a range is refused. One without it falls through and gets
        // the full file, so a fresh download works in this mode too.
        if (!range.empty()) {
          c.Reply(416, "<html>416 Range Not Satisfiable</html>", "text/html");
          return;
        }
        [[fallthrough]];
      // Clearing the offset makes the shared code below answer 200 with the full body, as a server
      // without range support does. The client must then discard its partial file instead of
      // appending to it.
      case mIgnoreRange: from = 0; [[fallthrough]];
      case mRanges: {
        const std::string body = Served.substr(from);
        // Content-Length counts what is sent now, not the full file: from offset 2097152 it is
        // 5242880 - 2097152 = 3145728. The status follows the offset, so "bytes=0-" is answered
        // with 200.
        c.Write(std::string(from ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return;
      }
      case mNoLength:
        // With no Content-Length the body ends where the connection closes, so the client cannot
        // tell from the headers that it is short. The 2048 bytes are the "2 KB" in the expected
        // error text.
        c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" +
                std::string(2048, 'g'));
        return;
      case mCutHalfway:
        // The header announces 5242880 bytes but only 2621440 follow, so the client can tell that
        // the transfer is incomplete.
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Served.size()) + "\r\n\r\n" +
                Served.substr(0, Served.size() / 2));
        return;
      case mSlow: {
        // The first 2 MiB go out at once, so a test can wait for that mark quickly. The other 3
        // MiB leave as 768 pieces of 4096 bytes with 20 ms between them, which keeps the transfer
        // open for at least 15 seconds, ample time to cancel it.
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Served.size()) + "\r\n\r\n" +
                Served.substr(0, 2u << 20));
        // then a trickle until the client goes away
        for (std::size_t at = 2u << 20; at < Served.size(); at += 4096) {
          // A failed write ends the handler, so a cancelled transfer does not keep it busy for the
          // rest of the trickle.
          if (!c.Write(Served.substr(at, 4096))) return;
          std::this_thread::sleep_for(20ms);
        }
        return;
      }
    }
  }

  // Declared last on purpose: members are built in order and destroyed in reverse, so the server
  // goes up after the fields its handler reads and is gone before they are.
  test::TRawHttpServer FServer;
};

// Gives each test a fresh home, host and downloader. Run covers the usual case of a batch followed
// to its end, while tests that have to act during a transfer call Start and poll Snapshot
// themselves.
class ModelDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare messages word for word in English, so the language must not depend on the
    // machine. TearDown puts the automatic choice back because the setting outlives the fixture.
    SetUiLanguage(ulEn);
    Downloader.SetOnProgress([this](const TDownloadProgress& p) {
      // Reports arrive while the test thread is doing something else, so writing here and copying
      // in SeenSoFar take the same lock.
      std::lock_guard guard(SeenLock);
      Seen.push_back(p);
    });
  }
  void TearDown() override { SetUiLanguage(ulAuto); }

  // Returns the state after the batch has ended. A timeout is recorded as a failure but does not
  // stop the test, so the snapshot returned then may still show a running transfer.
  TDownloadProgress Run(const std::vector<TModelVariant>& batch, bool withTokenizer = false) {
    Downloader.StartBatch(batch, Host.Base(), withTokenizer);
    EXPECT_TRUE(WaitFor([&] { return !Downloader.Busy(); }));
    return Downloader.Snapshot();
  }

  std::string ModelPath(const char* suffix = "") const { return Home.Path("models/s2-pro-q6_k.gguf") + suffix; }

  std::vector<TDownloadProgress> SeenSoFar() {
    std::lock_guard guard(SeenLock);
    return Seen;
  }

  test::TTempHome Home;
  TModelHost Host;
  // The downloader gets its settings from this function. The repository "org/s2" turns up in the
  // request path as /org/s2/resolve/main/ followed by the file name.
  TModelDownloader Downloader{[] {
    TOnlineSettings s;
    s.ModelRepository = "org/s2";
    return s;
  }};
  // The paths and messages in these tests spell out s2-pro-q6_k.gguf, so they hold only while the
  // recommended variant is that one. If the recommendation changes, they have to change with it.
  TModelVariant Q6 = RecommendedVariant();
  std::mutex SeenLock;  // guards Seen
  std::vector<TDownloadProgress> Seen;
};

TEST_F(ModelDownloaderTest, CancelledDownloadResumesWithRangeToTheSameBytes) {
  Host.Mode = mSlow;
  Downloader.Start(Q6, Host.Base(), false);
  // The host sends exactly this much without delay and then slows down, so the cancel below lands
  // in the middle of the file.
  ASSERT_TRUE(WaitFor([&] { return Downloader.Snapshot().Received >= (2 << 20); }));
  Downloader.Start(Q6, Host.Base(), false);  // ignored while the batch runs
  Downloader.Cancel();
  ASSERT_TRUE(WaitFor([&] { return !Downloader.Busy(); }));
  EXPECT_EQ(Downloader.Snapshot().Stage, dsCancelled);
  EXPECT_EQ(Downloader.Snapshot().Describe(), "s2-pro-q6_k.gguf — cancelled (partial kept)");
  const auto partial = static_cast<std::int64_t>(fs::file_size(ModelPath(".part")));
  EXPECT_GE(partial, 2 << 20);
  EXPECT_LT(partial, static_cast<std::int64_t>(Host.Served.size()));
  // A single request proves that the second Start had no effect, neither at once nor queued until
  // after the cancel.
  EXPECT_EQ(Host.Requests().size(), 1u);
  EXPECT_EQ(Host.Requests()[0].Target, "/org/s2/resolve/main/s2-pro-q6_k.gguf?download=true");
  EXPECT_EQ(Host.Requests()[0].Header("user-agent"), kUserAgent);

  Host.Mode = mRanges;
  // Drops the reports of the cancelled transfer. The spacing check at the end would otherwise
  // compare values from two separate transfers.
  Seen.clear();
  const TDownloadProgress last = Run({Q6});
  EXPECT_EQ(last.Stage, dsDone) << last.Describe();
  EXPECT_EQ(Host.Requests().back().Header("range"), "bytes=" + std::to_string(partial) + "-");
  // Equal bytes prove that the rest was appended at the right place: a gap, an overlap or a
  // restart on top of the partial file would differ from Served.
  EXPECT_EQ(Home.ReadText("models/s2-pro-q6_k.gguf"), Host.Served);
  EXPECT_FALSE(fs::exists(ModelPath(".part")));

  // progress: at most once per MiB, the last one at the end
  std::vector<std::int64_t> received;
  for (const auto& p : SeenSoFar())
    if (p.Stage == dsDownloading) received.push_back(p.Received);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), static_cast<std::int64_t>(Host.Served.size()));
  // The bound i + 1 < size leaves out the last step, because the closing report comes at the end
  // of the file, however little arrived since the one before. With one or two reports there is
  // nothing to compare.
  for (std::size_t i = 1; i + 1 < received.size(); ++i) EXPECT_GE(received[i] - received[i - 1], 1 << 20);
}

TEST_F(ModelDownloaderTest, ServerAnswersAndFaults) {
  // These 1 MiB of 'x' differ from the start of Served, so a downloader that kept them after a 200
  // answer would fail the content check, and the refused case can prove they were left untouched.
  const std::string garbage(1 << 20, 'x');
  const struct {
    const char* name;
    TMode mode;
    // Only null or not null matters here: the text "x" is never written, the partial file is
    // filled with garbage instead.
    const char* partialBefore;  // nullptr: none
    TDownloadStage stage;
    // An empty text matches whatever error is reported, so the connection cut half-way checks the
    // stage and the files but leaves the wording open.
    const char* error;  // the start of the error text
    bool partialAfter;
  } cases[] = {
      {"range ignored: start over", mIgnoreRange, "x", dsDone, "", false},
      {"range refused: 416", mRefuseRange, "x", dsFailed, "HTTP 416 Range Not Satisfiable (from http://", true},
      {"gateway page without length", mNoLength, nullptr, dsFailed,
       "size mismatch (2 KB, expected about 4.53 GB) - most likely a gateway error page, so it was deleted", false},
      {"connection cut half-way", mCutHalfway, nullptr, dsFailed, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without files from the one before. Nothing is removed after the loop, and
    // the resume check below relies on that, so the cut connection must stay the last case.
    fs::remove_all(Home.Path("models"));
    if (c.partialBefore) Home.WriteText("models/s2-pro-q6_k.gguf.part", garbage);
    Host.Mode = c.mode;
    const TDownloadProgress last = Run({Q6});
    EXPECT_EQ(last.Stage, c.stage) << last.Describe();
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(last.Error.rfind(c.error, 0), 0u) << last.Error;
    EXPECT_EQ(fs::exists(ModelPath(".part")), c.partialAfter);
    if (c.stage == dsDone) { EXPECT_EQ(Home.ReadText("models/s2-pro-q6_k.gguf"), Host.Served); }
    if (c.mode == mRefuseRange) { EXPECT_EQ(Home.ReadText("models/s2-pro-q6_k.gguf.part"), garbage); }
    if (c.stage == dsFailed) { EXPECT_FALSE(fs::exists(ModelPath())); }
  }
  // the cut transfer resumes from its partial file
  const auto half = fs::file_size(ModelPath(".part"));
  EXPECT_EQ(half, Host.Served.size() / 2);
  Host.Mode = mRanges;
  EXPECT_EQ(Run({Q6}).Stage, dsDone);
  EXPECT_EQ(Host.Requests().back().Header("range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(Home.ReadText("models/s2-pro-q6_k.gguf"), Host.Served);
}

// Without a network the operator reads one sentence naming the host, and nothing is left behind.
TEST_F(ModelDownloaderTest, AHostOutOfReachIsNamedAndLeavesNoPartialFile) {
  const struct {
    const char* url;
    const char* error;  // the start of the error text
  } cases[] = {
      {"http://127.0.0.1:1/s2.gguf", "Cannot connect to 127.0.0.1:1 - it does not answer."},
      {"http://kavro-no-such-host.invalid/s2.gguf", "Cannot find the server kavro-no-such-host.invalid - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TModelVariant variant = Q6;
    // A variant with its own Url is fetched from there instead of the host given to Run. Port 1 on
    // loopback has no listener, and names under .invalid are reserved never to resolve, so neither
    // case needs a network.
    variant.Url = c.url;
    const TDownloadProgress last = Run({variant});
    EXPECT_EQ(last.Stage, dsFailed);
    EXPECT_EQ(last.Error.rfind(c.error, 0), 0u) << last.Error;
    EXPECT_EQ(last.Error.find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(ModelPath(".part")));
  }
}

TEST_F(ModelDownloaderTest, BatchOrderTokenizerFirstAndPresentFilesSkipped) {
  // The tokenizer is first in the batch, so its 404 has to end the batch before the large model
  // file is requested.
  Host.Missing = 1;
  EXPECT_EQ(Run({Q6}, true).Stage, dsFailed);
  ASSERT_EQ(Host.Requests().size(), 1u);  // the model was not attempted
  EXPECT_NE(Host.Requests()[0].Target.find("tokenizer.json"), std::string::npos);
  EXPECT_EQ(Downloader.Snapshot().FileName, "tokenizer.json");

  Host.Missing = 0;
  Home.WriteText("models/s2-pro-q6_k.gguf", "already here");
  TModelVariant unsized = Q6;
  // With no listed size to compare against, the file's presence is enough to skip it. The 12
  // received bytes expected below are the length of "already here".
  unsized.SizeBytes = 0;
  const TDownloadProgress last = Run({unsized}, true);
  EXPECT_EQ(last.Stage, dsDone);
  EXPECT_EQ(last.Received, 12);
  // One request is the failed tokenizer of the first run, the other the successful one of this
  // run.
  EXPECT_EQ(Host.Requests().size(), 2u);  // only the tokenizer
  EXPECT_EQ(Home.ReadText("models/tokenizer.json"), Host.Served);
  EXPECT_EQ(Home.ReadText("models/s2-pro-q6_k.gguf"), "already here");
}

TEST_F(ModelDownloaderTest, EnginePackagesAreUnpackedOrKept) {
  TModelVariant pack = EnginePacks().at(0);
  pack.Url = Host.Base() + "/pack.zip";
  const std::string zip = Home.Path("build.zip");
  // Builds the archive in the temporary home and makes its bytes the content the host serves. Call
  // it only between runs, since Served is shared with the handler without a lock.
  const auto serveZip = [&](const std::vector<test::TZipEntry>& entries) {
    test::WriteZip(zip, entries);
    Host.Served = Home.ReadText("build.zip");
    Host.Mode = mRanges;
  };

  // The program sits in bin/ here, but it is looked for directly under engine/cuda/. The archive
  // unpacks without error and the package still has to be rejected.
  serveZip({{"bin/s2", "#!/bin/sh\n"}, {"bin/libggml.so", "lib"}});
  TDownloadProgress last = Run({pack});
  EXPECT_EQ(last.Stage, dsFailed);
  EXPECT_EQ(last.Error, "No " + Home.Path("engine/cuda/") + "s2 after extracting — wrong package contents");
  EXPECT_TRUE(fs::exists(Home.Path("temp/KAVRO_engine_cuda_1.zip")));
  EXPECT_FALSE(EnginePackInstalled("cuda"));

  // The archive kept by the failed run has to go first, or the check that this run keeps its own
  // would pass on the old file.
  fs::remove(Home.Path("temp/KAVRO_engine_cuda_1.zip"));
  // The second entry climbs out of its folder with "..". One such entry must fail the package as a
  // whole, so the good s2 beside it may not stay behind either.
  serveZip({{"s2", "#!/bin/sh\n"}, {"escape/../../../../outside", "x"}});
  last = Run({pack});
  EXPECT_EQ(last.Stage, dsFailed);
  EXPECT_EQ(last.Error.rfind("Extraction failed: ", 0), 0u) << last.Error;
  EXPECT_FALSE(fs::exists(Home.Path("outside")));
  EXPECT_TRUE(fs::is_empty(Home.Path("engine")));  // not even a staging folder is left
  EXPECT_TRUE(fs::exists(Home.Path("temp/KAVRO_engine_cuda_1.zip")));

  fs::remove(Home.Path("temp/KAVRO_engine_cuda_1.zip"));
  serveZip({{"s2", "#!/bin/sh\n"}, {"libggml-cuda.so", "lib"}});
  last = Run({pack});
  EXPECT_EQ(last.Stage, dsDone) << last.Describe();
  EXPECT_TRUE(EnginePackInstalled("cuda"));
  EXPECT_EQ(Home.ReadText("engine/cuda/libggml-cuda.so"), "lib");
  // Without the execute bit the unpacked program could not be started. The comparison with none is
  // needed because fs::perms does not convert to bool.
  EXPECT_NE(fs::status(Home.Path("engine/cuda/s2")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(Home.Path("temp/KAVRO_engine_cuda_1.zip")));
}

// kavro-server on this home with these arguments: its exit code, and stdout and stderr in `output`.
int RunServer(const test::TTempHome& home, const std::string& args, std::string& output) {
  // popen hands the line to a shell, which splits args at spaces, so one string can carry several
  // options. The home path is not quoted and must therefore contain no spaces.
  const std::string command = std::string(KAVRO_SERVER) + " --home " + home.Dir() + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  output.clear();
  // Output is read to its end before pclose, which waits for the child. A child still writing into
  // a full pipe would otherwise never finish.
  char buffer[4096];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  // A server killed by a signal gives -1, which matches none of the expected codes 0, 1 and 2, so
  // a crash cannot pass for an ordinary failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A headless installation: kavro-server downloads a model and exits with what happened.
TEST(HeadlessModelDownloadTest, CommandLineDownloadsAndExitsWithTheOutcome) {
  test::TTempHome home;
  TModelHost host;
  // The server is a separate process and sees only what is on disk, so language and hosts have to
  // be in config.json before it starts. The mirror is the same host under /mirror, which lets the
  // request path show which source was used.
  home.WriteText("data/config.json",
                 nlohmann::json{{"server", {{"uiLanguage", "en"}}},
                                {"online", {{"modelHost", host.Base()}, {"modelMirror", host.Base() + "/mirror"},
                                            {"modelRepository", "org/s2"}}}}
                     .dump());
  const auto run = [&](const std::string& args, std::string& output) { return RunServer(home, args, output); };
  // Exit code 2 means the command line was refused, and further down 1 means the download failed
  // and 0 that it succeeded.
  const struct {
    const char* args;
    int exitCode;
    const char* said;  // somewhere in what it printed
  } cases[] = {
      {"--download-model q9", 2, "no model variant \"q9\"; choose one of q4_k_m, q5_k_m, q6_k"},
      {"--download-model q6_k --source elsewhere", 2, "--source is primary or mirror"},
      {"--download-model", 2, "usage: kavro-server"},
  };
  std::string output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args, output), c.exitCode) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
  EXPECT_FALSE(fs::exists(home.Path("models/s2-pro-q6_k.gguf")));

  host.Mode = mNoLength;  // a gateway's error page
  // The variant is written in capitals to show that case does not matter. The tokenizer is fetched
  // first, so the bad page fails it, and the last request is the tokenizer's, not the model's.
  EXPECT_EQ(run("--download-model Q6_K --source mirror", output), 1) << output;
  EXPECT_NE(output.find("tokenizer.json — failed: size mismatch"), std::string::npos) << output;
  EXPECT_EQ(host.Requests().back().Target, "/mirror/org/s2/resolve/main/tokenizer.json?download=true");

  host.Mode = mRanges;
  EXPECT_EQ(run("--download-model Q6_K", output), 0) << output;
  EXPECT_NE(output.find("downloading s2-pro-q6_k.gguf (4.53 GB) from " + host.Base()), std::string::npos) << output;
  EXPECT_NE(output.find("s2-pro-q6_k.gguf — done"), std::string::npos) << output;
  EXPECT_NE(output.find("the Fish Audio Research License"), std::string::npos) << output;
  // The note about unpublished variants must not appear for q6_k, which the default repository
  // has. The q4_k_m run below does expect it.
  EXPECT_EQ(output.find("publishes only"), std::string::npos) << output;
  // A variant the default repository does not publish is still fetched from where it is set.
  EXPECT_EQ(run("--download-model q4_k_m", output), 0) << output;
  EXPECT_NE(output.find("the default model repository publishes only q6_k, q8_0, f16; q4_k_m comes only from a mirror"),
            std::string::npos) << output;
  EXPECT_EQ(home.ReadText("models/tokenizer.json"), host.Served);
  EXPECT_EQ(home.ReadText("models/s2-pro-q6_k.gguf"), host.Served);
}

// The command line's exit codes, and an engine package fetched and unpacked without a window.
TEST(HeadlessModelDownloadTest, CommandsExitWithTheirOutcomeAndEnginePackagesInstall) {
  test::TTempHome home;
  TModelHost host;
  home.WriteText("data/config.json", nlohmann::json{{"server", {{"uiLanguage", "en"}}},
                                                    {"online", {{"enginePackageBase", host.Base() + "/releases"}}}}
                                         .dump());
  const auto run = [&](const std::string& args, std::string& output) { return RunServer(home, args, output); };
  const std::string zip = home.Path("build.zip");
  test::WriteZip(zip, {{"s2", "#!/bin/sh\n"}, {"libggml-vulkan.so", "lib"}});
  host.Served = home.ReadText("build.zip");
  // The order of the last two rows matters: "Vulkan" downloads and installs the package, then
  // "vulkan" finds it in place. The single request counted after the loop proves that the second
  // fetched nothing.
  const struct {
    const char* args;
    int exitCode;
    std::string said;  // somewhere in what it printed
  } cases[] = {
      {"--help", 0, "--download-engine cuda|vulkan"},
      {"--version", 0, "kavro-server " KAVRO_VERSION_TEXT},
      {"--no-such-flag 1", 2, "usage: kavro-server"},
      {"--port", 2, "usage: kavro-server"},
      {"--port 70000", 2, "--port takes a number from 1 to 65535, not \"70000\""},
      {"--port 80x", 2, "--port takes a number from 1 to 65535, not \"80x\""},
      {"--download-engine", 2, "usage: kavro-server"},
      {"--download-engine rocm", 2, "no engine package \"rocm\"; choose one of cuda, vulkan"},
      {"--download-engine vulkan --port 1", 2, "usage: kavro-server"},
      {"--download-engine Vulkan", 0, "set engine.compute in config.json to vulkan"},
      {"--download-engine vulkan", 0, "the VULKAN engine is already in " + home.Path("engine/vulkan/")},
  };
  std::string output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args, output), c.exitCode) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
  EXPECT_EQ(host.Requests().size(), 1u);
  EXPECT_EQ(host.Requests()[0].Target, "/releases/KAVRO_engine_vulkan_1.zip");
  EXPECT_EQ(home.ReadText("engine/vulkan/libggml-vulkan.so"), "lib");
  EXPECT_NE(fs::status(home.Path("engine/vulkan/s2")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(home.Path("engine/cuda")));

  // As shipped no engine package is published: the command says so, and how to build one.
  test::TTempHome shipped;
  // No enginePackageBase is set here, so the commands have nowhere to download from and must exit
  // with 1 and instructions.
  shipped.WriteText("data/config.json", nlohmann::json{{"server", {{"uiLanguage", "en"}}}}.dump());
  const struct {
    const char* args;
    std::string said;
  } unpublished[] = {
      {"--download-engine cuda", "No CUDA build of the inference program is published as a download package anywhere yet"},
      {"--download-engine vulkan", "cmake with -DS2_VULKAN=ON"},
      {"--download-engine CPU", "git clone --recurse-submodules https://github.com/rodrigomatta/s2.cpp"},
      {"--download-engine cpu", "copy build/s2 to " + shipped.Path("engine/s2")},
  };
  for (const auto& c : unpublished) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RunServer(shipped, c.args, output), 1) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
  EXPECT_FALSE(fs::exists(shipped.Path("engine/cuda")));
  // Still the one request from the first home: the runs on the second home did not reach this
  // host.
  EXPECT_EQ(host.Requests().size(), 1u);
}

// The same through the API of a running service, which starts its engine once the model is in.
TEST(HeadlessModelDownloadTest, RouteStartsReportsCancelsAndTheEngineStarts) {
  SetUiLanguage(ulEn);
  test::TTempHome home;
  TModelHost host;
  fs::create_directories(home.Path("engine"));
  // With a program in place at engine/s2, the esMissing state checked below comes from the absent
  // model, and the download alone is enough to bring the engine up.
  fs::create_symlink(KAVRO_STANDIN, home.Path("engine/s2"));
  TAppConfig config;
  config.ChangeSettings([&](TSettings& s) {
    s.Online.ModelHost = host.Base();
    s.Online.ModelRepository = "org/s2";
  });
  TS2Timing timing;
  timing.LoadPollMs = 50;
  timing.WatchPollMs = 150;
  // Ports 26000-31999 belong to the service tests, 60 per process; these take the last 15.
  timing.FirstPort = test::PortBlock(26000, 60, 100) + 45;
  // Ten ports from offset 45 reach offset 54, and the fallback at 45 + 12 = 57 also stays below
  // the 60 that belong to this process.
  timing.PortCount = 10;
  timing.FallbackPort = timing.FirstPort + 12;
  TNode service(config, timing);
  TTtsHttpServer& server = service.Http();
  ASSERT_EQ(service.Engines().Local()->State(), esMissing);
  // Hands the request straight to the server object, without a socket, so the peer address has to
  // be filled in by hand. Parsing throws on a reply that is not JSON, so each call also checks
  // that much.
  const auto call = [&](const std::string& method, const std::string& body = "") {
    THttpRequest request;
    request.Method = method;
    request.Path = "/v1/models/download";
    request.Body = body;
    request.Peer = "127.0.0.1";
    const THttpReply reply = server.HandleCommand(request);
    return std::make_pair(reply.Status, nlohmann::json::parse(reply.Body));
  };
  const struct {
    const char* method;
    const char* body;
    int status;
    const char* message;
  } refusals[] = {
      {"POST", R"({"variant":"q9"})", 400, "no model variant \"q9\"; choose one of q4_k_m, q5_k_m, q6_k, q8_0, q3_k, q2_k, f16"},
      {"POST", R"({"variant":"q6_k","source":"elsewhere"})", 400, "source is primary or mirror"},
      {"POST", "[]", 400, ""},
      {"PUT", "", 405, "PUT is not allowed on this path: GET reads the progress, POST starts a download, DELETE cancels it"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    const auto [status, body] = call(r.method, r.body);
    EXPECT_EQ(status, r.status);
    // The row with "[]" has no expected message: it is valid JSON but not an object, and only its
    // status is checked.
    if (*r.message) { EXPECT_EQ(body["message"], r.message); }
  }
  EXPECT_EQ(call("GET").second["stage"], "idle");

  // Starts at the same moment: one wins, the others are told a download runs; a cancel answers
  // once the transfer has stopped. Round after round, the process stays.
  host.Mode = mSlow;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // All six slots exist before the threads start, and each thread writes only its own, so no
    // lock is needed. The vector must not grow while they run, because that would move the slots
    // they refer to.
    std::vector<std::pair<int, nlohmann::json>> answers(6);
    std::vector<std::thread> starts;
    for (auto& answer : answers) starts.emplace_back([&] { answer = call("POST", R"({"variant":"q6_k"})"); });
    for (auto& t : starts) t.join();
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.first == 202; }), 1);
    for (const auto& [status, body] : answers)
      if (status != 202) {
        EXPECT_EQ(status, 409);
        EXPECT_EQ(body["message"], "a download is already running; DELETE cancels it");
      }
    // Only the first round waits for data. The later ones cancel straight after the start, so a
    // cancel is also tried on a transfer that may hardly have begun.
    if (round == 0) { ASSERT_TRUE(WaitFor([&] { return call("GET").second["received"].get<std::int64_t>() >= (2 << 20); })); }
    // The reply itself must already show that nothing is running. The next round starts without
    // waiting and would get six 409 answers if the old transfer were still active.
    const auto [cancelStatus, cancelled] = call("DELETE");
    EXPECT_EQ(cancelStatus, 200);
    EXPECT_FALSE(cancelled["busy"].get<bool>());
    EXPECT_EQ(cancelled["stage"], "cancelled");
  }
  // Four cancelled downloads must not make the node take the model as present.
  EXPECT_EQ(service.Engines().Local()->State(), esMissing);

  host.Mode = mRanges;
  EXPECT_EQ(call("POST", R"({"variant":"q6_k"})").first, 202);
  // Whatever the cancelled rounds left behind, this download has to end with exactly the served
  // bytes, which the content check below confirms.
  ASSERT_TRUE(WaitFor([&] { return !call("GET").second["busy"].get<bool>(); }));
  const auto progress = call("GET").second;
  EXPECT_EQ(progress["stage"], "done") << progress.dump();
  EXPECT_EQ(progress["file"], "s2-pro-q6_k.gguf");
  EXPECT_EQ(home.ReadText("models/s2-pro-q6_k.gguf"), host.Served);
  // The engine comes up on its own some time after the file is complete, so its state is polled
  // rather than read once.
  EXPECT_TRUE(WaitFor([&] { return service.Engines().Local()->State() == esReady; })) << service.Engines().Local()->Detail();
  SetUiLanguage(ulAuto);
}

}  // namespace
}  // namespace kavro
