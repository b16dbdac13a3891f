#pragma once
// The engines a node speaks with: the local inference process, and the fallback voices
// (espeak-ng or the placeholder tone) that speak while it is missing or, for espeak-ng,
// failed. Decides which one answers the next line and starts, restarts and stops the
// inference process as the settings change.
#include <functional>
#include <memory>
#include <mutex>

#include "config/app_config.h"
#include "engine/espeak_voice.h"
#include "engine/placeholder_engine.h"
#include "engine/s2_local_engine.h"

namespace kavro {

class TEngineSet {
 public:
  TEngineSet(TAppConfig& config, const TS2Timing& timing = {});
  ~TEngineSet();
  TEngineSet(const TEngineSet&) = delete;
  TEngineSet& operator=(const TEngineSet&) = delete;

  // Carries the engine settings over; the inference process is started the first time and
  // restarted only when it would start differently (or was missing: its files may have come).
  void Configure();
  // Called on the engine's thread each time the model becomes ready to speak; nullptr stops it.
  void OnReady(std::function<void()> listener);
  // The engine that speaks the next line.
  IKAVROEnginePtr Active();
  // The voice that speaks when the model cannot: espeak-ng or the placeholder, as set.
  IKAVROEnginePtr Fallback();
  bool IsEspeak(const IKAVROEnginePtr& engine) const { return engine == FEspeak; }
  // True when the last line went to a fallback because the model was missing.
  bool UsingPlaceholder() const;
  TEngineHealth Health();
  std::shared_ptr<TS2LocalEngine> Local() const;

  void Restart();
  void Unload();
  bool Unloaded() const;
  // Stops the inference process; the set is not used for speech afterwards.
  void Stop();

 private:
  TAppConfig& FConfig;
  const TS2Timing FTiming;
  const std::shared_ptr<TEspeakEngine> FEspeak = std::make_shared<TEspeakEngine>();
  mutable std::mutex FLock;  // guards FS2Engine, FPlaceholder, FUsingPlaceholder and FReadyListener
  std::shared_ptr<TS2LocalEngine> FS2Engine;
  std::shared_ptr<TPlaceholderEngine> FPlaceholder;
  bool FUsingPlaceholder = false;
  std::function<void()> FReadyListener;
};

}  // namespace kavro
