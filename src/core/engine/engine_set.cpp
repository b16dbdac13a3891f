/*
 * Decides who speaks: the one local engine, or a voice that stands in for it. Configure makes the
 * local engine on its first call and hands it new options on later ones; Active then chooses by
 * its state. FLock guards the engine pointer and FUsingPlaceholder, while Start and Stop run on a
 * copied pointer after the lock is released.
 */
#include "engine/engine_set.h"

#include "i18n/catalogue.h"

namespace kavro {

TEngineSet::TEngineSet(TAppConfig& config, const TS2Timing& timing)
    : FConfig(config), FTiming(timing), FPlaceholder(std::make_shared<TPlaceholderEngine>(config.Settings().Engine)) {}

TEngineSet::~TEngineSet() { Stop(); }

void TEngineSet::OnReady(std::function<void()> listener) {
  std::shared_ptr<TS2LocalEngine> engine;
  {
    std::lock_guard lock(FLock);
    // Kept as well as passed on, so that Configure can attach it to an engine made later.
    FReadyListener = listener;
    engine = FS2Engine;
  }
  if (engine) engine->OnReady(std::move(listener));
}

void TEngineSet::Configure() {
  const TEngineOptions options = FConfig.Settings().Engine;
  std::shared_ptr<TS2LocalEngine> engine;
  bool start = true;
  {
    std::lock_guard lock(FLock);
    FPlaceholder->Configure(options);
    if (FS2Engine) {
      // Compared before the new options are stored, since afterwards there would be no difference
      // to see. An engine that is missing is started again even with unchanged options.
      start = !FS2Engine->Options().SameProcessAs(options) || FS2Engine->State() == esMissing;
      FS2Engine->Configure(options);
    } else {
      FS2Engine = std::make_shared<TS2LocalEngine>(options, FTiming);
      if (FReadyListener) FS2Engine->OnReady(FReadyListener);
    }
    engine = FS2Engine;
  }
  if (start) engine->Start();  // outside the lock: it may take a moment
}

std::shared_ptr<TS2LocalEngine> TEngineSet::Local() const {
  std::lock_guard lock(FLock);
  return FS2Engine;
}

IKAVROEnginePtr TEngineSet::Fallback() {
  // Checked before FLock is taken, so the settings are not read while it is held.
  if (FConfig.With([](const TSettings& s) { return s.FallbackVoice == fvEspeak; })) return FEspeak;
  std::lock_guard lock(FLock);
  return FPlaceholder;
}

IKAVROEnginePtr TEngineSet::Active() {
  // Fallback locks FLock itself, so it is called before the lock here.
  IKAVROEnginePtr fallback = Fallback();
  std::lock_guard lock(FLock);
  // The fallback voice also speaks for an engine that has failed; the placeholder does not.
  const TS2EngineState state = FS2Engine ? FS2Engine->State() : esMissing;
  if (state != esMissing && !(fallback == FEspeak && state == esFailed)) {
    FUsingPlaceholder = false;
    return FS2Engine;
  }
  FUsingPlaceholder = true;
  return fallback;
}

bool TEngineSet::UsingPlaceholder() const {
  std::lock_guard lock(FLock);
  return FUsingPlaceholder;
}

TEngineHealth TEngineSet::Health() {
  const IKAVROEnginePtr engine = Active();
  if (!engine) {
    TEngineHealth none;
    none.Backend = Tr("(无)");
    none.Detail = Tr("没有可用的引擎");
    none.ProbedAt = NowLocal();
    return none;
  }
  TEngineHealth health = engine->CheckHealth();
  const auto local = Local();
  const TS2EngineState state = local ? local->State() : esMissing;
  if (local && (state == esMissing || (state == esFailed && engine != local))) {
    // What is wrong with the engine (not installed, or failed and when it is tried again),
    // then who speaks meanwhile.
    const TEngineHealth own = local->CheckHealth();
    health.Detail = own.Detail + (engine == FEspeak ? Tr(";现在由 espeak-ng 代为说话") : Tr(";现在出的是占位音频"));
    health.ExePath = own.ExePath;
    health.RetryInMs = own.RetryInMs;
  }
  return health;
}

void TEngineSet::Restart() {
  if (const auto local = Local()) local->Start();
}

void TEngineSet::Unload() {
  if (const auto local = Local()) local->Unload();
}

bool TEngineSet::Unloaded() const {
  const auto local = Local();
  return local && local->IsUnloaded();
}

void TEngineSet::Stop() {
  std::shared_ptr<TS2LocalEngine> engine;
  {
    std::lock_guard lock(FLock);
    engine = FS2Engine;
  }
  if (!engine) return;
  // The listener is cleared first, so the engine no longer holds it while stopping.
  engine->OnReady(nullptr);
  engine->Stop();
}

}  // namespace kavro
