// Answers kept in memory, bounded by what they hold.
#include <gtest/gtest.h>

#include "cache/answer_cache.h"

namespace kavro {
namespace {

TAnswer AnswerOf(std::size_t size, std::size_t capacity) {
  auto result = std::make_shared<TTtsResult>();
  result->Audio.reserve(capacity);
  result->Audio.resize(size);
  return result;
}

TEST(AnswerCacheTest, ABufferIsCountedByWhatItHoldsAndTheBudgetHolds) {
  TAnswerCache cache(1 << 20);
  cache.Put("small-in-big", AnswerOf(1000, 400000), 1);
  EXPECT_GE(cache.Bytes(), 400000);
  cache.Put("b", AnswerOf(1000, 400000), 1);
  cache.Put("c", AnswerOf(1000, 400000), 1);  // three of them hold more than the budget
  EXPECT_LE(cache.Bytes(), 1 << 20);
  EXPECT_EQ(cache.Count(), 2);
  EXPECT_EQ(cache.Get("small-in-big", 1), nullptr);  // the least recent went
  EXPECT_NE(cache.Get("c", 1), nullptr);
  // A newer stamp (a voice or the settings changed) empties it; an older one stores nothing.
  EXPECT_EQ(cache.Get("c", 2), nullptr);
  cache.Put("old", AnswerOf(10, 10), 1);
  EXPECT_EQ(cache.Count(), 0);
}

}  // namespace
}  // namespace kavro
