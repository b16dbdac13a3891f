/*
 * Creates and upgrades the shared library's tables and holds the statements that change them.
 * EnsureLibrarySchema runs its own transaction; the writers below expect to be called inside one.
 * There NextLibraryVersion goes first: its update locks the single kavro_library row and sets the
 * version and stamp that NoteChange then copies into the change log. A new voice's record has to
 * be stored before its clips and bindings, because both refer to the voice's row.
 */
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

// Run in order, since later tables refer to earlier ones. The `one` key can only be true, so
// kavro_library holds a single row and its lock covers every writer. The index on lower(id)
// refuses "anna" beside "Anna", which the primary key alone would accept.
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

// The library's identity and change stamp; bindings that can only name a voice that exists.
const char* const kSchemaV2[] = {
    "ALTER TABLE kavro_library ADD COLUMN identity text NOT NULL DEFAULT gen_random_uuid()::text,"
    " ADD COLUMN stamp text NOT NULL DEFAULT gen_random_uuid()::text",
    "UPDATE kavro_bindings b SET voice_id = v.id FROM kavro_voices v WHERE lower(v.id) = lower(b.voice_id) AND v.id <> b.voice_id",
    "DELETE FROM kavro_bindings b WHERE NOT EXISTS (SELECT 1 FROM kavro_voices v WHERE v.id = b.voice_id)",
    "ALTER TABLE kavro_bindings ADD CONSTRAINT kavro_bindings_voice FOREIGN KEY (voice_id)"
    " REFERENCES kavro_voices (id) ON DELETE CASCADE",
    // What each change touched, so that a node takes only that.
    "CREATE TABLE kavro_changes (version bigint NOT NULL, stamp text NOT NULL, kind text NOT NULL, key text NOT NULL)",
    "CREATE INDEX kavro_changes_version ON kavro_changes (version)",
    "UPDATE kavro_schema SET version = 2",
};

}  // namespace

// A database at version 0 runs both lists, one at version 1 only the second, and one at version 2
// is left as it is.
bool EnsureLibrarySchema(TPgConnection& db, bool create, const std::string& identity) {
  return db.Transaction([&] {
    // Taken before the tables are looked for and held until the transaction ends, so a node that
    // waited here sees what the other one made.
    db.Exec("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
    // to_regclass gives NULL for a missing table, where selecting from it would raise an error and
    // abort the transaction.
    const bool tables = db.Value("SELECT to_regclass('kavro_schema') IS NOT NULL") == "t";
    const int version =
        tables ? std::stoi(db.Value("SELECT coalesce(max(version), 0) FROM kavro_schema").value_or("0")) : 0;
    if (version > kLibrarySchema)
      ETtsError::Raise_(ecLibraryUnavailable,
                        TrFormat("共享音色库的结构是第 %d 版,这个程序只认识到第 %d 版;请先升级程序", version,
                                 kLibrarySchema));
    if (version == 0 && !create) return false;
    // Version 0 also covers a kavro_schema table without rows, hence IF NOT EXISTS below.
    if (version == 0) {
      db.Exec("CREATE TABLE IF NOT EXISTS kavro_schema (version integer NOT NULL)");
      for (const char* statement : kSchemaV1) db.Exec(statement);
    }
    if (version < 2)
      for (const char* statement : kSchemaV2) db.Exec(statement);
    // Must follow the second list, which adds the identity column with a random default. An
    // upgraded library keeps the identity it got there.
    if (version == 0 && !identity.empty()) db.Exec("UPDATE kavro_library SET identity = $1", {identity});
    return true;
  });
}

std::optional<TLibraryHead> ReadLibraryHead(TPgConnection& db) {
  if (db.Value("SELECT to_regclass('kavro_library') IS NOT NULL") != "t") return std::nullopt;
  const auto rows = db.Exec("SELECT identity, version, stamp FROM kavro_library");
  if (rows.empty()) return std::nullopt;
  return TLibraryHead{rows[0][0].value_or(""), std::stoll(rows[0][1].value_or("0")), rows[0][2].value_or("")};
}

// The new values come back from the update itself, so version 41 returns as 42 even with other
// writers waiting. The identity is compared after the update; a caller has to let the error end
// the transaction so that the increment is undone.
TLibraryHead NextLibraryVersion(TPgConnection& db, const std::string& identity) {
  const auto rows = db.Exec(
      "UPDATE kavro_library SET version = version + 1, stamp = gen_random_uuid()::text RETURNING identity, version, stamp");
  if (rows.empty()) RaiseLibraryUnavailable(Tr("数据库里没有共享音色库"));
  TLibraryHead head{rows[0][0].value_or(""), std::stoll(rows[0][1].value_or("0")), rows[0][2].value_or("")};
  if (!identity.empty() && head.Identity != identity)
    RaiseLibraryUnavailable(Tr("数据库里的共享音色库不是这个节点跟随的那一个"));
  // PostgreSQL delivers this at commit, so a rolled-back change is not announced. The cleanup
  // below removes, at version 20005, the log rows under version 5; up to version 20001 it finds
  // none.
  db.Exec("SELECT pg_notify($1, $2)", {kLibraryChannel, head.Version});
  // Nodes further behind than this read the whole library.
  db.Exec("DELETE FROM kavro_changes WHERE version < $1", {head.Version - kChangesKept});
  return head;
}

// Reads version and stamp from the library row, so a call before NextLibraryVersion would log the
// change under the previous version.
void NoteChange(TPgConnection& db, const std::string& kind, const std::string& key) {
  db.Exec("INSERT INTO kavro_changes (version, stamp, kind, key) SELECT version, stamp, $1, $2 FROM kavro_library",
          {kind, key});
}

// A voice first stored at version 5 and replaced at 9 keeps added = 5 and gets changed = 9. Only
// the exact id counts as a conflict here; another spelling by case fails on the lower(id) index.
void PutVoiceRecord(TPgConnection& db, const TVoiceInfo& voice, std::int64_t version) {
  NoteChange(db, "voice", voice.Id);
  db.Exec("INSERT INTO kavro_voices (id, record, added, changed) VALUES ($1, $2, $3, $3)"
          " ON CONFLICT (id) DO UPDATE SET record = excluded.record, changed = excluded.changed",
          {voice.Id, TVoiceLibrary::RecordText(voice), version});
}

// A plain insert: the same file name twice for one voice is an error. The digest is stored so that
// clips can be compared without fetching their audio.
void PutClip(TPgConnection& db, const std::string& voiceId, const std::string& fileName, const TBytes& audio) {
  db.Exec("INSERT INTO kavro_clips (voice_id, file, sha256, audio) VALUES ($1, $2, $3, $4)",
          {voiceId, fileName, Sha256Hex(audio), TPgParam::Bytes(audio)});
}

std::string BindingKind(const std::string& key) {
  return std::count(key.begin(), key.end(), ':') >= 2 ? "airline" : "default";
}

void PutBinding(TPgConnection& db, const std::string& key, const std::string& voiceId) {
  NoteChange(db, BindingKind(key), key);
  // Unbinding needs no voice lookup, and a key without a binding is still logged as changed.
  if (voiceId.empty()) {
    db.Exec("DELETE FROM kavro_bindings WHERE kind = $1 AND key = $2", {BindingKind(key), key});
    return;
  }
  // Locked against a delete of the voice until this transaction ends.
  const auto stored = db.Value("SELECT id FROM kavro_voices WHERE lower(id) = lower($1) FOR KEY SHARE", {voiceId});
  if (!stored) ETtsError::Raise_(ecBadVoice, Tr("没有这个音色：") + voiceId);
  // Stores the library's spelling, "Anna" for a given "anna", because the foreign key compares
  // exactly.
  db.Exec("INSERT INTO kavro_bindings (kind, key, voice_id) VALUES ($1, $2, $3)"
          " ON CONFLICT (kind, key) DO UPDATE SET voice_id = excluded.voice_id",
          {BindingKind(key), key, *stored});
}

// Slashes and backslashes fail the character test and ".." fails on its first character, so an
// accepted name cannot lead out of a folder.
bool IsPlainClipName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char may hold for non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

void RaiseLibraryUnavailable(const std::string& reason) {
  ETtsError::Raise_(ecLibraryUnavailable, TrFormat("共享音色库现在不能修改:%s", reason));
}

}  // namespace kavro
