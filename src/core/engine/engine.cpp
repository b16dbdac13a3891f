#include "engine/engine.h"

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
  health.Detail = Options().Describe();
  health.ProbedAt = NowLocal();
  return health;
}

}  // namespace kavro
