/*
 * Exercises atomic file replacement under racing writers, with backups, and across a SIGKILL. The
 * first test lets eight threads write snapshots out of order and expects the newest on disk. The
 * last forks a child that saves two stores in a loop and reports each finished round through a
 * pipe. The parent kills it, reloads both stores from the same home and looks for every reported
 * round.
 */
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "config/app_config.h"
#include "config/json_file.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "support/temp_home.h"
#include "voices/voice_library.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Looks at one directory without descending. A directory that can't be opened yields an empty
// list, just like one with no leftovers.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(TDurableFile::kTempMarker) != std::string::npos) found.push_back(name);
  }
  return found;
}

TEST(DurableFileTest, TheNewestSnapshotIsTheOneThatStays) {
  test::TTempHome home;
  const std::string path = home.Path("data/state.txt");
  std::mutex lock;  // guards generation, as a store's own lock guards its content
  int generation = 0;
  std::atomic<int> skipped{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string content;
        TWriteTicket ticket;
        {
          // Content and ticket are taken under one lock, so ticket order matches generation order.
          // Write runs outside it, so an older snapshot may reach the disk step after a newer one.
          std::lock_guard guard(lock);
          content = std::to_string(++generation) + std::string(20000, 'x');
          ticket = TDurableFile::Reserve(path);
        }
        if (!TDurableFile::Write(ticket, content)) ++skipped;
      }
    });
  for (auto& t : writers) t.join();
  // After the joins generation is 8 * 50 = 400, so the file must start with 400.
  const TBytes stored = ReadFileBytes(path);
  EXPECT_EQ(std::string(BytesView(stored)), std::to_string(generation) + std::string(20000, 'x'));
  EXPECT_TRUE(TempFilesIn(home.Path("data/")).empty());
  // Written with the mode asked for, whatever the umask.
  TDurableFile::WriteNow(home.Path("data/secret.json"), "{}", {0600, ""});
  EXPECT_EQ(fs::status(home.Path("data/secret.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DurableFileTest, BackupKeepsThePreviousContent) {
  test::TTempHome home;
  const std::string path = home.Path("index.json");
  // Nothing exists to preserve on the first write, so no .bak appears until the second.
  TDurableFile::WriteNow(path, "one", {0644, path + ".bak"});
  EXPECT_FALSE(fs::exists(path + ".bak"));
  TDurableFile::WriteNow(path, "two", {0644, path + ".bak"});
  EXPECT_EQ(home.ReadText("index.json"), "two");
  EXPECT_EQ(home.ReadText("index.json.bak"), "one");
}

TBytes Tone(int step) {
  TPcmBuffer pcm;
  pcm.SampleRate = 16000;
  // The step shifts the pitch, so each round's clip has different audio.
  for (int i = 0; i < 20000; ++i) pcm.Data.push_back(0.3f * std::sin(i * (0.01f + 0.0003f * step)));
  return PcmToWav(pcm);
}

// A process that saves config.json and voices.json as fast as it can is killed at a
// random moment, several times: each file is always a whole old or new version, and the
// partial files of the interrupted write are gone once the stores open again.
TEST(DurableFileTest, KillDuringSavesLeavesOldOrNewContent) {
  test::TTempHome home;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      TAppLog::SetOnEntry(nullptr);
      TAppConfig config;
      config.Load();
      TVoiceLibrary library(config);
      library.Load();
      for (int i = 0;; ++i) {
        config.SetAirlineVoice("R" + std::to_string(run) + "N" + std::to_string(i), "en", tgFemale, "v-x");
        config.Save();
        TVoiceCloneSpec spec;
        spec.Display = "run " + std::to_string(run) + " voice " + std::to_string(i);
        spec.Clips.push_back({Tone(run * 1000 + i), "a line"});
        library.AddClone(spec);
        // Sent only after both saves have returned, so an index the parent reads stands for
        // finished work. _exit keeps the forked child from running the test program's exit
        // handlers.
        if (write(pipeFds[1], &i, sizeof i) != sizeof i) _exit(1);
      }
    }
    // With the parent's write end closed, read returns end of file if the child dies early instead
    // of blocking forever.
    close(pipeFds[1]);
    int last = -1;
    const int stopAfter = 5 + run * 7;
    for (int n = 0; n < stopAfter; ++n)
      if (read(pipeFds[0], &last, sizeof last) != sizeof last) break;
    // Waits 1 to 4 ms more, so the kill lands at a different point of a later round.
    usleep(static_cast<useconds_t>(1000 * (run + 1)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    // Indexes start at 0: run 0 reads five of them and ends with last at 4.
    ASSERT_GE(last, stopAfter - 1);

    for (const char* file : {"data/config.json", "data/voices.json"}) {
      nlohmann::json doc;
      EXPECT_TRUE(ParseJsonText(home.ReadText(file), doc) && doc.is_object()) << file;
    }
    TAppConfig config;
    config.Load();
    TVoiceLibrary library(config);
    library.Load();
    // Rounds after last may or may not have survived, so they aren't checked.
    for (int i = 0; i <= last; ++i) {
      EXPECT_EQ(config.AirlineVoice("R" + std::to_string(run) + "N" + std::to_string(i), "en", tgFemale), "v-x") << i;
      TVoiceInfo voice;
      EXPECT_TRUE(library.FindByDisplay("run " + std::to_string(run) + " voice " + std::to_string(i), voice)) << i;
    }
    EXPECT_TRUE(TempFilesIn(home.Path("data/")).empty());
    EXPECT_TRUE(TempFilesIn(home.Path("clone/")).empty());
  }
}

}  // namespace
}  // namespace kavro
