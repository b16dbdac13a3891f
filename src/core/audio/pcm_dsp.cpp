#include "audio/pcm_dsp.h"

#include <algorithm>

namespace kavro {

void FadeEdges(TPcmBuffer& pcm, int ms) {
  const std::size_t length = pcm.Data.size();
  if (length == 0 || pcm.SampleRate <= 0) return;
  const long long wanted = RoundEven(static_cast<double>(pcm.SampleRate) * ms / 1000.0);
  const std::size_t m = static_cast<std::size_t>(std::clamp<long long>(wanted, 0, static_cast<long long>(length / 2)));
  for (std::size_t i = 0; i < m; ++i) {
    const double gain = static_cast<double>(i) / static_cast<double>(m);
    pcm.Data[i] = static_cast<float>(pcm.Data[i] * gain);
    pcm.Data[length - 1 - i] = static_cast<float>(pcm.Data[length - 1 - i] * gain);
  }
}

}  // namespace kavro
