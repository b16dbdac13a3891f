#pragma once
// Clone packs (.cln): a zip with the voices' reference recordings under "audio/" and a
// manifest "cln.json" with the voices and airline bindings. A pack is outside input:
// nothing in it ever names a file on disk, and absurd sizes are refused before reading.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "voices/voice_library.h"

namespace kavro {

struct TPackSummary {
  int Voices = 0;
  int VoicesAdded = 0;
  int VoicesReused = 0;
  int Bindings = 0;
  int Clips = 0;
  std::int64_t Bytes = 0;  // an export: the pack file's size; an import: the clips' bytes
  bool Imported = false;
  std::vector<std::string> Notes;

  std::string Describe() const;
};

// Limits well above any real pack, so that a zip bomb cannot fill memory or disk.
struct TPackLimits {
  std::uint64_t MaxEntryBytes = 64ull * 1024 * 1024;
  std::uint64_t MaxTotalBytes = 256ull * 1024 * 1024;
  std::uint64_t MaxEntries = 10000;
};

TPackSummary ExportClonePack(const std::string& fileName, const std::vector<std::string>& bindingKeys,
                             const TVoiceLibrary& library, const TAppConfig& config);
TPackSummary ExportVoicePack(const std::string& fileName, const std::vector<std::string>& voiceIds,
                             const TVoiceLibrary& library);
// A binding the import would point at another voice: its key and the two voices' names.
struct TBindingChange {
  std::string Key;
  std::string Local;
  std::string FromPack;
};
// Asked once, before any binding changes, when some would point elsewhere; false keeps the
// local ones (the pack's other bindings are still taken).
using TBindingConfirm = std::function<bool(const std::vector<TBindingChange>& changes)>;
std::string BindingChangesQuestion(const std::vector<TBindingChange>& changes);

// Raises ETtsError (ecBadAudio) when the file is not a usable pack. A voice the installation
// does not hold keeps the pack's id when that id is free here. Without `confirm` the pack's
// bindings win.
TPackSummary ImportClonePack(const std::string& fileName, TVoiceLibrary& library, TAppConfig& config,
                             const TPackLimits& limits = {}, const TBindingConfirm& confirm = {});
std::string ClonePackFingerprint(const std::vector<std::string>& voiceIds, const std::vector<std::string>& bindingKeys,
                                 const TVoiceLibrary& library, const TAppConfig& config);

}  // namespace kavro
