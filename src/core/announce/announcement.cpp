/*
 * Builds the parts of an announcement and rejects a request that cannot be made before any work is
 * spent on it. Each factory fills only the field that belongs to its kind and leaves the rest at
 * their defaults. The check looks at the request as a whole first, then walks the parts in order
 * and stops at the first bad one, whose index travels in the error.
 */
#include "announce/announcement.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "types/names.h"

namespace kavro {

TAnnouncementPart TAnnouncementPart::MakeChime(std::string name) {
  TAnnouncementPart part;
  part.Kind = apChime;
  part.Chime = std::move(name);
  return part;
}

TAnnouncementPart TAnnouncementPart::MakePause(int ms) {
  TAnnouncementPart part;
  part.Kind = apPause;
  part.PauseMs = ms;
  return part;
}

TAnnouncementPart TAnnouncementPart::MakeLine(TTtsRequest line) {
  TAnnouncementPart part;
  part.Kind = apLine;
  part.Line = std::move(line);
  return part;
}

// The cause's code is kept, so callers can still tell an empty text from a bad request.
EPartError::EPartError(int part, const ETtsError& cause)
    : ETtsError(cause.FCode, TrFormat("第 %d 段:%s", part, cause.what())), Part(part) {}

namespace {

// The pauses of one announcement together.
constexpr int kMaxTotalPauseMs = 30000;

}  // namespace

void CheckAnnouncement(const TAnnouncement& announcement) {
  const auto count = static_cast<int>(announcement.Parts.size());
  if (count == 0) ETtsError::Raise_(ecBadRequest, Tr("广播词里没有任何段落"));
  if (count > kMaxAnnouncementParts)
    ETtsError::Raise_(ecBadRequest, TrFormat("广播词有 %d 段,超过了 %d 段的上限", count, kMaxAnnouncementParts));
  CheckSampleRate(announcement.SampleRate);
  // Pauses cost output, not synthesis: their sum is bounded so a small request never asks for
  // hundreds of megabytes of silence.
  int pauses = 0;
  // Clamping keeps a negative pause from offsetting a long one and the sum far from overflow.
  // Three pauses of 10,000 ms just pass; one more millisecond raises.
  for (const TAnnouncementPart& part : announcement.Parts)
    if (part.Kind == apPause) pauses += std::clamp(part.PauseMs, 0, kMaxPauseMs);
  if (pauses > kMaxTotalPauseMs)
    ETtsError::Raise_(ecBadRequest, TrFormat("停顿加起来最多 %d 秒", kMaxTotalPauseMs / 1000));
  for (int i = 0; i < count; ++i) {
    const TAnnouncementPart& part = announcement.Parts[i];
    if (part.Kind == apPause && (part.PauseMs < 0 || part.PauseMs > kMaxPauseMs))
      throw EPartError(i, ETtsError(ecBadRequest, TrFormat("停顿要在 0 到 %d 毫秒之间", kMaxPauseMs)));
    if (part.Kind == apChime && Trim(part.Chime).empty())
      throw EPartError(i, ETtsError(ecBadRequest, Tr("没有给出提示音的名字")));
    if (part.Kind == apLine && Trim(part.Line.Text).empty())
      throw EPartError(i, ETtsError(ecEmptyText, Tr("没有要合成的文字")));
  }
}

}  // namespace kavro
