/*
 * Keeps the list of voices in memory and in a JSON file, stores their clips, picks the voice for a
 * request and builds the reference audio the engine gets. FLock guards the list, and files are
 * written after it is released. A local change edits the list and then saves it; AddClone and
 * AddClip also undo the edit when the save fails. With a shared store set, changes go to the store
 * instead, and Adopt and AdoptChanges bring the local list up to date. Resolve yields the voice
 * whose bytes ReferenceAudio then reads, through the reference memory.
 */
#include "voices/voice_library.h"

#include <limits>
#include <algorithm>
#include <set>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "audio/audio_decoder.h"
#include "audio/pcm_dsp.h"
#include "audio/wav.h"
#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "reading/text_script.h"
#include "types/names.h"
#include "types/sha256.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
const char* const kSource = "voices";
constexpr int kMaxReferenceMs = 30000;

// Builds a voice from one stored record, with defaults for absent members: the id stands in for
// the display name, and the kind is cloned unless the record says "reference". The id may come
// back blank, so Load and FromRecordText both test it afterwards.
TVoiceInfo ReadVoice(const json& v) {
  TVoiceInfo voice;
  voice.Id = JsonTextMember(v, "id");
  voice.Display = JsonTextMember(v, "display", voice.Id);
  voice.Kind = SameTextIgnoreCase(JsonTextMember(v, "kind", "cloned"), "reference") ? vkProfile : vkCloned;
  voice.ProfileFile = JsonTextMember(v, "profile");
  if (const auto clips = v.find("clips"); clips != v.end() && clips->is_array())
    for (const auto& c : *clips) {
      if (!c.is_object()) continue;
      TVoiceClip clip{JsonTextMember(c, "file"), JsonTextMember(c, "text"), 0};
      clip.DurationMs = static_cast<int>(StoredMember(c, "durationMs", 0, std::numeric_limits<int>::max(), clip.DurationMs));
      // A clip without a file name is dropped, since there would be nothing to read for it.
      if (!clip.FileName.empty()) voice.Clips.push_back(std::move(clip));
    }
  // A record with no usable clip list but a refAudio member becomes a voice with one clip. Its
  // duration is 0, meaning unknown, and ReferenceNotices then stays silent about it.
  if (voice.Clips.empty() && !JsonTextMember(v, "refAudio").empty())
    voice.Clips.push_back({JsonTextMember(v, "refAudio"), JsonTextMember(v, "refText"), 0});
  voice.Language = NormalizeLanguage(JsonTextMember(v, "language", "auto"));
  voice.Gender = ParseGender(JsonTextMember(v, "gender", "default"));
  voice.Style = JsonTextMember(v, "style");
  voice.Note = JsonTextMember(v, "note");
  voice.MadeBy = JsonTextMember(v, "madeBy");
  voice.ReferenceMark = JsonTextMember(v, "referenceMark");
  // A seed out of range (an edited or damaged file) is brought into it, as the engine's seeds are.
  if (const auto s = v.find("seed"); s != v.end() && s->is_number()) {
    // Read as a double so that a number too large for int can be clamped before the cast: -5
    // becomes 0 and 3000000000 becomes 2147483647. The finite test comes first because casting a
    // NaN to int is undefined.
    const double seed = s->get<double>();
    voice.Seed = std::isfinite(seed) ? static_cast<int>(std::clamp(seed, 0.0, 2147483647.0)) : 0;
  }
  // A missing or unreadable time is replaced by the present one, so such a record gets a different
  // time at each reading until it is saved.
  if (!ParseIso8601(JsonTextMember(v, "createdAt"), voice.CreatedAt)) voice.CreatedAt = NowLocal();
  return voice;
}

// Counterpart of ReadVoice: a member added to one has to be added to the other, or it is lost at
// the next save. The ordered object keeps the members in this sequence in the text.
ordered_json WriteVoice(const TVoiceInfo& voice) {
  ordered_json clips = ordered_json::array();
  for (const auto& c : voice.Clips) clips.push_back({{"file", c.FileName}, {"text", c.Text}, {"durationMs", c.DurationMs}});
  ordered_json record = {{"id", voice.Id},
          {"display", voice.Display},
          {"kind", voice.Kind == vkProfile ? "reference" : "cloned"},
          {"profile", voice.ProfileFile},
          {"clips", std::move(clips)},
          {"language", voice.Language},
          {"gender", GenderName(voice.Gender)},
          {"style", voice.Style},
          {"note", voice.Note},
          {"seed", voice.Seed},
          {"createdAt", FormatIso8601(voice.CreatedAt)}};
  if (!voice.MadeBy.empty()) record["madeBy"] = voice.MadeBy;
  if (!voice.ReferenceMark.empty()) record["referenceMark"] = voice.ReferenceMark;
  return record;
}

// Id "v-abc", number 2 and ".wav" give "v-abc-2.wav". Numbers start at 0 for a voice's first clip.
std::string ClipFileName(const std::string& voiceId, int number, const std::string& ext) {
  return fmt::sprintf("%s-%d%s", voiceId, number, ext);
}

// Returns the clip's duration in ms, 0 when it cannot be decoded.
int TotalMs(const std::vector<TVoiceClip>& clips) {
  int total = 0;
  for (const auto& c : clips) total += c.DurationMs;
  return total;
}

}  // namespace

// One line for each clip, its audio digest and trimmed transcript, in the order given. Another
// order or another transcript therefore gives another fingerprint, while blanks around a
// transcript change nothing.
std::string CloneFingerprint(const std::vector<TVoiceClipInput>& clips) {
  std::string fp;
  for (const auto& clip : clips) fp += Sha256Hex(clip.Audio) + "|" + Trim(clip.Text) + "\n";
  return fp;
}

// The result has 14 characters, so it still passes IsPlainVoiceId after a suffix such as "-99" is
// added.
std::string VoiceIdBase(const std::string& fingerprint) { return "v-" + Sha256Hex(fingerprint).substr(0, 12); }

// Ids become file names through ClipFileName, so a wanted id may hold no slash, dot or space. The
// casts are needed because isalnum is undefined for a negative char.
bool IsPlainVoiceId(const std::string& id) {
  if (id.empty() || id.size() > 64 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// The seed depends on the id alone, so one id gives the same seed wherever it is computed. The
// first six digest digits go through RotateXor as character codes: 'a' then 'b' would give 97,
// then 3104 xor 98 = 3138. The final mask clears the top bit, which keeps the int from being
// negative.
int VoiceSeedFromId(const std::string& id) {
  const std::string digest = Sha256Hex(id);
  std::uint32_t h = 0;
  for (int i = 0; i < 6; ++i) h = RotateXor(h, static_cast<unsigned char>(digest[i]));
  return static_cast<int>(h & 2147483647u);
}

// The extension follows from the bytes, not from a name the caller gives. An empty result stands
// for a format that CheckClip refuses.
std::string ClipExtension(const TBytes& audio) {
  switch (SniffAudio(audio)) {
    case akWav: return ".wav";
    case akOgg: return ".ogg";
    case akMp3: return ".mp3";
    default: return "";
  }
}

// WAV is tried first, then Ogg, then MP3. Bytes that look like Ogg are settled there: when that
// decoding fails, MP3 is not tried.
bool DecodeClip(const TBytes& audio, TPcmBuffer& pcm) {
  if (ParseWav(audio, pcm)) return true;
  if (LooksLikeOgg(audio)) return DecodeOgg(audio, pcm) == osOk;
  return LooksLikeMp3(audio) && DecodeMp3(audio, pcm);
}

std::vector<std::string> ReferenceNotices(const TVoiceInfo& voice) {
  // Clips are merged with 300 ms of silence between them.
  int heardMs = 0;
  for (const TVoiceClip& clip : voice.Clips) {
    // One clip of unknown length makes the total unknown, so no notice is given at all.
    if (clip.DurationMs <= 0) return {};
    // The gap is added before each clip but the first: clips of 3000 and 1500 ms give 3000 + 1500
    // + 300 = 4800 ms, which is under 5000 and draws the notice about a short reference.
    heardMs += clip.DurationMs + (heardMs > 0 ? 300 : 0);
  }
  if (heardMs > kMaxReferenceMs)
    return {TrFormat("参考音频共 %.1f 秒,超过 30 秒:引擎只用前 30 秒", heardMs / 1000.0)};
  if (heardMs > 0 && heardMs < 5000)
    return {TrFormat("参考音频只有 %.1f 秒;建议 5-30 秒,克隆出的声音可能不稳定", heardMs / 1000.0)};
  return {};
}

// ---- persistence ---------------------------------------------------------------------------

void TVoiceLibrary::Load() {
  ++FRevision;
  {
    // The list is emptied before the file is read, so the early returns below leave an empty
    // library and not the earlier voices.
    std::lock_guard lock(FLock);
    FItems.clear();
  }
  const std::string path = TAppConfig::VoicesFile();
  TDurableFile::RemoveLeftovers(TAppConfig::DataDir(), fs::path(path).filename().string());
  TDurableFile::RemoveLeftovers(TAppConfig::VoicesDir());
  json doc;
  if (LoadJsonFile(path, doc, kSource) == jfMissing) return;
  const auto voices = doc.find("voices");
  // find gives end() on anything but a JSON object, so a document of another shape ends here as
  // well.
  if (voices == doc.end() || !voices->is_array()) return;
  std::vector<TVoiceInfo> loaded;
  for (const auto& v : *voices) {
    if (!v.is_object()) continue;
    // The try sits inside the loop so that one bad record costs one voice and not the whole
    // library.
    try {
      TVoiceInfo voice = ReadVoice(v);
      if (!Trim(voice.Id).empty()) loaded.push_back(std::move(voice));
    } catch (const std::exception& e) {
      TAppLog::WarnFmt(kSource, "skipping an unreadable voice record: %s", e.what());
    }
  }
  {
    std::lock_guard lock(FLock);
    FItems = std::move(loaded);
  }
  TAppLog::InfoFmt(kSource, "voice library loaded, %d voice(s)", Count());
}

// Needs FLock held. FSaved keeps each voice as last rendered along with its text, and only a voice
// that differs from that copy is rendered again. The texts are shared pointers, so Save can go on
// using them without the lock, even when a later call replaces them in FSaved.
std::vector<std::shared_ptr<const std::string>> TVoiceLibrary::RecordEntriesLocked() {
  std::vector<std::shared_ptr<const std::string>> entries;
  entries.reserve(FItems.size());
  for (const TVoiceInfo& voice : FItems) {
    TSavedRecord& saved = FSaved[voice.Id];
    if (!saved.Text || !(saved.Voice == voice))
      saved = TSavedRecord{voice, std::make_shared<const std::string>(JsonListEntryText(WriteVoice(voice)))};
    entries.push_back(saved.Text);
  }
  // Entries of voices that left go when there are more kept than voices.
  if (FSaved.size() > FItems.size()) {
    std::set<std::string> ids;
    for (const TVoiceInfo& voice : FItems) ids.insert(voice.Id);
    std::erase_if(FSaved, [&](const auto& saved) { return !ids.count(saved.first); });
  }
  return entries;
}

// Logs a failure and returns false rather than throwing; SaveOrUndo is what turns it into an
// exception. Takes FLock itself, so callers must have released it.
bool TVoiceLibrary::Save(std::string* error) {
  std::vector<std::shared_ptr<const std::string>> entries;
  TWriteTicket ticket;
  {
    // The entries and the write ticket are taken under one lock, so tickets are reserved in the
    // same order as the list states they belong to. The slow write then runs without the lock.
    std::lock_guard lock(FLock);
    entries = RecordEntriesLocked();
    ticket = TDurableFile::Reserve(TAppConfig::VoicesFile());
  }
  try {
    TDurableFile::Write(ticket, JsonListFileText("voices", entries));
    return true;
  } catch (const std::exception& e) {
    TAppLog::ErrorFmt(kSource, "cannot write the voice library: %s", e.what());
    if (error) *error = e.what();
    return false;
  }
}

// The kept audio goes first and the listener is told second, so a listener that asks for the
// reference does not get the old bytes from memory. The callers here have released FLock by then,
// so it may also query the library.
void TVoiceLibrary::ReferenceChanged(const std::vector<std::string>& ids) const {
  FReferences.Forget(ids);
  if (FReferenceChanged && !ids.empty()) FReferenceChanged(ids);
}

// The caller has already changed FItems. When the save fails, `restore` runs with FLock held, so
// it must not lock again, and the error is then thrown. Clip files are not touched here, which is
// why AddClone and AddClip catch, remove theirs and rethrow.
template <typename Restore>
void TVoiceLibrary::SaveOrUndo(Restore restore) {
  std::string error;
  if (Save(&error)) return;
  {
    std::lock_guard lock(FLock);
    restore();
  }
  ETtsError::Raise_(ecStorageFailed, Tr("无法保存音色库:") + error);
}

void TVoiceLibrary::RemoveClipFiles(const std::vector<TVoiceClip>& clips) {
  for (const auto& clip : clips) {
    // With an error code, remove does not throw for a file it cannot delete, so the remaining
    // clips are still handled.
    std::error_code ec;
    if (const std::string path = ClipPath(clip); !path.empty()) fs::remove(path, ec);
  }
}

// ---- lookups --------------------------------------------------------------------------------

std::vector<TVoiceInfo> TVoiceLibrary::All() const {
  std::lock_guard lock(FLock);
  return FItems;
}

int TVoiceLibrary::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FItems.size());
}

// One search serves several text members, chosen by a pointer to member. ASCII case is ignored and
// the first match in list order wins. `voice` is reset first, so a miss leaves an empty record in
// it.
bool TVoiceLibrary::FindBy(std::string TVoiceInfo::*field, const std::string& value, TVoiceInfo& voice) const {
  voice = TVoiceInfo{};
  // Without this test an empty value would match the first voice whose member is empty.
  if (value.empty()) return false;
  std::lock_guard lock(FLock);
  for (const auto& v : FItems)
    if (SameTextIgnoreCase(v.*field, value)) {
      voice = v;
      return true;
    }
  return false;
}

bool TVoiceLibrary::Find(const std::string& id, TVoiceInfo& voice) const {
  return FindBy(&TVoiceInfo::Id, Trim(id), voice);
}

bool TVoiceLibrary::FindByDisplay(const std::string& display, TVoiceInfo& voice) const {
  // an all-blank name finds nothing; otherwise the name is compared as given
  return FindBy(&TVoiceInfo::Display, Trim(display).empty() ? "" : display, voice);
}

// Needs FLock held. Ids that differ only in case count as the same, as they do in Find. Reserved
// ids count as taken because a clone in progress may have files on disk but no entry in the list
// yet.
bool TVoiceLibrary::IdTakenLocked(const std::string& id) const {
  for (const auto& v : FItems)
    if (SameTextIgnoreCase(v.Id, id)) return true;
  for (const auto& r : FReservedIds)
    if (SameTextIgnoreCase(r, id)) return true;
  return false;
}

// ---- changes ---------------------------------------------------------------------------------

TVoiceClip TVoiceLibrary::CheckClip(const TVoiceClipInput& input, std::string& ext) {
  // The checks go from cheap to costly: data, transcript, format, then decoding. Each refusal
  // throws ecBadAudio, and nothing has been written by then.
  if (input.Audio.empty()) ETtsError::Raise_(ecBadAudio, Tr("这段参考音频没有数据"));
  const std::string text = Trim(input.Text);
  if (text.empty())
    ETtsError::Raise_(ecBadAudio, Tr("参考音频必须配上它的文字稿(引擎的接口规定 reference_text 必填)"));
  ext = ClipExtension(input.Audio);
  if (ext.empty()) ETtsError::Raise_(ecBadAudio, Tr("这段音频看起来不是 WAV、MP3 或 Ogg"));
  TPcmBuffer pcm;
  // Ogg is decoded directly and not through DecodeClip, because the status tells the user what is
  // wrong with the file.
  if (ext == ".ogg") {
    const TOggStatus status = DecodeOgg(input.Audio, pcm);
    if (status != osOk) ETtsError::Raise_(ecBadAudio, OggStatusText(status));
  }
  if (ext == ".wav") {
    // A readable PCM header over less than one frame is a clip of 0 ms, not an unknown one.
    TWavInfo info;
    // A sample rate, a channel count and a depth of 8, 16, 24 or 32 bits mark the header as
    // readable, so what is lacking is sound and the message says too short. Other headers go on to
    // the general decoding below.
    if (!ParseWav(input.Audio, pcm, info) && info.SampleRate > 0 && info.Channels > 0 && info.BitsPerSample > 0 &&
        info.BitsPerSample <= 32 && info.BitsPerSample % 8 == 0)
      ETtsError::Raise_(ecBadAudio, TrFormat("参考音频只有 %d 毫秒,太短了(厂商建议 5-30 秒)", 0));
  }
  int durationMs = 0;
  // Ogg or WAV decoded above is already in `pcm` and is not decoded a second time.
  if (!pcm.IsEmpty() || DecodeClip(input.Audio, pcm)) {
    durationMs = pcm.DurationMs();
    // 999 ms is refused and 1000 ms passes. Below 5000 ms and above 30000 ms there is only a
    // warning, since long audio is cut when the reference is built, not when it is stored.
    if (durationMs < 1000)
      ETtsError::Raise_(ecBadAudio, TrFormat("参考音频只有 %d 毫秒,太短了(厂商建议 5-30 秒)", durationMs));
    if (durationMs < 5000)
      TAppLog::WarnFmt(kSource, "reference audio is only %.1f s; the official guidance is 5-30 s, cloning may be unstable",
                       durationMs / 1000.0);
    if (durationMs > kMaxReferenceMs)
      TAppLog::WarnFmt(kSource,
                       "reference audio is %.0f s, over the 30 s the vendor recommends; it will be trimmed to 30 s "
                       "before the engine sees it",
                       durationMs / 1000.0);
  } else if (ext == ".mp3" && !AudioDecoderAvailable()) {
    // Without the decoder library an MP3 cannot be checked here; the engine reads it as it is.
    TAppLog::WarnFmt(kSource,
                     "cannot decode this %s clip (missing libkavro_audio.so?); duration unknown and it cannot join a "
                     "multi-clip merge",
                     ext);
  } else {
    // Bytes that merely resemble a format (an M4A file, say, or a damaged recording) would
    // become a voice that never speaks.
    ETtsError::Raise_(ecBadAudio, TrFormat("这段音频无法按 %s 解码(M4A、AAC 等格式不支持;请转成 WAV 或 MP3 再试)",
                                           ext == ".wav" ? "WAV" : ext == ".mp3" ? "MP3" : "Ogg Vorbis"));
  }
  // The file name stays empty because only the caller knows the id and number it is made from.
  return {"", text, durationMs};
}

TVoiceClip TVoiceLibrary::StoreClip(const std::string& voiceId, int number, const TVoiceClipInput& input) const {
  std::string ext;
  TVoiceClip clip = CheckClip(input, ext);
  // The file name comes from the id and the clip number only, never from outside input.
  clip.FileName = ClipFileName(voiceId, number, ext);
  try {
    // The bytes are stored as they came, without conversion. CheckClip has passed by now, so a
    // refused clip leaves no file behind.
    TDurableFile::WriteNow(TAppConfig::VoicesDir() + clip.FileName, BytesView(input.Audio));
  } catch (const std::exception& e) {
    ETtsError::Raise_(ecStorageFailed, Tr("无法保存参考音频:") + e.what());
  }
  return clip;
}

// Fills in what local and shared clones have in common. The caller adds the id, the clips and the
// seed, which follows from the id, and puts the id in place of a blank display name.
TVoiceInfo TVoiceLibrary::NewVoice(const TVoiceCloneSpec& spec) {
  TVoiceInfo voice;
  voice.Display = Trim(spec.Display);
  voice.Kind = vkCloned;
  voice.Language = NormalizeLanguage(spec.Language);
  voice.Gender = spec.Gender;
  voice.Style = Trim(spec.Style);
  voice.Note = spec.Note;
  voice.MadeBy = spec.MadeBy;
  voice.CreatedAt = NowLocal();
  return voice;
}

// Every clip is checked before the store is called, so one bad clip fails the request with nothing
// added. The store then gets the candidate ids, a function that builds the voice for an id, and
// the audio.
TVoiceInfo TVoiceLibrary::AddToStore(TLibraryStore& store, const TVoiceCloneSpec& spec) {
  std::vector<TVoiceClip> clips;
  std::vector<std::string> extensions;
  std::vector<TBytes> audio;
  for (const auto& input : spec.Clips) {
    // emplace_back returns the new empty string, which CheckClip fills, so extensions[i] belongs
    // to clips[i].
    clips.push_back(CheckClip(input, extensions.emplace_back()));
    audio.push_back(input.Audio);
  }
  // The library picks the first id no voice has, so one recording cloned on two nodes at
  // once becomes two voices with an id each.
  const std::string base = VoiceIdBase(CloneFingerprint(spec.Clips));
  // In order of preference: the wanted id if it is plain, the base, then base-1 to base-99.
  std::vector<std::string> ids;
  if (IsPlainVoiceId(spec.Id)) ids.push_back(spec.Id);
  ids.push_back(base);
  for (int n = 1; n < 100; ++n) ids.push_back(base + "-" + std::to_string(n));
  const TVoiceInfo shape = NewVoice(spec);
  // The seed, the file names and a default display name depend on the id, so they are worked out
  // for the id passed in: the second clip of "v-abc" is named "v-abc-1" plus its extension. The
  // locals are captured by reference, so the function must not be called after AddToStore returns.
  const auto make = [&](const std::string& id) {
    TVoiceInfo voice = shape;
    voice.Id = id;
    if (voice.Display.empty()) voice.Display = id;
    voice.Seed = VoiceSeedFromId(id);
    for (std::size_t i = 0; i < clips.size(); ++i) {
      voice.Clips.push_back(clips[i]);
      voice.Clips.back().FileName = ClipFileName(id, static_cast<int>(i), extensions[i]);
    }
    return voice;
  };
  TVoiceInfo voice;
  // The voice is read back from the local list, so the caller gets the record that later lookups
  // here will find.
  if (!Find(store.AddVoice(ids, make, audio), voice))
    ETtsError::Raise_(ecLibraryUnavailable, Tr("共享音色库已保存这个音色,但本机的副本还没有收到"));
  TAppLog::InfoFmt(kSource, "cloned voice %s (%s, %d clip(s), %.1f s total) into the shared library", voice.Display,
                   voice.Id, static_cast<int>(voice.Clips.size()), TotalMs(voice.Clips) / 1000.0);
  return voice;
}

TVoiceInfo TVoiceLibrary::AddClipToStore(TLibraryStore& store, const std::string& voiceId, const TVoiceClipInput& input) {
  TVoiceInfo voice;
  if (!Find(voiceId, voice)) ETtsError::Raise_(ecBadVoice, Tr("没有这个音色：") + voiceId);
  std::string ext;
  const TVoiceClip clip = CheckClip(input, ext);
  // The clip number is a parameter that the store supplies; it is not taken from the size of the
  // local copy.
  const auto name = [&](int n) { return ClipFileName(voice.Id, n, ext); };
  if (!store.AddClip(voice.Id, clip, name, input.Audio) || !Find(voice.Id, voice))
    ETtsError::Raise_(ecBadVoice, Tr("没有这个音色：") + voiceId);
  TAppLog::InfoFmt(kSource, "added a clip to %s, %d in total now", voice.Display, static_cast<int>(voice.Clips.size()));
  return voice;
}

namespace {

// The voices of `after` that are new or whose clips differ from `before`'s; those that differ
// are marked with their new reference.
std::vector<std::string> ReferencesChanged(const std::vector<TVoiceInfo>& before, std::vector<TVoiceInfo>& after) {
  // The map points into `before`, which must not change while it is in use. Adopt therefore calls
  // this before it moves the new list into FItems.
  std::unordered_map<std::string, const TVoiceInfo*> old;
  for (const TVoiceInfo& voice : before) old.emplace(voice.Id, &voice);
  std::vector<std::string> ids;
  for (TVoiceInfo& voice : after) {
    const auto it = old.find(voice.Id);
    if (it != old.end() && it->second->Clips == voice.Clips) {
      // The clips are the same, so a record that brings no mark takes over the known one.
      // Otherwise its key in the reference memory would change and the audio would be read again
      // for nothing.
      if (voice.ReferenceMark.empty()) voice.ReferenceMark = it->second->ReferenceMark;
      continue;
    }
    // A new voice keeps the mark it came with; only a known voice with different clips gets one
    // computed from its files.
    if (it != old.end()) voice.ReferenceMark = ReferenceMarkOf(voice.Clips);
    ids.push_back(voice.Id);
  }
  return ids;
}

}  // namespace

// Replaces the whole list. What left and what changed is worked out under the lock, against the
// old list; deleting files, saving and telling the listener follow after it. `dropGone` decides
// only whether the clip files are deleted: voices that left are reported as changed either way.
void TVoiceLibrary::Adopt(std::vector<TVoiceInfo> voices, bool dropGone) {
  std::vector<TVoiceInfo> gone;
  std::vector<std::string> changed;
  {
    std::set<std::string> kept;
    for (const auto& v : voices) kept.insert(v.Id);
    std::lock_guard lock(FLock);
    for (const auto& old : FItems)
      if (!kept.count(old.Id)) gone.push_back(old);
    changed = ReferencesChanged(FItems, voices);
    FItems = std::move(voices);
  }
  for (const auto& voice : gone) changed.push_back(voice.Id);
  ++FRevision;
  if (dropGone)
    for (const auto& voice : gone) RemoveClipFiles(voice.Clips);
  Save();
  ReferenceChanged(changed);
}

// Patches the list in place: `changed` voices are replaced or appended first, then the `gone` ones
// are erased. Unlike Adopt, it does not write the library file.
void TVoiceLibrary::AdoptChanges(std::vector<TVoiceInfo> changed, const std::vector<std::string>& gone) {
  std::vector<TVoiceClip> dropped;
  std::vector<std::string> references = gone;
  {
    std::lock_guard lock(FLock);
    // A few changes look their voices up; many index the copy once.
    const bool indexed = changed.size() > 16;
    // Positions are kept rather than pointers, because push_back may move the elements. Updating
    // and appending leave the positions right, but erasing shifts them, so the removals come last
    // and search the list itself.
    std::unordered_map<std::string, std::size_t> at;
    if (indexed)
      for (std::size_t i = 0; i < FItems.size(); ++i) at.emplace(FItems[i].Id, i);
    const auto find = [&](const std::string& id) -> TVoiceInfo* {
      if (indexed) {
        const auto it = at.find(id);
        return it == at.end() ? nullptr : &FItems[it->second];
      }
      const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const TVoiceInfo& v) { return v.Id == id; });
      return it == FItems.end() ? nullptr : &*it;
    };
    for (TVoiceInfo& voice : changed) {
      if (TVoiceInfo* known = find(voice.Id)) {
        // The comparison has to come before the known voice is overwritten. Different clips bring
        // a new mark and a notice; equal clips keep the known mark when the record has none.
        if (known->Clips != voice.Clips) {
          references.push_back(voice.Id);
          voice.ReferenceMark = ReferenceMarkOf(voice.Clips);
        } else if (voice.ReferenceMark.empty()) {
          voice.ReferenceMark = known->ReferenceMark;
        }
        *known = std::move(voice);
      } else {
        references.push_back(voice.Id);
        // The present size is the position that push_back is about to fill, and the id must be
        // read before the voice is moved away. An id that occurs twice in `changed` then updates
        // the voice instead of adding it again.
        if (indexed) at.emplace(voice.Id, FItems.size());
        FItems.push_back(std::move(voice));
      }
    }
    for (const std::string& id : gone) {
      const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const TVoiceInfo& v) { return v.Id == id; });
      if (it == FItems.end()) continue;
      // Copied before the erase destroys them; the files are deleted after the lock is released.
      dropped.insert(dropped.end(), it->Clips.begin(), it->Clips.end());
      FItems.erase(it);
    }
  }
  ++FRevision;
  RemoveClipFiles(dropped);
  ReferenceChanged(references);
}

std::string TVoiceLibrary::RecordText(const TVoiceInfo& voice) { return WriteVoice(voice).dump(); }

// Malformed JSON, a value that is not an object and a blank id all give false instead of an
// exception. `voice` may already be overwritten in the last case, so use it only on true.
bool TVoiceLibrary::FromRecordText(const std::string& text, TVoiceInfo& voice) {
  try {
    const json record = json::parse(text);
    if (!record.is_object()) return false;
    voice = ReadVoice(record);
    return !Trim(voice.Id).empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Without a store the steps are: reserve an id, write the clip files, list the voice, save. A
// failure undoes the steps before it, so neither files, entry nor reservation should remain.
TVoiceInfo TVoiceLibrary::AddClone(const TVoiceCloneSpec& spec) {
  ++FRevision;
  if (spec.Clips.empty()) ETtsError::Raise_(ecBadAudio, Tr("克隆至少需要一段参考音频"));
  if (TLibraryStore* store = FStore) return AddToStore(*store, spec);
  const std::string base = VoiceIdBase(CloneFingerprint(spec.Clips));
  TVoiceInfo voice;
  {
    // The id stays reserved until the voice is in the list (or the clone failed), so two
    // clones of the same recordings at the same moment never share an id or clip files.
    std::lock_guard lock(FLock);
    // A wanted id that is taken gets no suffix of its own: the choice falls back to the base, then
    // base-1, base-2 and so on.
    const bool wantedFree = IsPlainVoiceId(spec.Id) && !IdTakenLocked(spec.Id);
    voice.Id = wantedFree ? spec.Id : base;
    for (int n = 1; IdTakenLocked(voice.Id); ++n) voice.Id = base + "-" + std::to_string(n);
    FReservedIds.insert(voice.Id);
  }
  // Ends the reservation on every way out, exceptions included. After a success the id was erased
  // when the voice was listed, and erasing an absent id has no effect.
  struct TReservation {
    TVoiceLibrary& Library;
    std::string Id;
    ~TReservation() {
      std::lock_guard lock(Library.FLock);
      Library.FReservedIds.erase(Id);
    }
  } reservation{*this, voice.Id};

  // NewVoice returns a record without an id, so the reserved one is set aside and put back.
  const std::string id = voice.Id;
  voice = NewVoice(spec);
  voice.Id = id;
  if (voice.Display.empty()) voice.Display = voice.Id;
  voice.Seed = VoiceSeedFromId(voice.Id);
  try {
    for (std::size_t i = 0; i < spec.Clips.size(); ++i)
      voice.Clips.push_back(StoreClip(voice.Id, static_cast<int>(i), spec.Clips[i]));
  } catch (...) {
    // voice.Clips holds just the clips stored before the failure, so only their files are removed.
    RemoveClipFiles(voice.Clips);
    throw;
  }
  {
    std::lock_guard lock(FLock);
    // Listing the voice and ending the reservation under one lock leaves no moment at which
    // IdTakenLocked could find the id free.
    FItems.push_back(voice);
    FReservedIds.erase(voice.Id);
  }
  try {
    SaveOrUndo([&] { std::erase_if(FItems, [&](const TVoiceInfo& v) { return v.Id == voice.Id; }); });
  } catch (...) {
    RemoveClipFiles(voice.Clips);
    throw;
  }
  TAppLog::InfoFmt(kSource, "cloned voice %s (%s, %d clip(s), %.1f s total)", voice.Display, voice.Id,
                   static_cast<int>(voice.Clips.size()), TotalMs(voice.Clips) / 1000.0);
  return voice;
}

TVoiceInfo TVoiceLibrary::AddClip(const std::string& voiceId, const TVoiceClipInput& clip) {
  ++FRevision;
  if (TLibraryStore* store = FStore) return AddClipToStore(*store, voiceId, clip);
  TVoiceInfo voice;
  if (!Find(voiceId, voice)) ETtsError::Raise_(ecBadVoice, Tr("没有这个音色：") + voiceId);
  // Numbers start at 0, so the count of clips is the next number: a voice with clips 0 and 1 gets
  // clip 2.
  const TVoiceClip added = StoreClip(voice.Id, static_cast<int>(voice.Clips.size()), clip);
  const auto replace = [&](const TVoiceInfo& with) {
    for (auto& v : FItems)
      if (SameTextIgnoreCase(v.Id, with.Id)) v = with;
  };
  const TVoiceInfo before = voice;
  voice.Clips.push_back(added);
  voice.MadeBy.clear();  // the operator has made it their own
  // The mark is computed from the files, so StoreClip must have written the new clip first. It is
  // done before the lock is taken, which keeps file reading out of the locked part.
  voice.ReferenceMark = ReferenceMarkOf(voice.Clips);
  {
    std::lock_guard lock(FLock);
    replace(voice);
  }
  try {
    // `before` was copied ahead of the edits, so the undo brings back MadeBy and the old mark as
    // well as the clip list.
    SaveOrUndo([&] { replace(before); });
  } catch (...) {
    RemoveClipFiles({added});
    throw;
  }
  TAppLog::InfoFmt(kSource, "added a clip to %s, %d in total now", voice.Display, static_cast<int>(voice.Clips.size()));
  ReferenceChanged({voice.Id});
  return voice;
}

// A member is taken over only when the edit itself changed it. An edit that starts from an older
// copy and changes the style thus leaves a note that was altered meanwhile as it is stored. Id,
// clips and seed are not taken from the edit.
TVoiceInfo MergeEdit(TVoiceInfo stored, const TVoiceInfo& before, const TVoiceInfo& after) {
  if (before.Display != after.Display) {
    stored.Display = after.Display;
    stored.MadeBy.clear();  // the operator has made it their own
  }
  if (before.Language != after.Language) stored.Language = after.Language;
  if (before.Gender != after.Gender) stored.Gender = after.Gender;
  if (before.Style != after.Style) stored.Style = after.Style;
  if (before.Note != after.Note) stored.Note = after.Note;
  return stored;
}

// Compares with the voice as it stands now, so each editable member that differs counts as an
// edit. An unknown id does nothing.
void TVoiceLibrary::Update(const TVoiceInfo& voice) {
  if (TVoiceInfo current; Find(voice.Id, current)) Update(current, voice);
}

void TVoiceLibrary::Update(const TVoiceInfo& before, const TVoiceInfo& after) {
  ++FRevision;
  if (TLibraryStore* store = FStore) {
    store->UpdateVoice(before, after);
    return;
  }
  bool replaced = false;
  {
    std::lock_guard lock(FLock);
    for (auto& v : FItems)
      if (SameTextIgnoreCase(v.Id, after.Id)) {
        v = MergeEdit(v, before, after);
        replaced = true;
        break;
      }
  }
  // Save takes FLock, so it has to wait until the block above has ended. When no voice matched,
  // there is nothing to write.
  if (replaced) Save();
}

bool TVoiceLibrary::Remove(const std::string& id) {
  ++FRevision;
  TVoiceInfo voice;
  if (TLibraryStore* store = FStore) {
    // Find ignores case and outer blanks, so the store is given the id as it is stored and not as
    // it was typed.
    if (!Find(id, voice) || !store->RemoveVoice(voice.Id)) return false;
    TAppLog::InfoFmt(kSource, "deleted voice %s from the shared library", voice.Display);
    return true;
  }
  {
    std::lock_guard lock(FLock);
    const auto it = std::find_if(FItems.begin(), FItems.end(),
                                 [&](const TVoiceInfo& v) { return SameTextIgnoreCase(v.Id, Trim(id)); });
    if (it == FItems.end()) return false;
    // Copied because the steps below need the id and the clips after the entry is erased.
    voice = *it;
    FItems.erase(it);
  }
  FConfig.ForgetVoice(voice.Id);
  // The files go only after the entry has left the list, so a new lookup no longer finds a voice
  // whose clips are being deleted.
  RemoveClipFiles(voice.Clips);
  Save();
  FConfig.Save();
  ReferenceChanged({voice.Id});
  TAppLog::InfoFmt(kSource, "deleted voice %s", voice.Display);
  return true;
}

// ---- what the engine gets ------------------------------------------------------------------

std::string ReferenceMarkFrom(const std::vector<TVoiceClip>& clips, const std::function<std::string(const TVoiceClip&)>& digest) {
  // Each clip adds "file:digest|" in order, so another name, content, order or number of clips
  // changes the mark. The first 16 hexadecimal digits of the digest of that text are kept.
  std::string joined;
  for (const TVoiceClip& clip : clips) joined += clip.FileName + ":" + digest(clip) + "|";
  return Sha256Hex(joined).substr(0, 16);
}

std::string ReferenceMarkOf(const std::vector<TVoiceClip>& clips) {
  return ReferenceMarkFrom(clips, [](const TVoiceClip& clip) {
    try {
      // When this read throws, the word "missing" takes the digest's place and the mark is still
      // formed. A later call that can read the file gives a different mark.
      return Sha256Hex(ReadFileBytes(TVoiceLibrary::ClipPath(clip)));
    } catch (const std::exception&) {
      return std::string("missing");
    }
  });
}

// The marks come from the clip files, so those must be in place before the call. Voices not named
// in `ids` keep the marks they have.
void MarkReferences(std::vector<TVoiceInfo>& voices, const std::vector<std::string>& ids) {
  for (TVoiceInfo& voice : voices)
    if (std::find(ids.begin(), ids.end(), voice.Id) != ids.end()) voice.ReferenceMark = ReferenceMarkOf(voice.Clips);
}

// Without the test, a clip with no file name would give the path of the voices directory itself.
// Callers take an empty path as having no file.
std::string TVoiceLibrary::ClipPath(const TVoiceClip& clip) {
  return clip.FileName.empty() ? "" : TAppConfig::VoicesDir() + clip.FileName;
}

// Transcripts are joined in clip order, the order in which MergedClipAudio joins the sound. Blank
// ones add no extra space: "one", "" and "two" give "one two".
std::string TVoiceLibrary::ReferenceText(const TVoiceInfo& voice) {
  std::string text;
  for (const auto& clip : voice.Clips) {
    const std::string t = Trim(clip.Text);
    if (t.empty()) continue;
    if (!text.empty()) text += ' ';
    text += t;
  }
  return text;
}

TBytes TVoiceLibrary::ReadClip(const std::string& path) {
  try {
    return ReadFileBytes(path);  // empty when the file is gone
  } catch (const std::exception& e) {
    // Out of descriptors or an I/O error: speaking without the clip would store another voice.
    TAppLog::ErrorFmt(kSource, "cannot read reference audio (%s): %s", path, e.what());
    ETtsError::Raise_(ecStorageFailed, TrFormat("参考音频暂时读不出来:%s", fs::path(path).filename().string()));
  }
}

// Looks in the memory first and reads files second; changed clips change the key, so old audio is
// not found for them. Empty audio is not kept, so a voice whose file is absent is tried again at
// the next request.
TBytes TVoiceLibrary::ReferenceAudio(const TVoiceInfo& voice) const {
  if (voice.Clips.empty()) return {};
  const std::string key = TReferenceMemory::KeyOf(voice);
  if (const auto kept = FReferences.Find(key)) return *kept;
  TBytes audio = voice.Clips.size() == 1 ? SingleClipAudio(voice) : MergedClipAudio(voice);
  if (!audio.empty()) FReferences.Keep(key, std::make_shared<const TBytes>(audio));
  return audio;
}

TBytes TVoiceLibrary::SingleClipAudio(const TVoiceInfo& voice) const {
  const TVoiceClip& clip = voice.Clips.front();
  const std::string path = ClipPath(clip);
  if (path.empty()) return {};
  const TBytes bytes = ReadClip(path);
  TPcmBuffer pcm;
  if (DecodeClip(bytes, pcm)) {
    if (pcm.DurationMs() > kMaxReferenceMs) {
      pcm.Data.resize(static_cast<std::size_t>(RoundEven(pcm.SampleRate * kMaxReferenceMs / 1000.0)));
      TAppLog::WarnFmt(kSource,
                       "reference audio for %s was %.0f s; trimmed to %d s before sending it to the engine (vendor "
                       "recommends 5-30 s)",
                       voice.Display, clip.DurationMs / 1000.0, kMaxReferenceMs / 1000);
      return PcmToWav(pcm);
    }
    const std::string ext = ClipExtension(bytes);
    // WAV and MP3 within the limit are sent byte for byte. Ogg goes out as WAV, because the engine
    // does not accept Ogg.
    return ext == ".wav" || ext == ".mp3" ? bytes : PcmToWav(pcm);
  }
  if (LooksLikeOgg(bytes)) {
    TPcmBuffer ignored;
    // The second decoding serves only to get the status text for the log.
    TAppLog::ErrorFmt(kSource,
                      "reference audio for %s is ogg but cannot be decoded; the engine does not accept ogg, so this "
                      "voice is unusable. %s",
                      voice.Display, OggStatusText(DecodeOgg(bytes, ignored)));
    return {};
  }
  if (clip.DurationMs > kMaxReferenceMs)
    TAppLog::WarnFmt(kSource,
                     "reference audio is %.0f s, over the recommended 30 s, and cannot be decoded to trim it; the "
                     "engine may crash",
                     clip.DurationMs / 1000.0);
  // What could not be decoded and is not Ogg goes out unchanged, such as an MP3 that CheckClip let
  // in without the decoder library.
  return bytes;
}

TBytes TVoiceLibrary::MergedClipAudio(const TVoiceInfo& voice) const {
  TPcmBuffer merged;
  long long accumulatedMs = 0;
  for (const auto& clip : voice.Clips) {
    if (accumulatedMs >= kMaxReferenceMs) {
      TAppLog::WarnFmt(kSource,
                       "merged reference audio already reached %d s (the vendor caps it at 30 s); skipping the "
                       "remaining clips",
                       kMaxReferenceMs / 1000);
      break;
    }
    const std::string path = ClipPath(clip);
    // A clip with no file is passed over before any silence is added, so it leaves no gap in the
    // merged sound.
    if (path.empty() || !FileExists(path)) continue;
    TPcmBuffer pcm;
    const TBytes bytes = ReadClip(path);
    if (!DecodeClip(bytes, pcm)) {
      TAppLog::WarnFmt(kSource, "cannot decode this clip, skipping it in the merge: %s", clip.FileName);
      continue;
    }
    // The first clip that decodes sets the rate and later ones are resampled to it; samples of
    // another rate would play at the wrong speed and pitch.
    if (merged.SampleRate == 0) merged.SampleRate = pcm.SampleRate;
    else if (pcm.SampleRate != merged.SampleRate) pcm = Resample(pcm, merged.SampleRate);
    const int rate = merged.SampleRate;
    // The silence is added only between clips. At 24000 Hz it is 24000 * 300 / 1000 = 7200 zero
    // samples.
    if (!merged.Data.empty()) {
      merged.Data.resize(merged.Data.size() + static_cast<std::size_t>(RoundEven(rate * 300 / 1000.0)), 0.0f);
      accumulatedMs += 300;
    }
    // After a first clip of 20000 ms and the gap, 9700 ms remain, so a second clip of 12000 ms is
    // cut to 232800 samples at 24000 Hz. After a first clip of 29800 ms the gap passes the limit,
    // the remainder is -100, and nothing is taken.
    const long long remainingMs = kMaxReferenceMs - accumulatedMs;
    std::size_t take = 0;
    if (pcm.DurationMs() <= remainingMs) take = pcm.Data.size();
    else if (remainingMs > 0) take = std::min(pcm.Data.size(), static_cast<std::size_t>(RoundEven(rate * remainingMs / 1000.0)));
    merged.Data.insert(merged.Data.end(), pcm.Data.begin(), pcm.Data.begin() + static_cast<std::ptrdiff_t>(take));
    // Counts what was taken, not the clip's full length. In the example 232800 samples are 9700
    // ms, which brings the total to 30000 and ends the loop at the next clip.
    accumulatedMs += RoundEven(static_cast<double>(take) / rate * 1000.0);
  }
  if (merged.Data.empty()) return {};
  TAppLog::InfoFmt(kSource, "merged the %s reference clips into one - %d clip(s), %.1f s", voice.Display,
                   static_cast<int>(voice.Clips.size()), merged.DurationMs() / 1000.0);
  return PcmToWav(merged);
}

// ---- routing ---------------------------------------------------------------------------------

std::string TVoiceLibrary::BoundIdLocked(const std::string& airline, const std::string& language,
                                         TTtsGender gender) const {
  // The lookups are passed as functions so that they run one after another and stop at the first
  // id found; their order in the list is their priority.
  const auto first = [](std::initializer_list<std::function<std::string()>> lookups) {
    for (const auto& lookup : lookups)
      if (std::string id = lookup(); !id.empty()) return id;
    return std::string();
  };
  const bool hasAirline = !Trim(airline).empty();
  const bool hasLanguage = !language.empty();
  // A line that names no gender takes the airline's voice for its language of either gender
  // when the airline has none without one.
  const bool anyGender = gender == tgAuto && hasLanguage;
  // For zh and female the order is zh with female, zh with no gender, no language with female, no
  // language with no gender. An airline with no match returns an empty id here, without trying the
  // defaults below.
  if (hasAirline)
    return first({[&] { return FConfig.AirlineVoice(airline, language, gender); },
                  [&] { return FConfig.AirlineVoice(airline, language, tgAuto); },
                  [&] { return anyGender ? FConfig.AirlineVoice(airline, language, tgFemale) : ""; },
                  [&] { return anyGender ? FConfig.AirlineVoice(airline, language, tgMale) : ""; },
                  [&] { return hasLanguage ? FConfig.AirlineVoice(airline, "", gender) : ""; },
                  [&] { return hasLanguage ? FConfig.AirlineVoice(airline, "", tgAuto) : ""; }});
  return first({[&] { return FConfig.DefaultVoice(language, gender); },
                [&] { return FConfig.DefaultVoice(language, tgAuto); },
                [&] { return hasLanguage ? FConfig.DefaultVoice("", gender) : ""; },
                [&] { return hasLanguage ? FConfig.DefaultVoice("", tgAuto) : ""; }});
}

TVoiceInfo TVoiceLibrary::Resolve(const TTtsRequest& request, bool& found) const {
  found = false;
  TVoiceInfo voice;
  // An id in the request overrides every binding, and an unknown one is an error. Further down, a
  // missing binding or one whose voice is gone gives an empty voice with `found` false instead.
  if (!request.VoiceId.empty()) {
    if (!Find(request.VoiceId, voice)) ETtsError::Raise_(ecBadVoice, Tr("没有这个音色：") + request.VoiceId);
    found = true;
    return voice;
  }
  std::string id;
  {
    std::lock_guard lock(FLock);
    id = BoundIdLocked(request.Airline, request.Language, request.Gender);
    // No language asked for and nothing bound for that: the script of the text says whose
    // binding speaks it (Han zh, kana ja, Latin en).
    if (id.empty() && request.Language.empty())
      if (const std::string shown = LanguageByScript(request.Text); !shown.empty())
        id = BoundIdLocked(request.Airline, shown, request.Gender);
  }
  if (id.empty()) return {};
  // Find takes FLock itself, so it is called only after the block above has released it.
  if (Find(id, voice)) {
    found = true;
    return voice;
  }
  TAppLog::WarnFmt(kSource, "the voice a binding points at is gone: %s", id);
  return {};
}

TVoiceInfo TVoiceLibrary::Resolve(const TTtsRequest& request) const {
  bool found = false;
  return Resolve(request, found);
}

// A gender counts when its binding leads to a voice still in the list. BoundIdLocked falls back to
// bindings without a gender, so one such binding can make all three available. The result is never
// empty: tgAuto stands in when nothing fits.
TTtsGenderSet TVoiceLibrary::AvailableGenders(const std::string& airline, const std::string& language) const {
  TTtsGenderSet genders;
  std::lock_guard lock(FLock);
  for (TTtsGender g : {tgAuto, tgFemale, tgMale}) {
    const std::string id = BoundIdLocked(airline, language, g);
    // The list is searched directly because Find would try to take FLock, which is already held
    // here.
    const bool exists = std::any_of(FItems.begin(), FItems.end(), [&](const TVoiceInfo& v) { return SameTextIgnoreCase(v.Id, id); });
    if (!id.empty() && exists) genders.insert(g);
  }
  if (genders.empty()) genders.insert(tgAuto);
  return genders;
}

}  // namespace kavro
