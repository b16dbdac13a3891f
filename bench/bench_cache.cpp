// Cache lookups and stores on a 10,000-entry cache, and one forced index write at 10,000
// and 100,000 entries.
#include <benchmark/benchmark.h>

#include "platform/memory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  r.Wav = kavro::PcmToWav(pcm);
  r.SampleRate = 22050;
  r.DurationMs = 2000;
  r.VoiceId = "v-0123456789ab";
  r.Language = "en";
  return r;
}

std::string Folder(const std::string& name) {
  const std::string dir = (fs::temp_directory_path() / ("kavro-bench-" + name)).string();
  fs::remove_all(dir);
  return dir;
}

std::string Key(int i) { return "k" + std::to_string(i) + std::string(56, 'a'); }

// Lays `count` clips in the folder as plain files, without a flush each, and opens the cache
// over them: it takes in the clips its index does not know. A store for each would flush
// 10,000 files to disk before anything is measured, and again for every repetition.
void Fill(const std::string& dir, int count, const TTtsResult& clip) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    std::ofstream out(dir + "/" + Key(i) + ".wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(clip.Wav.data()), static_cast<std::streamsize>(clip.Wav.size()));
  }
}

void BM_TryGetHit(benchmark::State& state) {
  const std::string dir = Folder("hit");
  const TTtsResult clip = Clip();
  Fill(dir, 10000, clip);
  {
    kavro::TWavCache cache(dir, 0);
    TTtsResult r;
    int i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(cache.TryGet(Key(i++ % 10000), r));
    }
  }
  fs::remove_all(dir);
}

void BM_Put(benchmark::State& state) {
  const std::string dir = Folder("put");
  const TTtsResult clip = Clip();
  Fill(dir, 10000, clip);
  {
    kavro::TWavCache cache(dir, 0);
    int i = 0;
    for (auto _ : state) cache.Put(Key(i++ % 10000), clip, "again");
  }
  fs::remove_all(dir);
}

void BM_ForcedIndexWrite(benchmark::State& state) {
  const std::string dir = Folder("index");
  const TTtsResult tiny = [] {
    TTtsResult r = Clip();
    kavro::TPcmBuffer pcm;  // the index is what is measured, not the clips
    pcm.SampleRate = 22050;
    pcm.Data.assign(10, 0.1f);
    r.Wav = kavro::PcmToWav(pcm);
    return r;
  }();
  Fill(dir, static_cast<int>(state.range(0)), tiny);
  {
    kavro::TWavCache cache(dir, 0);
    for (auto _ : state) {
      cache.Put(Key(0), tiny, "dirty again");
      cache.WriteIndex(true);
    }
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_TryGetHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Put)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForcedIndexWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
