/*
 * Talks to a sharing service over HTTP and arranges the lists it returns. HubList fetches and
 * ParseHubList turns the JSON into items; HubArrange and CollectDistinct then work on those items
 * in memory, without the network. HubDownload streams an item's Url into a file, while HubUpload
 * sends a pack and receives the DeleteKey that HubDelete later needs. Failures come back as
 * translated text in an error field or parameter, and most are also logged for the network calls
 * that list or upload.
 */
#include "online/hub_client.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "config/json_file.h"
#include "i18n/catalogue.h"
#include "i18n/network_texts.h"
#include "log/app_log.h"
#include "platform/http_client.h"
#include "online/model_catalogue.h"
#include "platform/files.h"
#include "types/text.h"
#include "kavro_version.h"

namespace kavro {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSource = "hub";

// A transfer that keeps moving may take as long as it needs; one that stalls for
// `stallMs` is given up.
THttpOptions HubOptions(int stallMs) {
  THttpOptions options(10000, 0);
  options.StallMs = stallMs;
  options.FollowRedirects = true;
  return options;
}

// A base without a query gets "?", as in "hub.php?a=list"; one that already has a "?" gets "&".
std::string WithQuery(const std::string& base, const std::string& query) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string ServiceError(const json& doc) {
  const std::string error = JsonTextMember(doc, "error");
  return error.empty() ? Tr("社区服务报告了一个错误") : error;
}

THubItem ItemFromJson(const json& o) {
  THubItem item;
  item.Id = JsonTextMember(o, "id");
  item.UserId = JsonTextMember(o, "userId");
  item.Title = JsonTextMember(o, "title");
  item.Language = JsonTextMember(o, "language");
  item.Gender = JsonTextMember(o, "gender");
  item.Note = JsonTextMember(o, "note");
  item.AppVersion = JsonTextMember(o, "appVersion");
  item.FileName = JsonTextMember(o, "file");
  item.Url = JsonTextMember(o, "url");
  // An absent member leaves the default of THubItem in place.
  if (const json* v = JsonMember(o, "voices")) JsonToInt(*v, item.Voices);
  if (const json* v = JsonMember(o, "bindings")) JsonToInt(*v, item.Bindings);
  if (const json* v = JsonMember(o, "downloads")) JsonToInt(*v, item.Downloads);
  int size = 0;
  if (const json* v = JsonMember(o, "size"); v && JsonToInt(*v, size)) item.Size = size;
  // A date that cannot be read is reset to 0, which sorts after later dates under hsNewest and
  // before them under hsOldest.
  if (!ParseIso8601(JsonTextMember(o, "createdAt"), item.CreatedAt)) item.CreatedAt = 0;
  return item;
}

// Ordinal, with ASCII letters folded to one case.
int CompareText(const std::string& a, const std::string& b) { return LowerAscii(a).compare(LowerAscii(b)); }

}  // namespace

std::string HubKindName(THubKind kind) { return kind == hkBroadcasts ? "broadcasts" : "voices"; }

std::string HubKindDisplay(THubKind kind) { return kind == hkBroadcasts ? Tr("广播") : Tr("音色"); }

std::string THubItem::Describe() const { return UserId.empty() ? Title : Title + "  @" + UserId; }

// All conditions that are set must hold, and an empty one accepts everything. The three fields
// compare whole values, while Text may match anywhere in the title, user id or note: " Anna "
// finds "Joanna".
bool THubFilter::Matches(const THubItem& item) const {
  if (!Language.empty() && !SameTextIgnoreCase(Language, item.Language)) return false;
  if (!Gender.empty() && !SameTextIgnoreCase(Gender, item.Gender)) return false;
  if (!UserId.empty() && !SameTextIgnoreCase(UserId, item.UserId)) return false;
  const std::string text = LowerAscii(Trim(Text));
  if (text.empty()) return true;
  for (const auto* field : {&item.Title, &item.UserId, &item.Note})
    if (LowerAscii(*field).find(text) != std::string::npos) return true;
  return false;
}

// An unreadable body and an answer without a true "ok" both fail, the second with the service's
// own message when it gives one. A missing or non-array "items" is still a success with an empty
// list.
THubResult ParseHubList(const std::string& body) {
  THubResult result;
  json doc;
  if (!ParseJsonText(body, doc) || !doc.is_object()) {
    result.Error = Tr("无法读取社区服务的响应");
    return result;
  }
  const json* ok = JsonMember(doc, "ok");
  if (!ok || !JsonToBool(*ok)) {
    result.Error = ServiceError(doc);
    return result;
  }
  result.Ok = true;
  if (const json* items = JsonMember(doc, "items"); items && items->is_array())
    for (const auto& element : *items) {
      if (!element.is_object()) continue;
      THubItem item = ItemFromJson(element);
      // Entries without an id or a download address are dropped silently, so callers can rely on
      // both being filled.
      if (!item.Id.empty() && !item.Url.empty()) result.Items.push_back(std::move(item));
    }
  return result;
}

THubResult HubList(const std::string& hubUrl, THubKind kind, const std::atomic<bool>* cancel) {
  THttpOptions options = HubOptions(20000);
  options.Cancel = cancel;
  const THttpResponse response = HttpRequest("GET", WithQuery(hubUrl, "a=list&kind=" + HubKindName(kind)), "", {}, options);
  THubResult result;
  // A cancelled call returns with Ok false and an empty Error, which lets the caller tell it from
  // a failure.
  if (response.Aborted) return result;
  if (!response.Transferred) {
    result.Error = FailureText(response);
    TAppLog::WarnFmt(kSource, "list failed: %s", FailureText(response));
    return result;
  }
  // Only a 200 body is parsed; for other statuses the number alone is reported.
  if (response.Status != 200) {
    result.Error = TrFormat("社区服务返回了 %d", response.Status);
    TAppLog::WarnFmt(kSource, "list failed: HTTP %d", response.Status);
    return result;
  }
  result = ParseHubList(response.Body);
  if (result.Ok) TAppLog::InfoFmt(kSource, "listed %d %s share(s)", result.Items.size(), HubKindName(kind));
  return result;
}

bool HubDownload(const THubItem& item, const std::string& destination, std::string& error,
                 const std::atomic<bool>* cancel) {
  if (item.Url.empty()) {
    error = Tr("这个条目没有下载地址");
    return false;
  }
  const fs::path path(destination);
  std::error_code ec;
  // The error code is not checked here, because a folder that could not be made shows up when the
  // file is opened.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Opening empties the destination before the transfer starts, and a failed transfer removes it,
  // so an earlier file at this path does not survive a failed download.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = std::generic_category().message(errno);
    return false;
  }
  THttpSink sink;
  // Accepts nothing but a 200, so that the page of an error answer is not taken for the pack.
  sink.Begin = [](long status, std::int64_t) { return status == 200; };
  sink.Write = [&](const char* data, std::size_t size) { return static_cast<bool>(out.write(data, size)); };
  // The progress callback doubles as the cancel check; without a flag it keeps returning true.
  sink.Progress = [cancel](std::int64_t) { return !(cancel && cancel->load()); };
  const THttpResponse response = HttpGetStream(item.Url, HubOptions(120000), sink);
  // Closing writes out what is still buffered and may fail, for instance on a full disk. It has to
  // come before the test of `out` below, or such a loss would pass as success.
  out.close();
  if (response.Transferred && response.Status == 200 && out) {
    TAppLog::InfoFmt(kSource, "downloaded %s (%d bytes)", item.FileName, SafeFileSize(destination));
    return true;
  }
  // The cause is picked in order: no answer, then a wrong status, and what remains is a failed
  // write, reported as an I/O error.
  error = !response.Transferred ? FailureText(response)
          : response.Status != 200 ? TrFormat("下载失败（HTTP %d）", response.Status)
                                   : std::generic_category().message(EIO);
  fs::remove(destination, ec);
  return false;
}

// Checks the size locally, reads the whole pack into memory, sends it as a form and then sorts the
// answer by status. The outcome is a success, a duplicate or an Error text; a duplicate has Ok
// false and no Error, so callers must look at Duplicate as well.
THubUploadResult HubUpload(const std::string& hubUrl, const THubUpload& upload, const std::atomic<bool>* cancel) {
  THubUploadResult result;
  const std::int64_t size = SafeFileSize(upload.PackPath);
  // SafeFileSize gives -1 for a missing path and for anything that is not a regular file.
  if (size < 0) {
    result.Error = Tr("要上传的文件不见了");
    return result;
  }
  if (size > kHubUploadLimit) {
    // The divisor turns bytes into MB, so 12582912 bytes read "12.0". The literal 10 is
    // kHubUploadLimit in the same unit and has to change along with it, here and in the text for
    // status 413.
    result.Error = TrFormat("这个包有 %.1f MB，超过了 %d MB 的上限。", size / 1048576.0, 10) + "\n" +
                   Tr("请改用 mp3 参考音频，或者去掉几段录音 —— 同样的录音，wav 比 mp3 大好几倍。");
    return result;
  }
  TBytes bytes;
  // The file can vanish or become unreadable after the size check, so the exception is turned into
  // an Error.
  try {
    bytes = ReadFileBytes(upload.PackPath);
  } catch (const std::exception& e) {
    result.Error = Tr("要上传的文件读不出来:") + e.what();
    return result;
  }
  // Each part lists its name, content type, file name and data. Only the pack fills the middle
  // two; the others are plain fields.
  std::vector<THttpPart> parts = {
      {"kind", "", "", HubKindName(upload.Kind)},
      {"fp", "", "", upload.Fingerprint},
      {"userid", "", "", upload.UserId},
      {"title", "", "", upload.Title},
      {"note", "", "", upload.Note},
      {"language", "", "", upload.Language},
      {"gender", "", "", upload.Gender},
      {"voices", "", "", std::to_string(upload.Voices)},
      {"bindings", "", "", std::to_string(upload.Bindings)},
      {"appversion", "", "", KAVRO_VERSION_TEXT},
      {"file", "application/octet-stream", fs::path(upload.PackPath).filename().string(),
       std::string(bytes.begin(), bytes.end())},
  };
  THttpOptions options = HubOptions(180000);
  options.Cancel = cancel;
  const THttpResponse response = HttpPostMultipart(WithQuery(hubUrl, "a=upload"), parts, options);
  if (!response.Transferred) {
    result.Error = FailureText(response);
    TAppLog::WarnFmt(kSource, "upload failed: %s", FailureText(response));
    return result;
  }
  json doc;
  // Parsed before the status is examined, because both 200 and 409 read the object. A body that is
  // not an object is an error for 200, but merely leaves the details empty for 409.
  const bool isObject = ParseJsonText(response.Body, doc) && doc.is_object();
  if (response.Status == 200) {
    if (!isObject) {
      result.Error = Tr("无法读取社区服务的响应");
    } else if (const json* ok = JsonMember(doc, "ok"); ok && JsonToBool(*ok)) {
      result.Ok = true;
      result.Id = JsonTextMember(doc, "id");
      result.Url = JsonTextMember(doc, "url");
      result.DeleteKey = JsonTextMember(doc, "deleteKey");
      TAppLog::InfoFmt(kSource, "uploaded share %s", result.Id);
    } else {
      result.Error = ServiceError(doc);
    }
    return result;
  }
  // The service already holds this pack; the fields describe the existing share, and DupMine stays
  // false unless the answer says otherwise.
  if (response.Status == 409) {
    result.Duplicate = true;
    if (isObject) {
      result.Id = JsonTextMember(doc, "existingId");
      result.DupTitle = JsonTextMember(doc, "existingTitle");
      result.DupUser = JsonTextMember(doc, "existingUser");
      if (const json* mine = JsonMember(doc, "mine")) result.DupMine = JsonToBool(*mine);
    }
    return result;
  }
  // A 415 gets its own text only when the body contains the marker; any other 415 falls through to
  // the general message.
  if (response.Status == 429)
    result.Error = Tr("上传太频繁了 —— 请稍后再试（每小时 5 次）。");
  else if (response.Status == 413)
    result.Error = TrFormat("服务器认为这个包太大，拒绝了（上限 %d MB）。", 10);
  else if (response.Status == 415 && response.Body.find("one_per_upload") != std::string::npos)
    result.Error = Tr("每次只能上传一个 —— 这个包里不止一个。请分开上传。");
  else
    result.Error = TrFormat("上传失败（HTTP %d）", response.Status);
  TAppLog::WarnFmt(kSource, "upload failed: HTTP %d %s", response.Status, Utf16Prefix(response.Body, 200));
  return result;
}

// Without a key it fails before any request is sent. Success is judged by the status alone, and
// the answer's body is not read.
bool HubDelete(const std::string& hubUrl, const std::string& deleteKey, std::string& error) {
  if (deleteKey.empty()) {
    error = Tr("没有删除凭据 —— 只能撤下在这台电脑上上传的分享。");
    return false;
  }
  std::string body = "{\"deleteKey\":";
  AppendJsonString(body, deleteKey);
  body += "}";
  const THttpResponse response = HttpRequest("POST", WithQuery(hubUrl, "a=delete"), body,
                                             {"Content-Type: application/json"}, HubOptions(30000));
  if (!response.Transferred) {
    error = FailureText(response);
    return false;
  }
  if (response.Status != 200) {
    error = TrFormat("删除失败（HTTP %d）", response.Status);
    return false;
  }
  TAppLog::Info(kSource, "share deleted");
  return true;
}

// Returns a filtered and sorted copy, leaving `items` untouched.
std::vector<THubItem> HubArrange(const std::vector<THubItem>& items, const THubFilter& filter, THubSort sort) {
  std::vector<THubItem> list;
  std::copy_if(items.begin(), items.end(), std::back_inserter(list), [&](const THubItem& i) { return filter.Matches(i); });
  auto before = [sort](const THubItem& a, const THubItem& b) {
    int order = 0;
    switch (sort) {
      // Each case gives a negative, zero or positive order. For hsOldest with dates 5 and 3 the
      // first test fails and 5 > 3 yields 1, so the first item goes later.
      case hsOldest: order = a.CreatedAt < b.CreatedAt ? -1 : a.CreatedAt > b.CreatedAt; break;
      case hsDownloads: order = a.Downloads > b.Downloads ? -1 : a.Downloads < b.Downloads; break;
      case hsTitle: order = CompareText(a.Title, b.Title); break;
      case hsUploader: order = CompareText(a.UserId, b.UserId); break;
      // Covers hsNewest and any value without a case of its own.
      default: order = a.CreatedAt > b.CreatedAt ? -1 : a.CreatedAt < b.CreatedAt; break;
    }
    if (order != 0) return order < 0;
    // Ties are settled by id, so the result does not depend on the order in which the service sent
    // items with different ids.
    return a.Id < b.Id;
  };
  std::stable_sort(list.begin(), list.end(), before);
  return list;
}

// Values that differ only in ASCII case count as one, and the spelling met first is kept: "EN",
// "en", "" gives just "EN".
std::vector<std::string> CollectDistinct(const std::vector<THubItem>& items, THubField field) {
  std::vector<std::string> values;
  std::set<std::string> seen;
  for (const auto& item : items) {
    const std::string& value = field == hfLanguage ? item.Language : item.UserId;
    if (!value.empty() && seen.insert(LowerAscii(value)).second) values.push_back(value);
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  return values;
}

std::vector<std::string> HubLanguages(const std::vector<THubItem>& items) { return CollectDistinct(items, hfLanguage); }

std::vector<std::string> HubUploaders(const std::vector<THubItem>& items) { return CollectDistinct(items, hfUploader); }

}  // namespace kavro
