/*
 * Resolves a caller into one publisher record, and the publish and withdraw checks then read only
 * that record. Its Who text doubles as the owner's identity: withdrawing compares it character for
 * character with the name stored on the entry, so changing its wording would cut publishers off
 * from their earlier entries.
 */
#include "http/board_rights.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "platform/address_list.h"

namespace kavro {

TPublisher PublisherOf(const std::optional<TApiKey>& key, bool keysRequired, const std::string& peer,
                       const TSettings& settings) {
  TPublisher out;
  if (peer.empty()) {
    out.Who = "this process";
    out.May = out.Admin = true;
    return out;
  }
  const bool adminAddress = TAddressList::Parse(settings.AdminFrom).Contains(peer);
  if (keysRequired) {
    if (!key) {
      out.Who = "address " + peer;
      out.Why = Tr("这个服务需要 API 密钥:请求要带 Authorization: Bearer <密钥>");
      return out;
    }
    out.Who = "key " + key->Name;
    out.May = (key->Scopes & ksPublish) != 0;
    // Admin needs both the scope and an address in server.adminFrom. It is independent of May, so
    // a key can take others' entries off without being able to publish.
    out.Admin = (key->Scopes & ksAdmin) != 0 && adminAddress;
    out.Limits = key->Limits;
    if (!out.May) out.Why = TrFormat("密钥“%s”没有 publish 权限:只有带 publish 权限的密钥能往屏幕上发布广播", key->Name);
    return out;
  }
  out.Who = "address " + peer;
  out.Admin = adminAddress;
  out.May = adminAddress || TAddressList::Parse(settings.PublishFrom).Contains(peer);
  if (!out.May)
    out.Why = TrFormat("只有 server.publishFrom 和 server.adminFrom 里的地址能往屏幕上发布广播(现在是:%s);%s 不在其中",
                       TypedSettingText(settings, "server.publishFrom"), peer);
  return out;
}

std::string DisplayRefusal(const TPublisher& publisher, const TDisplayRequest& display) {
  if (!publisher.May) return publisher.Why;
  const std::vector<std::string>& allowed = publisher.Limits.Zones;
  // An empty list sets no zone restriction. With a and b allowed, a request for a and c is refused
  // whole, naming c.
  if (!allowed.empty())
    for (const std::string& zone : display.Zones)
      if (std::find(allowed.begin(), allowed.end(), zone) == allowed.end()) {
        std::string listed;
        for (const std::string& z : allowed) listed += (listed.empty() ? "" : ", ") + z;
        return TrFormat("%s 只能发布到这些区域:%s;不能发布到“%s”", publisher.Who, listed, zone);
      }
  if (publisher.Limits.NormalOnly && display.Priority == bpUrgent)
    return TrFormat("%s 只能发布 normal 的广播,不能发布 urgent 的", publisher.Who);
  return "";
}

bool MayWithdraw(const TPublisher& publisher, const TBoardEntry& entry) {
  // An entry without a publisher can be taken off by an admin only.
  return publisher.Admin || (publisher.May && !entry.Publisher.empty() && entry.Publisher == publisher.Who);
}

}  // namespace kavro
