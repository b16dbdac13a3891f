#pragma once
// Plays one WAV from memory at a time. Without an audio device Play returns false and
// nothing else happens.
#include <cstdint>
#include <functional>
#include <memory>

#include <QAudioSink>
#include <QBuffer>
#include <QByteArray>

#include "types/text.h"

namespace kavro {

class TWavPlayer {
 public:
  TWavPlayer();
  ~TWavPlayer();

  bool Play(const TBytes& wav, int durationMs);
  void Stop();
  // Judged by the expected end time, not asked of the device.
  bool Playing() const;

  std::function<std::int64_t()> Tick;  // milliseconds; the steady clock unless a test sets it

 private:
  QByteArray FBuffer;  // 16-bit PCM being played; kept alive while the sink reads it
  std::unique_ptr<QBuffer> FDevice;
  std::unique_ptr<QAudioSink> FSink;
  std::int64_t FEndTick = 0;
};

}  // namespace kavro
