#pragma once
// What the Settings page reads from its controls and shows about back ends, GPUs and
// updates, without widgets.
#include <string>
#include <utility>
#include <vector>

#include "pages/selector_logic.h"

#include "config/api_keys.h"
#include "config/library_store.h"
#include "config/settings.h"
#include "engine/gpu_probe.h"
#include "online/model_catalogue.h"
#include "online/update_check.h"

namespace kavro {

// Where the page shows a setting: above the advanced panel, or in one of its parts.
enum TSettingPlace { spMain, spService, spSynthesis, spEngine, spExtra };

// One setting the page shows. Its control follows from the settings table: a check box for
// a yes/no setting, with Caption as its text; an edit box with Caption as its label for a
// number or a text; a selector for a choice (its entries come from the page).
struct TShownSetting {
  const char* Path;     // "section.key"
  const char* Caption;  // the catalogue's Chinese text
  const char* Name;     // the control's object name; an edit box's label is "FLbl" and the rest after "FEd"
  TSettingPlace Place;
};
// In the order the page shows them.
const std::vector<TShownSetting>& ShownSettings();
// `current` with the settings the page shows back at their defaults (and the speed mode and
// compute back end), but for the port, bind address, admin networks and rate limit; security,
// site and fleet settings, and the interface language, are not shown and stay as they are.
TSettings ResetShownSettings(const TSettings& current);
// A yes/no setting by its path; false for a path that is not one.
bool CheckedSetting(const TSettings& settings, const std::string& path);

// One edit box: the setting it holds ("section.key"), its text, and its label as shown.
struct TTypedValue {
  std::string Path;
  std::string Text;
  std::string Caption;  // empty: the path names the field
};

// The Settings page's controls as plain values.
struct TSettingsForm {
  std::vector<TTypedValue> Typed;
  std::vector<std::pair<std::string, bool>> Checked;  // each check box's setting and state
  int SpeedMode = -1;  // selector indices; -1 without a selection
  int Compute = -1;
  int GpuDevice = -1;  // the selected GPU entry's value; -1 without one
};

// The first typed value that is not what its setting takes (a whole number within its range,
// a number, an IP address to bind), as a message naming the field; empty when all are fine.
std::string CheckSettingsForm(const TSettingsForm& form);
// Applies the form; false, with `settings` untouched, when CheckSettingsForm finds a fault.
// Selectors at -1 leave their settings as they are.
bool ApplySettingsForm(const TSettingsForm& form, TSettings& settings);
// The form `settings` give for the fields of `like`.
TSettingsForm FormOf(const TSettings& settings, const TSettingsForm& like);
// Only what the operator changed: the entries of `form` that differ from `shown` (selectors left
// alone are -1).
TSettingsForm EditedFields(const TSettingsForm& form, const TSettingsForm& shown);
// The settings the operator changed that were also changed elsewhere since the page showed them
// (`now` the form of the settings in force), by path.
std::vector<std::string> ConflictingFields(const TSettingsForm& edited, const TSettingsForm& shown, const TSettingsForm& now);

// One line per API key: its name and scopes, in the order stored.
std::vector<std::string> KeyRows(const std::vector<TApiKey>& keys);

// Where the voice library is and, when it is shared, how it stands.
std::string LibraryStateText(const TLibraryState& state);

// "Advanced…" or "Hide advanced".
std::string AdvancedCaption(bool shown);

// The four back ends by label, those the engine build lacks marked so.
std::vector<TValueEntry> ComputeEntries(bool (*available)(TComputeBackend));
// One entry per device; without devices "No usable GPU found" once a CUDA or Vulkan probe
// has finished, otherwise four numbered placeholders.
std::vector<TValueEntry> GpuEntries(TComputeBackend backend, const TGpuDevices& devices, bool probed);
bool GpuSelectable(TComputeBackend backend);

// "Get CUDA engine (1.2 GB)" or "Re-download CUDA engine (1.2 GB)".
// `published`: a package can be downloaded; else the button says how to build one.
std::string EnginePackCaption(const TModelVariant& pack, bool installed, bool published);

struct TUpdateStatus {
  std::string Text;
  bool Highlight = false;  // a newer version: shown in the highlight colour
};
TUpdateStatus UpdateStatus(const TUpdateInfo& info);

}  // namespace kavro
