#pragma once
// Makes announcements: every line through the service as any client's line (routing,
// cache, one synthesis for any number of askers), chimes from the chime library, pauses
// as silence; each piece brought to the target by a gain, the whole levelled and encoded.
// Whole announcements are kept in memory under a key over their parts, so one asked for
// again is neither synthesised nor put together twice.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "announce/announcement.h"
#include "announce/chime_library.h"
#include "cache/answer_cache.h"
#include "config/app_config.h"
#include "service/request_merger.h"

namespace kavro {

class TTtsService;

// The loudness an announcement is levelled to: its own, else the setting's, else the usual.
double AnnouncementTarget(const TAnnouncement& announcement, const TAppConfig& config);
// Every part checked before anything is made: a missing chime or voice raises EPartError
// with its index. The chimes are loaded into `chimes` by part index.
void CheckParts(const TAnnouncement& announcement, TTtsService& service, TChimeLibrary& library,
                std::vector<TChimeAudio>& chimes);
// A line as an announcement asks the service for it: WAV, not levelled, at its rate.
TTtsRequest LineRequest(const TAnnouncement& announcement, const TAnnouncementPart& part);
// The distinct non-empty items, in the order first seen, joined with commas.
std::string JoinDistinct(const std::vector<std::string>& items);
// A piece as it joins an announcement: at `rate`, its edges faded unless it is a pause,
// levelled to `target` when that is below 0.
void FitPiece(TPcmBuffer& piece, int rate, double target, bool pause);
// A piece as it joins an announcement that is levelled as a whole afterwards: at `rate`, its
// edges faded, and brought to `target` (when below 0) by a plain gain from its loudness,
// measured unless `measured` gives it. Returns the loudness the piece had before the gain.
double JoinPiece(TPcmBuffer& piece, int rate, double target, std::optional<double> measured);
// The loudness a piece of kind `kind` is levelled to within an announcement levelled to `target`.
double PieceTarget(TAnnouncementPartKind kind, double target);

class TAnnouncer {
 public:
  TAnnouncer(const TAppConfig& config, TTtsService& service, TChimeLibrary& chimes);

  // `done` is called exactly once, from any thread. Errors of a part are EPartError.
  void AnnounceAsync(const TAnnouncement& announcement, TAnswerDone done);
  // Waits for the answer; never call it from the service's own threads.
  TTtsResult Announce(const TAnnouncement& announcement);
  // Announcements put together from their parts (not answered from memory).
  std::int64_t Assembled() const { return FAssembled; }

 private:
  struct TRun;
  void LineAnswered(const std::shared_ptr<TRun>& run);
  void Assemble(const TRun& run);
  std::optional<double> KnownLoudness(const std::string& piece);
  void KeepLoudness(const std::string& piece, double lufs);

  const TAppConfig& FConfig;
  TTtsService& FService;
  TChimeLibrary& FChimes;
  TAnswerCache FAnswers;
  std::atomic<std::int64_t> FAssembled{0};
  std::atomic<std::uint64_t> FGroups{0};  // the last queue group handed out
  std::mutex FLoudnessLock;  // guards FPieceLoudness
  // The loudness of pieces measured before, by piece (a line's entity tag or a chime's
  // version, and the rate): lines that return in other announcements are not measured again.
  std::unordered_map<std::string, double> FPieceLoudness;
};

}  // namespace kavro
