#pragma once
// Places (open streams, say) that every client shares: a bound for all together, and a share
// for each holder a client counts against (its address, its key), so that one client never
// takes every place.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavro {

struct TPlaceShare {
  std::string Holder;  // "address A", "key NAME"
  int Limit = 0;
};

class TPlaceShares {
 public:
  // Takes one place for a client counting against `shares`; false when `total` places are
  // taken (`refusedBy` then empty) or one of the shares is used up (`refusedBy` names it).
  bool Take(int total, const std::vector<TPlaceShare>& shares, std::string& refusedBy);
  // Gives back a place taken for those shares.
  void Release(const std::vector<TPlaceShare>& shares);
  int Taken() const;

 private:
  mutable std::mutex FLock;  // guards FTaken and FHeld
  int FTaken = 0;
  std::map<std::string, int> FHeld;  // places each holder has
};

}  // namespace kavro
