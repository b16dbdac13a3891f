/*
 * Exercises a cache that keeps WAV clips as files in one folder beside a JSON index: lookups and
 * their counts, eviction by budget, recovery of a damaged index and crashes in the middle of
 * writing. Tests open a TWavCache on a temporary folder, and many then close it, or kill the
 * process that holds it, change files behind its back and open it again to see what survived.
 * ResultOfSize makes clips whose bytes follow from their length, so sizes and contents can be
 * compared exactly. Log checks read the process-wide log, which the fixture clears before a test.
 */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "cache/wav_cache.h"
#include "log/app_log.h"
#include "support/temp_home.h"
#include "types/sha256.h"
#include "types/text.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// A result whose WAV is `bytes` long (header included).
TTtsResult ResultOfSize(std::size_t bytes, const std::string& voice = "v-1") {
  TPcmBuffer pcm;
  pcm.SampleRate = 22050;
  // The header takes 44 bytes and a sample 2, so 1000 bytes need 478 samples. The size must be
  // even and at least 44: an odd size comes out one byte short, and a smaller one wraps around to
  // a huge count.
  pcm.Data.assign((bytes - 44) / 2, 0.25f);
  TTtsResult r;
  r.Audio = PcmToWav(pcm);
  r.SampleRate = 22050;
  r.DurationMs = pcm.DurationMs();
  r.VoiceId = voice;
  r.Language = "en";
  r.Speed = 1.0f;
  return r;
}

// Sorts a snapshot by key so that tests can address entries by position. The result says nothing
// about which entry was used last.
std::vector<std::pair<std::string, TCacheEntry>> SortedEntries(const TWavCache& cache) {
  auto entries = cache.Snapshot();
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

bool Logged(TLogLevel level, const std::string& text) {
  for (const auto& e : TAppLog::Snapshot())
    if (e.Source == "cache" && e.Level == level && e.Text == text) return true;
  return false;
}

// The fixture holds no cache, so a test can close one and open another on the same folder. Dir
// ends in a slash because file names are appended to it directly.
class WavCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { TAppLog::Clear(); }
  std::string Dir() const { return home.Path("temp/"); }
  test::TTempHome home;
};

TEST_F(WavCacheTest, StoresFindsAndCounts) {
  // A budget of 0 means no limit.
  TWavCache cache(Dir(), 0);
  TTtsResult hit;
  EXPECT_FALSE(cache.TryGet("k1", hit));
  EXPECT_EQ(cache.Stats().Misses, 1);
  EXPECT_EQ(cache.Stats().HitRate(), 0.0);
  cache.Put("k1", ResultOfSize(1000), "Boarding now");
  ASSERT_TRUE(cache.TryGet("k1", hit));
  EXPECT_TRUE(hit.FromCache);
  EXPECT_EQ(hit.ETag, "k1");
  EXPECT_EQ(hit.SynthMs, 0);
  EXPECT_EQ(hit.Audio.size(), 1000u);
  EXPECT_EQ(hit.VoiceId, "v-1");
  EXPECT_EQ(hit.SampleRate, 22050);
  EXPECT_TRUE(cache.Contains("k1"));
  const TCacheStats stats = cache.Stats();
  EXPECT_EQ(stats.Count, 1);
  EXPECT_EQ(stats.Bytes, 1000);
  EXPECT_EQ(stats.BudgetBytes, 0);
  // One miss and one hit give 0.5. The Contains call in between counts as neither.
  EXPECT_DOUBLE_EQ(stats.HitRate(), 0.5);

  cache.Put("k1", ResultOfSize(2000), "again");  // same key: one entry, the second size
  EXPECT_EQ(cache.Stats().Count, 1);
  EXPECT_EQ(cache.Stats().Bytes, 2000);
  EXPECT_EQ(fs::file_size(Dir() + "k1.wav"), 2000u);

  // While disabled, the cache finds nothing and stores nothing, but its entries and files stay, so
  // reading audio by key and removing still work.
  cache.SetEnabled(false);
  EXPECT_FALSE(cache.TryGet("k1", hit));
  EXPECT_EQ(cache.Stats().Misses, 1);  // disabled lookups count nothing
  cache.Put("k2", ResultOfSize(500), "x");
  EXPECT_FALSE(cache.Contains("k2"));
  TBytes wav;
  EXPECT_TRUE(cache.ReadAudio("k1", wav));  // the window's player works regardless
  EXPECT_EQ(wav.size(), 2000u);
  EXPECT_TRUE(cache.Remove("k1"));
  EXPECT_FALSE(cache.Remove("k1"));
  EXPECT_FALSE(fs::exists(Dir() + "k1.wav"));
}

TEST_F(WavCacheTest, BudgetEvictsTheLeastRecentlyUsed) {
  TWavCache cache(Dir(), 1000000);
  // A clip larger than the whole budget is not stored at all; letting it in would push out
  // everything else and still not fit.
  cache.Put("big", ResultOfSize(1200000), "too big");
  EXPECT_FALSE(cache.Contains("big"));
  EXPECT_TRUE(TAppLog::Snapshot().empty() || TAppLog::Snapshot().back().Text.find("big") == std::string::npos);

  cache.Put("A", ResultOfSize(400000), "a");
  cache.Put("B", ResultOfSize(400000), "b");
  TTtsResult r;
  // The hit makes A more recent than B. Storing C would bring the total to 1200000 bytes against a
  // budget of 1000000, so B goes and 800000 remain.
  ASSERT_TRUE(cache.TryGet("A", r));
  cache.Put("C", ResultOfSize(400000), "c");
  EXPECT_TRUE(cache.Contains("A"));
  EXPECT_FALSE(cache.Contains("B"));
  EXPECT_TRUE(cache.Contains("C"));
  EXPECT_EQ(cache.Stats().Evictions, 1);
  EXPECT_FALSE(fs::exists(Dir() + "B.wav"));

  cache.SetBudget(500000);  // evicts at once, oldest first
  EXPECT_FALSE(cache.Contains("A"));
  EXPECT_TRUE(cache.Contains("C"));
  // A negative budget is taken as 0, which is no limit.
  cache.SetBudget(-3);
  EXPECT_EQ(cache.Stats().BudgetBytes, 0);
}

TEST_F(WavCacheTest, AFileDeletedBehindTheCacheIsDropped) {
  TWavCache cache(Dir(), 0);
  cache.Put("gone", ResultOfSize(1000), "x");
  fs::remove(Dir() + "gone.wav");
  TTtsResult r;
  // The index still lists the clip, but the lookup finds its file missing. That counts as an
  // ordinary miss, and the entry is dropped so that later lookups do not trip over it again.
  EXPECT_FALSE(cache.TryGet("gone", r));
  EXPECT_TRUE(Logged(llWarn, "cache file (gone.wav) is gone or empty, dropping the entry"));
  EXPECT_FALSE(cache.Contains("gone"));
  EXPECT_EQ(cache.Stats().Misses, 1);
}

TEST_F(WavCacheTest, AVoicesLinesGoWithItsIdInAnyCaseAndSurviveNoRestart) {
  {
    TWavCache cache(Dir(), 0);
    cache.Put("a1", ResultOfSize(1000, "v-Gate"), "one");
    cache.Put("a2", ResultOfSize(1000, "v-gate"), "two");
    cache.Put("b1", ResultOfSize(1000, "v-other"), "three");
    const std::uint64_t generation = cache.Generation();
    // The match ignores case, so both spellings of the voice go, and the result counts removed
    // clips: two for "V-GATE" and none for the unknown id.
    EXPECT_EQ(cache.RemoveVoices({"V-GATE", "v-none"}), 2);
    EXPECT_GT(cache.Generation(), generation);  // copies kept in memory know
    EXPECT_FALSE(fs::exists(Dir() + "a1.wav"));
    EXPECT_FALSE(fs::exists(Dir() + "a2.wav"));
    EXPECT_EQ(cache.RemoveVoices({"v-none"}), 0);
  }
  // The first cache was closed at the end of its block. Opening the folder again shows that the
  // removed lines come back neither from the index nor from leftover files.
  TWavCache reopened(Dir(), 0);
  const auto entries = SortedEntries(reopened);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.VoiceId, "v-other");
}

TEST_F(WavCacheTest, IndexSurvivesARestartWithItsRecency) {
  {
    TWavCache cache(Dir(), 0);
    cache.Put("old", ResultOfSize(1000, "v-old"), "Gate 1 is now closed, \"final\" call\n");
    // The text in the index is a shortened copy for display: 300 characters come back as 200. The
    // other line holds quotes and a newline, which must survive the JSON.
    cache.Put("new", ResultOfSize(1000, "v-new"), std::string(300, 'x'));
    TTtsResult r;
    cache.TryGet("old", r);  // now the most recent
  }
  // Opening does not evict by itself: both clips are listed although 2000 bytes exceed the budget
  // of 1500. Setting the budget, even to the same value, does, and the order saved in the index
  // decides which clip goes.
  TWavCache reopened(Dir(), 1500);
  EXPECT_EQ(reopened.Stats().Count, 2);
  auto snapshot = SortedEntries(reopened);
  EXPECT_EQ(snapshot[0].first, "new");
  EXPECT_EQ(snapshot[0].second.Text, std::string(200, 'x'));
  EXPECT_EQ(snapshot[1].second.Text, "Gate 1 is now closed, \"final\" call\n");
  EXPECT_EQ(snapshot[1].second.VoiceId, "v-old");
  reopened.SetBudget(1500);  // the least recent by the index order goes
  EXPECT_TRUE(reopened.Contains("old"));
  EXPECT_FALSE(reopened.Contains("new"));
}

TEST_F(WavCacheTest, GarbageIndexRecoversFromTheBackup) {
  {
    TWavCache cache(Dir(), 0);
    cache.Put("k1", ResultOfSize(1000, "v-a"), "one");
    // Two separate flushes are needed, because the second one moves the index with k1 alone into
    // the backup. Closing the cache must not write the index once more after that, or the backup
    // would know k2 as well.
    cache.Flush();
    cache.Put("k2", ResultOfSize(1000, "v-b"), "two");
    cache.Flush();  // index.json.bak now holds k1 alone
  }
  ASSERT_TRUE(fs::exists(Dir() + "index.json.bak"));
  home.WriteText("temp/index.json", "{ this is not json");
  TWavCache cache(Dir(), 0);
  auto entries = SortedEntries(cache);
  EXPECT_TRUE(Logged(llWarn, "cache index is not valid JSON: index.json"));
  EXPECT_TRUE(Logged(llWarn, "main cache index was unusable, recovered from the backup"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second.VoiceId, "v-a");  // from the backup
  // The backup does not list k2, so its clip is picked up from the file. A WAV does not tell whose
  // voice it is, so that field is empty.
  EXPECT_EQ(entries[1].second.VoiceId, "");     // adopted from its file
}

// Clips are not flushed one by one, so after a crash of the machine the index may name a
// clip that never reached the disk whole. Read back in the next run, each torn form is a
// miss that drops its entry and file, never audio served; whole clips are served as stored.
TEST_F(WavCacheTest, AClipTornByACrashIsAMissNeverServed) {
  // Each case damages the bytes of one stored clip. Zeroed samples and a single changed byte leave
  // the file size as it was, so comparing sizes would not catch them. Case 0 changes nothing and
  // shows that good clips still get through.
  const struct {
    const char* name;
    std::function<void(std::string&)> tear;
  } cases[] = {
      {"whole", [](std::string&) {}},
      {"cut short", [](std::string& b) { b.resize(b.size() / 2); }},
      {"zeros where the samples were", [](std::string& b) { std::fill(b.begin() + 44, b.end(), '\0'); }},
      {"all zeros", [](std::string& b) { std::fill(b.begin(), b.end(), '\0'); }},
      {"one byte changed", [](std::string& b) { b[b.size() - 7] ^= 0x20; }},
      {"empty", [](std::string& b) { b.clear(); }},
  };
  {
    TWavCache cache(Dir(), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) cache.Put("k" + std::to_string(i), ResultOfSize(9000), "line");
  }
  // The cache is closed while its files are damaged, so the next one knows them from the index and
  // the disk alone, as after a restart.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = "temp/k" + std::to_string(i) + ".wav";
    std::string bytes = home.ReadText(file);
    cases[i].tear(bytes);
    home.WriteText(file, bytes);
  }
  const TBytes stored = ResultOfSize(9000).Audio;
  const auto bytesLeft = [&](std::size_t i) { return std::string(cases[i].name) != "empty"; };
  // The first round reads through TryGet. The second opens the folder as the first round left it
  // and reads through ReadAudio, so the torn clips must still be misses after another restart.
  for (const bool byReadAudio : {false, true}) {
    TWavCache cache(Dir(), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + (byReadAudio ? " (read as audio)" : ""));
      const std::string key = "k" + std::to_string(i);
      TTtsResult hit;
      TBytes wav;
      const bool served = byReadAudio ? cache.ReadAudio(key, wav) : cache.TryGet(key, hit);
      if (i == 0) {
        ASSERT_TRUE(served);
        EXPECT_EQ(byReadAudio ? wav : hit.Audio, stored);
      } else {
        EXPECT_FALSE(served);
        EXPECT_FALSE(cache.Contains(key));
        // Deletion is checked for files that still had bytes; for the empty one the test asks just
        // that the entry is gone.
        if (bytesLeft(i)) {
          EXPECT_FALSE(fs::exists(home.Path("temp/" + key + ".wav")));  // torn: deleted
        }
      }
    }
    EXPECT_EQ(cache.Stats().Count, 1);
  }
  EXPECT_TRUE(Logged(llWarn, "cache file (k2.wav) does not hold what was stored (torn by a crash?), dropping it"));
}

// A cache killed while it fills: every entry the next run knows is served whole or not at all.
TEST_F(WavCacheTest, KilledWhileFillingEveryEntryIsWholeOrGone) {
  const pid_t child = fork();
  if (child == 0) {
    TWavCache cache(Dir(), 0);
    // The child loops until it is killed and so does not return into the test framework. Sizes run
    // from 4000 to 4998 in steps of 2, which keeps them even as ResultOfSize requires.
    for (int i = 0;; ++i) cache.Put("k" + std::to_string(i), ResultOfSize(4000 + 2 * (i % 500)), "line");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));  // past one write of the index
  // SIGKILL cannot be caught, so no destructor runs and the index is left as its last write made
  // it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  TWavCache cache(Dir(), 0);
  const auto entries = cache.Snapshot();
  ASSERT_GT(entries.size(), 10u);
  for (const auto& [key, entry] : entries) {
    TTtsResult hit;
    // A miss is an acceptable outcome here; serving damaged audio is not. Since the samples are
    // constant, the expected bytes can be rebuilt from the length of the clip alone.
    if (!cache.TryGet(key, hit)) continue;
    TPcmBuffer pcm;
    ASSERT_TRUE(ParseWav(hit.Audio, pcm)) << key;
    EXPECT_EQ(hit.Audio, ResultOfSize(hit.Audio.size()).Audio) << key;
  }
}

TEST_F(WavCacheTest, OrphanClipsAreAdoptedFromTheirHeaders) {
  TPcmBuffer pcm;
  pcm.SampleRate = 16000;
  pcm.Data.assign(8000, 0.1f);
  home.WriteText("temp/aaa.wav", [&] { auto b = PcmToWav(pcm); return std::string(b.begin(), b.end()); }());
  // A data chunk that claims more than the file holds: the file size minus 44 counts.
  auto liar = PcmToWav(pcm);
  // Bytes 40 to 43 hold the data size, low byte first, so the header now claims 0x7FFFFFFF bytes.
  // The file has 16044, and 16044 - 44 = 16000 bytes are 8000 samples, or 500 ms at 16000 Hz.
  liar[40] = 0xFF;
  liar[41] = 0xFF;
  liar[42] = 0xFF;
  liar[43] = 0x7F;
  home.WriteText("temp/bbb.wav", std::string(liar.begin(), liar.end()));
  home.WriteText("temp/ccc.wav", "not a riff file at all, just text that is long enough to probe");
  // Cut short, as a crash of the machine leaves a clip that was never flushed.
  const auto whole = PcmToWav(pcm);
  home.WriteText("temp/ddd.wav", std::string(whole.begin(), whole.begin() + 4096));
  {
    TWavCache cache(Dir(), 0);
    auto entries = SortedEntries(cache);
    EXPECT_TRUE(Logged(llInfo, "adopted 2 cached clip(s) that the index did not know about"));
    // The two adopted clips are aaa and bbb; the text file and the shortened clip are left out.
    // Rate and duration come from the WAV, while speed, which it does not record, is set to 1.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second.SampleRate, 16000);
    EXPECT_EQ(entries[0].second.DurationMs, 500);
    EXPECT_EQ(entries[0].second.Speed, 1.0f);
    EXPECT_EQ(entries[1].second.DurationMs, 500);
    cache.Flush();
  }
  EXPECT_NE(home.ReadText("temp/index.json").find("\"aaa\""), std::string::npos);
  TWavCache cache(Dir(), 0);
  cache.Clear();
  EXPECT_FALSE(fs::exists(Dir() + "ccc.wav"));  // unknown .wav files go too
  EXPECT_EQ(cache.Stats().Count, 0);
  EXPECT_TRUE(Logged(llInfo, "cache cleared"));
}

TEST_F(WavCacheTest, KeyIsTheDigestOfItsElevenParts) {
  TVoiceInfo voice;
  voice.Id = "v-1";
  voice.Seed = 42;
  voice.Style = "calm";
  TTtsRequest request = TTtsRequest::Make("Hello", "en", tgFemale, 1.5f);
  request.Style = "news";
  const std::string key = CacheKey("placeholder/stretch", voice, request, 22050, false);
  // The parts are joined with bars, and an empty one keeps its place, as between the voice id and
  // "calm". Speed has three decimals and the flag is spelled "False". The exact text matters: a
  // change in its format gives new keys, and clips already stored would no longer be found.
  EXPECT_EQ(key, Sha256Hex("placeholder/stretch|v-1||calm|42|1.500|False|22050|0|news|[news] Hello"));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(CacheKey("placeholder/stretch", voice, request, 22050, true), key);
}

// A child process stores clips in a loop and is killed at some point: every clip it
// reported as stored must be there after the cache reopens.
TEST_F(WavCacheTest, KillDuringPutsLosesNoFinishedClip) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    TWavCache cache(Dir(), 0);
    const TTtsResult r = ResultOfSize(20000);
    for (int i = 0;; ++i) {
      const std::string key = "key" + std::to_string(i);
      cache.Put(key, r, "line " + std::to_string(i));
      // The number is sent after Put has returned, so whatever the parent reads stands for a
      // finished store.
      if (write(pipeFds[1], &i, sizeof i) != sizeof i) _exit(1);
    }
  }
  // The parent must close its copy of the write end; otherwise a read after the child's death
  // would wait forever instead of reporting the end of the pipe.
  close(pipeFds[1]);
  int last = -1;
  for (int n = 0; n < 300; ++n)
    if (read(pipeFds[0], &last, sizeof last) != sizeof last) break;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(pipeFds[0]);
  // 300 successful reads end with the number 299. A smaller value means that the child stopped
  // early, and the checks after it would cover too little.
  ASSERT_GE(last, 299);
  TWavCache reopened(Dir(), 0);
  for (int i = 0; i <= last; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(reopened.Contains("key" + std::to_string(i)));
  }
  TTtsResult r;
  EXPECT_TRUE(reopened.TryGet("key0", r));
  // The kill may have hit a write under way, so no temporary file may remain once the cache has
  // been opened again.
  for (const auto& entry : fs::directory_iterator(Dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(WavCacheTest, LeftoversOfInterruptedWritesAreRemovedOnOpen) {
  for (const char* name : {"k1.wav.part", "index.json.tmp", "index.json.tmp-77-1", "k2.wav.tmp-77-2"})
    home.WriteText(std::string("temp/") + name, "");
  // This name ends in .part too but is not one of the cache's own, so the cleanup must match more
  // than the suffix.
  home.WriteText("temp/s2-cuda.zip.part", "a download to resume");
  TWavCache cache(Dir(), 0);
  EXPECT_EQ(cache.Stats().Count, 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(Dir())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"s2-cuda.zip.part"});
}

TEST_F(WavCacheTest, IndexEntriesNameOnlyFilesInsideTheFolder) {
  const TBytes clip = ResultOfSize(100).Audio;
  home.WriteText("outside.wav", std::string(BytesView(clip)));
  home.WriteText("temp/inside.wav", std::string(BytesView(clip)));
  home.WriteText("temp/sub/deep.wav", "x");
  const auto entry = [](const std::string& file) {
    return "{\"file\":\"" + file + "\",\"voice\":\"v\",\"text\":\"t\",\"bytes\":100}";
  };
  // The index is written by hand with paths that lead out of the folder or into a subfolder: a
  // relative one, an absolute one, a nested file, ".." and ".". Two of them name a real clip of
  // the right size, so their location alone must rule them out.
  home.WriteText("temp/index.json", "{\"a\":" + entry("../outside.wav") + ",\"b\":" + entry(home.Path("outside.wav")) +
                                        ",\"c\":" + entry("sub/deep.wav") + ",\"d\":" + entry("..") +
                                        ",\"e\":" + entry(".") + ",\"inside\":" + entry("inside.wav") + "}");
  TWavCache cache(Dir(), 0);
  const auto entries = SortedEntries(cache);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "inside");
  EXPECT_EQ(entries[0].second.VoiceId, "v");
  cache.Clear();
  EXPECT_TRUE(fs::exists(home.Path("outside.wav")));  // clearing never reaches outside the folder
}

TEST_F(WavCacheTest, TextThatIsNotUtf8NeverCostsTheIndex) {
  {
    TWavCache cache(Dir(), 0);
    cache.Put("k1", ResultOfSize(1000), "gate \xFF\xFE\xC0\xAF closing");
    cache.Put("k2", ResultOfSize(1000), "plain");
    cache.Flush();
  }
  EXPECT_TRUE(IsValidUtf8(home.ReadText("temp/index.json")));
  // An index that an older version wrote with raw bytes still opens, entries and all.
  std::string old = home.ReadText("temp/index.json");
  // Puts a raw invalid byte into the saved text of k2. The search relies on "plain" being in the
  // index as the text of that line.
  old.replace(old.find("plain"), 5, "pl\xFF" "in");
  home.WriteText("temp/index.json", old);
  TWavCache reopened(Dir(), 0);
  const auto entries = SortedEntries(reopened);
  ASSERT_EQ(entries.size(), 2u);
  // Four invalid bytes become four replacement characters (EF BF BD), one for each byte, both when
  // storing and when loading.
  EXPECT_EQ(entries[0].second.Text, "gate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD closing");
  EXPECT_EQ(entries[1].second.Text, "pl\xEF\xBF\xBD" "in");
  EXPECT_FALSE(Logged(llWarn, "cache index is not valid JSON: index.json"));
}

TEST_F(WavCacheTest, ParallelStoresAndReadsOfOneKey) {
  TWavCache cache(Dir(), 0);
  const TTtsResult clip = ResultOfSize(4000);
  // Threads count failures here and the test checks the total after joining them. All 320 stores
  // write the same clip, so whatever order they take, a lookup right after a store must hit and
  // return these exact bytes.
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        cache.Put("same", clip, "same line");
        TTtsResult got;
        if (!cache.TryGet("same", got) || got.Audio != clip.Audio) ++misses;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses, 0);
  for (const auto& e : TAppLog::Snapshot())
    if (e.Source == "cache") { EXPECT_LT(e.Level, llWarn) << e.Text; }
  for (const auto& entry : fs::directory_iterator(Dir())) {
    const std::string name = entry.path().filename().string();
    // Eight writers of one key must end with a single clip file and the index files, with no
    // temporary name left by a writer that lost the race.
    EXPECT_TRUE(name == "same.wav" || name.starts_with("index.json")) << name;
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
  EXPECT_EQ(cache.Stats().Count, 1);
}

}  // namespace
}  // namespace kavro
