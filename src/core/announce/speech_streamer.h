#pragma once
// Answers sent while they are made: a line or an announcement cut into sentences, each
// sentence asked of the service as a line of its own (so it is merged with identical
// requests and kept in the disk cache), the next one made while the last is sent. The whole
// answer is kept in memory once complete (when the voices spoke it, not a stand-in, and it is
// not long), so the same request asked again under the same bindings is an ordinary hit.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "announce/announcement.h"
#include "announce/chime_library.h"
#include "cache/answer_cache.h"
#include "config/app_config.h"
#include "types/answer.h"
#include "types/piece_source.h"
#include "types/place_shares.h"

namespace kavro {

class TTtsService;
struct TStreamPlan;

// How a streamed answer starts: exactly one of the members is set.
struct TStreamStart {
  TAnswer Kept;                         // the whole answer, made before
  std::shared_ptr<TPieceSource> Body;   // the answer, once its first sentence exists
  TAnswer First;                        // that first sentence, for what the header says of it
  int SampleRate = 0;                   // the rate of every piece of Body
  int Sentences = 0;
  std::exception_ptr Error;             // why nothing can be sent
};
// Called exactly once, from any thread.
using TStreamReady = std::function<void(TStreamStart)>;

class TSpeechStreamer {
 public:
  TSpeechStreamer(const TAppConfig& config, TTtsService& service, TChimeLibrary& chimes);

  // False for formats that cannot be sent before their end is known (FLAC).
  static bool CanStream(TAudioFormat format);
  // What one client may have open of the streams: per address, and per key.
  static constexpr int kStreamsPerAddress = 16;
  static constexpr int kStreamsPerKey = 32;
  // A line, sentence by sentence, each levelled to the request's target; it takes a place
  // from each of `shares` (the caller's address and key) while it is open.
  void StreamLine(const TTtsRequest& request, std::vector<TPlaceShare> shares, TStreamReady ready);
  // An announcement, part by part and each line sentence by sentence, each piece levelled
  // as the announcement's pieces are. Errors of a part are EPartError.
  void StreamAnnouncement(const TAnnouncement& announcement, std::vector<TPlaceShare> shares, TStreamReady ready);

 private:
  void Start(std::shared_ptr<TStreamPlan> plan, TStreamReady ready);

  const TAppConfig& FConfig;
  TTtsService& FService;
  TChimeLibrary& FChimes;
  std::shared_ptr<TAnswerCache> FAnswers;  // whole streamed answers; shared with the streams under way
  std::shared_ptr<TPlaceShares> FPlaces;  // streams under way; shared with them
  // Queue groups of streams, apart from those of announcements by the top bit.
  static constexpr std::uint64_t kStreamGroups = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> FGroups{0};
};

}  // namespace kavro
