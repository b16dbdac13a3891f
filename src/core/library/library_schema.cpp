#include "library/library_schema.h"

#include <algorithm>
#include <cctype>

#include "i18n/catalogue.h"
#include "types/sha256.h"
#include "voices/voice_library.h"

namespace kavro {
namespace {

// Any number: it only keeps two nodes from creating the tables at the same moment.
constexpr std::int64_t kSchemaLock = 17150;

const char* const kSchemaV1[] = {
    "CREATE TABLE kavro_library (one boolean PRIMARY KEY DEFAULT true CHECK (one), version bigint NOT NULL)",
    "INSERT INTO kavro_library (version) VALUES (0)",
    "CREATE TABLE kavro_voices (id text PRIMARY KEY, record text NOT NULL, added bigint NOT NULL, changed bigint NOT NULL)",
    "CREATE UNIQUE INDEX kavro_voices_lower_id ON kavro_voices (lower(id))",
    "CREATE TABLE kavro_clips (voice_id text NOT NULL REFERENCES kavro_voices (id) ON DELETE CASCADE,"
    " file text NOT NULL, sha256 text NOT NULL, audio bytea NOT NULL, PRIMARY KEY (voice_id, file))",
    "CREATE TABLE kavro_bindings (kind text NOT NULL CHECK (kind IN ('airline', 'default')), key text NOT NULL,"
    " voice_id text NOT NULL, PRIMARY KEY (kind, key))",
    "INSERT INTO kavro_schema (version) VALUES (1)",
};

}  // namespace

void EnsureLibrarySchema(TPgConnection& db) {
  db.Transaction([&] {
    db.Exec("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
    db.Exec("CREATE TABLE IF NOT EXISTS kavro_schema (version integer NOT NULL)");
    const int version = std::stoi(db.Value("SELECT coalesce(max(version), 0) FROM kavro_schema").value_or("0"));
    if (version > kLibrarySchema)
      ETtsError::Raise_(ecLibraryUnavailable,
                        TrFormat("共享音色库的结构是第 %d 版,这个程序只认识到第 %d 版;请先升级程序", version,
                                 kLibrarySchema));
    if (version == 0)
      for (const char* statement : kSchemaV1) db.Exec(statement);
  });
}

std::int64_t LibraryVersion(TPgConnection& db) {
  return std::stoll(db.Value("SELECT version FROM kavro_library").value_or("0"));
}

std::int64_t NextLibraryVersion(TPgConnection& db) {
  const std::int64_t version =
      std::stoll(db.Value("UPDATE kavro_library SET version = version + 1 RETURNING version").value_or("0"));
  db.Exec("SELECT pg_notify($1, $2)", {kLibraryChannel, version});
  return version;
}

void PutVoiceRecord(TPgConnection& db, const TVoiceInfo& voice, std::int64_t version) {
  db.Exec("INSERT INTO kavro_voices (id, record, added, changed) VALUES ($1, $2, $3, $3)"
          " ON CONFLICT (id) DO UPDATE SET record = excluded.record, changed = excluded.changed",
          {voice.Id, TVoiceLibrary::RecordText(voice), version});
}

void PutClip(TPgConnection& db, const std::string& voiceId, const std::string& fileName, const TBytes& audio) {
  db.Exec("INSERT INTO kavro_clips (voice_id, file, sha256, audio) VALUES ($1, $2, $3, $4)",
          {voiceId, fileName, Sha256Hex(audio), TPgParam::Bytes(audio)});
}

std::string BindingKind(const std::string& key) {
  return std::count(key.begin(), key.end(), ':') >= 2 ? "airline" : "default";
}

void PutBinding(TPgConnection& db, const std::string& key, const std::string& voiceId) {
  if (voiceId.empty()) {
    db.Exec("DELETE FROM kavro_bindings WHERE kind = $1 AND key = $2", {BindingKind(key), key});
    return;
  }
  db.Exec("INSERT INTO kavro_bindings (kind, key, voice_id) VALUES ($1, $2, $3)"
          " ON CONFLICT (kind, key) DO UPDATE SET voice_id = excluded.voice_id",
          {BindingKind(key), key, voiceId});
}

bool IsPlainClipName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

void RaiseLibraryUnavailable(const std::string& reason) {
  ETtsError::Raise_(ecLibraryUnavailable, TrFormat("共享音色库现在不能修改:%s", reason));
}

}  // namespace kavro
