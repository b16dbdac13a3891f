// Cache lookups and stores on a 10,000-entry cache, and one forced index write at 10,000
// and 100,000 entries.
#include <benchmark/benchmark.h>

#include "platform/memory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "audio/wav.h"
#include "cache/wav_cache.h"
#include "log/app_log.h"

namespace {

namespace fs = std::filesystem;
using kavro::TTtsResult;

TTtsResult Clip() {
  kavro::TPcmBuffer pcm;
  pcm.SampleRate = 22050;
  pcm.Data.assign(22050 * 2, 0.1f);  // a 2 s line, about 88 KB
  TTtsResult r;
  r.Audio = kavro::PcmToWav(pcm);
  r.SampleRate = 22050;
  r.DurationMs = 2000;
  r.VoiceId = "v-0123456789ab";
  r.Language = "en";
  return r;
}

std::string Key(int i) { return "k" + std::to_string(i) + std::string(56, 'a'); }

// Folders of clips, laid once for the whole run (every repetition reuses them) and removed
// when the program ends.
class TFolders {
 public:
  ~TFolders() {
    for (const auto& dir : FMade) fs::remove_all(dir);
  }
  // `count` clips in the folder `name` as plain files, without a flush each: the cache takes
  // in the clips its index does not know when it opens. A store for each would flush every
  // file to disk before anything is measured.
  std::string Get(const std::string& name, int count, const TTtsResult& clip) {
    const std::string dir = (fs::temp_directory_path() / ("kavro-bench-" + name)).string();
    if (FMade.insert(dir).second) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      for (int i = 0; i < count; ++i) {
        std::ofstream out(dir + "/" + Key(i) + ".wav", std::ios::binary);
        out.write(reinterpret_cast<const char*>(clip.Audio.data()), static_cast<std::streamsize>(clip.Audio.size()));
      }
    }
    return dir;
  }

 private:
  std::set<std::string> FMade;
};

TFolders Folders;

void BM_TryGetHit(benchmark::State& state) {
  const TTtsResult clip = Clip();
  const std::string dir = Folders.Get("hit", 10000, clip);
  {
    kavro::TWavCache cache(dir, 0);
    TTtsResult r;
    int i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(cache.TryGet(Key(i++ % 10000), r));
    }
  }
}

void BM_Put(benchmark::State& state) {
  const TTtsResult clip = Clip();
  const std::string dir = Folders.Get("put", 10000, clip);
  {
    kavro::TWavCache cache(dir, 0);
    int i = 0;
    for (auto _ : state) cache.Put(Key(i++ % 10000), clip, "again");
  }
}

void BM_ForcedIndexWrite(benchmark::State& state) {

  const TTtsResult tiny = [] {
    TTtsResult r = Clip();
    kavro::TPcmBuffer pcm;  // the index is what is measured, not the clips
    pcm.SampleRate = 22050;
    pcm.Data.assign(10, 0.1f);
    r.Audio = kavro::PcmToWav(pcm);
    return r;
  }();
  const std::string dir = Folders.Get("index-" + std::to_string(state.range(0)), static_cast<int>(state.range(0)), tiny);
  {
    kavro::TWavCache cache(dir, 0);
    for (auto _ : state) {
      cache.Put(Key(0), tiny, "dirty again");
      cache.WriteIndex(true);
    }
  }
}

}  // namespace

BENCHMARK(BM_TryGetHit)->Unit(benchmark::kMicrosecond)->UseRealTime();  // disk-bound: timed by the clock
BENCHMARK(BM_Put)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ForcedIndexWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
