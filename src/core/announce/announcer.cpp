/*
 * Turns a list of chimes, pauses and spoken lines into one recording, without holding the caller
 * while the lines are synthesised. AnnounceAsync checks the parts and loads the chimes, then asks
 * the service for every line; the answers gather in a shared TRun that counts them down. The last
 * one to arrive either reports an error or passes the run to Assemble, which looks for a kept
 * announcement under a key over the parts and otherwise joins the pieces, shapes the whole and
 * stores a copy. Kept answers and measured loudnesses are shared between runs, the latter under a
 * lock.
 */
#include "announce/announcer.h"

#include <fmt/format.h>

#include <set>

#include "audio/answer_shaper.h"
#include "audio/audio_encoder.h"
#include "audio/loudness.h"
#include "audio/pcm_dsp.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "service/tts_service.h"
#include "types/sha256.h"

namespace kavro {
namespace {

constexpr std::int64_t kKeptBytes = 64LL * 1024 * 1024;  // whole announcements kept in memory
constexpr int kEdgeFadeMs = 5;  // keeps the joins between pieces from clicking
constexpr int kFallbackRate = 44100;
constexpr std::size_t kKeptLoudnesses = 16384;  // pieces whose loudness is remembered

}  // namespace

// The set only detects repeats; the order comes from the input, so "b", "", "a", "b" gives "b,a".
std::string JoinDistinct(const std::vector<std::string>& items) {
  std::set<std::string> seen;
  std::string joined;
  for (const std::string& item : items) {
    if (item.empty() || !seen.insert(item).second) continue;
    joined += (joined.empty() ? "" : ",") + item;
  }
  return joined;
}

// Both the check and the synthesis build their request here, so what was checked is what is asked
// for.
TTtsRequest LineRequest(const TAnnouncement& announcement, const TAnnouncementPart& part) {
  TTtsRequest line = part.Line;
  line.Format = afWav;
  line.Loudness = 0.0;  // levelled with the rest of the announcement
  line.SampleRate = announcement.SampleRate;
  return line;
}

// A loudness in the request wins even when it is 0. A setting counts only below 0: -20 gives -20,
// while 0 gives -16.
double AnnouncementTarget(const TAnnouncement& announcement, const TAppConfig& config) {
  if (announcement.Loudness) return *announcement.Loudness;
  const int setting = config.Settings().LoudnessLufs;
  return setting < 0 ? setting : kAnnouncementLufs;
}

void CheckParts(const TAnnouncement& announcement, TTtsService& service, TChimeLibrary& library,
                std::vector<TChimeAudio>& chimes) {
  CheckAnnouncement(announcement);
  // One slot for each part, so chimes are found by part index; the slots of lines and pauses stay
  // empty.
  chimes.assign(announcement.Parts.size(), {});
  for (std::size_t i = 0; i < announcement.Parts.size(); ++i) {
    const TAnnouncementPart& part = announcement.Parts[i];
    try {
      if (part.Kind == apChime) chimes[i] = library.Load(part.Chime, 0);
      if (part.Kind == apLine) service.CheckLine(LineRequest(announcement, part));
    } catch (const ETtsError& e) {
      // Adds the part's index to service errors; exceptions of other types pass through unchanged.
      throw EPartError(static_cast<int>(i), e);
    }
  }
}

double PieceTarget(TAnnouncementPartKind kind, double target) {
  return kind == apChime ? target - kChimeUnderSpeechLu : target;
}

namespace {

// An empty piece is only relabelled with the new rate, as there is nothing to resample.
void AtRate(TPcmBuffer& piece, int rate) {
  if (piece.SampleRate != rate && !piece.IsEmpty()) piece = Resample(piece, rate);
  piece.SampleRate = rate;
}

}  // namespace

void FitPiece(TPcmBuffer& piece, int rate, double target, bool pause) {
  AtRate(piece, rate);
  if (pause) return;
  FadeEdges(piece, kEdgeFadeMs);
  if (target < 0) LevelLoudness(piece, target, kTruePeakCeilingDbtp);
}

// The loudness is taken after resampling and fading, so a `measured` value must come from the same
// piece at the same rate. It is measured even when no gain follows, so that the caller can
// remember it.
double JoinPiece(TPcmBuffer& piece, int rate, double target, std::optional<double> measured) {
  AtRate(piece, rate);
  FadeEdges(piece, kEdgeFadeMs);
  const double lufs = measured ? *measured : IntegratedLoudness(piece);
  if (target < 0) GainToLoudness(piece, target, lufs);
  return lufs;
}

struct TAnnouncer::TRun {
  TAnnouncement Announcement;
  TAnswerDone Done;
  std::uint64_t Stamp = 0;
  // By part index; each slot is written by one callback before it counts down.
  std::vector<TChimeAudio> Chimes;
  std::vector<TAnswer> Lines;
  std::vector<std::exception_ptr> Errors;
  std::atomic<int> Pending{0};
};

TAnnouncer::TAnnouncer(const TAppConfig& config, TTtsService& service, TChimeLibrary& chimes)
    : FConfig(config), FService(service), FChimes(chimes), FAnswers(kKeptBytes) {}

void TAnnouncer::AnnounceAsync(const TAnnouncement& announcement, TAnswerDone done) {
  auto run = std::make_shared<TRun>();
  const std::size_t count = announcement.Parts.size();
  int lines = 0;
  try {
    CheckParts(announcement, FService, FChimes, run->Chimes);
    // The run keeps its own copy, because answers may arrive after the caller's announcement is
    // gone.
    run->Announcement = announcement;
    run->Stamp = FService.AnswerStamp();
    // Sized before any line is asked for: the callbacks write to separate slots without a lock, so
    // the vectors must not grow later.
    run->Lines.resize(count);
    run->Errors.resize(count);
    for (const auto& part : announcement.Parts) lines += part.Kind == apLine;
  } catch (...) {
    // `done` is moved into the run only after this block, so it can still be called here.
    return done(nullptr, std::current_exception());
  }
  run->Done = std::move(done);
  run->Pending = lines + 1;  // one for this call, so nothing is put together before every line is asked for
  const std::uint64_t group = ++FGroups;
  for (std::size_t i = 0; i < count; ++i) {
    if (announcement.Parts[i].Kind != apLine) continue;
    TTtsRequest line = LineRequest(announcement, announcement.Parts[i]);
    line.QueueGroup = group;
    // The callback holds the run alive by its shared pointer but the announcer only by `this`, so
    // the announcer must outlive its pending lines.
    FService.SynthesizeAsync(line, [this, run, i](TAnswer answer, std::exception_ptr error) {
      run->Lines[i] = std::move(answer);
      run->Errors[i] = std::move(error);
      LineAnswered(run);
    });
  }
  LineAnswered(run);
}

void TAnnouncer::LineAnswered(const std::shared_ptr<TRun>& run) {
  // With two lines the count starts at 3, and only the caller that takes it from 1 to 0 goes on.
  // The acquire-release order lets that caller see the slots the others wrote.
  if (run->Pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Errors are searched by part index, not by arrival: if parts 1 and 3 both fail, part 1 is
  // reported.
  for (std::size_t i = 0; i < run->Errors.size(); ++i) {
    if (!run->Errors[i]) continue;
    try {
      std::rethrow_exception(run->Errors[i]);
    } catch (const ETtsError& e) {
      return run->Done(nullptr, std::make_exception_ptr(EPartError(static_cast<int>(i), e)));
    } catch (...) {
      return run->Done(nullptr, std::current_exception());
    }
  }
  FService.RunBlocking([this, run] {
    try {
      Assemble(*run);
    } catch (...) {
      run->Done(nullptr, std::current_exception());
    }
  });
}

void TAnnouncer::Assemble(const TRun& run) {
  const TAnnouncement& announcement = run.Announcement;
  const double target = AnnouncementTarget(announcement, FConfig);
  const std::size_t count = announcement.Parts.size();

  // The key names every piece exactly: a line by its entity tag, a chime by its file's version.
  std::string key = fmt::format("{}|{}|{}", AudioFormatName(announcement.Format), target, announcement.SampleRate);
  int rate = announcement.SampleRate;
  for (std::size_t i = 0; i < count; ++i) {
    const TAnnouncementPart& part = announcement.Parts[i];
    if (part.Kind == apChime) key += "|c:" + run.Chimes[i].Version;
    if (part.Kind == apPause) key += fmt::format("|p:{}", part.PauseMs);
    if (part.Kind != apLine) continue;
    key += "|l:" + run.Lines[i]->ETag;
    // Without a requested rate the first line sets it, and later pieces are resampled to match:
    // lines at 24000 and 44100 Hz give 24000.
    if (rate <= 0) rate = run.Lines[i]->SampleRate;
  }
  if (rate <= 0) rate = kFallbackRate;
  const std::string etag = "a-" + Sha256Hex(key).substr(0, 32);
  const bool keep = FConfig.Settings().CacheEnabled;
  // The lookup has to wait until here, since the key needs the entity tags of all the lines.
  if (keep)
    if (TAnswer kept = FAnswers.Get(etag, run.Stamp)) return run.Done(std::move(kept), nullptr);

  TPcmBuffer whole;
  whole.SampleRate = rate;
  auto result = std::make_shared<TTtsResult>();
  std::vector<std::string> voices, engines;
  for (std::size_t i = 0; i < count; ++i) {
    const TAnnouncementPart& part = announcement.Parts[i];
    TPcmBuffer piece;
    if (part.Kind == apPause) {
      piece = TPcmBuffer::Silence(rate, part.PauseMs);
    } else if (part.Kind == apChime) {
      piece = run.Chimes[i].Pcm;
    } else {
      const TTtsResult& line = *run.Lines[i];
      if (!ParseWav(line.Audio, piece))
        throw EPartError(static_cast<int>(i), ETtsError(ecEngineFailed, Tr("缓存里的音频读不出来,无法转换格式")));
      voices.push_back(line.VoiceId);
      engines.push_back(line.Engine);
      result->SynthMs += line.SynthMs;
      if (result->Language.empty()) result->Language = line.Language;
    }
    if (part.Kind == apPause) {
      piece.SampleRate = rate;
    } else {
      // The rate is in the name but the target is not: the loudness kept is the one before the
      // gain, so it serves announcements at any target.
      const std::string name = fmt::format("{}@{}", part.Kind == apChime ? "c:" + run.Chimes[i].Version
                                                                         : "l:" + run.Lines[i]->ETag, rate);
      const std::optional<double> known = KnownLoudness(name);
      const double lufs = JoinPiece(piece, rate, PieceTarget(part.Kind, target), known);
      if (!known) KeepLoudness(name, lufs);
    }
    // Both ends are read from the growing whole, so each part starts exactly where the one before
    // ended: a 1000 ms chime and a 500 ms pause give 0-1000 and 1000-1500.
    const int startMs = whole.DurationMs();
    whole.Data.insert(whole.Data.end(), piece.Data.begin(), piece.Data.end());
    result->PartMs.emplace_back(startMs, whole.DurationMs());
  }
  // Every piece is at the target already: the whole is about there too.
  ShapeAnswer(*result, whole,
              {1.0f, smEngine, announcement.Format, target < 0 ? target : 0.0,
               target < 0 ? std::optional<double>(target) : std::nullopt});
  result->VoiceId = JoinDistinct(voices);
  result->Engine = JoinDistinct(engines);
  result->ETag = etag;
  ++FAssembled;
  // The copy has to be stored before the next line moves the result away.
  if (keep) FAnswers.Put(etag, KeptCopy(*result), run.Stamp);
  run.Done(std::move(result), nullptr);
}

std::optional<double> TAnnouncer::KnownLoudness(const std::string& piece) {
  std::lock_guard guard(FLoudnessLock);
  const auto it = FPieceLoudness.find(piece);
  if (it == FPieceLoudness.end()) return std::nullopt;
  return it->second;
}

void TAnnouncer::KeepLoudness(const std::string& piece, double lufs) {
  std::lock_guard guard(FLoudnessLock);
  // Emptying the whole map keeps it bounded without tracking which pieces are still in use.
  if (FPieceLoudness.size() >= kKeptLoudnesses) FPieceLoudness.clear();  // measured again when next met
  FPieceLoudness[piece] = lufs;
}

TTtsResult TAnnouncer::Announce(const TAnnouncement& announcement) {
  return AwaitAnswer([&](TAnswerDone done) { AnnounceAsync(announcement, std::move(done)); });
}

}  // namespace kavro
