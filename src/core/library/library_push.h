#pragma once
// A program folder's own voices (with their clips) and bindings copied into the shared
// library, ids kept: what a node had before it joined a fleet. Running it again changes
// nothing.
#include <string>
#include <vector>

#include "config/app_config.h"
#include "voices/voice_library.h"

namespace kavro {

struct TPushReport {
  int VoicesAdded = 0;
  int VoicesThere = 0;  // already in the library with the same clips
  int BindingsAdded = 0;
  int BindingsThere = 0;
  std::vector<std::string> Conflicts;  // what was left as the library has it, one sentence each
};

// One transaction: a voice or binding the library lacks is added; one it has is left as it
// is, and reported when it differs (other clips, another voice). Raises ETtsError when the
// library cannot be reached or refuses.
TPushReport PushLibrary(const std::string& conninfo, const TVoiceLibrary& voices, const TAppConfig& config);

}  // namespace kavro
