#include "library/library_push.h"

#include <map>
#include <optional>

#include "i18n/catalogue.h"
#include "library/fleet_library.h"
#include "library/library_schema.h"
#include "platform/files.h"
#include "platform/pg_connection.h"
#include "types/sha256.h"

namespace kavro {
namespace {

using TClipDigests = std::map<std::string, std::string>;  // file name → SHA-256

// The voice's clips as files of this folder; nothing when one cannot be read.
std::optional<std::vector<TBytes>> ReadClips(const TVoiceInfo& voice, TClipDigests& digests) {
  std::vector<TBytes> clips;
  for (const TVoiceClip& clip : voice.Clips) {
    if (!IsPlainClipName(clip.FileName)) return std::nullopt;
    TBytes audio;
    try {
      audio = ReadFileBytes(TVoiceLibrary::ClipPath(clip));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (audio.empty()) return std::nullopt;
    digests[clip.FileName] = Sha256Hex(audio);
    clips.push_back(std::move(audio));
  }
  return clips;
}

class TPush {
 public:
  explicit TPush(TPgConnection& db) : FDb(db) {}

  void Voice(const TVoiceInfo& voice) {
    TClipDigests digests;
    const auto clips = ReadClips(voice, digests);
    if (!IsPlainVoiceId(voice.Id) || !clips) {
      Report.Conflicts.push_back(TrFormat("音色 %s 的参考音频读不出来,没有上传", voice.Id));
      return;
    }
    const auto stored = FDb.Value("SELECT id FROM kavro_voices WHERE lower(id) = lower($1)", {voice.Id});
    if (!stored) {
      PutVoiceRecord(FDb, voice, Version());
      for (std::size_t i = 0; i < clips->size(); ++i) PutClip(FDb, voice.Id, voice.Clips[i].FileName, (*clips)[i]);
      ++Report.VoicesAdded;
      return;
    }
    TClipDigests there;
    for (const TPgRow& row : FDb.Exec("SELECT file, sha256 FROM kavro_clips WHERE voice_id = $1", {*stored}))
      there[row[0].value_or("")] = row[1].value_or("");
    if (*stored == voice.Id && there == digests)
      ++Report.VoicesThere;
    else
      Report.Conflicts.push_back(
          TrFormat("共享音色库里已经有音色 %s,但参考音频不同;保留库里的,没有覆盖", voice.Id));
  }

  void Binding(const std::string& key, const std::string& voiceId) {
    const auto there =
        FDb.Value("SELECT voice_id FROM kavro_bindings WHERE kind = $1 AND key = $2", {BindingKind(key), key});
    if (!there && !FDb.Value("SELECT 1 FROM kavro_voices WHERE lower(id) = lower($1)", {voiceId})) {
      Report.Conflicts.push_back(TrFormat("%s 绑定的音色 %s 不在共享音色库里;这个绑定没有上传", key, voiceId));
    } else if (!there) {
      Version();
      PutBinding(FDb, key, voiceId);
      ++Report.BindingsAdded;
    } else if (*there == voiceId) {
      ++Report.BindingsThere;
    } else {
      Report.Conflicts.push_back(
          TrFormat("共享音色库里 %s 绑定的是 %s,这里是 %s;保留库里的", key, *there, voiceId));
    }
  }

  TPushReport Report;

 private:
  // The push's version, taken at its first change: a push that changes nothing leaves the
  // version as it is and tells no node.
  std::int64_t Version() {
    if (FVersion == 0) FVersion = NextLibraryVersion(FDb).Version;
    return FVersion;
  }

  TPgConnection& FDb;
  std::int64_t FVersion = 0;
};

}  // namespace

TPushReport PushLibrary(const std::string& conninfo, const TVoiceLibrary& voices, const TAppConfig& config) {
  if (std::string reason; !CheckPgConnInfo(conninfo, reason))
    ETtsError::Raise_(ecLibraryUnavailable, TrFormat("library.postgres 不是能用的连接字符串:%s", reason));
  try {
    TPgConnection db(conninfo);
    // Setting a library up is this command's job: a lost one is made again under the identity
    // this folder followed, so that the nodes of its fleet take it.
    const std::string followed = FollowedLibrary(PgLocation(conninfo)).Identity;
    EnsureLibrarySchema(db, true, followed);
    // Into another library than the fleet's it would only be refused by the fleet's nodes.
    if (const std::optional<TLibraryHead> head = ReadLibraryHead(db); head && !followed.empty() && head->Identity != followed)
      ETtsError::Raise_(ecLibraryUnavailable,
                        TrFormat("%s 的数据库里是另一个共享音色库(%s),不是这个文件夹跟随的那个(%s);跟随原来那个库的节点不会接受它,所以没有上传。要放回原来的库,先删掉数据库里的这个库(或从备份恢复)再上传;要让这个文件夹改跟这个库,删掉 data/library.json 再上传。",
                                 PgLocation(conninfo), head->Identity, followed));
    return db.Transaction([&] {
      // Changes made meanwhile on other nodes wait for this one, and this one for them.
      db.Exec("SELECT version FROM kavro_library FOR UPDATE");
      TPush push(db);
      for (const TVoiceInfo& voice : voices.All()) push.Voice(voice);
      for (const auto& list : {config.AirlinesSnapshot(), config.DefaultsSnapshot()})
        for (const auto& [key, id] : list) push.Binding(key, id);
      return push.Report;
    });
  } catch (const EPgError& e) {
    RaiseLibraryUnavailable(e.what());
  }
}

}  // namespace kavro
