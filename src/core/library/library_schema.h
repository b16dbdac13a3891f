#pragma once
// The shared library's tables in PostgreSQL and the statements every writer of them shares:
// the schema's version, the library's change counter (one row whose lock puts every change
// in one order) and how voices, clips and bindings are stored.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/pg_connection.h"
#include "types/tts_types.h"

namespace kavro {

// The schema this program reads and writes.
constexpr int kLibrarySchema = 2;
// The channel every change is announced on, with the new version as its payload.
constexpr const char* kLibraryChannel = "kavro_library";

// Where a library stands: which library it is (made once, kept in every dump), the version of
// its last change and a stamp that changes with every change (a version number may come back
// after a restore; the stamp does not).
struct TLibraryHead {
  std::string Identity;
  std::int64_t Version = 0;
  std::string Stamp;
};

// Brings an older schema up to this program's; raises ETtsError (with the versions) when the
// database holds a newer one, EPgError when the server refuses. A database without the tables
// gets them only when `create` is set (setting a fleet up, or a push), with `identity` as the
// library's identity when one is given (a library put back where it was lost) or a new one;
// false when there are none and none were made.
bool EnsureLibrarySchema(TPgConnection& db, bool create, const std::string& identity = "");
// Nothing when the database holds no library.
std::optional<TLibraryHead> ReadLibraryHead(TPgConnection& db);
// Inside a transaction: the next version, with its notification sent at commit. Every other
// change waits here until this transaction ends. Raises ETtsError(ecLibraryUnavailable) when the
// library is not the one of `identity` (when given).
TLibraryHead NextLibraryVersion(TPgConnection& db, const std::string& identity = "");

// How many versions back the change log reaches.
constexpr std::int64_t kChangesKept = 20000;
// Inside a change's transaction: that it touched the voice ("voice", id) or the binding
// ("airline" or "default", key).
void NoteChange(TPgConnection& db, const std::string& kind, const std::string& key);
// A voice's record, stored or replaced.
void PutVoiceRecord(TPgConnection& db, const TVoiceInfo& voice, std::int64_t version);
void PutClip(TPgConnection& db, const std::string& voiceId, const std::string& fileName, const TBytes& audio);
// "airline" for an airline key ("CCA:en:female"), "default" for a default key ("en:female").
std::string BindingKind(const std::string& key);
// An empty voice id unbinds. The voice must exist (compared without letter case; the binding
// names it as the library spells it): ETtsError(ecBadVoice) otherwise.
void PutBinding(TPgConnection& db, const std::string& key, const std::string& voiceId);

// A file name another node may have written: letters, digits, ".", "-" and "_", not starting
// with "." and without a folder.
bool IsPlainClipName(const std::string& name);

// The reason as the window and the API show it.
[[noreturn]] void RaiseLibraryUnavailable(const std::string& reason);

}  // namespace kavro
