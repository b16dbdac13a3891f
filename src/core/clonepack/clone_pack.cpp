/*
 * Moves voices with their reference clips, and the bindings that point to them, as one zip archive
 * of audio entries plus a JSON manifest. Both exports collect voices through PackVoice, which
 * queues the clips at once and gathers the voice records for the manifest; closing the archive
 * then writes it all to disk. Import checks the limits and the manifest before it touches the
 * library, maps each pack voice to a local id, and resolves bindings through that map afterwards.
 * Trouble with a single voice or clip becomes a note in the summary, while an unusable archive
 * raises an error. A separate fingerprint hashes the selected content without building a pack.
 */
#include "clonepack/clone_pack.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "log/app_log.h"
#include "platform/files.h"
#include "types/names.h"
#include "types/sha256.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
const char* const kSource = "clonepack";
// The writer and the importer share this name and kFormat, so changing either makes packs that
// were exported earlier unreadable here.
const char* const kManifest = "cln.json";
const char* const kFormat = "kavro-clone-pack";

// Returns "" for a key with fewer than three parts as well as for an unbound one, so callers have
// a single case to skip.
std::string BoundVoice(const TAppConfig& config, const std::string& key) {
  const auto parts = TAppConfig::SplitKey(key);
  if (parts.size() < 3) return "";
  return config.AirlineVoice(parts[0], parts[1], ParseGender(parts[2]));
}

std::string FileNameOnly(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Local time without a zone offset, padded to a fixed width, such as 2024-03-07T09:05:00.
std::string ExportTime() {
  const TDateTimeParts p = DecodeDateTime(NowLocal());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
}

// Writes a pack: clip entries first, the manifest last.
class TPackWriter {
 public:
  // A throw from here skips the destructor, which is harmless because FZip is still null when the
  // open failed.
  explicit TPackWriter(const std::string& fileName) {
    int error = 0;
    FZip = zip_open(fileName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!FZip) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      const std::string text = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw std::runtime_error("cannot create " + fileName + ": " + text);
    }
  }
  // Reached with FZip set only when Close did not succeed; discarding drops the queued entries
  // without writing them, so an export that throws midway does not leave a half-built archive.
  ~TPackWriter() {
    if (FZip) zip_discard(FZip);
  }

  void Add(const std::string& name, std::string data) {
    FData.push_back(std::move(data));  // libzip reads the buffers when the archive is closed
    // The pointer handed to libzip must stay valid until Close. A deque keeps its elements in
    // place on push_back; a vector would move them when it grows, and short strings carry their
    // bytes inside the object.
    const std::string& bytes = FData.back();
    // The last argument, 0, leaves ownership of the bytes with FData, so libzip does not free
    // them.
    zip_source_t* source = zip_source_buffer(FZip, bytes.data(), bytes.size(), 0);
    if (!source) Fail();
    // A name added twice replaces the earlier entry instead of failing. On success the archive
    // owns the source; on failure it is still ours, hence the free below.
    const zip_int64_t index = zip_file_add(FZip, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      Fail();
    }
    zip_set_file_compression(FZip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }

  void Close() {
    // Compression and disk writes happen here, so a full disk shows up now and not in Add. FZip is
    // cleared only after success, because a failed zip_close leaves the archive open for the
    // destructor to discard.
    if (zip_close(FZip) != 0) Fail();
    FZip = nullptr;
  }

 private:
  [[noreturn]] void Fail() { throw std::runtime_error(zip_strerror(FZip)); }

  zip_t* FZip = nullptr;
  std::deque<std::string> FData;
};

// Packs one voice and its clips the first time its id turns up.
void PackVoice(const TVoiceInfo& voice, TPackWriter& writer, ojson& voices, TPackSummary& summary) {
  ojson clips = ojson::array();
  for (const auto& clip : voice.Clips) {
    // The clip is listed in the manifest even when its file is missing, so the importer finds no
    // entry for it and skips it with a note of its own.
    clips.push_back({{"file", clip.FileName}, {"text", clip.Text}, {"durationMs", clip.DurationMs}});
    const std::string path = TVoiceLibrary::ClipPath(clip);
    if (!path.empty() && FileExists(path)) {
      const TBytes bytes = ReadFileBytes(path);
      writer.Add("audio/" + clip.FileName, std::string(bytes.begin(), bytes.end()));
      ++summary.Clips;
      summary.Bytes += static_cast<std::int64_t>(bytes.size());
    } else {
      summary.Notes.push_back(TrFormat("%s 缺少一段参考音频(%s);它没有打进包里", voice.Display, clip.FileName));
    }
  }
  voices.push_back({{"id", voice.Id},
                    {"display", voice.Display},
                    {"language", voice.Language},
                    {"gender", GenderName(voice.Gender)},
                    {"style", voice.Style},
                    {"note", voice.Note},
                    {"clips", std::move(clips)}});
  ++summary.Voices;
}

// Must be the last call on the writer, since it also closes the archive.
void WriteManifest(TPackWriter& writer, ojson voices, ojson airlines) {
  ojson manifest;
  manifest["format"] = kFormat;
  manifest["version"] = 1;
  manifest["exportedAt"] = ExportTime();
  manifest["voices"] = std::move(voices);
  manifest["airlines"] = std::move(airlines);
  // The replace handler turns invalid UTF-8 in a name or note into U+FFFD; the default handler
  // would throw and lose the whole export over one bad byte.
  writer.Add(kManifest, manifest.dump(2, ' ', false, ojson::error_handler_t::replace));
  writer.Close();
}

[[noreturn]] void NotAPack(const std::string& message) { ETtsError::Raise_(ecBadAudio, message); }

// Reads entries of an archive opened for import, within the limits.
class TPackReader {
 public:
  // Checks the sizes stated in the archive's directory before anything is inflated, so an
  // oversized pack is refused without spending memory on it.
  TPackReader(const std::string& fileName, const TPackLimits& limits) {
    int error = 0;
    // Owned from here on, so a refusal below (a throw from this constructor) frees it too.
    FZip.reset(zip_open(fileName.c_str(), ZIP_RDONLY, &error));
    if (!FZip) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      const std::string text = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      Refuse(text);
    }
    const zip_int64_t count = zip_get_num_entries(FZip.get(), 0);
    // The negative count is tested first, because casting -1 to unsigned would give a huge number
    // and a misleading comparison.
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.MaxEntries) Refuse("too many entries");
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      // An entry without a stated size is passed over here, which does not get it around the
      // limits: Read refuses such an entry too.
      if (zip_stat_index(FZip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
      if (st.size > limits.MaxEntryBytes) Refuse("an entry is larger than any reference clip could be");
      total += st.size;
      // Each entry is within MaxEntryBytes by now, so the sum grows in bounded steps. With a total
      // limit of 100, entries of 60 and 50 are refused at the second, at 110.
      if (total > limits.MaxTotalBytes) Refuse("the unpacked content is larger than any clone pack could be");
    }
  }
  bool Has(const std::string& name) const { return zip_name_locate(FZip.get(), name.c_str(), 0) >= 0; }

  // The entry's bytes; false when it is missing or does not inflate to its stated size.
  bool Read(const std::string& name, std::string& data) const {
    zip_stat_t st;
    if (zip_stat(FZip.get(), name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return false;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(FZip.get(), name.c_str(), 0), &zip_fclose);
    if (!file) return false;
    data.resize(static_cast<std::size_t>(st.size));
    // An empty entry skips the read and counts as 0 bytes got. A read error gives -1, which never
    // equals the size and so fails below.
    zip_int64_t got = data.empty() ? 0 : zip_fread(file.get(), data.data(), data.size());
    if (got != static_cast<zip_int64_t>(data.size())) return false;
    char extra;
    return zip_fread(file.get(), &extra, 1) == 0;  // nothing beyond the stated size
  }

 private:
  [[noreturn]] void Refuse(const std::string& why) {
    NotAPack(Tr("无法打开这个文件(") + why + Tr(")。.cln 是一个 zip 包——是不是选错文件了?"));
  }

  // Discard rather than close, as the archive is only read and there is nothing to write back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> FZip{nullptr, &zip_discard};
};

}  // namespace

// Shared by both directions: Imported selects the wording, and Bytes is shown in units of 1048576,
// so 1572864 prints as 1.50 MB. Each note follows on a line of its own.
std::string TPackSummary::Describe() const {
  std::string text =
      Imported ? TrFormat("%d 个音色(新增 %d,复用 %d)· %d 段音频 · %d 个绑定 · %.2f MB", Voices, VoicesAdded,
                          VoicesReused, Clips, Bindings, Bytes / 1048576.0)
               : TrFormat("%d 个音色 · %d 段音频 · %d 个绑定 · 包 %.2f MB", Voices, Clips, Bindings, Bytes / 1048576.0);
  for (const auto& note : Notes) text += "\r\n· " + note;
  return text;
}

TPackSummary ExportClonePack(const std::string& fileName, const std::vector<std::string>& bindingKeys,
                             const TVoiceLibrary& library, const TAppConfig& config) {
  TPackSummary summary;
  TPackWriter writer(fileName);
  ojson voices = ojson::array(), airlines = ojson::object();
  std::set<std::string> seen;
  for (const auto& key : bindingKeys) {
    const std::string id = BoundVoice(config, key);
    if (id.empty()) continue;
    // The binding is recorded before the voice is looked up, so one whose voice is gone still
    // lands in the manifest; the importer drops it because that id maps to nothing.
    airlines[key] = id;
    ++summary.Bindings;
    // Several bindings may share a voice. Marking the id before the lookup packs the voice once
    // and also reports a missing one once.
    if (!seen.insert(id).second) continue;
    TVoiceInfo voice;
    if (library.Find(id, voice))
      PackVoice(voice, writer, voices, summary);
    else
      summary.Notes.push_back(TrFormat("绑定 %1$s 指向的音色 %2$s 已经不在了,没打进包里", BindingKeyLabel(key), id));
  }
  WriteManifest(writer, std::move(voices), std::move(airlines));
  // Replaces the sum of raw clip sizes from PackVoice with the size of the finished archive, which
  // exists only after WriteManifest has closed it.
  summary.Bytes = static_cast<std::int64_t>(std::filesystem::file_size(fileName));
  TAppLog::InfoFmt(kSource, "exported %s: %s", FileNameOnly(fileName), summary.Describe());
  return summary;
}

TPackSummary ExportVoicePack(const std::string& fileName, const std::vector<std::string>& voiceIds,
                             const TVoiceLibrary& library) {
  TPackSummary summary;
  TPackWriter writer(fileName);
  ojson voices = ojson::array();
  std::set<std::string> seen;
  for (const auto& id : voiceIds) {
    if (id.empty() || !seen.insert(id).second) continue;
    TVoiceInfo voice;
    if (library.Find(id, voice))
      PackVoice(voice, writer, voices, summary);
    else
      summary.Notes.push_back(TrFormat("音色 %s 已经不存在,没有打包", id));
  }
  // The empty bindings object keeps the manifest in the same shape as a full pack, so one importer
  // handles both.
  WriteManifest(writer, std::move(voices), ojson::object());
  summary.Bytes = static_cast<std::int64_t>(std::filesystem::file_size(fileName));
  TAppLog::InfoFmt(kSource, "exported %s (voices only): %s", FileNameOnly(fileName), summary.Describe());
  return summary;
}

// Yes must map to true from the confirm callback and No to false, since false is what makes
// ApplyPackBindings keep the local bindings.
std::string BindingChangesQuestion(const std::vector<TBindingChange>& changes) {
  std::string text = TrFormat("这个包会改掉本机的 %d 个绑定:", changes.size());
  for (const TBindingChange& change : changes)
    text += "\n" + TrFormat("· %s:“%s” → “%s”", BindingKeyLabel(change.Key), change.Local, change.FromPack);
  return text + "\n\n" + Tr("换成包里的音色吗?选“否”则保留本机的绑定,包里的其他内容照常导入。");
}

namespace {

// Falls back to the raw id, so a binding to a voice the library no longer has can still be shown
// in the question.
std::string VoiceName(const TVoiceLibrary& library, const std::string& id) {
  TVoiceInfo voice;
  return library.Find(id, voice) ? voice.Display : id;
}

// Parts must hold at least three elements: ApplyPackBindings indexes 0 to 2 unchecked and relies
// on ImportClonePack to drop shorter keys.
struct TPackBinding {
  std::vector<std::string> Parts;  // airline, language, gender
  std::string Key;
  std::string VoiceId;
};

// Binds what the pack binds; a local binding it would change is kept unless confirmed.
void ApplyPackBindings(const std::vector<TPackBinding>& bindings, const TVoiceLibrary& library, TAppConfig& config,
                       const TBindingConfirm& confirm, TPackSummary& summary) {
  std::vector<TBindingChange> changes;
  std::vector<bool> differs;
  for (const TPackBinding& b : bindings) {
    const std::string local = config.AirlineVoice(b.Parts[0], b.Parts[1], ParseGender(b.Parts[2]));
    // Only a real replacement needs asking. An unbound slot is filled silently, and a slot already
    // on the same voice is set again with no effect on the question; local A against pack B is a
    // difference.
    differs.push_back(!local.empty() && local != b.VoiceId);
    if (differs.back()) changes.push_back({b.Key, VoiceName(library, local), VoiceName(library, b.VoiceId)});
  }
  // One question covers all changes and is asked before the first binding is set. Without a
  // callback the pack wins.
  const bool keepLocal = !changes.empty() && confirm && !confirm(changes);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const TPackBinding& b = bindings[i];
    if (keepLocal && differs[i]) {
      summary.Notes.push_back(TrFormat("保留了本机的绑定 %s", BindingKeyLabel(b.Key)));
      continue;
    }
    config.SetAirlineVoice(b.Parts[0], b.Parts[1], ParseGender(b.Parts[2]), b.VoiceId);
    ++summary.Bindings;
  }
}

}  // namespace

TPackSummary ImportClonePack(const std::string& fileName, TVoiceLibrary& library, TAppConfig& config,
                             const TPackLimits& limits, const TBindingConfirm& confirm) {
  TPackReader pack(fileName, limits);
  if (!pack.Has(kManifest)) NotAPack(Tr("包里没有 ") + kManifest + Tr(" ——这不是 KAVRO 的克隆包。"));
  std::string text;
  json manifest;
  if (!pack.Read(kManifest, text) || !ParseJsonText(text, manifest) || !manifest.is_object())
    NotAPack(Tr("包里的 ") + kManifest + Tr(" 已损坏,无法读取。"));
  const json* format = JsonMember(manifest, "format");
  if (!format || !format->is_string() || format->get<std::string>() != kFormat)
    NotAPack(Tr("这不是 KAVRO 的克隆包(格式不符)。"));

  TPackSummary summary;
  summary.Imported = true;
  // Pack id to local id, for voices that were added or reused. One that could not be imported
  // stays out, and its bindings are skipped later.
  std::map<std::string, std::string> localIds;
  const auto voices = manifest.find("voices");
  if (voices != manifest.end() && voices->is_array()) {
    for (const auto& v : *voices) {
      if (!v.is_object()) continue;
      const std::string packId = JsonTextMember(v, "id");
      const std::string display = JsonTextMember(v, "display");
      const std::string language = NormalizeLanguage(JsonTextMember(v, "language"));
      const TTtsGender gender = ParseGender(JsonTextMember(v, "gender", "default"));
      ++summary.Voices;
      const auto reuse = [&](const std::string& localId) {
        localIds[packId] = localId;
        ++summary.VoicesReused;
        summary.Notes.push_back(TrFormat("“%s”已经存在,没有重复导入", display));
      };
      // Asked again for each voice, so the comparison uses the library as it stands after earlier
      // additions from this pack.
      const auto all = library.All();
      // First match, by display name in any case plus language and gender; it is tried before any
      // audio is read from the pack.
      const auto same = std::find_if(all.begin(), all.end(), [&](const TVoiceInfo& existing) {
        return SameTextIgnoreCase(existing.Display, display) && existing.Language == language && existing.Gender == gender;
      });
      if (same != all.end()) {
        reuse(same->Id);
        continue;
      }
      TVoiceCloneSpec spec;
      spec.Display = display;
      spec.Language = language;
      spec.Gender = gender;
      spec.Style = JsonTextMember(v, "style");
      spec.Note = JsonTextMember(v, "note");
      spec.Id = packId;
      if (const auto clips = v.find("clips"); clips != v.end() && clips->is_array()) {
        for (const auto& c : *clips) {
          if (!c.is_object()) continue;
          // Only used to find the entry; the recording is stored under a name the library makes.
          const std::string entry = "audio/" + JsonTextMember(c, "file");
          std::string bytes;
          if (!pack.Has(entry) || !pack.Read(entry, bytes)) {
            summary.Notes.push_back(TrFormat("“%s”缺少一段音频(%s);这段已跳过", display, entry));
            continue;
          }
          // Bytes and Clips count what was read from the pack, including clips of a voice that the
          // fingerprint check below then finds to be present already.
          summary.Bytes += static_cast<std::int64_t>(bytes.size());
          ++summary.Clips;
          spec.Clips.push_back({TBytes(bytes.begin(), bytes.end()), JsonTextMember(c, "text")});
        }
      }
      if (!spec.Clips.empty()) {
        TVoiceInfo existing;
        // Second match, by the recordings themselves: it finds a voice that has the same clips
        // under another name, which the name comparison misses.
        if (library.Find(VoiceIdBase(CloneFingerprint(spec.Clips)), existing)) {
          reuse(existing.Id);
          continue;
        }
      }
      if (spec.Clips.empty()) {
        summary.Notes.push_back(TrFormat("“%s”一点音频都没有,无法导入", display));
        continue;
      }
      try {
        // The id that AddClone returns is mapped, not the one in the pack, so bindings follow the
        // voice to whatever id it has locally.
        localIds[packId] = library.AddClone(spec).Id;
        ++summary.VoicesAdded;
      } catch (const ETtsError& e) {
        summary.Notes.push_back(TrFormat("导入“%s”失败:%s", display, e.what()));
      }
    }
  }
  // Bindings are gathered only after the voice loop, because each needs the finished id map. A key
  // with too few parts or an unmapped voice is left out without a note.
  std::vector<TPackBinding> bindings;
  if (const auto airlines = manifest.find("airlines"); airlines != manifest.end() && airlines->is_object()) {
    for (const auto& [key, value] : airlines->items()) {
      const auto parts = TAppConfig::SplitKey(key);
      if (parts.size() < 3) continue;
      const auto mapped = localIds.find(JsonText(value));
      if (mapped == localIds.end()) continue;
      bindings.push_back({parts, key, mapped->second});
    }
  }
  ApplyPackBindings(bindings, library, config, confirm, summary);
  config.Save();
  library.Save();
  TAppLog::InfoFmt(kSource, "imported %s: %s", FileNameOnly(fileName), summary.Describe());
  return summary;
}

std::string ClonePackFingerprint(const std::vector<std::string>& voiceIds, const std::vector<std::string>& bindingKeys,
                                 const TVoiceLibrary& library, const TAppConfig& config) {
  // Selected voices and those reached through bindings are merged and sorted, so the order in
  // which the caller lists them does not alter the hash.
  std::vector<std::string> ids = voiceIds;
  for (const auto& key : bindingKeys)
    if (std::string id = BoundVoice(config, key); !id.empty()) ids.push_back(std::move(id));
  std::vector<std::string> keys = bindingKeys;
  // UTF-8 byte order equals code point order; it differs from UTF-16 order only beyond U+FFFF.
  std::sort(ids.begin(), ids.end());
  std::sort(keys.begin(), keys.end());
  std::string text;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    TVoiceInfo voice;
    // Empty ids, repeats and voices the library lacks add nothing to the text.
    if (id.empty() || !seen.insert(id).second || !library.Find(id, voice)) continue;
    text += "V|" + voice.Display + "|" + voice.Language + "|" + GenderName(voice.Gender) + "|" + voice.Style + "\n";
    for (const auto& clip : voice.Clips) {
      const std::string path = TVoiceLibrary::ClipPath(clip);
      // Hashes the recording's content, not its path, so a renamed file leaves the fingerprint
      // alone while a replaced or vanished one changes it. Clips keep their order within the
      // voice, so reordering them changes it too.
      text += "C|" + clip.Text + "|" + (!path.empty() && FileExists(path) ? Sha256Hex(ReadFileBytes(path)) : "missing") + "\n";
    }
  }
  for (const auto& key : keys) text += "B|" + key + "\n";
  return Sha256Hex(text);
}

}  // namespace kavro
