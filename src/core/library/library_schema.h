#pragma once
// The shared library's tables in PostgreSQL and the statements every writer of them shares:
// the schema's version, the library's change counter (one row whose lock puts every change
// in one order) and how voices, clips and bindings are stored.
#include <cstdint>
#include <string>

#include "platform/pg_connection.h"
#include "types/tts_types.h"

namespace kavro {

// The schema this program reads and writes.
constexpr int kLibrarySchema = 1;
// The channel every change is announced on, with the new version as its payload.
constexpr const char* kLibraryChannel = "kavro_library";

// Creates the tables in an empty database; raises ETtsError (with the versions) when the
// database holds a newer schema than this program knows, EPgError when the server refuses.
void EnsureLibrarySchema(TPgConnection& db);
// The version of the last change.
std::int64_t LibraryVersion(TPgConnection& db);
// Inside a transaction: the next version, with its notification sent at commit. Every other
// change waits here until this transaction ends.
std::int64_t NextLibraryVersion(TPgConnection& db);

// A voice's record, stored or replaced.
void PutVoiceRecord(TPgConnection& db, const TVoiceInfo& voice, std::int64_t version);
void PutClip(TPgConnection& db, const std::string& voiceId, const std::string& fileName, const TBytes& audio);
// "airline" for an airline key ("CCA:en:female"), "default" for a default key ("en:female").
std::string BindingKind(const std::string& key);
void PutBinding(TPgConnection& db, const std::string& key, const std::string& voiceId);

// A file name another node may have written: letters, digits, ".", "-" and "_", not starting
// with "." and without a folder.
bool IsPlainClipName(const std::string& name);

// The reason as the window and the API show it.
[[noreturn]] void RaiseLibraryUnavailable(const std::string& reason);

}  // namespace kavro
