#include "ui_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "log/app_log.h"

namespace kavro {

namespace {

// Queued to the application object, which outlives the window; the flag says whether the
// window still wants the call when it runs.
void PostTo(const std::shared_ptr<bool>& open, std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [open, call = std::move(call)] {
        if (*open) call();
      },
      Qt::QueuedConnection);
}

}  // namespace

TUiBridge::TUiBridge() : FOpen(std::make_shared<bool>(true)) {
  TAppLog::SetDispatcher([open = FOpen](std::function<void()> call) { PostTo(open, std::move(call)); });
}

TUiBridge::~TUiBridge() { Close(); }

void TUiBridge::Close() {
  TAppLog::SetDispatcher(nullptr);
  *FOpen = false;
}

void TUiBridge::Post(std::function<void()> call) { PostTo(FOpen, std::move(call)); }

TUiBridge::TPoster TUiBridge::Poster() const {
  return [open = FOpen](std::function<void()> call) { PostTo(open, std::move(call)); };
}

}  // namespace kavro
