#include "app/node.h"

#include "board/shared_board.h"
#include "http/bind_check.h"
#include "i18n/catalogue.h"
#include "library/fleet_library.h"
#include "library/library_schema.h"
#include "log/app_log.h"

namespace kavro {
namespace {

constexpr std::int64_t kMiB = 1048576;

// config.json of the program folder; the process speaks the language it names.
std::unique_ptr<TAppConfig> LoadedConfig() {
  auto config = std::make_unique<TAppConfig>();
  config->Load();
  SetUiLanguage(config->Settings().UiLanguage);
  return config;
}

}  // namespace

TNode::TNode() : FOwnConfig(LoadedConfig()), FConfig(*FOwnConfig) { Build({}); }

TNode::TNode(TAppConfig& config, const TS2Timing& timing) : FConfig(config) { Build(timing); }

void TNode::Build(const TS2Timing& timing) {
  const TSettings settings = FConfig.Settings();
  FCache = std::make_unique<TWavCache>(TAppConfig::CacheDir(), settings.CacheBudgetMB * kMiB);
  FCache->SetEnabled(settings.CacheEnabled);
  FVoices = std::make_unique<TVoiceLibrary>(FConfig);
  // Lines spoken from a reference a voice no longer has are never served again.
  FVoices->OnReferenceChanged([this](const std::vector<std::string>& ids) {
    if (const int removed = FCache->RemoveVoices(ids); removed > 0)
      TAppLog::InfoFmt("cache", "removed %d line(s) spoken from a reference their voice no longer has", removed);
  });
  FVoices->Load();
  if (!settings.LibraryPostgres.empty()) {
    FLibrary = std::make_unique<TFleetLibrary>(FConfig, *FVoices, settings.LibraryPostgres);
    FLibrary->Start();
  }
  FEngines = std::make_unique<TEngineSet>(FConfig, timing);
  FChimes = std::make_unique<TChimeLibrary>(TAppConfig::DataDir() + "chimes");
  FChimes->WriteBuiltIns();
  FService = std::make_unique<TTtsService>(FConfig, *FVoices, *FCache, *FEngines);
  FAnnouncer = std::make_unique<TAnnouncer>(FConfig, *FService, *FChimes);
  FDownloader = std::make_unique<TModelDownloader>([this] { return FConfig.Settings().Online; });
  // Once a download has put its files in place the engine picks them up.
  FDownloader->SetOnInstalled([this] { ApplyConfig(); });
  FBoard = std::make_unique<TBoard>(TAppConfig::DataDir() + "board.json");
  if (!settings.LibraryPostgres.empty()) {
    // The board belongs to the library this node follows, never to a database that lost it.
    TBoardFence fence{[this] { return FLibrary->Identity(); },
                      [](TPgConnection& db) {
                        const std::optional<TLibraryHead> head = ReadLibraryHead(db);
                        return head ? head->Identity : std::string();
                      }};
    FSharedBoard = std::make_unique<TSharedBoard>(*FBoard, settings.LibraryPostgres, std::move(fence));
    FSharedBoard->Start();
  }
  FBoard->Start();
  FHttp = std::make_unique<TTtsHttpServer>(
      THttpParts{FConfig, *FVoices, *FEngines, *FChimes, *FService, *FAnnouncer, *FDownloader, *FCache, *FBoard,
                 [this](const TSettings& before) { TakeSettings(before); }});
  FEngines->OnReady([this] { FService->EngineReady(); });
  FEngines->Configure();  // last: once started, the engine may call back into all of the above
}

TNode::~TNode() {
  FEngines->OnReady(nullptr);
  FHttp.reset();
  FBoard->Stop();
  FSharedBoard.reset();
  FBoard.reset();
  FDownloader.reset();  // a download that ends now still reaches ApplyConfig
  FAnnouncer.reset();
  FService.reset();  // the pre-bake worker, the queue and the work threads end here
  FLibrary.reset();  // no change is on its way to the database any more
  FChimes.reset();
  FEngines.reset();  // stops the inference process
  FCache.reset();
  FVoices.reset();
  FOwnConfig.reset();
}

void TNode::ApplyConfig() {
  const TSettings settings = FConfig.Settings();
  FCache->SetEnabled(settings.CacheEnabled);
  FCache->SetBudget(settings.CacheBudgetMB * kMiB);
  FService->ApplyConfig();
  FEngines->Configure();
}

void TNode::TakeSettings(const TSettings& before) {
  if (const std::string fault = BindAddressFault(FConfig.Settings().BindAddress); !fault.empty()) {
    FConfig.ChangeSettings([&](TSettings& s) { s.BindAddress = before.BindAddress; });
    TAppLog::WarnFmt("service", "%s; server.bind stays \"%s\"", fault, before.BindAddress);
  }
  const TSettings after = FConfig.Settings();
  SetUiLanguage(after.UiLanguage);
  ApplyConfig();
  FHttp->ReloadCertificate();
  FHttp->CheckAccessSettings();
  if (after.Port != before.Port || after.BindAddress != before.BindAddress)
    TAppLog::Warn("service", "the address or port changed in config.json; it takes effect at the next start");
  if (after.LibraryPostgres != before.LibraryPostgres)
    TAppLog::Warn("service", "library.postgres changed in config.json; it takes effect at the next start");
}

}  // namespace kavro
