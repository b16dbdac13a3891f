// The board the display screens show: what an announcement puts on it, the board as a zone's
// screens show it, its events as they happen, and the screens' page.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "log/app_log.h"
#include "reading/text_script.h"
#include "types/text.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A line sent without a language is shown under the language its script shows.
std::string LineLanguage(const TTtsRequest& line) {
  // The order is the line's own language, then its script, then "en". BoardDraft and
  // PlaceLanguages both group lines by this result, so they must keep sharing it or times would
  // miss their texts.
  if (!line.Language.empty()) return line.Language;
  const std::string language = LanguageByScript(line.Text);
  return language.empty() ? "en" : language;
}

// A zone in the query: empty for every zone.
std::string ZoneParam(const THttpRequest& request) {
  const std::string zone = QueryParam(request.RawQuery, "zone");
  // A bad name raises instead of returning a reply, and the handlers that call this don't catch it
  // themselves.
  if (!zone.empty() && !ValidZone(zone))
    ETtsError::Raise_(ecBadRequest, TrFormat("区域名“%s”不对:要 1 到 32 个字母、数字、-、_ 或 .,以字母或数字开头",
                                             Utf16Prefix(ValidUtf8(zone), 40)));
  return zone;
}

// The entry `publisher` acts on (its own, or any for an operator); nothing, with the 404 or 403
// to send in `refused`, otherwise.
std::optional<TBoardEntry> OwnEntry(const TBoard& board, const std::string& id, const TPublisher& publisher,
                                    const char* action, const std::string& notYours, THttpReply& refused) {
  // Callers test the returned entry first: `refused` is filled only when nothing comes back. An
  // unknown id gets its 404 before any rights are looked at.
  std::optional<TBoardEntry> entry = board.Find(id);
  if (!entry) {
    refused = SendError(404, "not_found", TrFormat("公告板上没有“%s”这条广播", Utf16Prefix(ValidUtf8(id), 40)));
  } else if (!MayWithdraw(publisher, *entry)) {
    TAppLog::WarnFmt("audit", "%s: refused to %s board %s of %s", publisher.Who, action, entry->Id, entry->Publisher);
    // A caller who may publish hears that the entry belongs to someone else. One who may not hears
    // the reason PublisherOf recorded, which is set whenever May is false.
    refused = SendError(403, "forbidden", publisher.May ? notYours : publisher.Why);
    entry.reset();
  }
  return entry;
}

}  // namespace

// Builds the entry without an id or publisher, and its texts start at -1, meaning not yet placed.
// Lines "A" (zh), "B" (en), "C" (zh) give two texts: zh "A C", then en "B".
TBoardEntry BoardDraft(const TDisplayRequest& display, const TAnnouncement& announcement,
                       const std::vector<std::pair<std::string, std::string>>* written, bool spoken) {
  TBoardEntry entry;
  entry.Zones = display.Zones;
  entry.Priority = display.Priority;
  entry.ExpiresS = display.ExpiresS;
  entry.Spoken = spoken;
  entry.Follow = display.Follow;
  // The lines of each language, in the order first spoken; a template's own text where it has one.
  for (const TAnnouncementPart& part : announcement.Parts) {
    if (part.Kind != apLine) continue;
    const std::string language = LineLanguage(part.Line);
    auto found = std::find_if(entry.Texts.begin(), entry.Texts.end(), [&](const TBoardText& t) { return t.Language == language; });
    if (found == entry.Texts.end()) found = entry.Texts.insert(entry.Texts.end(), TBoardText{language, "", -1, -1});
    found->Text += (found->Text.empty() ? "" : " ") + Trim(part.Line.Text);
  }
  // Written text replaces the joined lines only for a language that is also spoken. Other
  // languages in it are ignored, and an empty one leaves the spoken words in place.
  if (written)
    for (TBoardText& text : entry.Texts)
      for (const auto& [language, writtenText] : *written)
        if (language == text.Language && !writtenText.empty()) text.Text = writtenText;
  return entry;
}

// Times are matched to parts by index, so a list of another size is ignored and the texts stay
// unplaced. Each language gets one span from its earliest start to its latest end: zh parts at
// 0-2000 and 5000-7000 give 0-7000, even with English at 2000-5000 in between.
void PlaceLanguages(TBoardEntry& entry, const TAnnouncement& announcement, const std::vector<std::pair<int, int>>& partMs) {
  if (partMs.size() != announcement.Parts.size()) return;
  for (std::size_t i = 0; i < partMs.size(); ++i) {
    const TAnnouncementPart& part = announcement.Parts[i];
    if (part.Kind != apLine) continue;
    const std::string language = LineLanguage(part.Line);
    for (TBoardText& text : entry.Texts) {
      if (text.Language != language) continue;
      if (text.StartMs < 0 || partMs[i].first < text.StartMs) text.StartMs = partMs[i].first;
      if (partMs[i].second > text.EndMs) text.EndMs = partMs[i].second;
    }
  }
}

// Takes a copy, so the caller's entry keeps its times. Running PlaceLanguages on the result would
// lower the starts but could never change the ends, since no int exceeds the maximum.
TBoardEntry Placed(TBoardEntry entry) {
  for (TBoardText& text : entry.Texts) text.StartMs = text.EndMs = std::numeric_limits<int>::max();
  return entry;
}

// Raises at the first text that is too long; one of exactly maxLength passes. Length is counted in
// UTF-16 units, line by line rather than over the joined text, and written texts are measured even
// for languages that are not spoken.
void CheckBoardTexts(const TAnnouncement& announcement, const std::vector<std::pair<std::string, std::string>>* written,
                     int maxLength) {
  const auto check = [maxLength](const std::string& text) {
    const int length = Utf16Length(text);
    if (length > maxLength)
      ETtsError::Raise_(ecTextTooLong, TrFormat("屏幕上的一段文字有 %d 个字符,超过了 synthesis.maxTextLength 的 %d", length, maxLength));
  };
  for (const TAnnouncementPart& part : announcement.Parts)
    if (part.Kind == apLine) check(Trim(part.Line.Text));
  if (written)
    for (const auto& [language, text] : *written) check(text);
}

std::string ZoneList(const std::vector<std::string>& zones) {
  std::string out;
  for (const std::string& zone : zones) out += (out.empty() ? "" : ", ") + zone;
  return out.empty() ? "(every zone)" : out;
}

// The log line names entry.Publisher as the one who acted, so a caller reporting someone else's
// action must put the actor there first. An empty `why` means success and logs at info level,
// anything else as a warning.
void AuditBoard(const char* what, const TBoardEntry& entry, int status, const std::string& why) {
  const std::string id = entry.Id.empty() ? "(none)" : entry.Id;
  const char* priority = entry.Priority == bpUrgent ? "urgent" : "normal";
  if (why.empty())
    TAppLog::InfoFmt("audit", "%s: board %s %s (zones %s, priority %s) -> %d", entry.Publisher, id, what,
                     ZoneList(entry.Zones), priority, status);
  else
    TAppLog::WarnFmt("audit", "%s: board %s %s (zones %s, priority %s) -> %d: %s", entry.Publisher, id, what,
                     ZoneList(entry.Zones), priority, status, why);
}

TPublisher TTtsHttpServer::PublisherFor(const THttpRequest& request) const {
  return PublisherOf(CallerKey(request), FConfig.KeysRequired(), request.Peer, FConfig.Settings());
}

std::optional<THttpReply> TTtsHttpServer::SpeakingRefusal(const THttpRequest& request) const {
  const std::optional<TApiKey> key = CallerKey(request);
  // Only the scope of a presented key is judged here; a request without a key passes.
  if (!key || (key->Scopes & ksSpeak)) return std::nullopt;
  return SendError(403, "forbidden", TrFormat("密钥“%s”没有这个接口要的 %s 权限", key->Name, std::string("speak")));
}

// Counts changes per publisher in a window of 60 seconds that opens with the first one. With a
// limit of 3, calls at 0, 10 and 20 s pass and one at 30 s is refused; at 60 s a new window opens.
// Refused calls raise the count but don't extend the window. A limit of 0 or less turns the check
// off.
std::optional<THttpReply> TTtsHttpServer::PublishingOverLimit(const std::string& who) {
  const int limit = FConfig.With([](const TSettings& s) { return s.PublishPerMinute; });
  if (limit <= 0) return std::nullopt;
  const auto now = FNow();
  {
    std::lock_guard lock(FLock);
    // Expired windows must go before try_emplace, which would otherwise find the old one and keep
    // adding to its count. The sweep also stops the map from growing with publishers that no
    // longer call.
    std::erase_if(FPublished, [&](const auto& item) { return now - item.second.first >= std::chrono::seconds(60); });
    auto [it, fresh] = FPublished.try_emplace(who, now, 0);
    if (++it->second.second <= limit) return std::nullopt;
  }
  TAppLog::WarnFmt("audit", "%s: refused to change the board: over server.publishPerMinute (%d)", who, limit);
  THttpReply reply = SendError(429, "rate_limited", TrFormat("一分钟里最多发布或撤下 %d 次(server.publishPerMinute);请稍后再试", limit));
  reply.Headers.emplace_back("Retry-After", "60");
  return reply;
}

void TTtsHttpServer::HandleBoardWithdraw(const THttpRequest& request, const TRespond& respond) {
  const std::string id = request.Path.size() > 10 ? request.Path.substr(10) : "";  // after "/v1/board/"
  const TPublisher publisher = PublisherFor(request);
  THttpReply refused;
  const std::optional<TBoardEntry> entry =
      OwnEntry(FParts.Board, id, publisher, "withdraw", Tr("只有发布这条广播的人或管理员能撤下它"), refused);
  if (!entry) return respond(std::move(refused));
  // Counted only after the ownership check, so a refused attempt on someone else's entry doesn't
  // use up the caller's allowance.
  if (std::optional<THttpReply> over = PublishingOverLimit(publisher.Who)) return respond(std::move(*over));
  // The board works on this copy, while `entry` keeps the original publisher for the audit line.
  // The copy's publisher is overwritten only after Withdraw has run, so the board still receives
  // the real owner.
  TBoardEntry withdrawn = *entry;
  try {
    FParts.Board.Withdraw(withdrawn);
  } catch (const ETtsError& e) {
    withdrawn.Publisher = publisher.Who;
    AuditBoard("not withdrawn", withdrawn, e.HttpStatus(), e.what());
    return respond(SendError(e.HttpStatus(), ErrorCodeName(e.FCode), e.what()));
  }
  withdrawn.Publisher = publisher.Who;
  AuditBoard(("withdrawn (published by " + entry->Publisher + ")").c_str(), withdrawn, 200);
  respond(SendJson(200, ojson{{"withdrawn", entry->Id}}));
}

void TTtsHttpServer::HandleBoardPlaying(const THttpRequest& request, const TRespond& respond) {
  const std::string rest = request.Path.size() > 10 ? request.Path.substr(10) : "";  // after "/v1/board/"
  const std::size_t slash = rest.find('/');
  // The remainder must be exactly an id and "/playing": "abc/playing" gives the id "abc", while
  // "abc/x/playing" is a 404.
  if (slash == std::string::npos || rest.substr(slash) != "/playing")
    return respond(SendError(404, "not_found", "no such path: " + ValidUtf8(request.Path)));
  const std::string id = rest.substr(0, slash);
  int offset = 0;
  if (!Trim(request.Body).empty()) {
    json doc;
    THttpReply error;
    if (!ParseJsonBody(request.Body, doc, error)) return respond(std::move(error));
    if (const auto member = doc.find("offset_ms"); member != doc.end()) {
      // A value that isn't a number becomes -1 and fails the range check with the rest. 1500.0 is
      // accepted and 1500.5 is not. The upper bound, 24 hours in milliseconds, also keeps the cast
      // to int in range.
      const double ms = member->is_number() ? member->get<double>() : -1;
      if (ms != std::floor(ms) || ms < 0 || ms > 86400000)
        return respond(SendError(400, "bad_request", Tr("offset_ms 要是 0 到 86400000 之间的整数(毫秒):从音频的哪里开始播放")));
      offset = static_cast<int>(ms);
    }
  }
  const TPublisher publisher = PublisherFor(request);
  THttpReply refused;
  const std::optional<TBoardEntry> entry =
      OwnEntry(FParts.Board, id, publisher, "report playing", Tr("只有发布这条广播的人或管理员能报告它在播放"), refused);
  if (!entry) return respond(std::move(refused));
  // Both are required: the entry must follow playback and have speech to follow. Checking this
  // before the limit keeps a pointless report from being counted.
  if (entry->Follow != bfPlaying || !entry->Spoken)
    return respond(SendError(409, "conflict", Tr("这条广播的屏幕跟着发布的时间走(display.follow 不是 playing),不收播放报告")));
  if (std::optional<THttpReply> over = PublishingOverLimit(publisher.Who)) return respond(std::move(*over));
  try {
    const TBoardEntry playing = FParts.Board.Playing(*entry, offset);
    respond(SendJson(200, ojson{{"playing", playing.Id}, {"started_at_ms", playing.StartedAtMs}}));
  } catch (const ETtsError& e) {
    respond(SendError(e.HttpStatus(), ErrorCodeName(e.FCode), e.what()));
  }
}

THttpReply TTtsHttpServer::HandleBoard(const THttpRequest& request) {
  return MakeReply(200, "application/json; charset=utf-8", BoardViewJson(FParts.Board.View(ZoneParam(request))));
}

THttpReply TTtsHttpServer::HandleBoardEvents(const THttpRequest& request) {
  const std::string zone = ZoneParam(request);
  std::string last = Trim(request.Header("Last-Event-ID"));
  // Browsers send the header by themselves when an event stream reconnects, but a page can't set
  // it on the first connection, so the query offers the same value. The header wins when both are
  // present.
  if (last.empty()) last = QueryParam(request.RawQuery, "last_event_id");
  std::optional<std::int64_t> after;
  if (!last.empty()) {
    std::int64_t seq = 0;
    const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), seq);
    // The whole text must be consumed, so "12x" is refused although 12 parses, as are negative and
    // overflowing numbers. With no value at all `after` stays unset, which is distinct from 0.
    if (error != std::errc() || end != last.data() + last.size() || seq < 0)
      ETtsError::Raise_(ecBadRequest, TrFormat("Last-Event-ID 要是公告板事件的编号(非负整数),不是“%s”",
                                               Utf16Prefix(ValidUtf8(last), 40)));
    after = seq;
  }
  const TSettings settings = FConfig.Settings();
  const int limit = settings.MaxBoardClients;
  // Every address and key has its share, so that one client never shuts a terminal's screens out.
  const std::vector<TPlaceShare> shares = ClientShares(request, settings.BoardClientsPerAddress, settings.BoardClientsPerKey);
  std::string holder;
  std::shared_ptr<TPieceSource> stream = FBoardStreams.Open(zone, after, limit, shares, &holder);
  // No stream means a limit was hit, and `holder` tells which: empty for the overall limit (503),
  // otherwise the key or address whose share is full (429). The substr calls below strip "key " (4
  // characters) or "address " (8), so they depend on those prefixes.
  if (!stream) {
    const bool byKey = holder.rfind("key ", 0) == 0;
    THttpReply busy =
        holder.empty()
            ? SendError(503, "busy", TrFormat("已经有 %d 个屏幕在跟着公告板,到了 server.maxBoardClients 的上限;稍后再连", limit))
            : SendError(429, "busy",
                        byKey ? TrFormat("密钥“%s”已经有 %d 个屏幕在跟着公告板,到了 server.boardClientsPerKey 的上限:给每组屏幕一个自己的 display 密钥",
                                         holder.substr(4), settings.BoardClientsPerKey)
                              : TrFormat("地址 %s 已经有 %d 个屏幕在跟着公告板,到了 server.boardClientsPerAddress 的上限",
                                         holder.substr(8), settings.BoardClientsPerAddress));
    TAppLog::WarnFmt("board", "refused a screen: %s", holder.empty() ? "server.maxBoardClients reached" : holder + " holds its share");
    busy.Headers.emplace_back("Retry-After", "10");
    return busy;
  }
  THttpReply reply;
  reply.ContentType = "text/event-stream; charset=utf-8";
  reply.Headers.emplace_back("Cache-Control", "no-cache");
  // Asks a reverse proxy that honours this header not to buffer, since held-back events would
  // reach the screens late.
  reply.Headers.emplace_back("X-Accel-Buffering", "no");
  reply.Stream = std::move(stream);
  return reply;
}

THttpReply TTtsHttpServer::HandleDisplay(const std::string& path) const {
  std::string name = path.size() > 9 ? path.substr(9) : "";  // after "/display/"
  if (name.empty()) name = "index.html";
  // texts.json is shared with the console; other names are looked up under the display folder, so
  // "/display/a.js" becomes "/console/display/a.js".
  return FConsole.Answer(name == "texts.json" ? "/console/texts.json" : "/console/display/" + name);
}

}  // namespace kavro
