#pragma once
// A body made while it is being sent: whoever sends it asks for one piece at a time and
// asks again once that piece is out.
#include <functional>
#include <string>

namespace kavro {

struct TPiece {
  std::string Bytes;
  bool Last = false;   // nothing follows
  std::string Error;   // set on the last piece when the body ended early: why
};

class TPieceSource {
 public:
  virtual ~TPieceSource() = default;
  // `give` is called exactly once, from any thread, when the next piece exists.
  virtual void Next(std::function<void(TPiece)> give) = 0;
  // The receiver is gone: no piece is asked for again and no new work starts for it.
  virtual void Cancel() = 0;
};

}  // namespace kavro
