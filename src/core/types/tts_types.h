#pragma once
// Value records that travel between the API, the window, the service, the queue,
// the engines and the voice library.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "types/text.h"

namespace kavro {

enum TTtsGender : std::uint8_t { tgAuto, tgFemale, tgMale };
using TTtsGenderSet = std::set<TTtsGender>;
enum TTtsPriority : std::uint8_t { tpNormal, tpHigh };
enum TTtsSpeedMode : std::uint8_t { smEngine, smLocalStretch, smLocalResample };
enum TComputeBackend : std::uint8_t { cbAuto, cbCpu, cbCuda, cbVulkan };
// What speaks while no model is installed or the engine has failed.
enum TFallbackVoice : std::uint8_t { fvPlaceholder, fvEspeak };
enum TVoiceKind : std::uint8_t { vkCloned, vkProfile };
enum TTtsErrorCode : std::uint8_t {
  ecNone,
  ecEmptyText,
  ecTextTooLong,
  ecBadVoice,
  ecBadSpeed,
  ecBadAudio,
  ecEngineNotConnected,
  ecEngineFailed,
  ecQueueFull,
  ecTimeout,
  ecCloneFailed,
  ecNotFound,
  ecBadRequest,     // a request member outside what the service accepts
  ecStorageFailed,  // the disk refused to store something the request needs
  ecLibraryUnavailable,  // the fleet's shared voice library cannot take a change now
};

// The form an answer is sent in; the cache always keeps WAV.
enum TAudioFormat { afWav, afMp3, afOpus, afFlac, afPcm };

struct TTtsRequest {
  std::string Text;
  std::string Airline;
  std::string Language;
  TTtsGender Gender = tgAuto;
  float Speed = 1.0f;
  std::string VoiceId;
  std::string Style;
  TTtsPriority Priority = tpNormal;
  int SampleRate = 0;
  int Seed = 0;
  TAudioFormat Format = afWav;
  // Loudness target in LUFS; 0 = none; unset = the setting's.
  std::optional<double> Loudness;
  // Flight information read as announcers read it; unset = the setting's.
  std::optional<bool> AviationReading;
  // When the engine has not answered within this long, the fallback voice answers (a line
  // cached at any speed is answered from the cache at once anyway). 0 waits for the engine.
  int DeadlineMs = 0;
  // Lines asked for together (one announcement's) share a group and are admitted to the
  // synthesis queue as one; 0 for a line of its own. Not part of what the line is.
  std::uint64_t QueueGroup = 0;

  static TTtsRequest Make(std::string text, std::string language, TTtsGender gender, float speed);
  // Trims the members, clamps the speed, upper-cases the airline, unwraps a "[style]".
  void Tidy();
  std::string EffectiveText() const;
  std::string Describe() const;
};

class TMemFile;

struct TTtsResult {
  TBytes Audio;  // the answer's bytes: WAV unless Format asks for another encoding
  TAudioFormat Format = afWav;
  std::optional<double> MeasuredLoudness;  // LUFS, when the answer was levelled to a target
  std::string Spoken;    // the text as it went to the engine
  // What stood in for the engine: "espeak-ng" or "placeholder"; empty when the engine spoke.
  std::string Fallback;
  int SampleRate = 0;
  int Channels = 1;
  int DurationMs = 0;
  int SynthMs = 0;
  std::string VoiceId;
  std::string Language;
  TTtsGender Gender = tgAuto;
  float Speed = 1.0f;
  std::string Engine;
  std::string ETag;
  bool FromCache = false;
  // The same bytes as Audio in an in-memory file, for answers kept in memory; may be null.
  std::shared_ptr<const TMemFile> AudioFile;
  // An announcement's parts in order: where each starts and ends in Audio, in milliseconds.
  std::vector<std::pair<int, int>> PartMs;

  bool IsEmpty() const { return Audio.empty(); }
};

// How the model samples its tokens: the settings' values, copied into every synthesis.
struct TSampling {
  int MaxNewTokens = 1024;
  float Temperature = 0.58f;
  float TopP = 0.8f;
  int TopK = 40;
  float RepetitionPenalty = 1.1f;
};

struct TS2Params : TSampling {
  std::string Text;
  TBytes ReferenceAudio;
  std::string ReferenceText;
  std::string VoiceProfile;
  int Seed = 0;
};

struct TEngineOptions : TSampling {
  std::string ModelFile;
  TComputeBackend Compute = cbAuto;
  int GpuDevice = 0;
  int GpuLayers = -1;
  int Threads = 0;
  bool UseMirror = false;  // the primary model host unless the operator picks the mirror
  std::string PackageBaseUrl;
  int TimeoutMs = 180000;
  std::string ExtraArgs;

  // The inference process would be started the same way (model, compute, devices, threads,
  // extra arguments); the rest is read for each request.
  bool SameProcessAs(const TEngineOptions& other) const;
};

struct TVoiceClip {
  std::string FileName;
  std::string Text;
  int DurationMs = 0;

  bool operator==(const TVoiceClip&) const = default;
};

struct TVoiceInfo {
  std::string Id;
  std::string Display;
  TVoiceKind Kind = vkCloned;
  std::string ProfileFile;
  std::vector<TVoiceClip> Clips;
  std::string RefAudioFile;
  std::string RefText;
  std::string Language;
  TTtsGender Gender = tgAuto;
  std::string Style;
  std::string Note;
  // The stand-in engine whose speech is this voice's reference ("placeholder", "espeak-ng");
  // empty for a voice made from real speech. Renaming or adding a clip clears it.
  std::string MadeBy;
  int Seed = 0;
  TDateTime CreatedAt = 0;
  // Once its clips have changed, a digest of them (lines and their entity tags follow it);
  // empty for a voice whose clips are the ones it was made with.
  std::string ReferenceMark;

  bool IsEmpty() const { return Id.empty(); }
  bool operator==(const TVoiceInfo&) const = default;
};

struct TVoiceClipInput {
  TBytes Audio;
  std::string Text;
};

struct TVoiceCloneSpec {
  std::string Display;
  std::string Language;
  TTtsGender Gender = tgAuto;
  std::vector<TVoiceClipInput> Clips;
  std::string Style;
  std::string Note;
  std::string MadeBy;
  std::string Id;  // the id wanted (a pack's); taken when it is a plain id and free
};

struct TVoiceHint {
  std::string Language;
  TTtsGender Gender = tgAuto;
  int Seed = 0;
  std::string Display;

  static TVoiceHint FromVoice(const TVoiceInfo& voice);
};

struct TPcmBuffer {
  std::vector<float> Data;
  int SampleRate = 0;

  int DurationMs() const;
  bool IsEmpty() const { return Data.empty(); }
  static TPcmBuffer Silence(int sampleRate, int ms);
};

// The service's failure: a user-readable message plus the code that picks the HTTP status.
class ETtsError : public std::runtime_error {
 public:
  ETtsError(TTtsErrorCode code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  [[noreturn]] static void Raise_(TTtsErrorCode code, const std::string& message) { throw ETtsError(code, message); }
  int HttpStatus() const;

  TTtsErrorCode FCode;
};

}  // namespace kavro
