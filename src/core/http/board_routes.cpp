// The board the display screens show: what an announcement puts on it, the board as a zone's
// screens show it, its events as they happen, and the screens' page.
#include <algorithm>
#include <charconv>

#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "reading/text_script.h"
#include "types/text.h"

namespace kavro {
namespace {

// A line sent without a language is shown under the language its script shows.
std::string LineLanguage(const TTtsRequest& line) {
  if (!line.Language.empty()) return line.Language;
  const std::string language = LanguageByScript(line.Text);
  return language.empty() ? "en" : language;
}

// A zone in the query: empty for every zone.
std::string ZoneParam(const THttpRequest& request) {
  const std::string zone = QueryParam(request.RawQuery, "zone");
  if (!zone.empty() && !ValidZone(zone))
    ETtsError::Raise_(ecBadRequest, TrFormat("区域名“%s”不对:要 1 到 32 个字母、数字、-、_ 或 .,以字母或数字开头",
                                             Utf16Prefix(ValidUtf8(zone), 40)));
  return zone;
}

}  // namespace

TBoardEntry BoardDraft(const TDisplayRequest& display, const TAnnouncement& announcement,
                       const std::vector<std::pair<std::string, std::string>>* written, bool spoken) {
  TBoardEntry entry;
  entry.Zones = display.Zones;
  entry.Priority = display.Priority;
  entry.ExpiresS = display.ExpiresS;
  entry.Spoken = spoken;
  // The lines of each language, in the order first spoken; a template's own text where it has one.
  for (const TAnnouncementPart& part : announcement.Parts) {
    if (part.Kind != apLine) continue;
    const std::string language = LineLanguage(part.Line);
    auto found = std::find_if(entry.Texts.begin(), entry.Texts.end(), [&](const TBoardText& t) { return t.Language == language; });
    if (found == entry.Texts.end()) found = entry.Texts.insert(entry.Texts.end(), TBoardText{language, "", -1, -1});
    found->Text += (found->Text.empty() ? "" : " ") + Trim(part.Line.Text);
  }
  if (written)
    for (TBoardText& text : entry.Texts)
      for (const auto& [language, writtenText] : *written)
        if (language == text.Language && !writtenText.empty()) text.Text = writtenText;
  return entry;
}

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

THttpReply TTtsHttpServer::HandleBoard(const THttpRequest& request) {
  return MakeReply(200, "application/json; charset=utf-8", BoardViewJson(FParts.Board.View(ZoneParam(request))));
}

THttpReply TTtsHttpServer::HandleBoardEvents(const THttpRequest& request) {
  const std::string zone = ZoneParam(request);
  std::string last = Trim(request.Header("Last-Event-ID"));
  if (last.empty()) last = QueryParam(request.RawQuery, "last_event_id");
  std::optional<std::int64_t> after;
  if (!last.empty()) {
    std::int64_t seq = 0;
    const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), seq);
    if (error != std::errc() || end != last.data() + last.size() || seq < 0)
      ETtsError::Raise_(ecBadRequest, TrFormat("Last-Event-ID 要是公告板事件的编号(非负整数),不是“%s”",
                                               Utf16Prefix(ValidUtf8(last), 40)));
    after = seq;
  }
  const int limit = FConfig.With([](const TSettings& s) { return s.MaxBoardClients; });
  std::shared_ptr<TPieceSource> stream = FBoardStreams.Open(zone, after, limit);
  if (!stream) {
    THttpReply busy = SendError(503, "busy", TrFormat("已经有 %d 个屏幕在跟着公告板,到了 server.maxBoardClients 的上限;稍后再连", limit));
    busy.Headers.emplace_back("Retry-After", "10");
    return busy;
  }
  THttpReply reply;
  reply.ContentType = "text/event-stream; charset=utf-8";
  reply.Headers.emplace_back("Cache-Control", "no-cache");
  reply.Headers.emplace_back("X-Accel-Buffering", "no");
  reply.Stream = std::move(stream);
  return reply;
}

THttpReply TTtsHttpServer::HandleDisplay(const std::string& path) const {
  std::string name = path.size() > 9 ? path.substr(9) : "";  // after "/display/"
  if (name.empty()) name = "index.html";
  return FConsole.Answer(name == "texts.json" ? "/console/texts.json" : "/console/display/" + name);
}

}  // namespace kavro
