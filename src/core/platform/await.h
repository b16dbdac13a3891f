#pragma once
// Waiting for a callback: the one way a blocking call is made out of an asynchronous one.
#include <functional>
#include <future>

namespace kavro {

// Calls `start` with a callback and waits until that callback has been called, from any
// thread; gives what it was called with. Never call it from a thread the answer needs.
template <typename T>
T AwaitCallback(const std::function<void(std::function<void(T)>)>& start) {
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  start([&promise](T value) { promise.set_value(std::move(value)); });
  return result.get();
}

}  // namespace kavro
