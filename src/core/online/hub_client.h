#pragma once
#include <atomic>
// The community hub client: list, download, upload and take down shared clone packs, and
// filter and sort a fetched list. Calls block; none raises.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kavro {

enum THubKind : std::uint8_t { hkVoices, hkBroadcasts };
std::string HubKindName(THubKind kind);     // wire name
std::string HubKindDisplay(THubKind kind);  // UI language

struct THubItem {
  std::string Id;
  std::string UserId;
  std::string Title;
  std::string Language;
  std::string Gender;
  int Voices = 0;
  int Bindings = 0;
  std::string Note;
  std::string AppVersion;
  std::string FileName;
  std::int64_t Size = 0;
  int Downloads = 0;
  TDateTime CreatedAt = 0;  // local time; 0 when missing or unreadable
  std::string Url;

  std::string Describe() const;
};

enum THubSort : std::uint8_t { hsNewest, hsOldest, hsDownloads, hsTitle, hsUploader };

struct THubFilter {
  std::string Text;
  std::string Language;
  std::string Gender;
  std::string UserId;

  bool Matches(const THubItem& item) const;
};

struct THubResult {
  bool Ok = false;
  std::string Error;
  std::vector<THubItem> Items;
};

struct THubUploadResult {
  bool Ok = false;
  std::string Error;
  std::string Id;
  std::string Url;
  std::string DeleteKey;
  bool Duplicate = false;
  std::string DupTitle;
  std::string DupUser;
  bool DupMine = false;
};

struct THubUpload {
  THubKind Kind = hkVoices;
  std::string PackPath;
  std::string UserId;
  std::string Title;
  std::string Note;
  std::string Language;
  std::string Gender;
  std::string Fingerprint;
  int Voices = 0;
  int Bindings = 0;
};

inline constexpr std::int64_t kHubUploadLimit = 10485760;

// `hubUrl` is the service address (ending in "/API/hub.php"). `cancel`, when given, stops
// the transfer soon after it turns true (the result is then not Ok).
THubResult HubList(const std::string& hubUrl, THubKind kind, const std::atomic<bool>* cancel = nullptr);
// Parses a list answer's body (status 200).
THubResult ParseHubList(const std::string& body);
// `cancel`, when given, stops the transfer once set; the partial file is removed.
bool HubDownload(const THubItem& item, const std::string& destination, std::string& error,
                 const std::atomic<bool>* cancel = nullptr);
// `cancel`, when given, stops the upload soon after it turns true.
THubUploadResult HubUpload(const std::string& hubUrl, const THubUpload& upload,
                           const std::atomic<bool>* cancel = nullptr);
bool HubDelete(const std::string& hubUrl, const std::string& deleteKey, std::string& error);

std::vector<THubItem> HubArrange(const std::vector<THubItem>& items, const THubFilter& filter, THubSort sort);
enum THubField : std::uint8_t { hfLanguage, hfUploader };
std::vector<std::string> CollectDistinct(const std::vector<THubItem>& items, THubField field);
std::vector<std::string> HubLanguages(const std::vector<THubItem>& items);
std::vector<std::string> HubUploaders(const std::vector<THubItem>& items);

}  // namespace kavro
