/*
 * Describes the downloadable models, tokenizer and engine packs, builds their addresses and checks
 * what is already on disk; it transfers nothing itself. Model data comes from the rows of
 * kModelRows, while the tokenizer and engine packs are written out here. The lists are rebuilt on
 * each call because their display texts pass through Tr. Sizes are nominal: FormatSize shows them
 * and SizePlausible compares a file with them, with 0 meaning unknown in both.
 */
#include "online/model_catalogue.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/printf.h>

#include "config/app_config.h"
#include "i18n/catalogue.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "types/model_rows.h"
#include "types/text.h"

namespace kavro {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1073741824;

}  // namespace

std::vector<TModelVariant> ModelVariants() {
  std::vector<TModelVariant> list;
  for (const auto& row : kModelRows) {
    TModelVariant v;
    v.Id = row.Id;
    // The id becomes part of the file name: "q6_k" gives "s2-pro-q6_k.gguf".
    v.FileName = std::string("s2-pro-") + row.Id + ".gguf";
    v.SizeBytes = row.SizeBytes;
    v.Kind = dkModel;
    // Needs Id and SizeBytes set first; the padded widths line the entries up as columns in a
    // fixed-width font.
    v.Display = fmt::sprintf("%-7s  %8s   %s", v.Id, FormatSize(v.SizeBytes), Tr(row.Note));
    list.push_back(std::move(v));
  }
  return list;
}

TModelVariant RecommendedVariant() {
  const auto list = ModelVariants();
  for (const auto& v : list)
    if (v.Id == "q6_k") return v;
  // Reached only when no row has the id above; the table must then hold at least one row.
  return list.front();
}

namespace {

// The item of `items` whose id is `id` in any letter case.
bool FindById(const std::vector<TModelVariant>& items, const std::string& id, TModelVariant& found) {
  // Only the wanted id is trimmed, not the table's. On a miss `found` is left untouched.
  for (const auto& item : items)
    if (SameTextIgnoreCase(item.Id, Trim(id))) {
      found = item;
      return true;
    }
  return false;
}

}  // namespace

bool FindModelVariant(const std::string& id, TModelVariant& variant) { return FindById(ModelVariants(), id, variant); }

std::string ModelVariantIds() {
  std::string ids;
  for (const auto& row : kModelRows) ids += (ids.empty() ? "" : ", ") + std::string(row.Id);
  return ids;
}

// An unknown id gives false too, the same answer as a known but unpublished one.
bool VariantPublished(const std::string& id) {
  for (const auto& row : kModelRows)
    if (SameTextIgnoreCase(row.Id, Trim(id))) return row.Published;
  return false;
}

std::string PublishedVariantIds() {
  std::string ids;
  for (const auto& row : kModelRows)
    if (row.Published) ids += (ids.empty() ? "" : ", ") + std::string(row.Id);
  return ids;
}

std::string ModelSourceHost(const TOnlineSettings& online, const std::string& source) {
  if (SameTextIgnoreCase(Trim(source), "primary")) return online.ModelHost;
  if (SameTextIgnoreCase(Trim(source), "mirror")) return online.ModelMirror;
  return "";
}

TModelVariant TokenizerVariant() {
  TModelVariant v;
  v.Id = "tokenizer";
  v.FileName = "tokenizer.json";
  // With this nominal size SizePlausible allows 1 MiB either way, so 11 to 13 MiB passes.
  v.SizeBytes = 12 * kMiB;
  v.Kind = dkTokenizer;
  v.Display = Tr("tokenizer.json（必需）");
  return v;
}

std::vector<TModelVariant> EnginePacks() {
  TModelVariant v;
  v.Id = "cuda";
  v.Backend = "cuda";
  v.Kind = dkEnginePack;
  v.FileName = "KAVRO_engine_cuda_1.zip";
  v.Display = Tr("CUDA 引擎（NVIDIA 显卡）");
  v.SizeBytes = 564133888;
  // The Vulkan build's size is not published with it: any size is taken, and the unpacked
  // folder must hold s2.
  TModelVariant vulkan = v;
  // The copy brings every CUDA value along, so any field that differs must be set again here,
  // including ones added later.
  vulkan.Id = vulkan.Backend = "vulkan";
  vulkan.FileName = "KAVRO_engine_vulkan_1.zip";
  vulkan.Display = Tr("Vulkan 引擎(AMD、NVIDIA 或集成显卡)");
  vulkan.SizeBytes = 0;
  return {v, vulkan};
}

bool FindEnginePack(const std::string& backend, TModelVariant& pack) { return FindById(EnginePacks(), backend, pack); }

std::string EnginePackIds() {
  std::string ids;
  for (const auto& p : EnginePacks()) ids += (ids.empty() ? "" : ", ") + p.Id;
  return ids;
}

std::string ModelUrl(const std::string& host, const std::string& repository, const std::string& fileName) {
  // Trailing slashes go, since the format adds its own: host "h/", repository "r" and file "f"
  // give "h/r/resolve/main/f?download=true".
  std::string h = host;
  while (!h.empty() && h.back() == '/') h.pop_back();
  return fmt::sprintf("%s/%s/resolve/main/%s?download=true", h, repository, fileName);
}

std::string EngineSourceUrl() { return "https://github.com/rodrigomatta/s2.cpp"; }

bool EnginePackPublished(const std::string& base, const std::string& defaultBase) {
  return !Trim(base).empty() || !Trim(defaultBase).empty();
}

std::string UnpublishedEnginePackAdvice(const TModelVariant& pack) {
  // The numbered arguments can be reordered by a translation. The fourth is a folder ending in
  // "/", so the "s2" directly after it completes the path.
  return TrFormat("%1$s 版的推理程序还没有在任何地方发布成下载包:从源码编译(%2$s,cmake 加 %3$s,见 README 的“Getting real speech”),再把 build/s2 复制成 %4$ss2;或者把 engine.packageBaseUrl 设成存有 %5$s 的地址",
                  UpperAscii(pack.Backend), EngineSourceUrl(), pack.Backend == "cuda" ? "-DS2_CUDA=ON" : "-DS2_VULKAN=ON",
                  EngineBackendDir(pack.Backend), pack.FileName);
}

std::string CpuEngineAdvice() {
  return TrFormat("CPU 版的推理程序没有下载包,要从源码编译:git clone --recurse-submodules %s,cmake -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build,再把 build/s2 复制成 %ss2(见 README 的“Getting real speech”)",
                  EngineSourceUrl(), TAppConfig::EngineDir());
}

// With both bases empty the result is just "/" and the file name, so check EnginePackPublished
// first.
std::string EnginePackUrl(const std::string& fileName, const std::string& base, const std::string& defaultBase) {
  std::string b = Trim(base);
  if (b.empty()) b = defaultBase;
  if (b.empty() || b.back() != '/') b += '/';
  return b + fileName;
}

// Joined without a separator, so EngineDir() has to end in "/".
std::string EngineBackendDir(const std::string& backend) {
  return TAppConfig::EngineDir() + LowerAscii(Trim(backend)) + "/";
}

bool EnginePackInstalled(const std::string& backend) {
  // A blank name would otherwise lead to the s2 directly under the engine folder, which is where
  // the CPU build goes.
  return !Trim(backend).empty() && FileExists(EngineBackendDir(backend) + "s2");
}

std::vector<std::string> InstalledModels() {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the list then holds
  // whatever was found before the error.
  for (fs::directory_iterator it(TAppConfig::ModelsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Something must precede ".gguf". The size test drops empty files as well as folders, for
    // which SafeFileSize gives -1.
    if (name.size() > 5 && LowerAscii(name.substr(name.size() - 5)) == ".gguf" &&
        SafeFileSize(it->path().string()) > 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return LowerAscii(a) < LowerAscii(b); });
  return names;
}

bool TokenizerPresent() { return SafeFileSize(TAppConfig::ModelsDir() + "tokenizer.json") > 0; }

// Loads the library only as a probe and releases it at once; this does not show that a usable card
// is present.
bool NvidiaDriverPresent() {
  std::string error;
  void* handle = OpenLibrary("libcuda.so.1", error);
  if (!handle) return false;
  CloseLibrary(handle);
  return true;
}

std::string FormatSize(std::int64_t bytes) {
  // Covers unknown sizes, such as the Vulkan pack's 0.
  if (bytes <= 0) return "?";
  // Units are powers of 1024 despite their labels: 564133888 bytes is shown as "538.0 MB".
  if (bytes >= kGiB) return fmt::sprintf("%.2f GB", static_cast<double>(bytes) / kGiB);
  if (bytes < kMiB) return fmt::sprintf("%d KB", bytes / 1024);
  return fmt::sprintf("%.1f MB", static_cast<double>(bytes) / kMiB);
}

std::int64_t SafeFileSize(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file gives the target's size; folders and devices
  // give -1.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool SizePlausible(const std::string& path, std::int64_t nominalBytes) {
  const std::int64_t size = SafeFileSize(path);
  // An empty or missing file fails even when the nominal size is unknown.
  if (size <= 0) return false;
  if (nominalBytes <= 0) return true;
  // The 1 MiB floor applies below a nominal 20 MiB; above that 5 % is larger, about 28.2 million
  // bytes for the CUDA pack.
  const std::int64_t slack = std::max(nominalBytes / 20, kMiB);
  return std::llabs(size - nominalBytes) <= slack;
}

}  // namespace kavro
