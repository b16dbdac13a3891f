#pragma once
// The voices the service speaks with: cloned from reference clips (stored in the clone
// folder), kept in voices.json, resolved from requests through the configuration's
// airline and default-voice bindings.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
#include "config/library_store.h"
#include "types/tts_types.h"
#include "voices/reference_memory.h"

namespace kavro {

// SHA-256 of each clip with its trimmed transcript, one line per clip: equal recordings
// give equal fingerprints, and so equal base ids.
std::string CloneFingerprint(const std::vector<TVoiceClipInput>& clips);
// "v-" and 12 hex digits of the fingerprint's digest.
std::string VoiceIdBase(const std::string& fingerprint);
int VoiceSeedFromId(const std::string& id);
// Letters, digits, "-" and "_", at most 64, starting with a letter or digit: safe as a file name.
bool IsPlainVoiceId(const std::string& id);
// ".wav", ".ogg", ".mp3", or "" when the bytes are none of them.
std::string ClipExtension(const TBytes& audio);
// WAV by the WAV reader, else Ogg or MP3 through the decoder library.
bool DecodeClip(const TBytes& audio, TPcmBuffer& pcm);

// What a client should know about a voice's reference audio as the engine will hear it: that
// it is shorter than the 5 s recommended, or that only its first 30 s are used. Empty when
// neither (or when no clip's length is known).
std::vector<std::string> ReferenceNotices(const TVoiceInfo& voice);

// `stored` with the fields an editor changed from `before` to `after` (display, language,
// gender, style, note); renamed, the voice is no longer one a stand-in made.
TVoiceInfo MergeEdit(TVoiceInfo stored, const TVoiceInfo& before, const TVoiceInfo& after);

// A digest of the clips as they are on disk (names and audio): what marks a voice whose
// reference changed.
std::string ReferenceMarkOf(const std::vector<TVoiceClip>& clips);
// The same from each clip's SHA-256 as `digest` gives it.
std::string ReferenceMarkFrom(const std::vector<TVoiceClip>& clips, const std::function<std::string(const TVoiceClip&)>& digest);
// The voices among `voices` named in `ids` (their clip files replaced) marked with their reference.
void MarkReferences(std::vector<TVoiceInfo>& voices, const std::vector<std::string>& ids);

// References kept ready between lines: a 30 s clip at 48 kHz is under 3 MB.
inline constexpr std::int64_t kKeptReferenceBytes = 64LL * 1024 * 1024;

class TVoiceLibrary {
 public:
  explicit TVoiceLibrary(TAppConfig& config) : FConfig(config) {}

  void Load();
  // False (with the reason in `error`) when voices.json could not be written.
  bool Save(std::string* error = nullptr);

  std::vector<TVoiceInfo> All() const;
  int Count() const;
  bool Find(const std::string& id, TVoiceInfo& voice) const;
  bool FindByDisplay(const std::string& display, TVoiceInfo& voice) const;
  TVoiceInfo AddClone(const TVoiceCloneSpec& spec);
  TVoiceInfo AddClip(const std::string& voiceId, const TVoiceClipInput& clip);
  // The voice replaced by `voice` (its clips stay).
  void Update(const TVoiceInfo& voice);
  // What an editor changed from `before` (the voice as it showed it) to `after`, applied to the
  // voice as it is now: another editor's change of another field meanwhile stays.
  void Update(const TVoiceInfo& before, const TVoiceInfo& after);
  bool Remove(const std::string& id);
  // Changes go to `store` first once it is set (a fleet's shared library, which outlives the
  // setting); nullptr keeps them local.
  void SetStore(TLibraryStore* store) { FStore = store; }
  // The shared library's voices replace this copy, which is saved; the clip files of voices
  // that are gone are deleted when `dropGone`. Clip files are written before this is called.
  void Adopt(std::vector<TVoiceInfo> voices, bool dropGone);
  // Some of the shared library's voices changed: `changed` replace or join this copy, the voices
  // of `gone` leave it with their clip files. Not saved: the caller saves the copy when it will.
  void AdoptChanges(std::vector<TVoiceInfo> changed, const std::vector<std::string>& gone);
  // A voice as voices.json keeps it, and back (false for a record without an id).
  static std::string RecordText(const TVoiceInfo& voice);
  static bool FromRecordText(const std::string& text, TVoiceInfo& voice);
  // Goes up with every change of a voice.
  std::uint64_t Revision() const { return FRevision; }
  // `handler` hears the ids of voices whose reference changed (a clip added, replaced or gone,
  // the voice deleted, a voice new to this copy): what was spoken with them before is stale.
  // Set before the library is shared between threads.
  void OnReferenceChanged(std::function<void(const std::vector<std::string>&)> handler) {
    FReferenceChanged = std::move(handler);
  }
  // Tells the handler of clip files replaced under unchanged records.
  void ReferenceChanged(const std::vector<std::string>& ids) const;

  static std::string ClipPath(const TVoiceClip& clip);
  static std::string ReferenceText(const TVoiceInfo& voice);
  // The one recording the engine takes: a clip trimmed to 30 s, or all clips merged.
  // The clips as the engine takes them; raises ETtsError when a clip is there but cannot be read.
  TBytes ReferenceAudio(const TVoiceInfo& voice) const;

  TVoiceInfo Resolve(const TTtsRequest& request, bool& found) const;
  TVoiceInfo Resolve(const TTtsRequest& request) const;
  TTtsGenderSet AvailableGenders(const std::string& airline, const std::string& language) const;
  static bool IsFallback(const TVoiceInfo& voice) { return StartsWith(voice.Id, "(auto)"); }

 private:
  // The first voice whose field equals the value, ignoring case; an empty value finds nothing.
  bool FindBy(std::string TVoiceInfo::*field, const std::string& value, TVoiceInfo& voice) const;
  // The clip checked: its text and duration, and its file extension in `ext`; raises ETtsError.
  static TVoiceClip CheckClip(const TVoiceClipInput& input, std::string& ext);
  TVoiceClip StoreClip(const std::string& voiceId, int number, const TVoiceClipInput& input) const;
  TVoiceInfo AddToStore(TLibraryStore& store, const TVoiceCloneSpec& spec);
  TVoiceInfo AddClipToStore(TLibraryStore& store, const std::string& voiceId, const TVoiceClipInput& clip);
  // A new clone's record from what was asked for, before its id, seed and clips are known.
  static TVoiceInfo NewVoice(const TVoiceCloneSpec& spec);
  static void RemoveClipFiles(const std::vector<TVoiceClip>& clips);
  // Saves, or puts the list back as `restore` says and raises the disk's refusal.
  template <typename Restore>
  void SaveOrUndo(Restore restore);
  std::string BoundIdLocked(const std::string& airline, const std::string& language, TTtsGender gender) const;
  bool IdTakenLocked(const std::string& id) const;
  static TBytes ReadClip(const std::string& path);
  TBytes SingleClipAudio(const TVoiceInfo& voice) const;
  TBytes MergedClipAudio(const TVoiceInfo& voice) const;

  // A voice's entry in voices.json as it was last written, written again while the voice is equal.
  struct TSavedRecord {
    TVoiceInfo Voice;
    std::shared_ptr<const std::string> Text;
  };
  // The voices.json entry of each voice in FItems, made again only for voices that changed.
  std::vector<std::shared_ptr<const std::string>> RecordEntriesLocked();

  TAppConfig& FConfig;
  std::function<void(const std::vector<std::string>&)> FReferenceChanged;
  std::atomic<TLibraryStore*> FStore{nullptr};
  std::atomic<std::uint64_t> FRevision{0};
  // Guards FItems and FReservedIds.
  mutable std::mutex FLock;
  std::vector<TVoiceInfo> FItems;     // guarded by FLock
  std::set<std::string> FReservedIds;  // guarded by FLock; ids of clones still storing their clips
  std::unordered_map<std::string, TSavedRecord> FSaved;  // guarded by FLock
  mutable TReferenceMemory FReferences{kKeptReferenceBytes};
};

}  // namespace kavro
