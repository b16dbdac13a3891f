#pragma once
// A whole announcement as clients ask for it: chimes, pauses and lines in order, played as
// one recording at one loudness.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/tts_types.h"

namespace kavro {

enum TAnnouncementPartKind : std::uint8_t { apChime, apPause, apLine };

struct TAnnouncementPart {
  TAnnouncementPartKind Kind = apLine;
  std::string Chime;  // apChime: its name
  int PauseMs = 0;    // apPause
  TTtsRequest Line;   // apLine: routed and cached as any line; its format and loudness are the whole's

  static TAnnouncementPart MakeChime(std::string name);
  static TAnnouncementPart MakePause(int ms);
  static TAnnouncementPart MakeLine(TTtsRequest line);
};

struct TAnnouncement {
  std::vector<TAnnouncementPart> Parts;
  TAudioFormat Format = afWav;
  // Target in LUFS; 0 = not levelled; unset = the loudness setting, or public-address level.
  std::optional<double> Loudness;
  int SampleRate = 0;  // 0: the lines' own rate
};

constexpr int kMaxAnnouncementParts = 32;
constexpr int kMaxPauseMs = 10000;
// Where announcements are levelled when neither the request nor the settings name a target.
constexpr double kAnnouncementLufs = -16;
// Chimes sit this far under the speech.
constexpr double kChimeUnderSpeechLu = 3;

// A failure of one part: the part's own error with the part's index (from 0) in front.
class EPartError : public ETtsError {
 public:
  EPartError(int part, const ETtsError& cause);
  int Part;
};

// Raises when the announcement cannot be made as it stands: no parts, too many, or a part
// that is empty or out of range (EPartError).
void CheckAnnouncement(const TAnnouncement& announcement);

}  // namespace kavro
