// KAVRO.GpuProbe cuda|vulkan <engine-dir>
//
// Loads the ggml back-end library of one back end from the engine folder and prints one
// "index<TAB>description" line per device. Runs as its own process so that a faulty GPU
// driver can only take this program down. Exit codes: 0 listed (maybe nothing), 1 bad
// arguments, 2 the library is missing, cannot be loaded, lacks an export or failed to count.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using TCountFn = int (*)();
using TDescribeFn = void (*)(int, char*, std::size_t);

struct TBackend {
  const char* Library;
  const char* CountName;
  const char* DescribeName;
};

constexpr const char* kLibraryPathMark = "KAVRO_GPUPROBE_LIBRARY_PATH";

int Fail(int code, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return code;
}

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return text.substr(a, b - a);
}

// The back end's neighbours (ggml-base and friends) sit in the engine folder. The loader
// reads the library path only at start, so the program starts itself once more with the
// folder in front of it.
void PutFolderOnLibraryPath(const std::string& folder, char** argv) {
  const char* mark = std::getenv(kLibraryPathMark);
  if (mark && folder == mark) return;
  const char* old = std::getenv("LD_LIBRARY_PATH");
  const std::string path = old && *old ? folder + ":" + old : folder;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv(kLibraryPathMark, folder.c_str(), 1);
  execv("/proc/self/exe", argv);
  // Could not start again: go on; the library may still find what it needs.
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail(1, "usage: KAVRO.GpuProbe cuda|vulkan <engine-dir>");
  const std::string backend = Lower(argv[1]);
  TBackend names{};
  if (backend == "cuda")
    names = {"libggml-cuda.so", "ggml_backend_cuda_get_device_count", "ggml_backend_cuda_get_device_description"};
  else if (backend == "vulkan")
    names = {"libggml-vulkan.so", "ggml_backend_vk_get_device_count", "ggml_backend_vk_get_device_description"};
  else
    return Fail(1, std::string("unknown backend: ") + argv[1]);

  std::string folder = argv[2];
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string path = folder + "/" + names.Library;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(2, "not found: " + path);

  // A driver that crashes here leaves no core file behind.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  PutFolderOnLibraryPath(folder, argv);

  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    return Fail(2, std::string("dlopen failed (") + (reason ? reason : "?") + "): " + path);
  }
  const auto count = reinterpret_cast<TCountFn>(dlsym(library, names.CountName));
  const auto describe = reinterpret_cast<TDescribeFn>(dlsym(library, names.DescribeName));
  if (!count || !describe) return Fail(2, std::string("export missing in ") + names.Library);

  int devices = 0;
  try {
    devices = count();
  } catch (const std::exception& e) {
    return Fail(2, std::string("device count failed: ") + e.what());
  } catch (...) {
    return Fail(2, "device count failed: unknown error");
  }
  for (int i = 0; i < devices; ++i) {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    try {
      describe(i, buffer, sizeof buffer);
    } catch (...) {
      continue;  // this device is left out
    }
    buffer[sizeof buffer - 1] = '\0';
    std::string text = Trim(buffer);
    if (text.empty()) text = "device " + std::to_string(i);
    std::printf("%d\t%s\n", i, text.c_str());
    // Each line reaches the reader as it is found: a later device may hang the driver.
    std::fflush(stdout);
  }
  return 0;
}
