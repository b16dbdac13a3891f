#include "announce/speech_streamer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "announce/announcer.h"
#include "audio/answer_shaper.h"
#include "audio/audio_encoder.h"
#include "audio/wav.h"
#include "i18n/catalogue.h"
#include "reading/sentence_split.h"
#include "service/tts_service.h"
#include "types/names.h"
#include "types/sha256.h"

namespace kavro {

// One piece of a streamed answer, in speaking order: a sentence for the service, or audio
// at hand (a chime, a pause).
struct TStreamPart {
  std::optional<TTtsRequest> Line;
  TPcmBuffer Audio;
  int PauseMs = -1;     // a pause: silence this long, made at the answer's rate
  double Target = 0;    // levelled to this here when below 0
  int PartIndex = -1;   // the announcement part it belongs to; -1 in a line
};

struct TStreamPlan {
  std::vector<TStreamPart> Parts;
  TAudioFormat Format = afWav;
  int SampleRate = 0;  // 0: the first sentence's
  std::string Key;     // the whole answer's key in memory
  std::vector<TPlaceShare> Shares;  // whose places it takes
  std::uint64_t Stamp = 0;
  bool Keep = false;
};

namespace {

constexpr std::int64_t kKeptBytes = 64LL * 1024 * 1024;  // whole streamed answers kept in memory
constexpr int kFallbackRate = 44100;
// A whole answer longer than this many samples is not kept: a stream holds no more of what it sent.
constexpr std::size_t kWholeSamples = 512 * 1024;
// Streams open at once; more are refused until one ends.
constexpr int kMaxOpenStreams = 64;
// A text is made in at most about this many pieces: a short sentence goes out together with
// the next when the text has more, so that a text of many tiny sentences is one synthesis
// and one cache file per piece of useful size, not per "Yes."
constexpr std::size_t kMaxPieces = 32;

// The bindings as they are now: a whole answer kept under them is not one after they change.
std::string BindingsDigest(const TAppConfig& config) {
  std::string joined;
  for (const auto& list : {config.AirlinesSnapshot(), config.DefaultsSnapshot()}) {
    for (const auto& [key, voice] : list) joined += key + "=" + voice + "\n";
    joined += "|";
  }
  return Sha256Hex(joined).substr(0, 16);
}

// Why a stream found no place: all are taken, or the holder named has its share open.
std::string NoPlaceText(const std::string& holder) {
  if (holder.rfind("key ", 0) == 0)
    return TrFormat("密钥“%s”已经开着 %d 个流(每个密钥的上限);等其中一个结束再试", holder.substr(4),
                    TSpeechStreamer::kStreamsPerKey);
  if (holder.rfind("address ", 0) == 0)
    return TrFormat("地址 %s 已经开着 %d 个流(每个地址的上限);等其中一个结束再试", holder.substr(8),
                    TSpeechStreamer::kStreamsPerAddress);
  return TrFormat("同时打开的流已有 %d 个,请稍后再试", kMaxOpenStreams);
}

// Whether a stand-in spoke the answer (the placeholder, espeak-ng, or a deadline's fallback):
// never kept as the voice's whole answer.
bool StoodIn(const TTtsResult& answer) {
  return !answer.Fallback.empty() || answer.Engine == FallbackVoiceName(fvEspeak) ||
         answer.Engine == FallbackVoiceName(fvPlaceholder);
}

// The text in pieces to make one after another: its sentences, the short ones joined to the next.
std::vector<std::string> Pieces(const std::string& text) {
  const std::size_t least = text.size() / kMaxPieces;
  std::vector<std::string> pieces;
  for (std::string& sentence : SplitSentences(text)) {
    if (!pieces.empty() && !pieces.back().empty() && pieces.back().size() < least) {
      // Sentences in a script with spaces between words keep one between them.
      if (static_cast<unsigned char>(pieces.back().back()) < 0x80) pieces.back() += ' ';
      pieces.back() += sentence;
    } else {
      pieces.push_back(std::move(sentence));
    }
  }
  return pieces;
}

// What makes a line what it is, for the key of a whole answer: what Describe names (language,
// gender, voice, speed, style, text) and the members it leaves out.
std::string LineKey(const TTtsRequest& r) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.Describe(), r.Airline, r.SampleRate, r.Seed, static_cast<int>(r.Format),
                     r.Loudness ? fmt::format("{}", *r.Loudness) : "-",
                     r.AviationReading ? (*r.AviationReading ? "1" : "0") : "-", r.DeadlineMs);
}

// A WAV header for audio of unknown length: both sizes at their largest, as streaming
// players expect.
std::string StreamingWavHeader(int rate) {
  TPcmBuffer empty;
  empty.SampleRate = rate;
  const TBytes header = PcmToWav(empty);
  std::string out(header.begin(), header.end());
  for (const std::size_t at : {std::size_t{4}, std::size_t{40}}) out.replace(at, 4, "\xFF\xFF\xFF\xFF");
  return out;
}

std::string ErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// One streamed answer under way. Sentences are made one after another, each started when
// the one before is made, and at most one made sentence waits for the client.
class TSpeechStream final : public TPieceSource, public std::enable_shared_from_this<TSpeechStream> {
 public:
  // Its place among the open streams is taken already; it gives it back when it ends.
  TSpeechStream(TTtsService& service, std::shared_ptr<TAnswerCache> kept, std::shared_ptr<TPlaceShares> places,
                std::shared_ptr<TStreamPlan> plan, TStreamReady ready)
      : FService(service), FKept(std::move(kept)), FPlaces(std::move(places)), FPlan(std::move(plan)), FReady(std::move(ready)) {
    FMade.resize(FPlan->Parts.size());
    for (const auto& part : FPlan->Parts) FSentences += part.Line.has_value();
  }
  ~TSpeechStream() override { FPlaces->Release(FPlan->Shares); }
  TSpeechStream(const TSpeechStream&) = delete;
  TSpeechStream& operator=(const TSpeechStream&) = delete;

  void Begin() {
    if (FSentences > 0) return Launch();
    // Chimes and pauses only: nothing to wait for.
    FRate = FPlan->SampleRate > 0 ? FPlan->SampleRate : kFallbackRate;
    PrepareAudioParts();
    TStreamReady ready;
    {
      std::lock_guard lock(FLock);
      FStarted = true;
      ready = std::move(FReady);
    }
    ready({nullptr, shared_from_this(), nullptr, FRate, 0, nullptr});
  }

  void Next(std::function<void(TPiece)> give) override {
    const auto self = shared_from_this();  // whoever asked may let go of the stream once it has its piece
    {
      std::lock_guard lock(FLock);
      FGive = std::move(give);
    }
    TryGive();
    Launch();
  }

  void Cancel() override {
    std::lock_guard lock(FLock);
    FCancelled = true;
    FGive = nullptr;
  }

 private:
  // Starts the next sentence when it is due: none running, the stream going on, and no more
  // than one made sentence waiting to be sent.
  void Launch() {
    std::size_t index = 0;
    {
      std::lock_guard lock(FLock);
      if (FCancelled || FError || FRunning) return;
      const auto& parts = FPlan->Parts;
      while (FNextLine < parts.size() && !parts[FNextLine].Line) ++FNextLine;
      if (FNextLine == parts.size()) return;
      int waiting = 0;
      for (std::size_t i = FNextOut; i < FNextLine; ++i) waiting += FMade[i].has_value();
      if (waiting > 1) return;
      index = FNextLine++;
      FRunning = true;
    }
    FService.SynthesizeAsync(*FPlan->Parts[index].Line,
                             [self = shared_from_this(), index](TAnswer answer, std::exception_ptr error) {
                               self->OnSentence(index, std::move(answer), std::move(error));
                             });
  }

  void OnSentence(std::size_t index, TAnswer answer, std::exception_ptr error) {
    const TStreamPart& part = FPlan->Parts[index];
    TPcmBuffer pcm;
    if (!error && !ParseWav(answer->Audio, pcm))
      error = std::make_exception_ptr(ETtsError(ecEngineFailed, Tr("缓存里的音频读不出来,无法转换格式")));
    if (error && part.PartIndex >= 0) {
      try {
        std::rethrow_exception(error);
      } catch (const ETtsError& e) {
        error = std::make_exception_ptr(EPartError(part.PartIndex, e));
      } catch (...) {
      }
    }
    bool first = false;
    {
      std::lock_guard lock(FLock);
      first = !FStarted && !error && FRate == 0;
      if (first) FRate = FPlan->SampleRate > 0 ? FPlan->SampleRate : pcm.SampleRate;
    }
    if (!error) {
      FitPiece(pcm, FRate, part.Target, false);
      if (first) PrepareAudioParts();  // no piece is handed out before FStarted
    }
    TStreamReady ready;
    {
      std::lock_guard lock(FLock);
      FRunning = false;
      if (error) {
        if (!FError) FError = error;
      } else {
        FMade[index] = std::move(pcm);
        if (StoodIn(*answer)) FStoodIn = true;
        FVoices.push_back(answer->VoiceId);
        FEngines.push_back(answer->Engine);
        FSynthMs += answer->SynthMs;
        if (!FFirst) FFirst = answer;
      }
      if (!FStarted) {
        FStarted = true;
        ready = std::move(FReady);
      }
    }
    if (ready) {
      if (error) return ready({nullptr, nullptr, nullptr, 0, 0, error});
      ready({nullptr, shared_from_this(), answer, FRate, FSentences, nullptr});
    }
    TryGive();
    Launch();
  }

  // Chimes and pauses at the answer's rate, levelled; before the first piece goes out.
  void PrepareAudioParts() {
    for (auto& part : FPlan->Parts) {
      if (part.Line) continue;
      if (part.PauseMs >= 0) part.Audio = TPcmBuffer::Silence(FRate, part.PauseMs);
      FitPiece(part.Audio, FRate, part.Target, part.PauseMs >= 0);
    }
  }

  // Hands the client everything made since its last piece, when it waits for one.
  void TryGive() {
    std::function<void(TPiece)> give;
    TPcmBuffer joined;
    joined.SampleRate = FRate;
    bool last = false, first = false, stoodIn = false;
    std::string why;
    {
      std::lock_guard lock(FLock);
      if (!FGive || !FStarted || FCancelled) return;
      const auto& parts = FPlan->Parts;
      while (FNextOut < parts.size()) {
        const TStreamPart& part = parts[FNextOut];
        const TPcmBuffer* audio = part.Line ? (FMade[FNextOut] ? &*FMade[FNextOut] : nullptr) : &part.Audio;
        if (!audio) break;
        joined.Data.insert(joined.Data.end(), audio->Data.begin(), audio->Data.end());
        FMade[FNextOut].reset();
        ++FNextOut;
      }
      // Sentences are made in order, so with an error nothing after the first unmade one comes.
      const bool failed = FError && FNextOut < parts.size() && !FRunning;
      last = FNextOut == parts.size() || failed;
      if (joined.Data.empty() && !last) return;
      if (failed) why = ErrorText(FError);
      first = !FSentAny;
      FSentAny = true;
      stoodIn = FStoodIn;
      give = std::move(FGive);
      FGive = nullptr;
    }
    TPiece piece;
    piece.Last = last;
    piece.Error = why;
    try {
      piece.Bytes = Encode(joined, first);
    } catch (const std::exception& e) {
      piece.Last = true;
      piece.Error = e.what();
    }
    // Only the one holding `give` gets here, and the next `give` comes after this one is called.
    // What was sent is held for the whole answer only while it may be kept.
    FKeepWhole = FKeepWhole && FPlan->Keep && !stoodIn && FWhole.Data.size() + joined.Data.size() <= kWholeSamples;
    if (FKeepWhole)
      FWhole.Data.insert(FWhole.Data.end(), joined.Data.begin(), joined.Data.end());
    else
      TPcmBuffer().Data.swap(FWhole.Data);
    if (piece.Last && piece.Error.empty() && FKeepWhole) KeepWhole();
    give(std::move(piece));
  }

  std::string Encode(const TPcmBuffer& pcm, bool first) const {
    const TAudioFormat format = FPlan->Format;
    std::string out = first && format == afWav ? StreamingWavHeader(FRate) : "";
    if (pcm.Data.empty()) return out;
    const TBytes bytes = EncodeAudio(pcm, format == afWav ? afPcm : format);
    return out.append(bytes.begin(), bytes.end());
  }

  // The whole answer in memory, as an ordinary answer to the same request asked again.
  void KeepWhole() {
    FWhole.SampleRate = FRate;
    TTtsResult whole;
    ShapeAnswer(whole, FWhole, {1.0f, smEngine, FPlan->Format, 0});
    whole.VoiceId = JoinDistinct(FVoices);
    whole.Engine = JoinDistinct(FEngines);
    whole.SynthMs = FSynthMs;
    if (FFirst) whole.Language = FFirst->Language;
    whole.ETag = "s-" + Sha256Hex(FPlan->Key).substr(0, 32);
    FKept->Put(whole.ETag, KeptCopy(whole), FPlan->Stamp);
  }

  TTtsService& FService;
  std::shared_ptr<TAnswerCache> FKept;
  std::shared_ptr<TPlaceShares> FPlaces;  // streams under way, this one counted
  std::shared_ptr<TStreamPlan> FPlan;  // its audio parts are prepared once, before FStarted
  int FSentences = 0;
  int FRate = 0;       // set once, before FStarted
  TPcmBuffer FWhole;   // by whoever holds the client's `give`
  bool FKeepWhole = true;  // by whoever holds the client's `give`

  std::mutex FLock;  // guards every field below
  TStreamReady FReady;
  std::vector<std::optional<TPcmBuffer>> FMade;  // by part: sentences made and not yet sent
  std::size_t FNextOut = 0;   // the first part not yet sent
  std::size_t FNextLine = 0;  // the first part not yet asked of the service
  bool FRunning = false;      // a sentence is being made
  bool FStarted = false;      // FReady has been called
  bool FCancelled = false;
  bool FSentAny = false;
  bool FStoodIn = false;  // a stand-in spoke a sentence
  std::exception_ptr FError;
  std::function<void(TPiece)> FGive;
  std::vector<std::string> FVoices, FEngines;
  int FSynthMs = 0;
  TAnswer FFirst;
};

}  // namespace

TSpeechStreamer::TSpeechStreamer(const TAppConfig& config, TTtsService& service, TChimeLibrary& chimes)
    : FConfig(config),
      FService(service),
      FChimes(chimes),
      FAnswers(std::make_shared<TAnswerCache>(kKeptBytes)),
      FPlaces(std::make_shared<TPlaceShares>()) {}

bool TSpeechStreamer::CanStream(TAudioFormat format) { return format != afFlac; }

void TSpeechStreamer::StreamLine(const TTtsRequest& request, std::vector<TPlaceShare> shares, TStreamReady ready) {
  auto plan = std::make_shared<TStreamPlan>();
  plan->Shares = std::move(shares);
  try {
    FService.CheckLine(request);
    TTtsRequest line = request;
    line.Tidy();  // a leading "[style]" becomes every sentence's style
    line.Format = afWav;
    plan->Format = request.Format;
    plan->SampleRate = request.SampleRate;
    plan->Key = "line|" + LineKey(request);
    for (std::string& sentence : Pieces(line.Text)) {
      line.Text = std::move(sentence);
      plan->Parts.push_back({line, {}, -1, 0, -1});
    }
  } catch (...) {
    return ready({nullptr, nullptr, nullptr, 0, 0, std::current_exception()});
  }
  Start(std::move(plan), std::move(ready));
}

void TSpeechStreamer::StreamAnnouncement(const TAnnouncement& announcement, std::vector<TPlaceShare> shares,
                                         TStreamReady ready) {
  auto plan = std::make_shared<TStreamPlan>();
  plan->Shares = std::move(shares);
  try {
    std::vector<TChimeAudio> chimes;
    CheckParts(announcement, FService, FChimes, chimes);
    const double target = AnnouncementTarget(announcement, FConfig);
    const double level = target < 0 ? target : 0;
    plan->Format = announcement.Format;
    plan->SampleRate = announcement.SampleRate;
    plan->Key = fmt::format("announcement|{}|{}|{}", static_cast<int>(announcement.Format), target, announcement.SampleRate);
    for (std::size_t i = 0; i < announcement.Parts.size(); ++i) {
      const TAnnouncementPart& part = announcement.Parts[i];
      const int index = static_cast<int>(i);
      if (part.Kind == apPause) {
        plan->Parts.push_back({std::nullopt, {}, part.PauseMs, 0, index});
        plan->Key += fmt::format("|p:{}", part.PauseMs);
      } else if (part.Kind == apChime) {
        plan->Parts.push_back({std::nullopt, chimes[i].Pcm, -1, target < 0 ? PieceTarget(apChime, target) : 0, index});
        plan->Key += "|c:" + chimes[i].Version;
      } else {
        TTtsRequest line = LineRequest(announcement, part);
        line.Tidy();
        plan->Key += "|l:" + LineKey(line);
        for (std::string& sentence : Pieces(line.Text)) {
          line.Text = std::move(sentence);
          plan->Parts.push_back({line, {}, -1, level, index});
        }
      }
    }
  } catch (...) {
    return ready({nullptr, nullptr, nullptr, 0, 0, std::current_exception()});
  }
  Start(std::move(plan), std::move(ready));
}

void TSpeechStreamer::Start(std::shared_ptr<TStreamPlan> plan, TStreamReady ready) {
  plan->Stamp = FService.AnswerStamp();
  plan->Keep = FConfig.Settings().CacheEnabled;
  plan->Key += "|b:" + BindingsDigest(FConfig);
  // The sentences of one stream are one admission to the queue, as an announcement's lines
  // are: under a busy queue they wait for room instead of being refused halfway.
  const std::uint64_t group = kStreamGroups | ++FGroups;
  for (TStreamPart& part : plan->Parts)
    if (part.Line) part.Line->QueueGroup = group;
  if (plan->Keep)
    if (TAnswer kept = FAnswers->Get("s-" + Sha256Hex(plan->Key).substr(0, 32), plan->Stamp))
      return ready({std::move(kept), nullptr, nullptr, 0, 0, nullptr});
  std::string holder;
  if (!FPlaces->Take(kMaxOpenStreams, plan->Shares, holder))
    return ready({nullptr, nullptr, nullptr, 0, 0, std::make_exception_ptr(ETtsError(ecQueueFull, NoPlaceText(holder)))});
  std::make_shared<TSpeechStream>(FService, FAnswers, FPlaces, std::move(plan), std::move(ready))->Begin();
}

}  // namespace kavro
