#pragma once
// What the Service page, the status bar and the tray menu show, as plain functions of
// their inputs (no widgets), in the current UI language.
#include <string>
#include <vector>

#include "online/model_catalogue.h"
#include "service/service_stats.h"

namespace kavro {

std::string StatusBarText(const TServiceStats& stats);
// What the status bar counts, for its tip.
std::string StatusBarHint();
// "Status: running — <url>" or "Status: stopped".
std::string StateLine(bool running, const std::string& endpointUrl);
std::string EngineLine(const std::string& backend, const std::string& detail);

struct TServiceButtons {
  bool Start = false;
  bool Stop = false;
};
TServiceButtons ServiceButtons(bool running);

struct TTrayMenuState {
  bool Show = false;
  bool Start = false;
  bool Stop = false;
};
TTrayMenuState TrayMenuState(bool running, bool windowHidden);

struct TQuickModelButton {
  std::string Caption;
  bool Enabled = false;
};
TQuickModelButton QuickModelButton(bool modelInstalled, bool downloaderBusy);

// What the listener asks of clients.
struct TUsageMode {
  bool KeysRequired = false;
  bool Tls = false;
};
// The usage memo: where the service listens, what it asks of clients, and how to call it.
std::string UsageText(const std::string& bindAddress, const std::vector<std::string>& reachableUrls,
                      const std::string& endpointUrl, TUsageMode mode);

// The one-click download: what to fetch and the question asked first. Nothing to fetch
// leaves Batch empty and Question holding the notice.
struct TQuickModelPlan {
  std::vector<TModelVariant> Batch;
  bool WithTokenizer = false;
  std::string Question;
};
// `packsPublished`: an engine package can be downloaded at all (else the CUDA build comes from
// source, and the plan leaves it out).
TQuickModelPlan QuickModelPlan(bool needModel, bool nvidiaPresent, bool cudaInstalled, bool packsPublished,
                               const std::string& host);

}  // namespace kavro
