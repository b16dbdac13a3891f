/*
 * Stores audio clips as WAV files in one folder, with an in-memory map of entries that is saved as
 * index.json. A background thread fills the map from the index and then from clips the index
 * lacks; lookups and stores wait for it. Recency is a counter stamped on an entry when it is
 * stored or hit: eviction goes by it, and the index is written in its order, which restores it at
 * the next start. The map changes under the lock, while clips are read, written and deleted
 * outside it.
 */
#include "cache/wav_cache.h"

#include <sys/statvfs.h>
#include <chrono>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "audio/wav.h"
#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "types/names.h"
#include "types/sha256.h"
#include "types/text.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
const char* const kSource = "cache";
constexpr std::int64_t kWriteThrottleMs = 2000;

// File names are appended to the folder directly. An empty folder stays empty, as a slash would
// turn it into the root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// Reads the index entries in file order: the order is the recency after a restart.
class TIndexReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::pair<std::string, TCacheEntry>> Entries;

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool v) override { return Scalar(v); }
  bool number_integer(number_integer_t v) override { return Scalar(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(v); }
  bool string(string_t& v) override { return Scalar(&v); }
  bool binary(binary_t&) override { return Scalar(nullptr); }
  // Depth 1 is the index itself and depth 2 one entry, whose key was noted just before. Each entry
  // starts from defaults, so a member the file leaves out keeps its default.
  bool start_object(std::size_t) override {
    ++FDepth;
    if (FDepth == 1) FTopIsObject = true;
    if (FDepth == 2) {
      FEntry = TCacheEntry{};
      FEntryOk = true;
    }
    return true;
  }
  bool end_object() override {
    // An entry with a member of the wrong type is left out alone; the others still count.
    if (FDepth == 2 && FEntryOk) Entries.emplace_back(FKey, FEntry);
    --FDepth;
    return true;
  }
  // Arrays add to the depth too, so that values nested inside an entry are not taken for its own
  // members.
  bool start_array(std::size_t) override {
    ++FDepth;
    return true;
  }
  bool end_array() override {
    --FDepth;
    return true;
  }
  bool key(string_t& k) override {
    if (FDepth == 1) FKey = k;
    if (FDepth == 2) FMember = k;
    return true;
  }
  // Returning false makes sax_parse fail, and ReadIndex then stores none of the entries gathered
  // so far.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool TopIsObject() const { return FTopIsObject; }

 private:
  template <typename T>
  bool Scalar(T value) {
    // Only direct members of an entry matter; anything shallower or deeper is passed over, as are
    // unknown member names.
    if (FDepth != 2) return true;
    constexpr bool isText = std::is_same_v<T, std::string*>;
    constexpr bool isNumber = std::is_same_v<T, double>;
    const auto text = [&](std::string& field) {
      if constexpr (isText) field = *value;
      else FEntryOk = false;
    };
    const auto number = [&](auto& field) {
      if constexpr (isNumber) field = static_cast<std::remove_reference_t<decltype(field)>>(value);
      else FEntryOk = false;
    };
    if (FMember == "file") text(FEntry.FileName);
    else if (FMember == "voice") text(FEntry.VoiceId);
    else if (FMember == "text") text(FEntry.Text);
    else if (FMember == "language") text(FEntry.Language);
    else if (FMember == "speed") number(FEntry.Speed);
    else if (FMember == "sampleRate") number(FEntry.SampleRate);
    else if (FMember == "durationMs") number(FEntry.DurationMs);
    else if (FMember == "bytes") number(FEntry.Bytes);
    else if (FMember == "crc32") {
      // A double holds every 32-bit integer exactly, so the checksum survives the detour. A value
      // that is not a number leaves -1 here and fails the range test, as do fractions such as 1.5.
      double crc = -1;
      number(crc);
      if (crc >= 0 && crc <= 4294967295.0 && crc == std::floor(crc)) FEntry.Crc = static_cast<std::uint32_t>(crc);
      else FEntryOk = false;
    }
    return true;
  }

  int FDepth = 0;
  bool FTopIsObject = false;
  std::string FKey, FMember;
  TCacheEntry FEntry;
  bool FEntryOk = true;
};

// Sample rate and duration from the first KiB of a WAV file.
bool ProbeWav(const std::string& path, int& sampleRate, int& durationMs, std::int64_t& fileSize) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  fileSize = static_cast<std::int64_t>(in.tellg());
  in.seekg(0);
  unsigned char b[1024];
  in.read(reinterpret_cast<char*>(b), sizeof b);
  TWavLayout layout;
  if (!ReadWavLayout(b, static_cast<std::size_t>(in.gcount()), layout) || !layout.HaveFmt) return false;
  const auto channels = static_cast<std::uint32_t>(layout.Info.Channels);
  const auto bits = static_cast<std::uint32_t>(layout.Info.BitsPerSample);
  const auto rate = static_cast<std::uint32_t>(layout.Info.SampleRate);
  auto dataSize = static_cast<std::int64_t>(layout.HaveData ? layout.DataDeclared : 0);
  if (rate == 0 || channels == 0 || bits == 0) return false;
  // A clip cut short by a crash of the machine holds less than its header declares; a size
  // of 2 GiB or more is a header written before the length was known, and the file counts.
  const bool unknownLength = layout.DataDeclared >= 0x7FFFFFFFu;
  if (!layout.HaveData || (!unknownLength && static_cast<std::int64_t>(layout.DataOffset) + dataSize > fileSize))
    return false;
  // With no usable length in the header, everything after the first 44 bytes counts as sound.
  if (dataSize == 0 || dataSize > fileSize) dataSize = std::max<std::int64_t>(0, fileSize - 44);
  const double bytesPerSecond = static_cast<double>(rate) * channels * bits / 8.0;
  if (bytesPerSecond <= 0) return false;
  sampleRate = static_cast<int>(rate);
  // For 16-bit mono at 24000 Hz the rate is 48000 bytes per second, so 120000 bytes of data give
  // 2500 ms.
  durationMs = static_cast<int>(RoundEven(dataSize / bytesPerSecond * 1000.0));
  return true;
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  char buf[32];
  // to_chars ignores the locale and writes the shortest form that reads back to the same value.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
}

// Written by hand, entry after entry in the given order: a general JSON writer keeps
// large objects in memory twice and does not keep the order cheaply.
std::string IndexText(const std::vector<const std::pair<std::string, TCacheEntry>*>& entries) {
  // Starts with a byte order mark, which ReadIndex strips again before parsing.
  std::string out(kUtf8Bom);
  out.reserve(entries.size() * 360 + 16);
  out += "{";
  bool first = true;
  for (const auto* item : entries) {
    const auto& [key, e] = *item;
    out += first ? "\n  " : ",\n  ";
    first = false;
    AppendJsonString(out, key);
    out += ": {";
    const auto member = [&out](const char* name, bool firstMember = false) {
      out += firstMember ? "\n    \"" : ",\n    \"";
      out += name;
      out += "\": ";
    };
    member("file", true);
    AppendJsonString(out, e.FileName);
    member("voice");
    AppendJsonString(out, e.VoiceId);
    member("text");
    AppendJsonString(out, e.Text);
    member("language");
    AppendJsonString(out, e.Language);
    member("speed");
    // A float speed of 1.1 is about 1.10000002 as a double; rounded to thousandths it is written
    // as 1.1.
    AppendNumber(out, std::round(static_cast<double>(e.Speed) * 1000.0) / 1000.0);
    member("sampleRate");
    AppendNumber(out, e.SampleRate);
    member("durationMs");
    AppendNumber(out, e.DurationMs);
    member("bytes");
    AppendNumber(out, e.Bytes);
    // Left out when unknown, so that the entry is read back without a checksum rather than with a
    // wrong one.
    if (e.Crc) {
      member("crc32");
      AppendNumber(out, *e.Crc);
    }
    out += "\n  }";
  }
  out += first ? "}\n" : "\n}\n";
  return out;
}

// A name inside the cache folder: no folder part, nothing that climbs out.
std::uint32_t Crc32(const TBytes& bytes) {
  // crc32_z takes a size_t length, where crc32 takes a 32-bit one on common platforms.
  return static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Hashes what the sound depends on into the clip's key, which is also its file name and entity
// tag. Speed counts to three decimals: 1.0 and 1.0001 both give "1.000" and share a clip. Changing
// the order or format of the fields gives every line a new key, so clips already stored are no
// longer found. The reference mark is added only when there is one, which leaves the keys of other
// voices as they are.
std::string CacheKey(const std::string& engineTag, const TVoiceInfo& voice, const TTtsRequest& request, int sampleRate,
                     bool nativeSpeed) {
  // fmt writes "." whatever the locale, so keys never depend on the user's number format.
  const std::string joined =
      fmt::format("{}|{}|{}|{}|{}|{:.3f}|{}|{}|{}|{}|{}", engineTag, voice.Id, voice.ProfileFile, voice.Style,
                  voice.Seed, request.Speed, nativeSpeed ? "True" : "False", sampleRate, request.Seed, request.Style,
                  request.EffectiveText());
  return Sha256Hex(voice.ReferenceMark.empty() ? joined : joined + "|ref:" + voice.ReferenceMark);
}

TWavCache::TWavCache(const std::string& folder, std::int64_t budgetBytes) : FDir(WithSlash(folder)) {
  FBudget = std::max<std::int64_t>(0, budgetBytes);
  try {
    CreateDirectories(FDir);
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot write cache to %s: %s", FDir, e.what());
  }
  // Started last, when the folder and budget that the thread relies on are set. A folder that
  // cannot be created is only logged, and the cache then starts without clips.
  FLoader = std::thread([this] { Load(); });
}

TWavCache::~TWavCache() {
  // The loader uses this object's fields, so it has to end first; the forced write then saves
  // changes the throttle held back.
  FLoader.join();
  WriteIndex(true);
}

// Runs on the loader thread. Nothing called from here may go through WaitLoaded, as WriteIndex
// does, or the thread would wait for itself. Leftovers go first, the index comes next, and orphans
// last because they are whatever the index does not name.
void TWavCache::Load() {
  RemoveLeftovers();
  if (!ReadIndex(FDir + "index.json") && ReadIndex(FDir + "index.json.bak"))
    TAppLog::Warn(kSource, "main cache index was unusable, recovered from the backup");
  AdoptOrphans();
  int count = 0;
  std::int64_t bytes = 0;
  {
    std::shared_lock lock(FLock);
    count = static_cast<int>(FItems.size());
    bytes = FBytes;
  }
  TAppLog::InfoFmt(kSource, "cache loaded: %d entries / %.1f MB from %s", count, bytes / 1048576.0, FDir);
  {
    // Set under the lock the waiters hold while testing it, so none can miss the wake-up between
    // its test and its wait. FLoadedNow then spares later callers that lock.
    std::lock_guard lock(FLoadLock);
    FLoaded = true;
  }
  FLoadedNow = true;
  FLoadedChanged.notify_all();
}

void TWavCache::WaitLoaded() const {
  if (FLoadedNow) return;
  std::unique_lock lock(FLoadLock);
  FLoadedChanged.wait(lock, [this] { return FLoaded; });
}

void TWavCache::RemoveLeftovers() {
  int removed = TDurableFile::RemoveLeftovers(FDir);
  // Partial clips and index of earlier versions. Downloads keep their own ".part" files in
  // this folder to resume from, so only clip names are matched.
  std::error_code ec;
  for (fs::directory_iterator it(FDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code rm;
    if ((name.ends_with(".wav.part") || name == "index.json.tmp") && fs::remove(it->path(), rm)) ++removed;
  }
  if (removed > 0) TAppLog::InfoFmt(kSource, "removed %d partial file(s) left by an interrupted write", removed);
}

bool TWavCache::ReadIndex(const std::string& path) {
  if (!PathExists(path)) return false;
  TBytes bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot read cache index (%s)", e.what());
    return false;
  }
  std::string_view text = BytesView(bytes);
  if (StartsWith(text, kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  // Bytes that are not UTF-8 cost the entry its text, never the whole index.
  const std::string repaired = IsValidUtf8(text) ? std::string() : ValidUtf8(text);
  if (!repaired.empty()) text = repaired;
  TIndexReader reader;
  if (!nlohmann::json::sax_parse(text, &reader) || !reader.TopIsObject()) {
    TAppLog::WarnFmt(kSource, "cache index is not valid JSON: %s", fs::path(path).filename().string());
    return false;
  }
  // Taken only once the whole file has parsed, so a damaged main index leaves nothing behind
  // before the backup is read. StoreLocked stamps entries in file order, which makes the last one
  // the most recent.
  std::lock_guard lock(FLock);
  for (auto& [key, entry] : reader.Entries)
    // Files are not looked at here: one gone since is dropped when it is first asked for.
    if (IsPlainFileName(entry.FileName)) StoreLocked(key, std::move(entry), false);
  return true;
}

// Takes in clips written after the last index write, for instance when the process ended early. A
// clip's key is its name without ".wav", and only its name, size, sample rate and duration can be
// recovered; voice, language, text and checksum stay unset. Stored after the index entries,
// orphans count as more recent than those.
void TWavCache::AdoptOrphans() {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(FDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".wav")) files.push_back(std::move(name));
  }
  {
    // Only the clips the index does not know are looked at, in name order.
    std::shared_lock lock(FLock);
    std::erase_if(files, [&](const std::string& name) { return FItems.count(name.substr(0, name.size() - 4)) > 0; });
  }
  // Folder order is arbitrary; sorting makes the stamps, and so a later eviction, the same from
  // run to run.
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, TCacheEntry>> found;
  for (const auto& name : files) {
    TCacheEntry entry;
    std::int64_t size = 0;
    if (!ProbeWav(FDir + name, entry.SampleRate, entry.DurationMs, size)) continue;
    entry.FileName = name;
    entry.Bytes = static_cast<int>(std::min<std::int64_t>(size, 2147483647));
    found.emplace_back(name.substr(0, name.size() - 4), std::move(entry));
  }
  if (found.empty()) return;
  std::lock_guard lock(FLock);
  for (auto& [key, entry] : found) StoreLocked(key, std::move(entry));
  FDirty = true;
  TAppLog::InfoFmt(kSource, "adopted %d cached clip(s) that the index did not know about", static_cast<int>(found.size()));
}

// Looks the key up under the shared lock, copies the entry and reads the clip with the lock
// released, so a slow disk does not hold up other calls. A clip that is gone or torn counts as a
// miss, while a read error is raised so that the entry survives. A disabled cache answers false
// without counting a miss.
bool TWavCache::TryGet(const std::string& key, TTtsResult& result) {
  WaitLoaded();
  result = TTtsResult{};
  if (!FEnabled) return false;
  TCacheEntry entry;
  bool checked = true;
  {
    std::shared_lock lock(FLock);
    auto it = FItems.find(key);
    if (it == FItems.end()) {
      ++FMisses;
      return false;
    }
    // The counter moves on each hit, so no clock is needed to tell which clip was used last.
    it->second.Stamp = ++FClock;
    entry = it->second.Item->second;
    checked = it->second.Checked;
  }
  TBytes wav;
  try {
    wav = ReadFileBytes(FDir + entry.FileName);
  } catch (const std::exception& e) {
    // Out of descriptors, an I/O error: the clip is still there, so is its entry.
    TAppLog::WarnFmt(kSource, "cannot read cache file (%s) just now, keeping the entry: %s", entry.FileName, e.what());
    ETtsError::Raise_(ecStorageFailed, Tr("缓存里的这句话暂时读不出来,请稍后再试"));
  }
  if (!Accept(key, entry, checked, wav)) {
    ++FMisses;
    return false;
  }
  result.Audio = std::move(wav);
  result.SampleRate = entry.SampleRate;
  result.Channels = 1;
  result.DurationMs = entry.DurationMs;
  result.SynthMs = 0;
  result.VoiceId = entry.VoiceId;
  result.Language = entry.Language;
  result.Speed = entry.Speed;
  result.ETag = key;
  result.FromCache = true;
  ++FHits;
  return true;
}

// Decides whether the bytes read are the clip that was stored. The checksum is compared only until
// it has matched once; after that only an empty read rejects the clip. The size is compared first,
// so a shortened file is found out without computing the checksum.
bool TWavCache::Accept(const std::string& key, const TCacheEntry& entry, bool checked, const TBytes& wav) {
  const bool gone = wav.empty();
  const bool torn = !gone && !checked && entry.Crc &&
                    (static_cast<std::int64_t>(wav.size()) != entry.Bytes || Crc32(wav) != *entry.Crc);
  if (!gone && !torn) {
    if (!checked) {
      std::shared_lock lock(FLock);
      // The lock was free during the read, so the entry may have been dropped meanwhile or may
      // name another file.
      if (auto it = FItems.find(key); it != FItems.end() && it->second.Item->second.FileName == entry.FileName)
        it->second.Checked = true;
    }
    return true;
  }
  if (gone)
    TAppLog::WarnFmt(kSource, "cache file (%s) is gone or empty, dropping the entry", entry.FileName);
  else
    TAppLog::WarnFmt(kSource, "cache file (%s) does not hold what was stored (torn by a crash?), dropping it",
                     entry.FileName);
  {
    std::lock_guard lock(FLock);
    DropEntryLocked(key);
  }
  // Left in the folder, it would be adopted as an orphan at the next start, where no checksum
  // could tell that it is torn.
  if (torn) {
    std::error_code ec;
    fs::remove(FDir + entry.FileName, ec);
  }
  return false;
}

// Only the entry goes; deleting the file is left to the caller, which does it after releasing the
// lock.
void TWavCache::DropEntryLocked(const std::string& key) {
  auto it = FItems.find(key);
  if (it == FItems.end()) return;
  FBytes -= it->second.Item->second.Bytes;
  FItems.erase(it);
  FDirty = true;
}

void TWavCache::StoreLocked(const std::string& key, TCacheEntry entry, bool checked) {
  // Storing a key again must not count it twice: replacing 40 bytes with 60 raises the total by
  // 20.
  if (auto old = FItems.find(key); old != FItems.end()) FBytes -= old->second.Item->second.Bytes;
  FBytes += entry.Bytes;
  entry.Stamp = 0;
  checked = checked || !entry.Crc;  // clips stored before checksums were flushed one by one
  TStoredEntry& stored = FItems.try_emplace(key).first->second;
  // The item is immutable and shared, so Page and WriteIndex can hold it past the lock even when
  // the entry is replaced or dropped. The changing stamp and checked flag therefore live beside
  // it.
  stored.Item = std::make_shared<const std::pair<std::string, TCacheEntry>>(key, std::move(entry));
  stored.Stamp = ++FClock;
  stored.Checked = checked;
}

// Unlike TryGet it leaves recency and the hit and miss counts alone, works with the cache
// disabled, and answers false on a read error instead of raising it.
bool TWavCache::ReadAudio(const std::string& key, TBytes& wav) {
  WaitLoaded();
  wav.clear();
  TCacheEntry entry;
  bool checked = true;
  {
    std::shared_lock lock(FLock);
    auto it = FItems.find(key);
    if (it == FItems.end()) return false;
    entry = it->second.Item->second;
    checked = it->second.Checked;
  }
  try {
    wav = ReadFileBytes(FDir + entry.FileName);
  } catch (const std::exception&) {
    wav.clear();
    return false;
  }
  if (Accept(key, entry, checked, wav)) return true;
  wav.clear();
  return false;
}

// Answers from the map alone; a clip deleted from the folder by hand is still reported until it is
// read.
bool TWavCache::Contains(const std::string& key) const {
  WaitLoaded();
  std::shared_lock lock(FLock);
  return FItems.count(key) > 0;
}

bool TWavCache::Remove(const std::string& key) {
  WaitLoaded();
  // Moves even when the key turns out to be unknown, whereas RemoveVoices moves it only when it
  // dropped something.
  ++FGeneration;
  std::string file;
  {
    std::lock_guard lock(FLock);
    auto it = FItems.find(key);
    if (it == FItems.end()) return false;
    file = it->second.Item->second.FileName;
    DropEntryLocked(key);
  }
  std::error_code ec;
  fs::remove(FDir + file, ec);
  WriteIndex(true);
  return true;
}

// Ids are compared without regard to ASCII case. Returns the number of entries dropped, whether or
// not their files could be deleted.
int TWavCache::RemoveVoices(const std::vector<std::string>& voiceIds) {
  WaitLoaded();
  std::unordered_set<std::string> ids;
  for (const std::string& id : voiceIds) ids.insert(LowerAscii(id));
  std::vector<std::string> files;
  {
    std::lock_guard lock(FLock);
    // Keys are gathered first, since dropping an entry inside the loop would invalidate the
    // iterator it runs on.
    std::vector<std::string> keys;
    for (const auto& [key, stored] : FItems)
      if (ids.count(LowerAscii(stored.Item->second.VoiceId))) keys.push_back(key);
    for (const std::string& key : keys) {
      files.push_back(FItems.at(key).Item->second.FileName);
      DropEntryLocked(key);
    }
  }
  if (files.empty()) return 0;
  ++FGeneration;
  RemoveFiles(files);
  WriteIndex(true);
  return static_cast<int>(files.size());
}

// The clip is written before its entry is stored, so a lookup never meets an entry whose file is
// still to come. If the write fails, the map stays as it was.
void TWavCache::Put(const std::string& key, const TTtsResult& result, const std::string& text) {
  WaitLoaded();
  if (!FEnabled || result.Audio.empty()) return;
  {
    std::lock_guard lock(FLock);
    // A clip larger than the whole budget would push out every other clip and then itself.
    if (FBudget > 0 && static_cast<std::int64_t>(result.Audio.size()) > FBudget) return;
  }
  TCacheEntry entry;
  entry.FileName = key + ".wav";
  entry.VoiceId = result.VoiceId;
  entry.Language = result.Language;
  entry.Speed = result.Speed;
  entry.SampleRate = result.SampleRate;
  entry.DurationMs = result.DurationMs;
  entry.Text = Utf16Prefix(text, 200);
  entry.Bytes = static_cast<int>(std::min<std::size_t>(result.Audio.size(), 2147483647));
  entry.Crc = Crc32(result.Audio);
  try {
    // Not flushed: a clip torn by a crash of the machine fails its checksum and is a miss.
    TDurableWrite unflushed;
    unflushed.Flush = false;
    TDurableFile::WriteNow(FDir + entry.FileName, BytesView(result.Audio), unflushed);
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot write cache to %s: %s", FDir, e.what());
    return;
  }
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(FLock);
    StoreLocked(key, std::move(entry));
    FDirty = true;
    evicted = EvictLocked();
  }
  RemoveFiles(evicted);
  WriteIndex(false);
  // Looked at now and then, and said at most once in ten minutes.
  constexpr std::int64_t kQuietSeconds = 600;
  // Looks at the disk on the first clip stored, then on the 65th, the 129th and so on.
  // FDiskWarnedAt is 0 until a warning has been given.
  if (FPuts++ % 64 != 0) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::int64_t last = FDiskWarnedAt;
  if (last != 0 && now - last < kQuietSeconds) return;
  if (const std::string warning = DiskWarning(); !warning.empty()) {
    FDiskWarnedAt = now;
    TAppLog::Warn(kSource, warning);
  }
}

// Warns when less than 1 GiB or less than a tenth of the disk is free. With 40 GB free of 500 it
// warns, as a tenth is 50; with 60 GB free it stays silent. A budget, or a disk of unknown size,
// gives no warning.
std::string CacheDiskWarning(std::int64_t budgetBytes, std::uint64_t freeBytes, std::uint64_t totalBytes) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  if (budgetBytes > 0 || totalBytes == 0 || (freeBytes >= kGiB && freeBytes >= totalBytes / 10)) return "";
  return fmt::format(
      "the cache has no size limit (cache.budgetMB is 0) and its disk has {:.1f} GB free of {:.1f} GB: set "
      "cache.budgetMB before the disk fills",
      freeBytes / 1e9, totalBytes / 1e9);
}

std::string TWavCache::DiskWarning() const {
  std::int64_t budget = 0;
  {
    std::shared_lock lock(FLock);
    budget = FBudget;
  }
  if (budget > 0) return "";
  struct statvfs disk {};
  if (::statvfs(FDir.c_str(), &disk) != 0) return "";
  // f_bavail counts what ordinary users may still fill, without the blocks reserved for root, in
  // units of f_frsize.
  return CacheDiskWarning(budget, static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize,
                          static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize);
}

// Drops the least recently used entries until the total fits, and returns their files for the
// caller to delete outside the lock. With a budget of 100 and clips of 50, 40 and 30 from oldest
// to newest, dropping the 50 brings 120 down to 70 and ends it. A budget of 0 means no limit.
std::vector<std::string> TWavCache::EvictLocked() {
  std::vector<std::string> files;
  if (FBudget <= 0 || FBytes <= FBudget) return files;
  std::vector<std::pair<std::int64_t, std::string>> byAge;
  byAge.reserve(FItems.size());
  for (const auto& [key, stored] : FItems) byAge.emplace_back(stored.Stamp.load(), key);
  std::sort(byAge.begin(), byAge.end());
  for (const auto& [stamp, key] : byAge) {
    if (FBytes <= FBudget) break;
    files.push_back(FItems[key].Item->second.FileName);
    DropEntryLocked(key);
    ++FEvictions;
  }
  return files;
}

void TWavCache::RemoveFiles(const std::vector<std::string>& files) const {
  for (const auto& file : files) {
    std::error_code ec;
    fs::remove(FDir + file, ec);
  }
}

// Empties the map first, then deletes every ".wav" in the folder, including ones no entry names,
// since any clip left there would be adopted at the next start.
void TWavCache::Clear() {
  WaitLoaded();
  ++FGeneration;
  std::vector<std::string> known;
  {
    std::lock_guard lock(FLock);
    for (const auto& [key, stored] : FItems) known.push_back(stored.Item->second.FileName);
    FItems.clear();
    FBytes = 0;
    FDirty = true;
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(FDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".wav") files.push_back(it->path().filename().string());
  // When the folder cannot be listed to its end, the files the entries named are deleted instead.
  if (ec) files = known;
  int kept = 0;
  for (const auto& name : files) {
    std::error_code rm;
    fs::remove(FDir + name, rm);
    // Set only on a real failure; a file that is already gone leaves the error clear.
    if (rm) ++kept;
  }
  WriteIndex(true);
  if (kept == 0)
    TAppLog::Info(kSource, "cache cleared");
  else
    TAppLog::WarnFmt(kSource, "cache cleared, but %d file(s) could not be deleted; they will reappear on the next start",
                     kept);
}

TCacheStats TWavCache::Stats() const {
  WaitLoaded();
  std::shared_lock lock(FLock);
  TCacheStats stats;
  stats.Count = static_cast<int>(FItems.size());
  stats.Bytes = FBytes;
  stats.BudgetBytes = FBudget;
  stats.Hits = FHits;
  stats.Misses = FMisses;
  stats.Evictions = FEvictions;
  return stats;
}

// Negative values become 0, which means no limit. A smaller budget evicts at once, and the index
// is rewritten only if something in it changed.
void TWavCache::SetBudget(std::int64_t budgetBytes) {
  WaitLoaded();
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(FLock);
    FBudget = std::max<std::int64_t>(0, budgetBytes);
    evicted = EvictLocked();
  }
  RemoveFiles(evicted);
  WriteIndex(true);
}

// Returns one page, most recently used first; Matched counts everything that passed `keep`, not
// just the rows returned.
TCacheRows TWavCache::Page(std::size_t offset, std::size_t limit,
                           const std::function<bool(const TCacheEntry&)>& keep) const {
  WaitLoaded();
  // Pointers are copied under the lock, never the entries; the choosing happens outside it.
  std::vector<std::pair<std::int64_t, std::shared_ptr<const std::pair<std::string, TCacheEntry>>>> items;
  {
    std::shared_lock lock(FLock);
    items.reserve(FItems.size());
    // Stamps are copied because hits keep changing them, and a sort needs values that hold still.
    for (const auto& [key, stored] : FItems) items.emplace_back(stored.Stamp.load(), stored.Item);
  }
  if (keep) std::erase_if(items, [&](const auto& item) { return !keep(item.second->second); });
  TCacheRows page;
  page.Matched = items.size();
  if (offset >= items.size()) return page;
  // Only the part up to the end of the page is sorted: with offset 20 and limit 10, the 30 newest
  // are put in order and rows 20 to 29 copied.
  const std::size_t end = std::min(items.size(), offset + limit);
  const auto newer = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(end), items.end(), newer);
  for (std::size_t i = offset; i < end; ++i) {
    page.Rows.push_back(*items[i].second);
    page.Rows.back().second.Stamp = items[i].first;
  }
  return page;
}

// Copies every entry under the shared lock, in no particular order, with the current stamp filled
// in since the stored item carries 0.
std::vector<std::pair<std::string, TCacheEntry>> TWavCache::Snapshot() const {
  WaitLoaded();
  std::shared_lock lock(FLock);
  std::vector<std::pair<std::string, TCacheEntry>> items;
  items.reserve(FItems.size());
  for (const auto& [key, stored] : FItems) {
    items.push_back(*stored.Item);
    items.back().second.Stamp = stored.Stamp;
  }
  return items;
}

// Writes the index only if something changed since the last write. Without `force`, a call within
// two seconds of that write returns early and leaves FDirty set: after a save at tick 4000, a
// store at 5000 waits for the next call from 6000 on, or for a forced one such as the
// destructor's.
void TWavCache::WriteIndex(bool force) {
  WaitLoaded();
  std::vector<std::pair<std::int64_t, std::shared_ptr<const std::pair<std::string, TCacheEntry>>>> entries;
  TWriteTicket ticket;
  {
    std::lock_guard lock(FLock);
    if (!FDirty) return;
    const std::int64_t now = TickMs();
    if (!force && FLastSaveTick != 0 && now - FLastSaveTick < kWriteThrottleMs) return;
    entries.reserve(FItems.size());
    for (const auto& [key, stored] : FItems) entries.emplace_back(stored.Stamp.load(), stored.Item);
    // Taken with the snapshot, so a later snapshot always wins on disk.
    ticket = TDurableFile::Reserve(FDir + "index.json");
    // Cleared with the snapshot, so a change made while the file is being written marks the index
    // dirty again.
    FDirty = false;
    FLastSaveTick = now;
  }
  // Oldest first, so the order of the file carries the recency into the next run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const std::pair<std::string, TCacheEntry>*> order;
  order.reserve(entries.size());
  for (const auto& [stamp, item] : entries) order.push_back(item.get());
  try {
    TDurableFile::Write(ticket, IndexText(order), {0644, FDir + "index.json.bak"});
  } catch (const std::exception& e) {
    TAppLog::WarnFmt(kSource, "cannot write cache index: %s", e.what());
    std::lock_guard lock(FLock);
    // The change is still unsaved, so a later call has to try again.
    FDirty = true;
  }
}

}  // namespace kavro
