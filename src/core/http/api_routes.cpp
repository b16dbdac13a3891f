// The routes of the HTTP API: what each reads, calls and answers.
#include <cmath>

#include <fmt/format.h>

#include "announce/announcer.h"
#include "audio/audio_encoder.h"
#include "config/json_file.h"
#include "http/tts_http_server.h"
#include "i18n/catalogue.h"
#include "i18n/value_texts.h"
#include "log/app_log.h"
#include "platform/clock.h"
#include "types/base64.h"
#include "types/names.h"
#include "kavro_version.h"

namespace kavro {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
// Turns HTTP requests into calls on the speech service, the announcer, the voice store, the board
// and the configuration, and turns their results into replies. Plain routes return a THttpReply at
// once, while speech routes take a TRespond and answer later from a callback. Both speech paths
// meet in AnswerAndLog, which builds the reply, writes the request log and then responds; a stream
// that really starts is logged by StreamReply instead. An announcement with a display also goes
// through the board's work queue, and its reply waits until the board has settled. Routes that
// change something check the request's values first and describe the change through Noted.
const char* const kSource = "http";

// The JSON form of a voice shared by the list, edit and clone routes, so a client sees the same
// members whichever of them it called. The clip audio itself is left out; only file name, text and
// length are given.
ojson VoiceToJson(const TVoiceInfo& v) {
  ojson clips = ojson::array();
  for (const auto& c : v.Clips) clips.push_back({{"file", c.FileName}, {"text", c.Text}, {"duration_ms", c.DurationMs}});
  return {{"id", v.Id},
          {"display", v.Display},
          {"kind", v.Kind == vkProfile ? "profile" : "cloned"},
          {"voice_profile", v.ProfileFile},
          {"language", v.Language},
          {"gender", GenderName(v.Gender)},
          {"style", v.Style},
          {"note", v.Note},
          {"clip_count", static_cast<int>(v.Clips.size())},
          {"clips", std::move(clips)}};
}

// An ordered JSON object keeps the order of the list. If a key came twice, the later voice id
// would replace the earlier one.
ojson BindingMap(const TBindingList& bindings) {
  ojson map = ojson::object();
  for (const auto& [key, id] : bindings) map[key] = id;
  return map;
}

// The status and the code name both come from the exception, so a handler that catches ETtsError
// needs no table of its own.
THttpReply ServiceError(const ETtsError& e) { return SendError(e.HttpStatus(), ErrorCodeName(e.FCode), e.what()); }

// The usual error with the index of the announcement part that failed.
THttpReply PartError(const EPartError& e) {
  return SendJson(e.HttpStatus(), ojson{{"error", ErrorCodeName(e.FCode)}, {"message", e.what()}, {"part", e.Part}});
}

// The entity tag a client sent back: trimmed, one pair of quotes taken off.
std::string IfNoneMatch(const THttpRequest& request) {
  std::string tag = Trim(request.Header("If-None-Match"));
  // The size test keeps a lone quote from passing as both the opening and the closing one. A tag
  // without surrounding quotes is kept as it came.
  if (tag.size() > 1 && tag.front() == '"' && tag.back() == '"') {
    std::string inner = tag.substr(1, tag.size() - 2), collapsed;
    // A doubled quote inside the tag stands for one: ab""cd becomes ab"cd, because the second
    // quote of a pair is skipped after the first is copied.
    for (std::size_t i = 0; i < inner.size(); ++i) {
      collapsed += inner[i];
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    tag = collapsed;
  }
  // The bare text is what SpeechReply compares, since result->ETag carries no quotes until
  // AnswerReply adds them.
  return tag;
}

}  // namespace

THttpReply MethodNotAllowed(const std::string& method) {
  return SendError(405, "method_not_allowed", method + " is not allowed on this path");
}

// Answers 200 even when the service is degraded, so a monitor has to read "status" and not the
// HTTP code.
THttpReply TTtsHttpServer::HandleHealth() {
  const TEngineHealth health = FParts.Engines.Health();
  const TServiceStats stats = FService.Stats();
  ojson body;
  // A working engine is not enough: while the placeholder is in use the service still reports
  // itself as degraded.
  body["status"] = health.Ready && !stats.Placeholder ? "ready" : "degraded";
  body["version"] = KAVRO_VERSION_TEXT;
  body["engine"] = health.Backend;
  body["engine_detail"] = health.Detail;
  body["engine_ready"] = health.Ready;
  // A negative value means no automatic retry is pending, and the member is then left out.
  // Milliseconds are rounded up, so 1 ms gives 1 and 1500 ms gives 2; a pending retry of at least
  // 1 ms is never shown as 0.
  if (health.RetryInMs >= 0) body["engine_retry_in_s"] = (health.RetryInMs + 999) / 1000;
  body["placeholder"] = stats.Placeholder;
  body["engine_exe"] = health.ExePath;
  body["compute"] = ComputeBackendName(FConfig.Settings().Engine.Compute);
  body["voices"] = FParts.Voices.Count();
  body["output_sample_rate"] = FConfig.Settings().OutputSampleRate;
  const TLibraryState library = FConfig.LibraryState();
  // Only a shared library has a connection to report. A negative sync age becomes null, and other
  // ages are rounded to a tenth of a second, so 12.34 is sent as 12.3.
  if (library.Shared) {
    body["library"] = {{"store", "postgresql"},
                       {"location", library.Location},
                       {"connected", library.Connected},
                       {"version", library.Version},
                       {"sync_age_s", library.SyncAgeS < 0 ? ojson() : ojson(std::round(library.SyncAgeS * 10) / 10)}};
    if (!library.Connected) body["library"]["error"] = library.Error;
    if (!library.Problem.empty()) body["library"]["problem"] = library.Problem;
  } else {
    body["library"] = {{"store", "files"}};
  }
  ojson warnings = ojson::array();
  if (const std::string disk = FService.CacheDiskWarning(); !disk.empty()) warnings.push_back(disk);
  body["warnings"] = std::move(warnings);
  return SendJson(200, body);
}

namespace {

// `spoken`: the request had flight information read out, so the text as spoken goes back too.
THttpReply AnswerReply(const TAnswer& result, bool spoken) {
  THttpReply reply = MakeReply(200, AudioContentType(result->Format, result->SampleRate), "");
  // The aliasing shared_ptr points at the audio inside the answer but owns the whole answer. The
  // bytes are sent without a copy and stay alive as long as the reply does, even if every other
  // holder lets the answer go.
  reply.SharedBody = std::shared_ptr<const TBytes>(result, &result->Audio);
  reply.SharedFile = result->AudioFile;
  // The tag is quoted here, as HTTP requires. The file name uses only its first 12 characters: a
  // tag 0123456789abcdef in wav format gives kavro-0123456789ab.wav.
  reply.Headers = {{"ETag", "\"" + result->ETag + "\""},
                   {"X-KAVRO-Result", "ok"},
                   {"X-KAVRO-Engine", result->Engine},
                   {"X-KAVRO-Voice", result->VoiceId},
                   {"X-KAVRO-Sample-Rate", std::to_string(result->SampleRate)},
                   {"X-KAVRO-Duration-Ms", std::to_string(result->DurationMs)},
                   {"X-KAVRO-Synth-Ms", std::to_string(result->SynthMs)},
                   {"X-KAVRO-Cache", result->FromCache ? "hit" : "miss"},
                   // `curl -OJ` and browsers save a playable file under a name of its own.
                   {"Content-Disposition", fmt::format(R"(attachment; filename="kavro-{}.{}")", result->ETag.substr(0, 12),
                                                       AudioFormatName(result->Format))}};
  // Percent-encoded because the spoken text can hold characters, such as Chinese ones, that a
  // header value cannot carry as they are.
  if (spoken && !result->Spoken.empty()) reply.Headers.emplace_back("X-KAVRO-Spoken", PercentEncode(result->Spoken));
  if (!result->Fallback.empty()) reply.Headers.emplace_back("X-KAVRO-Fallback", result->Fallback);
  // The header appears only for a finite measurement; an infinity or NaN would not be a number a
  // client can parse.
  if (result->MeasuredLoudness && std::isfinite(*result->MeasuredLoudness))
    reply.Headers.emplace_back("X-KAVRO-Loudness", fmt::format("{:.1f}", *result->MeasuredLoudness));
  return reply;
}

// What one speech request answers, once the service has answered it.
THttpReply SpeechReply(TRequestLog& record, const std::string& ifNoneMatch, const TAnswer& result,
                       std::exception_ptr error, bool spoken) {
  // The error arrives as an exception_ptr because the work may have run on another thread.
  // Rethrowing it here lets the ordinary handlers choose the reply, and nothing below may touch
  // `result` before this block has dealt with a failure.
  if (error) {
    try {
      // EPartError is handled first so that the index of the failing part reaches the client; the
      // handlers after it would answer without that index. Whatever is no ETtsError becomes a 500.
      std::rethrow_exception(error);
    } catch (const EPartError& e) {
      record.Note = e.what();
      record.Status = e.HttpStatus();
      return PartError(e);
    } catch (const ETtsError& e) {
      record.Note = e.what();
      record.Status = e.HttpStatus();
      return ServiceError(e);
    } catch (const std::exception& e) {
      record.Note = e.what();
      record.Status = 500;
      return SendError(500, "internal", e.what());
    }
  }
  // Voice and cache state are recorded before the tag is compared, so a 304 is logged with them
  // too. The audio length is recorded only when audio is sent.
  record.Voice = result->VoiceId;
  record.CacheHit = result->FromCache;
  // An empty tag means the client sent none and must not match. On a match the client already
  // holds this audio, so the reply carries no body.
  if (!ifNoneMatch.empty() && ifNoneMatch == result->ETag) {
    record.Status = 304;
    return [] {
      THttpReply reply = MakeReply(304, "", "");
      reply.Headers = {{"X-KAVRO-Result", "ok"}};
      return reply;
    }();
  }
  record.AudioMs = result->DurationMs;
  record.Status = 200;
  return AnswerReply(result, spoken);
}

}  // namespace

// Decides between a streamed and a whole answer. Raises ecBadRequest when streaming is asked for
// in a format that cannot be streamed, so callers must ask before they start any work.
bool StreamAsked(const THttpRequest& request, const json* doc, TAudioFormat format) {
  std::optional<bool> asked;
  // The body has priority over the query: "stream": false in the JSON wins over ?stream=1, because
  // an optional holding false still counts as given. Without a body only the query is read.
  if (doc) asked = SwitchMember(*doc, "stream");
  if (!asked) asked = ParseSwitchMember("stream", QueryParam(request.RawQuery, "stream"));
  if (asked.value_or(false) && !TSpeechStreamer::CanStream(format))
    ETtsError::Raise_(ecBadRequest, TrFormat("%s 不能边合成边发送:能流式发送的格式是 wav、mp3、opus 和 pcm",
                                             AudioFormatName(format)));
  return asked.value_or(false);
}

namespace {

// The answer to a streamed request once its first sentence exists: its pieces follow.
THttpReply StreamedReply(TStreamStart start, TAudioFormat format) {
  THttpReply reply = MakeReply(200, AudioContentType(format, start.SampleRate), "");
  // Only the body is moved out; the other members of `start` are still read below.
  reply.Stream = std::move(start.Body);
  reply.Headers = {{"X-KAVRO-Result", "ok"},
                   {"X-KAVRO-Sample-Rate", std::to_string(start.SampleRate)},
                   {"X-KAVRO-Sentences", std::to_string(start.Sentences)},
                   {"X-KAVRO-Cache", "stream"}};
  // There may be no first sentence to describe, and then the engine, voice and fallback headers
  // are missing. Clients cannot rely on them in a streamed reply.
  if (start.First) {
    reply.Headers.emplace_back("X-KAVRO-Engine", start.First->Engine);
    reply.Headers.emplace_back("X-KAVRO-Voice", start.First->VoiceId);
    if (!start.First->Fallback.empty()) reply.Headers.emplace_back("X-KAVRO-Fallback", start.First->Fallback);
  }
  return reply;
}

// Holds what is known before the work begins; status, voice, note and times are filled in by
// whoever answers.
TRequestLog RequestRecord(const THttpRequest& request, const char* route, const std::string& language, float speed) {
  TRequestLog record;
  record.Time = NowLocal();
  record.Peer = request.Peer;
  record.Route = route;
  record.Language = language;
  record.Speed = speed;
  return record;
}

}  // namespace

// Lists the places a client's work counts against, each with its own limit: the address, and the
// API key if the caller has one. The prefixes "address " and "key " keep a key named like an
// address from sharing its count.
std::vector<TPlaceShare> TTtsHttpServer::ClientShares(const THttpRequest& request, int perAddress, int perKey) const {
  std::vector<TPlaceShare> shares;
  // Without a peer address there is nothing to count by, so the list stays empty and even a key is
  // not looked up.
  if (request.Peer.empty()) return shares;
  shares.push_back({"address " + request.Peer, perAddress});
  if (const std::optional<TApiKey> key = CallerKey(request)) shares.push_back({"key " + key->Name, perKey});
  return shares;
}

std::vector<TPlaceShare> TTtsHttpServer::StreamShares(const THttpRequest& request) const {
  return ClientShares(request, TSpeechStreamer::kStreamsPerAddress, TSpeechStreamer::kStreamsPerKey);
}

// Takes the line from a JSON body for POST and from the query for other methods, then hands it to
// the streamer or to the service. `respond` is either called here for an early answer or passed on
// to be called later.
void TTtsHttpServer::HandleTts(const THttpRequest& request, const TRespond& respond) {
  TTtsRequest tts;
  json doc;
  const bool post = UpperAscii(request.Method) == "POST";
  if (post) {
    THttpReply error;
    if (!ParseJsonBody(request.Body, doc, error)) return respond(std::move(error));
    tts = RequestFromJson(doc);
  } else {
    tts = RequestFromQuery(request.RawQuery);
  }
  // The null pointer for other methods tells StreamAsked that there is no body to look in. The
  // document is only read during the call, so its living on this stack frame is enough.
  if (StreamAsked(request, post ? &doc : nullptr, tts.Format)) {
    // A HEAD request wants headers only, so it is answered before a stream is opened and takes no
    // stream share.
    if (UpperAscii(request.Method) == "HEAD") return respond(StreamHead(tts));
    return FStreams.StreamLine(tts, StreamShares(request), StreamReply(request, "/v1/tts", tts.Language, tts.Format, respond));
  }
  Speak(request, tts, "/v1/tts", respond);
}

THttpReply TTtsHttpServer::StreamHead(const TTtsRequest& request) {
  // What a stream would start with, made of nothing: the line is checked, no sentence made.
  FService.CheckLine(request);
  // Engine, voice and sentence count are absent here because they are known only once a first
  // sentence has been made.
  THttpReply reply = MakeReply(200, AudioContentType(request.Format, request.SampleRate), "");
  reply.Headers = {{"X-KAVRO-Result", "ok"}, {"X-KAVRO-Cache", "stream"}};
  return reply;
}

namespace {

// What the service calls with its answer: the reply, logged with the request.
TAnswerDone AnswerAndLog(const THttpRequest& request, const char* route, const std::string& language, float speed,
                         const TRespond& respond, bool spoken = false) {
  // The record is filled now and stored by value, since the callback may run after this function
  // has returned and must not depend on the request reference.
  TRequestLog record = RequestRecord(request, route, language, speed);
  // The clock starts when the callback is created, so the logged time includes waiting in the
  // queue as well as synthesis. The lambda is mutable because SpeechReply completes its own copy
  // of the record.
  return [record, started = TickMs(), respond, tag = IfNoneMatch(request), spoken](TAnswer result,
                                                                                   std::exception_ptr error) mutable {
    THttpReply reply = SpeechReply(record, tag, result, error, spoken);
    record.ElapsedMs = static_cast<int>(TickMs() - started);
    TAppLog::Request(record);
    respond(std::move(reply));
  };
}

}  // namespace

// Gives the streamer one callback for both outcomes of a start: a stream that begins, or an answer
// or error that is complete already. The speed is logged as 1 because no speed is passed in.
TStreamReady TTtsHttpServer::StreamReply(const THttpRequest& request, const char* route, const std::string& language,
                                         TAudioFormat format, const TRespond& respond) {
  // Both `answered` and this lambda carry a record, but only one of them is used for a request, so
  // it is logged once.
  return [answered = AnswerAndLog(request, route, language, 1.0f, respond), record = RequestRecord(request, route, language, 1.0f),
          started = TickMs(), respond, format](TStreamStart start) mutable {
    // No body means nothing will be streamed: `Kept` holds a finished answer or `Error` says what
    // failed, and the ordinary reply path handles either, including If-None-Match.
    if (!start.Body) return answered(std::move(start.Kept), start.Error);
    record.Status = 200;
    record.Voice = start.First ? start.First->VoiceId : "";
    record.Note = "streamed";
    // Logged as the stream begins, so the time is that until the first piece was ready and not the
    // length of the whole transfer.
    record.ElapsedMs = static_cast<int>(TickMs() - started);
    TAppLog::Request(record);
    // `start` is moved last, after the record has read the voice from it.
    respond(StreamedReply(std::move(start), format));
  };
}

void TTtsHttpServer::Speak(const THttpRequest& request, const TTtsRequest& tts, const char* route,
                           const TRespond& respond) {
  // The request's own choice wins over the setting; the setting applies only when the request says
  // nothing. The result decides whether X-KAVRO-Spoken may be sent.
  const bool spoken = tts.AviationReading.value_or(FConfig.With([](const TSettings& s) { return s.AviationReading; }));
  FService.SynthesizeAsync(tts, AnswerAndLog(request, route, tts.Language, tts.Speed, respond, spoken));
}

void TTtsHttpServer::HandleAnnounce(const THttpRequest& request, const TRespond& respond) {
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return respond(std::move(error));
  Announce(request, doc, "/v1/announce", respond);
}

// Has three outcomes: speech only, display only, or both. With both, the audio is made first, then
// the entry is published, and only then does the client get its reply. Callbacks capture the
// parsed announcement and draft by value because `doc` belongs to the caller.
void TTtsHttpServer::Announce(const THttpRequest& request, const json& doc, const char* route, const TRespond& respond,
                              const std::vector<std::pair<std::string, std::string>>* written) {
  // Everything is checked before anything is made or published.
  const std::optional<TDisplayRequest> display = DisplayFromJson(doc);
  // Speaking is the default; only an explicit false turns it off, and then a display is required,
  // as there would be nothing left to do.
  const bool speak = SwitchMember(doc, "speak").value_or(true);
  if (!speak && !display)
    ETtsError::Raise_(ecBadRequest, Tr("speak 为 false 时要有 display:不说的广播只能显示在屏幕上"));
  // A display-only announcement skips this check, since it needs no synthesis.
  if (std::optional<THttpReply> refused = speak ? SpeakingRefusal(request) : std::nullopt) return respond(std::move(*refused));
  TAnnouncement announcement;
  try {
    announcement = AnnouncementFromJson(doc);
  } catch (const EPartError& e) {
    return respond(PartError(e));
  }
  // Used for the log record: the first spoken part that names a language decides, so parts with no
  // language, "en" and "zh" in that order are logged as "en".
  std::string language;
  for (const auto& part : announcement.Parts)
    if (part.Kind == apLine && language.empty()) language = part.Line.Language;
  // Without a display no publishing rights or board limits matter, so the announcement goes
  // straight to the streamer or the announcer.
  if (!display) {
    if (StreamAsked(request, &doc, announcement.Format))
      return FStreams.StreamAnnouncement(announcement, StreamShares(request), StreamReply(request, route, language, announcement.Format, respond));
    return FParts.Announcer.AnnounceAsync(announcement, AnswerAndLog(request, route, language, 1.0f, respond));
  }
  const TPublisher publisher = PublisherFor(request);
  // An empty text means permission is granted; otherwise it is the reason, which goes both to the
  // audit log and to the client.
  if (const std::string refused = DisplayRefusal(publisher, *display); !refused.empty()) {
    TAppLog::WarnFmt("audit", "%s: refused to publish on zones %s: %s", publisher.Who, ZoneList(display->Zones), refused);
    return respond(SendError(403, "forbidden", refused));
  }
  // A draft has no id yet. It is checked for texts, text length and fit before any audio is made,
  // so an entry the board cannot show costs no synthesis.
  TBoardEntry draft = BoardDraft(*display, announcement, written, speak);
  if (draft.Texts.empty())
    ETtsError::Raise_(ecBadRequest, Tr("这条广播没有一句话可以显示:display 要和至少一段 text 一起用"));
  CheckBoardTexts(announcement, written, FConfig.With([](const TSettings& s) { return s.MaxTextLength; }));
  draft.Publisher = publisher.Who;
  TBoard::CheckFits(Placed(draft));
  if (std::optional<THttpReply> over = PublishingOverLimit(publisher.Who)) return respond(std::move(*over));
  if (!speak) {
    // Publishing runs on the board's queue, so the reply comes from there. Errors are caught
    // inside the task because by then no caller of this function is left to receive them.
    return FBoardWork.Post([this, draft, respond]() mutable {
      try {
        const TBoardEntry entry = FParts.Board.Publish(std::move(draft));
        AuditBoard("published", entry, 201);
        respond(Noted("board " + entry.Id, SendJson(201, ojson{{"board", EntryJson(entry)}})));
      } catch (const ETtsError& e) {
        AuditBoard("not published", draft, e.HttpStatus(), e.what());
        respond(SendError(e.HttpStatus(), ErrorCodeName(e.FCode), e.what()));
      }
    });
  }
  // Published once the audio exists, so the screens show it as it is heard; the answer names
  // it, or says that the board did not take it (the audio is answered all the same).
  struct TOutcome {
    std::string Id;
    std::string Error;  // the error code when the board did not take it
  };
  // Shared by the publishing task, which writes it, and `named`, which reads it. No lock is needed
  // because `then` runs after the writing is finished, in the same task.
  auto outcome = std::make_shared<TOutcome>();
  // Wraps the client's callback so that every reply to this announcement can carry the board's
  // outcome. If synthesis fails nothing is published, both texts stay empty and neither header is
  // added.
  const TRespond named = [respond, outcome](THttpReply reply) {
    if (!outcome->Id.empty()) reply.Headers.emplace_back("X-KAVRO-Board-Id", outcome->Id);
    if (!outcome->Error.empty()) reply.Headers.emplace_back("X-KAVRO-Board-Error", outcome->Error);
    respond(std::move(reply));
  };
  // On the board's own threads, never those that synthesise; `then` runs once it is settled.
  const auto publish = [this, outcome](TBoardEntry entry, std::function<void()> then) {
    FBoardWork.Post([this, outcome, entry = std::move(entry), then = std::move(then)]() mutable {
      try {
        // The entry is copied into the board, as it is needed again for the audit line with the id
        // that publishing returned.
        outcome->Id = FParts.Board.Publish(entry).Id;
        entry.Id = outcome->Id;
        AuditBoard("published", entry, 201);
      } catch (const ETtsError& e) {
        outcome->Error = ErrorCodeName(e.FCode);
        AuditBoard("not published", entry, e.HttpStatus(), e.what());
      }
      // Runs after success and after an ETtsError alike; it is what releases the held audio reply,
      // so leaving it out on either path would keep the client waiting.
      then();
    });
  };
  if (StreamAsked(request, &doc, announcement.Format)) {
    // A streamed answer's parts are placed as they are made: the screens show every language at once.
    TStreamReady ready = StreamReply(request, route, language, announcement.Format, named);
    // A failed start goes straight to the reply and nothing appears on the screens. The draft is
    // captured by value, so each callback places and publishes its own copy.
    return FStreams.StreamAnnouncement(announcement, StreamShares(request), [ready, draft, announcement, publish](TStreamStart start) mutable {
      if (start.Error) return ready(std::move(start));
      // Audio that is complete already has known part lengths, so its languages can be timed as in
      // the unstreamed case below.
      if (start.Kept) PlaceLanguages(draft, announcement, start.Kept->PartMs);
      // A std::function must be copyable, so the start is kept behind a shared_ptr and moved out
      // once when the board has settled.
      auto held = std::make_shared<TStreamStart>(std::move(start));
      publish(draft, [ready, held]() mutable { ready(std::move(*held)); });
    });
  }
  TAnswerDone answered = AnswerAndLog(request, route, language, 1.0f, named);
  FParts.Announcer.AnnounceAsync(announcement, [answered, draft, announcement, publish](
                                                   TAnswer result, std::exception_ptr error) mutable {
    if (error || !result) return answered(std::move(result), error);
    // The real length of each part is known only now, which is why the languages are placed here
    // and not when the draft is built.
    PlaceLanguages(draft, announcement, result->PartMs);
    publish(draft, [answered, result]() mutable { answered(std::move(result), nullptr); });
  });
}

THttpReply TTtsHttpServer::HandleChimes(const THttpRequest& request) {
  ojson chimes = ojson::array();
  for (const TChimeInfo& c : FParts.Chimes.List()) {
    ojson item{{"name", c.Name}, {"file", c.File}, {"builtin", c.BuiltIn}, {"duration_ms", c.DurationMs},
               {"sample_rate", c.SampleRate}};
    // A chime with an error stays in the list with its reason, so an operator can see why it does
    // not work.
    if (!c.Error.empty()) item["error"] = c.Error;
    chimes.push_back(std::move(item));
  }
  return SendJson(200, ojson{{"chimes", std::move(chimes)}});
}

// Queues lines for synthesis ahead of use and answers 202, as the work happens later. POST takes
// either an "items" array or a single line as the body; other methods take one line from the
// query.
THttpReply TTtsHttpServer::HandlePrewarm(const THttpRequest& request) {
  std::vector<TTtsRequest> requests;
  if (UpperAscii(request.Method) != "POST") {
    requests.push_back(RequestFromQuery(request.RawQuery));
  } else {
    json doc;
    THttpReply error;
    if (!ParseJsonBody(request.Body, doc, error)) return error;
    const auto items = doc.find("items");
    if (items != doc.end() && items->is_array()) {
      for (const auto& item : *items) {
        // Entries that are not objects are passed over and appear in none of the counts.
        if (!item.is_object()) continue;
        json merged = item;
        // Members of the outer object serve as defaults. With "language": "en" outside, an item
        // without a language becomes "en" while one with "fr" keeps it. The item is copied first
        // so the document stays unchanged.
        for (const char* key : {"airline", "language", "gender", "speed"})
          if (!merged.contains(key) && doc.contains(key)) merged[key] = doc[key];
        requests.push_back(RequestFromJson(merged));
      }
    } else {
      requests.push_back(RequestFromJson(doc));
    }
  }
  int queued = 0, cached = 0, skipped = 0;
  std::vector<TTtsRequest> toBake;
  try {
    // Every item is checked before any is queued, so a refused request queues nothing.
    for (const auto& r : requests) {
      // Blank text is tested first, so it is counted as skipped and never looked up in the cache.
      // Two equal uncached items are both counted as queued, because the lookup is finished before
      // anything is queued.
      if (Trim(r.Text).empty()) ++skipped;
      else if (FService.IsCached(r)) ++cached;
      else toBake.push_back(r);
    }
  } catch (const ETtsError& e) {
    return ServiceError(e);
  }
  for (const auto& r : toBake) {
    FService.Prewarm({r});
    ++queued;
  }
  TAppLog::InfoFmt(kSource, "pre-bake request from %s: queued %d, %d already cached", request.Peer, queued, cached);
  return Noted(fmt::sprintf("pre-bake: %d queued, %d cached", queued, cached), SendJson(202, ojson{{"queued", queued}, {"cached", cached}, {"skipped_empty", skipped},
                             {"pending", FService.PrewarmPending()}}));
}

// Runs the service's checks and reports them as JSON or, with format=text, as a page to read. Any
// failed check turns the status into 503, so a script can go by the code alone.
THttpReply TTtsHttpServer::HandleSelfTest(const THttpRequest& request) {
  const std::string& q = request.RawQuery;
  const auto checks = FService.SelfTest(QueryParam(q, "text"), NormalizeLanguage(QueryParam(q, "language", "auto")),
                                        ParseGender(QueryParam(q, "gender", "default")), QueryParam(q, "airline"));
  bool ok = true;
  std::string report;
  ojson list = ojson::array();
  for (const auto& c : checks) {
    // The loop does not stop at a failure, so the report shows every check and not just the first
    // bad one.
    ok = ok && c.Ok;
    report += (c.Ok ? "[OK]   " : "[FAIL] ") + c.Name + "  " + c.Detail + "\r\n";
    list.push_back({{"name", c.Name}, {"ok", c.Ok}, {"detail", c.Detail}});
  }
  const std::string endpoint = Endpoint();
  report += "\r\n" + (ok ? Tr("全部检查通过——客户端可以连接。") : Tr("有检查没通过——请修好上面标出的那一项。")) + "\r\n" +
            Tr("服务地址:") + endpoint + "\r\n";
  const int status = ok ? 200 : 503;
  if (SameTextIgnoreCase(QueryParam(q, "format"), "text")) return MakeReply(status, "text/plain; charset=utf-8", report);
  return SendJson(status, ojson{{"ok", ok}, {"endpoint", endpoint}, {"checks", std::move(list)}, {"report", report}});
}

THttpReply TTtsHttpServer::HandleVoiceList() {
  ojson voices = ojson::array();
  // The list is taken once, so "count" agrees with the voices sent even if one is added meanwhile.
  const auto all = FParts.Voices.All();
  for (const auto& v : all) voices.push_back(VoiceToJson(v));
  return SendJson(200, ojson{{"voices", std::move(voices)}, {"count", static_cast<int>(all.size())}});
}

THttpReply TTtsHttpServer::HandleVoiceDelete(const THttpRequest& request) {
  // The id is what follows "/v1/voices/", which is 11 characters long: "/v1/voices/abc" gives
  // "abc". A path with nothing after it gives an empty id.
  const std::string id = request.Path.size() > 11 ? request.Path.substr(11) : "";
  if (FParts.Voices.Remove(id)) return Noted("voice " + id + " deleted", SendJson(200, ojson{{"removed", id}}));
  return SendError(404, "not_found", Tr("没有这个音色：") + id);
}

// Changes only the members the body contains. The edits are made on a copy, so a refusal on the
// way leaves the stored voice as it was.
THttpReply TTtsHttpServer::HandleVoiceEdit(const THttpRequest& request) {
  const std::string id = request.Path.size() > 11 ? request.Path.substr(11) : "";
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  TVoiceInfo before;
  if (!FParts.Voices.Find(id, before)) return SendError(404, "not_found", Tr("没有这个音色：") + id);
  TVoiceInfo after = before;
  std::string changed;
  // Handles one text member: absent means untouched, while present but empty clears the field.
  // Real differences are collected for the note, for example: style "calm" -> "warm".
  const auto take = [&](const char* member, std::string& field, std::string value) {
    if (!JsonMember(doc, member)) return;
    if (value != field) changed += fmt::sprintf("%s%s \"%s\" -> \"%s\"", changed.empty() ? "" : ", ", member, field, value);
    field = std::move(value);
  };
  take("display", after.Display, Trim(JsonTextMember(doc, "display")));
  // Only the local copy has been changed so far, so an empty name can still be refused here
  // without undoing anything.
  if (JsonMember(doc, "display") && after.Display.empty())
    return SendError(400, "bad_request", Tr("名称不能为空。"));
  take("language", after.Language, NormalizeLanguage(JsonTextMember(doc, "language")));
  take("style", after.Style, JsonTextMember(doc, "style"));
  take("note", after.Note, JsonTextMember(doc, "note"));
  // Gender is an enumeration, so it cannot go through `take`, but it follows the same rule and
  // adds to the same text.
  if (JsonMember(doc, "gender")) {
    const TTtsGender gender = ParseGender(JsonTextMember(doc, "gender"));
    if (gender != after.Gender)
      changed += fmt::sprintf("%sgender %s -> %s", changed.empty() ? "" : ", ", GenderName(after.Gender), GenderName(gender));
    after.Gender = gender;
  }
  try {
    FParts.Voices.Update(before, after);
  } catch (const ETtsError& e) {
    return ServiceError(e);
  }
  // The voice is read again so that the reply shows what is stored, not what was asked for.
  TVoiceInfo now;
  FParts.Voices.Find(before.Id, now);
  return Noted("voice " + before.Id + (changed.empty() ? ": nothing changed" : ": " + changed), SendJson(200, VoiceToJson(now)));
}

// Creates a voice from one or more base64 clips. A "clips" array takes priority over the single
// "audio" member; if "clips" is missing or not an array, the single form is expected.
THttpReply TTtsHttpServer::HandleVoiceClone(const THttpRequest& request, const std::string& path) {
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  if (path.size() < 6 || path.compare(path.size() - 6, 6, "/clone") != 0)
    return SendError(404, "not_found", "to create a voice POST /v1/voices/clone with reference audio");
  TVoiceCloneSpec spec;
  spec.Display = JsonTextMember(doc, "display");
  spec.Language = NormalizeLanguage(JsonTextMember(doc, "language", "auto"));
  spec.Gender = ParseGender(JsonTextMember(doc, "gender", "default"));
  spec.Style = JsonTextMember(doc, "style");
  spec.Note = JsonTextMember(doc, "note");
  if (const auto clips = doc.find("clips"); clips != doc.end() && clips->is_array()) {
    for (const auto& c : *clips) {
      if (!c.is_object()) continue;
      std::string text = JsonTextMember(c, "text");
      if (text.empty()) text = JsonTextMember(c, "reference_text");
      const std::string audio = JsonTextMember(c, "audio");
      // An entry without audio is skipped, but one with undecodable audio refuses the whole
      // request, so a voice is never made from fewer clips than the client believed it had sent.
      if (audio.empty()) continue;
      TVoiceClipInput clip{{}, text};
      if (!Base64Decode(audio, clip.Audio)) return SendError(400, "bad_audio", "one entry in clips is not valid base64");
      spec.Clips.push_back(std::move(clip));
    }
  } else {
    const std::string audio = JsonTextMember(doc, "audio");
    if (audio.empty())
      return SendError(400, "bad_audio", "missing the audio field (base64 reference audio), or use the clips array for several");
    TVoiceClipInput clip{{}, JsonTextMember(doc, "reference_text")};
    if (!Base64Decode(audio, clip.Audio)) return SendError(400, "bad_audio", "audio is not valid base64");
    spec.Clips.push_back(std::move(clip));
  }
  // Reached with no clips when the array was empty or all its entries were skipped.
  if (spec.Clips.empty()) return SendError(400, "bad_audio", "clips contains no usable audio");
  try {
    const TVoiceInfo made = FService.CloneVoice(spec);
    ojson answer = VoiceToJson(made);
    // Notices do not stop the cloning; they come back with the finished voice as "warnings".
    if (const std::vector<std::string> notices = ReferenceNotices(made); !notices.empty()) answer["warnings"] = notices;
    return Noted(fmt::sprintf("voice %s cloned from %d clip(s)", made.Id, static_cast<int>(spec.Clips.size())),
                 SendJson(200, answer));
  } catch (const ETtsError& e) {
    return ServiceError(e);
  }
}

THttpReply TTtsHttpServer::HandleAirlineBindings() { return SendJson(200, BindingMap(FConfig.AirlinesSnapshot())); }

// Binds a voice to an airline for one language and gender, and answers with all airline bindings.
// An empty voice skips the existence test and is stored as it is.
THttpReply TTtsHttpServer::HandleAirlines(const THttpRequest& request) {
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  const std::string airline = NormalizeAirline(JsonTextMember(doc, "airline"));
  if (airline.empty()) return SendError(400, "bad_json", "missing airline (ICAO three-letter code)");
  CheckAirlineCode(airline);
  const std::string language = RequestLanguage(JsonTextMember(doc, "language", "auto"));
  const TTtsGender gender = ParseGender(JsonTextMember(doc, "gender", "default"));
  const std::string voice = Trim(JsonTextMember(doc, "voice"));
  TVoiceInfo found;
  if (!voice.empty() && !FParts.Voices.Find(voice, found))
    return SendError(404, "not_found", Tr("没有这个音色：") + voice);
  // Read before the change, as the note shows both the old and the new voice.
  const std::string before = FConfig.AirlineVoice(airline, language, gender);
  FConfig.SetAirlineVoice(airline, language, gender, voice);
  if (THttpReply refused; !SaveConfig(refused)) return refused;
  return Noted(fmt::sprintf("airline %s %s %s: %s -> %s", airline, language, GenderName(gender), Shown(before), Shown(voice)),
               SendJson(200, BindingMap(FConfig.AirlinesSnapshot())));
}

THttpReply TTtsHttpServer::HandleDefaultBindings() { return SendJson(200, BindingMap(FConfig.DefaultsSnapshot())); }

THttpReply TTtsHttpServer::HandleDefaults(const THttpRequest& request) {
  json doc;
  THttpReply error;
  if (!ParseJsonBody(request.Body, doc, error)) return error;
  // A language this service speaks, as /v1/tts takes it ("auto": the binding of no language).
  if (!JsonMember(doc, "language"))
    return SendError(400, "bad_request", Tr("缺少 language:要绑定默认音色的语言"));
  const std::string language = RequestLanguage(JsonTextMember(doc, "language"));
  const std::string female = Trim(JsonTextMember(doc, "female"));
  const std::string male = Trim(JsonTextMember(doc, "male"));
  TVoiceInfo found;
  // Both voices are checked before either is bound, so an unknown male voice does not leave the
  // female one already changed.
  for (const std::string& id : {female, male})
    if (!id.empty() && !FParts.Voices.Find(id, found)) return SendError(404, "not_found", Tr("没有这个音色：") + id);
  std::string changed;
  // A member left out keeps its voice; an empty one unbinds it.
  for (const auto& [gender, id] : {std::pair{tgFemale, female}, std::pair{tgMale, male}}) {
    // The body is asked again because `id` is empty both for a missing member and for an empty
    // one, and only the second is a request to unbind.
    if (!JsonMember(doc, gender == tgFemale ? "female" : "male")) continue;
    const std::string before = FConfig.DefaultVoice(language, gender);
    FConfig.SetDefaultVoice(language, gender, id);
    changed += fmt::sprintf("%sdefault %s %s: %s -> %s", changed.empty() ? "" : "; ", language, GenderName(gender),
                            Shown(before), Shown(id));
  }
  if (THttpReply refused; !SaveConfig(refused)) return refused;
  return Noted(changed.empty() ? "nothing changed" : changed, SendJson(200, BindingMap(FConfig.DefaultsSnapshot())));
}

// Returns false with the ready error reply in `refused`, so a route can save and leave in one
// line. The reason for the failure is included in the message.
bool TTtsHttpServer::SaveConfig(THttpReply& refused) {
  std::string error;
  if (FConfig.Save("", &error)) return true;
  refused = ServiceError(ETtsError(ecStorageFailed, Tr("无法保存设置:") + error));
  return false;
}

THttpReply TTtsHttpServer::HandleEngineRestart(const THttpRequest& request) {
  FParts.Engines.Restart();
  // Health is read after the restart was requested, so the reply describes the engine as it is
  // now. The status is 202 because loading may still be going on.
  const TEngineHealth health = FParts.Engines.Health();
  TAppLog::InfoFmt(kSource, "engine restart requested by %s", request.Peer);
  return Noted("engine restarted", SendJson(202, ojson{{"restarting", true}, {"engine", health.Backend}, {"engine_detail", health.Detail}}));
}

THttpReply TTtsHttpServer::HandleStats() {
  // All figures come from one Stats call, so they belong to the same moment.
  const TServiceStats s = FService.Stats();
  return SendJson(200, ojson{{"total", s.Total},
                             {"failed", s.Failed},
                             {"cache_hits", s.CacheHits},
                             {"cache_hit_rate", s.CacheHitRate},
                             {"cache_bytes", s.CacheBytes},
                             {"cache_count", s.CacheCount},
                             {"queue_depth", s.QueueDepth},
                             {"prewarm_pending", s.PrewarmPending},
                             {"busy", s.Busy},
                             {"p50_ms", s.P50Ms},
                             {"p95_ms", s.P95Ms},
                             {"rtf", s.RealTimeFactor()},
                             {"engine", s.EngineName},
                             {"placeholder", s.Placeholder}});
}

THttpReply TTtsHttpServer::HandleLog(const THttpRequest& request) {
  int lines = 200;
  // Set again on failure so that text which is no number gives the default, whatever the parser
  // left in the variable.
  if (!ParseInt(Trim(QueryParam(request.RawQuery, "lines", "200")), lines)) lines = 200;
  // Keeps the answer bounded: 0 and negative numbers become 1, and 5000 becomes 2000.
  lines = std::clamp(lines, 1, 2000);
  const auto entries = TAppLog::Snapshot();
  std::string body;
  // The index of the oldest line to send: 350 entries and 200 lines give 150. The comparison comes
  // first because the sizes are unsigned, and 50 - 200 would wrap to a huge index instead of
  // starting at 0.
  const std::size_t first = entries.size() > static_cast<std::size_t>(lines) ? entries.size() - lines : 0;
  for (std::size_t i = first; i < entries.size(); ++i) body += entries[i].Format() + "\r\n";
  return MakeReply(200, "text/plain; charset=utf-8", body);
}

}  // namespace kavro
