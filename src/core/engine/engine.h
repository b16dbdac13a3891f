#pragma once
// Every source of speech sits behind IKAVROEngine. Engines are shared by the service and
// the jobs that run on them, so they are handed around as std::shared_ptr.
#include <memory>
#include <mutex>
#include <string>

#include "types/tts_types.h"

namespace kavro {

struct TEngineHealth {
  bool Ready = false;
  std::string Backend;
  std::string Detail;
  std::string ExePath;
  TDateTime ProbedAt = 0;
  int RetryInMs = -1;  // failed, and started again by itself in this many ms; -1: not waiting to
};

class IKAVROEngine {
 public:
  virtual ~IKAVROEngine() = default;
  virtual std::string Name() const = 0;
  virtual bool Ready() const = 0;
  virtual bool SupportsNativeSpeed() const = 0;
  virtual bool SupportsInstantClone() const = 0;
  virtual void Configure(const TEngineOptions& options) = 0;
  virtual TEngineOptions Options() const = 0;
  virtual TEngineHealth CheckHealth() = 0;
  // Called from the synthesis worker only; failures are raised as ETtsError.
  virtual TPcmBuffer Synthesize(const TS2Params& params, const TVoiceHint& hint) = 0;
};

using IKAVROEnginePtr = std::shared_ptr<IKAVROEngine>;

// Default behaviour shared by every engine.
class TCustomTtsEngine : public IKAVROEngine {
 public:
  explicit TCustomTtsEngine(const TEngineOptions& options = {}) : FOptions(options) {}

  bool Ready() const override { return false; }
  bool SupportsNativeSpeed() const override { return true; }
  bool SupportsInstantClone() const override { return true; }
  void Configure(const TEngineOptions& options) override;
  TEngineOptions Options() const final;
  TEngineHealth CheckHealth() override;

 private:
  mutable std::mutex FOptionsLock;  // guards FOptions
  TEngineOptions FOptions;          // guarded by FOptionsLock
};

}  // namespace kavro
