#pragma once
// Lets the window's event loop run while a test waits for something it will do.
#include <chrono>
#include <functional>
#include <thread>

#include <QApplication>

namespace kavro::test {

// True once `done` holds; false when `limit` passed first.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kavro::test
