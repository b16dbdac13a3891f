// The operators' routes for what the console lists and keeps: cache entries, a voice's
// reference recording and the API keys.
#include <algorithm>

#include <fmt/format.h>

#include "cache/wav_cache.h"
#include "config/api_keys.h"
#include "config/json_file.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "types/names.h"
#include "voices/voice_library.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Used when the query has no limit. The ceiling below applies to both the default and what the
// client asks for.
constexpr int kDefaultCacheRows = 1000;
constexpr int kMostCacheRows = 20000;

std::string AudioTypeOf(const TBytes& audio) {
  const std::string ext = ClipExtension(audio);
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg") return "audio/ogg";
  return "audio/wav";
}

}  // namespace

// Both paging numbers are checked before the cache is asked, so a bad one costs no search. The
// filter runs inside Page, which returns the wanted rows together with the number of all matches.
THttpReply TTtsHttpServer::HandleCacheList(const THttpRequest& request) {
  int limit = kDefaultCacheRows;
  // The default is passed as text so that an absent limit takes the same path as a sent one. It
  // applies only when the name is absent: "limit=" yields an empty text, not 1000.
  if (!ParseInt(Trim(QueryParam(request.RawQuery, "limit", std::to_string(kDefaultCacheRows))), limit) || limit < 1)
    return SendError(400, "bad_request", TrFormat("limit 要是 1 到 %d 的整数", kMostCacheRows));
  // A limit that is too large is lowered, not refused: limit=50000 asks the cache for 20000 rows.
  limit = std::min(limit, kMostCacheRows);
  int offset = 0;
  if (!ParseInt(Trim(QueryParam(request.RawQuery, "offset", "0")), offset) || offset < 0)
    return SendError(400, "bad_request", Tr("offset 要是不小于 0 的整数"));
  // Lowered here once, since the filter compares it with the lowered fields of each entry.
  const std::string asked = LowerAscii(ValidUtf8(QueryParam(request.RawQuery, "q", "")));
  // The entries that hold the search text in their text, voice or language, newest first.
  std::function<bool(const TCacheEntry&)> matches;
  // With no search text the function stays empty, and Page receives it that way.
  if (!asked.empty())
    matches = [&](const TCacheEntry& e) {
      // Text and voice match on a part, the language only as a whole. So "en" finds entries in the
      // language "en" and also any whose text holds "open", while "e" finds none by language.
      return LowerAscii(e.Text).find(asked) != std::string::npos || LowerAscii(e.VoiceId).find(asked) != std::string::npos ||
             LowerAscii(e.Language) == asked;
    };
  // Neither cast can wrap: offset is at least 0 and limit at least 1 by now.
  const TCacheRows page = FParts.Cache.Page(static_cast<std::size_t>(offset), static_cast<std::size_t>(limit), matches);
  // These totals do not depend on the search text: q narrows "matched" but leaves "count" and
  // "bytes" as they are.
  const TCacheStats stats = FParts.Cache.Stats();
  ojson rows = ojson::array();
  for (const auto& [key, e] : page.Rows)
    rows.push_back({{"key", key},
                    {"text", e.Text},
                    {"voice", e.VoiceId},
                    {"language", e.Language},
                    {"speed", e.Speed},
                    {"sample_rate", e.SampleRate},
                    {"duration_ms", e.DurationMs},
                    {"bytes", e.Bytes}});
  // An offset past the end is reported as the end: offset=500 with 120 matches answers 120, beside
  // an empty list.
  const std::size_t first = std::min(page.Matched, static_cast<std::size_t>(offset));
  return SendJson(200, ojson{{"count", stats.Count},
                             {"matched", page.Matched},
                             {"offset", first},
                             {"bytes", stats.Bytes},
                             {"budget_bytes", stats.BudgetBytes},
                             {"hit_rate", stats.HitRate()},
                             {"enabled", FParts.Cache.Enabled()},
                             {"entries", std::move(rows)}});
}

THttpReply TTtsHttpServer::HandleCacheRemove(const THttpRequest& request) {
  const std::string prefix = "/v1/cache/";
  // The size test keeps substr from throwing on a path shorter than the prefix. A path that ends
  // at the prefix gives an empty key.
  const std::string key = request.Path.size() > prefix.size() ? request.Path.substr(prefix.size()) : "";
  // The empty key is caught first, so Remove is not called for it. A false from Remove gets the
  // same 404.
  if (key.empty() || !FParts.Cache.Remove(key))
    return SendError(404, "not_found", TrFormat("缓存里没有这一条:%s", Utf16Prefix(ValidUtf8(key), 80)));
  return Noted("cache entry " + key + " removed", SendJson(200, ojson{{"removed", key}}));
}

// An unknown id, a voice without clips and a recording without bytes all get the same 404, so a
// client cannot tell them apart.
THttpReply TTtsHttpServer::HandleVoiceReference(const THttpRequest& request) {
  const std::string prefix = "/v1/voices/reference/";
  const std::string id = request.Path.size() > prefix.size() ? request.Path.substr(prefix.size()) : "";
  TVoiceInfo voice;
  if (!FParts.Voices.Find(id, voice) || voice.Clips.empty())
    return SendError(404, "not_found", Tr("没有这个音色：") + id);
  // A clip that cannot be read raises ETtsError, which the dispatcher answers in the error shape.
  const TBytes audio = FParts.Voices.ReferenceAudio(voice);
  if (audio.empty()) return SendError(404, "not_found", Tr("没有这个音色：") + id);
  // The bytes are copied into the reply's own body, so the reply does not depend on the local
  // buffer.
  return MakeReply(200, AudioTypeOf(audio), std::string(audio.begin(), audio.end()));
}

// Lists names, scopes and limits but not the secrets: a secret is handed out once, in the reply of
// HandleKeyAdd.
THttpReply TTtsHttpServer::HandleKeyList() {
  ojson keys = ojson::array();
  for (const TApiKey& key : FConfig.ApiKeys()) {
    ojson item{{"name", key.Name}, {"scopes", ScopeNames(key.Scopes)}};
    // Limits appear only where a key has them; a missing "zones" means the key is not held to
    // certain zones.
    if (!key.Limits.Zones.empty()) item["zones"] = key.Limits.Zones;
    if (key.Limits.NormalOnly) item["highest_priority"] = "normal";
    keys.push_back(std::move(item));
  }
  return SendJson(200, ojson{{"keys", std::move(keys)}});
}

// Everything is checked before AddApiKey, so a refusal up to that point leaves the configuration
// as it was. From there on a failure has to be undone.
THttpReply TTtsHttpServer::HandleKeyAdd(const THttpRequest& request) {
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  const std::string name = Trim(JsonTextMember(doc, "name"));
  unsigned scopes = 0;
  std::string bad;
  if (!ParseScopes(JsonTextMember(doc, "scopes"), scopes, bad))
    return SendError(400, "bad_request",
                     bad.empty() ? Tr("至少要给密钥一个权限:speak、admin、metrics、display 或 publish")
                                 : TrFormat("没有“%s”这个权限;可选:speak、admin、metrics、display、publish", bad));
  // A key makes keys only within its own scopes (and limits): it cannot mint more than it has.
  if (const std::optional<TApiKey> caller = CallerKey(request)) {
    // The mask leaves the scopes the caller lacks. With bits 011 held and 101 asked, 101 & ~011 is
    // 100: refused, and the message names just that one.
    if ((scopes & ~caller->Scopes) != 0)
      return SendError(403, "forbidden", TrFormat("密钥“%s”只有 %s 权限,不能做出有 %s 权限的密钥", caller->Name,
                                                  ScopeNames(caller->Scopes), ScopeNames(scopes & ~caller->Scopes)));
  }
  // The first key switches the service to keys: without admin, nobody could manage it over HTTP.
  if (!request.Peer.empty() && !FConfig.KeysRequired() && !(scopes & ksAdmin))
    return SendError(409, "conflict", Tr("第一个密钥要有 admin 权限:有了密钥以后,管理接口只接受有 admin 权限的密钥"));
  TKeyLimits limits;
  // Absent or null leaves the list empty, which means no zone limit. Array entries are taken
  // untrimmed, and one that is not a string by its JSON text, so 3 becomes "3".
  if (const auto zones = doc.find("zones"); zones != doc.end() && !zones->is_null()) {
    if (zones->is_string())
      for (const std::string& zone : SplitText(zones->get<std::string>(), ',')) {
        // Blank pieces are dropped: "T1, ,T2" gives T1 and T2.
        if (!Trim(zone).empty()) limits.Zones.push_back(Trim(zone));
      }
    else if (zones->is_array())
      for (const json& zone : *zones) limits.Zones.push_back(zone.is_string() ? zone.get<std::string>() : zone.dump());
    else
      return SendError(400, "bad_request", Tr("zones 要是区域名的数组"));
  }
  const std::string highest = Trim(JsonTextMember(doc, "highest_priority"));
  if (!highest.empty() && highest != "normal" && highest != "urgent")
    return SendError(400, "bad_request", TrFormat("highest_priority 只能是 normal 或 urgent,不是“%s”", Utf16Prefix(ValidUtf8(highest), 40)));
  // Leaving the member out has the same effect as "urgent": no limit on priority.
  limits.NormalOnly = highest == "normal";
  // Has to wait until the new key's limits are read. It matters only for keys that may publish, as
  // zones and priority limit publishing.
  if (const std::optional<TApiKey> caller = CallerKey(request); caller && (scopes & ksPublish)) {
    const std::vector<std::string>& held = caller->Limits.Zones;
    // An empty list means every zone, so a caller held to zones must name some. Holding T1 and T2,
    // it may ask for T1, but not for T1 and T3, nor for no zones at all. Names are compared
    // exactly.
    bool within = held.empty() || !limits.Zones.empty();
    for (const std::string& zone : limits.Zones) within = within && (held.empty() || std::find(held.begin(), held.end(), zone) != held.end());
    if (!within || (caller->Limits.NormalOnly && !limits.NormalOnly))
      return SendError(403, "forbidden", TrFormat("密钥“%s”的发布范围有限,不能做出发布范围更大的密钥", caller->Name));
  }
  std::string secret, fault;
  // On success this fills the secret, on failure the fault that becomes the 400's message.
  if (!FConfig.AddApiKey(name, scopes, secret, fault, limits)) return SendError(400, "bad_request", fault);
  if (THttpReply refused; !SaveConfig(refused)) {
    // A key that is not on disk would stop working at the next start: it is not made at all.
    FConfig.RevokeApiKey(name);
    return refused;
  }
  // The secret goes into the reply only; the note beside it has just the name and scopes.
  return Noted(fmt::format("key {} added ({})", name, ScopeNames(scopes)),
               SendJson(201, ojson{{"name", name}, {"scopes", ScopeNames(scopes)}, {"key", secret}}));
}

// Gives no key for a call from within the process or while the service runs without keys.
// HandleKeyAdd then skips its comparisons with the caller.
std::optional<TApiKey> TTtsHttpServer::CallerKey(const THttpRequest& request) const {
  if (request.Peer.empty() || !FConfig.KeysRequired()) return std::nullopt;
  return FConfig.KeyFor(BearerToken(request.Header("Authorization")));
}

THttpReply TTtsHttpServer::HandleKeyRevoke(const THttpRequest& request) {
  const std::string prefix = "/v1/keys/";
  const std::string name = request.Path.size() > prefix.size() ? request.Path.substr(prefix.size()) : "";
  // Over HTTP the server never loses its last operator key: it would be left without keys, or
  // with keys nobody can manage.
  if (!request.Peer.empty()) {
    // One local list serves the search and both counts, so they agree with each other.
    const std::vector<TApiKey> keys = FConfig.ApiKeys();
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const TApiKey& k) { return k.Name == name; });
    // With "ops" as the only admin key and "tv" for display, revoking "ops" is refused and "tv"
    // may go. A lone key is refused whatever its scopes, by the size test below. An unknown name
    // passes here and ends in the 404.
    const bool lastAdmin = it != keys.end() && (it->Scopes & ksAdmin) &&
                           std::count_if(keys.begin(), keys.end(), [](const TApiKey& k) { return (k.Scopes & ksAdmin) != 0; }) == 1;
    if (lastAdmin || (it != keys.end() && keys.size() == 1))
      return SendError(409, "conflict",
                       TrFormat("“%s”是最后一个有 admin 权限的密钥:吊销了就没人能再管理密钥(或者服务不再要密钥)。先做一个新的 admin 密钥,或在本机用 kavro-server --revoke-key", name));
  }
  if (!FConfig.RevokeApiKey(name)) return SendError(404, "not_found", TrFormat("没有叫“%s”的密钥", ValidUtf8(name)));
  // Refused from now on even when config.json cannot be written; the error then says so.
  if (THttpReply refused; !SaveConfig(refused)) return refused;
  return Noted("key " + name + " revoked", SendJson(200, ojson{{"revoked", name}}));
}

}  // namespace kavro
