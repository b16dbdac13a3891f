#pragma once
// What can be downloaded for the speech engine (model quantisations, the tokenizer, engine
// packages), where each piece lives once installed, and the size texts the pages show.
#include <cstdint>
#include <string>
#include <vector>

namespace kavro {

enum TDownloadKind : std::uint8_t { dkModel, dkTokenizer, dkEnginePack };

struct TModelVariant {
  std::string Id;
  std::string FileName;
  std::string Display;
  std::string Url;  // empty: built from the host or the engine-package base
  std::int64_t SizeBytes = 0;
  TDownloadKind Kind = dkModel;
  std::string Backend;  // engine packages: the folder under engine/
};

// Displays use the UI language current at the call.
std::vector<TModelVariant> ModelVariants();
TModelVariant RecommendedVariant();
// The model variant with this id ("q6_k"), any letter case; false when there is none.
bool FindModelVariant(const std::string& id, TModelVariant& variant);
// The ids of the model variants, comma-separated.
std::string ModelVariantIds();
// Whether the default model repository publishes this variant; the ids of those it does.
bool VariantPublished(const std::string& id);
std::string PublishedVariantIds();
TModelVariant TokenizerVariant();
// The CUDA package first, then the Vulkan one.
std::vector<TModelVariant> EnginePacks();
// The engine package for this back end ("cuda", "vulkan"), any letter case.
bool FindEnginePack(const std::string& backend, TModelVariant& pack);
std::string EnginePackIds();

struct TOnlineSettings;
// The host models come from for a source named "primary" or "mirror"; empty for another name.
std::string ModelSourceHost(const TOnlineSettings& online, const std::string& source);
std::string ModelUrl(const std::string& host, const std::string& repository, const std::string& fileName);
// Where the inference server's source is (a CMake project; CPU, CUDA and Vulkan builds).
std::string EngineSourceUrl();
// Whether engine packages can be downloaded: a base address is set or there is a default one.
bool EnginePackPublished(const std::string& base, const std::string& defaultBase);
// What to do instead when no package of this one's back end is published: build it from source.
std::string UnpublishedEnginePackAdvice(const TModelVariant& pack);
// How the CPU build of the inference server is made (it has no package).
std::string CpuEngineAdvice();
// An empty base means defaultBase.
std::string EnginePackUrl(const std::string& fileName, const std::string& base, const std::string& defaultBase);
// engine/<backend>/, the name trimmed and lower-cased.
std::string EngineBackendDir(const std::string& backend);
bool EnginePackInstalled(const std::string& backend);
std::vector<std::string> InstalledModels();
bool TokenizerPresent();
// The NVIDIA driver library can be loaded.
bool NvidiaDriverPresent();

std::string FormatSize(std::int64_t bytes);
// -1 when the file does not exist or cannot be read.
std::int64_t SafeFileSize(const std::string& path);
// Within 5 % or 1 MiB of the nominal size (any size when the nominal one is unknown).
bool SizePlausible(const std::string& path, std::int64_t nominalBytes);

}  // namespace kavro
