/*
 * Keeps an engine's options behind one mutex, passing them in and out as whole copies, and builds
 * the default health report from the engine's own Ready and Name.
 */
#include "engine/engine.h"
#include "i18n/value_texts.h"

namespace kavro {

void TCustomTtsEngine::Configure(const TEngineOptions& options) {
  std::lock_guard lock(FOptionsLock);
  FOptions = options;
}

TEngineOptions TCustomTtsEngine::Options() const {
  std::lock_guard lock(FOptionsLock);
  return FOptions;
}

TEngineHealth TCustomTtsEngine::CheckHealth() {
  TEngineHealth health;
  health.Ready = Ready();
  health.Backend = Name();
  health.Detail = EngineOptionsLabel(Options());
  health.ProbedAt = NowLocal();
  return health;
}

}  // namespace kavro
