#pragma once
// Moves calls from the service's threads onto the UI thread: the log's dispatcher posts
// through here, and nothing runs once the bridge is closed or gone.
#include <functional>
#include <memory>

#include <QObject>

namespace kavro {

class TUiBridge : public QObject {
 public:
  TUiBridge();
  ~TUiBridge() override;
  // Calls already queued are dropped from now on.
  void Close();
  void Post(std::function<void()> call);
  // Posts like Post; may be kept by another thread and called after the bridge is gone.
  using TPoster = std::function<void(std::function<void()>)>;
  TPoster Poster() const;

 private:
  std::shared_ptr<bool> FOpen;  // read and written on the UI thread only
};

}  // namespace kavro
