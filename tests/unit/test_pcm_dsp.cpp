#include <gtest/gtest.h>

#include "audio/pcm_dsp.h"

namespace kavro {
namespace {

TEST(PcmDspTest, FadeEdgesIsLimitedToHalfTheBuffer) {
  TPcmBuffer pcm;
  pcm.SampleRate = 44100;
  pcm.Data.assign(600, 1.0f);
  FadeEdges(pcm, 10);  // 441 samples wanted, 300 possible
  EXPECT_EQ(pcm.Data[0], 0.0f);
  EXPECT_EQ(pcm.Data[599], 0.0f);
  EXPECT_FLOAT_EQ(pcm.Data[150], 0.5f);
  EXPECT_FLOAT_EQ(pcm.Data[449], 0.5f);
  EXPECT_FLOAT_EQ(pcm.Data[299], 299.0f / 300.0f);

  TPcmBuffer unknownRate;
  unknownRate.Data.assign(10, 1.0f);
  FadeEdges(unknownRate, 10);
  EXPECT_EQ(unknownRate.Data[0], 1.0f);
  TPcmBuffer single;
  single.SampleRate = 8000;
  single.Data = {1.0f};
  FadeEdges(single, 10);
  EXPECT_EQ(single.Data[0], 1.0f);
}

}  // namespace
}  // namespace kavro
