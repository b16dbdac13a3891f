#pragma once
// One node of the speech service, the same for the window and for kavro-server: creates
// the configuration (or takes the caller's), the voice library, the disk cache, the
// engines, the chime library, the service, the announcer, the model downloader and the
// HTTP front end, wires them to one another, and stops them in the reverse order.
#include <memory>

#include "announce/announcer.h"
#include "announce/chime_library.h"
#include "board/board.h"
#include "cache/wav_cache.h"
#include "config/app_config.h"
#include "engine/engine_set.h"
#include "http/tts_http_server.h"
#include "online/model_downloader.h"
#include "service/tts_service.h"
#include "voices/voice_library.h"

namespace kavro {

class TFleetLibrary;
class TSharedBoard;

class TNode {
 public:
  // With config.json of the program folder; sets the process's language from it. Raises
  // ETtsError when the shared library it names refuses it (see TFleetLibrary::Start).
  TNode();
  // With the caller's configuration, which outlives the node; `timing` paces the inference
  // process (tests make it quick).
  explicit TNode(TAppConfig& config, const TS2Timing& timing = {});
  ~TNode();
  TNode(const TNode&) = delete;
  TNode& operator=(const TNode&) = delete;

  TAppConfig& Config() { return FConfig; }
  TVoiceLibrary& Voices() { return *FVoices; }
  TWavCache& Cache() { return *FCache; }
  TEngineSet& Engines() { return *FEngines; }
  TChimeLibrary& Chimes() { return *FChimes; }
  TTtsService& Service() { return *FService; }
  TAnnouncer& Announcer() { return *FAnnouncer; }
  TModelDownloader& Downloader() { return *FDownloader; }
  TTtsHttpServer& Http() { return *FHttp; }
  TBoard& Board() { return *FBoard; }

  // Carries changed settings into every part; the inference process restarts only when it
  // would start differently.
  void ApplyConfig();
  // Settings changed from `before` carried into every part, as when config.json is read again:
  // the language, the cache, the engine, the certificate. A server.bind that cannot be used
  // stays as it was; the address, port and shared library wait for the next start.
  void TakeSettings(const TSettings& before);

 private:
  void Build(const TS2Timing& timing);

  std::unique_ptr<TAppConfig> FOwnConfig;  // only when the node loaded it itself
  TAppConfig& FConfig;
  std::unique_ptr<TVoiceLibrary> FVoices;
  std::unique_ptr<TFleetLibrary> FLibrary;  // only when library.postgres names one
  std::unique_ptr<TWavCache> FCache;
  std::unique_ptr<TEngineSet> FEngines;
  std::unique_ptr<TChimeLibrary> FChimes;
  std::unique_ptr<TTtsService> FService;
  std::unique_ptr<TAnnouncer> FAnnouncer;  // its work runs on the service's threads
  std::unique_ptr<TModelDownloader> FDownloader;
  std::unique_ptr<TBoard> FBoard;
  std::unique_ptr<TSharedBoard> FSharedBoard;  // only when library.postgres names one
  std::unique_ptr<TTtsHttpServer> FHttp;
};

}  // namespace kavro
