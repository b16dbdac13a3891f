#pragma once
// An answer as the service, the announcer and the routes pass it on: shared and read-only,
// handed to a callback together with the error when there is one.
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "platform/await.h"
#include "types/tts_types.h"

namespace kavro {

using TAnswer = std::shared_ptr<const TTtsResult>;
// Called exactly once: with the answer, or with nullptr and the error.
using TAnswerDone = std::function<void(TAnswer, std::exception_ptr)>;

// Starts `ask` and waits for its answer; the answer's error is raised here.
inline TTtsResult AwaitAnswer(const std::function<void(TAnswerDone)>& ask) {
  using TOutcome = std::pair<TAnswer, std::exception_ptr>;
  auto [answer, error] = AwaitCallback<TOutcome>([&ask](std::function<void(TOutcome)> done) {
    ask([done = std::move(done)](TAnswer result, std::exception_ptr failure) { done({std::move(result), failure}); });
  });
  if (error) std::rethrow_exception(error);
  return *answer;
}

}  // namespace kavro
