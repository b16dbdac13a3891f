#pragma once
// The pages of the main window, in tab order. The tab widget, the tray menu and every
// "switch to page X" are driven from this table; no page is known by its position.
#include <cstdint>
#include <span>

namespace kavro {

class TPage;
struct TPageContext;

enum TPageId : std::uint8_t { piService, piPreview, piVoices, piBroadcast, piHub, piCache, piModels, piLog, piSettings };

struct TPageRow {
  TPageId Id;
  const char* Caption;  // catalogue text
  TPage* (*Make)(TPageContext& context);
};

std::span<const TPageRow> PageTable();
// The page the window opens on.
inline constexpr TPageId kStartPage = piVoices;

}  // namespace kavro
