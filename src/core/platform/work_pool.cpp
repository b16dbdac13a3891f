#include "platform/work_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kavro {

namespace asio = boost::asio;

struct TWorkPool::TState {
  explicit TState(int threads) : Pool(static_cast<std::size_t>(threads)) {}
  asio::thread_pool Pool;
};

namespace {

// Every use of the timer after it starts runs on its own strand, so cancelling from any
// thread is safe; the pending wait keeps the timer alive.
class TAsioTimer final : public TWorkPool::TTimer, public std::enable_shared_from_this<TAsioTimer> {
 public:
  explicit TAsioTimer(asio::thread_pool& pool) : FStrand(asio::make_strand(pool)), FTimer(FStrand) {}
  void Start(int delayMs, std::function<void()> task) {
    FTimer.expires_after(std::chrono::milliseconds(delayMs));
    FTimer.async_wait([self = shared_from_this(), task = std::move(task)](const boost::system::error_code& ec) {
      if (!ec) task();
    });
  }
  void Cancel() override {
    asio::post(FStrand, [self = shared_from_this()] { self->FTimer.cancel(); });
  }

 private:
  asio::strand<asio::thread_pool::executor_type> FStrand;
  asio::steady_timer FTimer;
};

}  // namespace

TWorkPool::TWorkPool(int threads) : FState(std::make_unique<TState>(threads)) {}

TWorkPool::~TWorkPool() { FState->Pool.join(); }

void TWorkPool::Post(std::function<void()> task) { asio::post(FState->Pool, std::move(task)); }

std::shared_ptr<TWorkPool::TTimer> TWorkPool::After(int delayMs, std::function<void()> task) {
  auto timer = std::make_shared<TAsioTimer>(FState->Pool);
  timer->Start(delayMs, std::move(task));
  return timer;
}

}  // namespace kavro
