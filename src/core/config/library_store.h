#pragma once
// Where voices and bindings change when one library serves a fleet of nodes. Every change
// goes to the store first, as one transaction, and reaches this node's copy (and every other
// node's) through the store's sync; each call returns once this node's copy has it. Every
// call raises ETtsError(ecLibraryUnavailable) with the reason when the store cannot take it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "types/tts_types.h"

namespace kavro {

// Where the library is and how it stands, for health, metrics and the window.
struct TLibraryState {
  bool Shared = false;       // false: this program folder's files
  std::string Location;      // "host:port/database as user", never a password
  bool Connected = false;
  std::int64_t Version = 0;  // of the last change this node has
  double SyncAgeS = -1;      // seconds since this node last heard from the database; -1: never
  std::string Error;         // why it is not connected
  // Set while the database answers but holds no library, another one, or one this node will
  // not take by itself: what was found and what the operator can do. Changes are refused then.
  std::string Problem;
};

class TLibraryStore {
 public:
  virtual ~TLibraryStore() = default;
  virtual TLibraryState State() const = 0;
  // Stores a new voice under the first of `ids` that no voice has; `make(id)` gives its record
  // (clip file names follow the id) and `clipAudio[i]` is the audio of its clip i. Returns the id.
  virtual std::string AddVoice(const std::vector<std::string>& ids,
                               const std::function<TVoiceInfo(const std::string& id)>& make,
                               const std::vector<TBytes>& clipAudio) = 0;
  // Appends a clip to the voice; `name(n)` gives the file name of clip number n. False when
  // there is no such voice.
  virtual bool AddClip(const std::string& voiceId, TVoiceClip clip,
                       const std::function<std::string(int n)>& name, const TBytes& audio) = 0;
  // What an editor changed from `before` to `after` (display, language, gender, style, note),
  // applied to the voice's record as stored now; what it left alone stays as another editor may
  // have set it meanwhile. False when there is no such voice.
  virtual bool UpdateVoice(const TVoiceInfo& before, const TVoiceInfo& after) = 0;
  // The voice, its clips and every binding naming it. False when there is no such voice.
  virtual bool RemoveVoice(const std::string& id) = 0;
  // An airline key ("CCA:en:female") or a default key ("en:female"); an empty voice id unbinds.
  virtual void SetBinding(const std::string& key, const std::string& voiceId) = 0;
  // Every binding naming `from` now names `to`; returns how many moved.
  virtual int RebindVoice(const std::string& from, const std::string& to) = 0;
  // Binds `key` to `voiceId` unless something is bound to it already (a binding to `gone`, a
  // voice known to be deleted, counts as none); returns the voice bound now (so that of nodes
  // making the same default voice at once, one wins and the others use it).
  virtual std::string BindIfFree(const std::string& key, const std::string& voiceId, const std::string& gone) = 0;
};

}  // namespace kavro
