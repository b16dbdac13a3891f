/*
 * Counts places in use, in total and for each holder, under one mutex. Take tests every bound
 * before it changes any count, so a refusal leaves nothing to undo. Release takes the same list of
 * shares.
 */
#include "types/place_shares.h"

namespace kavro {

bool TPlaceShares::Take(int total, const std::vector<TPlaceShare>& shares, std::string& refusedBy) {
  std::lock_guard lock(FLock);
  refusedBy.clear();
  if (FTaken >= total) return false;
  for (const TPlaceShare& share : shares) {
    const auto held = FHeld.find(share.Holder);
    if (held != FHeld.end() && held->second >= share.Limit) {
      refusedBy = share.Holder;
      return false;
    }
  }
  ++FTaken;
  for (const TPlaceShare& share : shares) ++FHeld[share.Holder];
  return true;
}

void TPlaceShares::Release(const std::vector<TPlaceShare>& shares) {
  std::lock_guard lock(FLock);
  if (FTaken > 0) --FTaken;
  for (const TPlaceShare& share : shares) {
    const auto held = FHeld.find(share.Holder);
    // A holder whose count reaches zero leaves the map, which keeps it to present holders.
    if (held != FHeld.end() && --held->second <= 0) FHeld.erase(held);
  }
}

int TPlaceShares::Taken() const {
  std::lock_guard lock(FLock);
  return FTaken;
}

}  // namespace kavro
