/*
 * Decodes a WAV into 16-bit mono samples and lets an audio sink pull them from a buffer in memory.
 * Play starts by stopping the previous sound, and Stop also cleans up after a sink that fails to
 * start.
 */
#include "wav_player.h"

#include <algorithm>
#include <cmath>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QMediaDevices>

#include "audio/wav.h"
#include "platform/clock.h"

namespace kavro {

TWavPlayer::TWavPlayer() : Tick([] { return TickMs(); }) {}

TWavPlayer::~TWavPlayer() { Stop(); }

bool TWavPlayer::Play(const TBytes& wav, int durationMs) {
  // Empty input leaves the current sound playing; later failures come after Stop and leave
  // silence.
  if (wav.empty()) return false;
  Stop();
  TPcmBuffer pcm;
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull() || !ParseWav(wav, pcm) || pcm.IsEmpty()) return false;
  FBuffer.resize(static_cast<qsizetype>(pcm.Data.size() * sizeof(std::int16_t)));
  auto* out = reinterpret_cast<std::int16_t*>(FBuffer.data());
  for (std::size_t i = 0; i < pcm.Data.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::nearbyint(std::clamp(pcm.Data[i], -1.0f, 1.0f) * 32767.0f));
  QAudioFormat format;
  format.setSampleRate(pcm.SampleRate);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  if (!device.isFormatSupported(format)) {
    FBuffer.clear();
    return false;
  }
  FDevice = std::make_unique<QBuffer>(&FBuffer);
  FDevice->open(QIODevice::ReadOnly);
  FSink = std::make_unique<QAudioSink>(device, format);
  FSink->start(FDevice.get());
  if (FSink->error() != QAudio::NoError) {
    Stop();
    return false;
  }
  // A negative duration counts as 0, so Playing is false at once.
  FEndTick = Tick() + std::max(0, durationMs);
  return true;
}

void TWavPlayer::Stop() {
  // The sink reads through FDevice, which reads FBuffer, so they are released in that order.
  if (FSink) FSink->stop();
  FSink.reset();
  FDevice.reset();
  FBuffer.clear();
  FEndTick = 0;
}

bool TWavPlayer::Playing() const { return !FBuffer.isEmpty() && Tick() < FEndTick; }

}  // namespace kavro
