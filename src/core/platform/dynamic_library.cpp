/*
 * Thin wrappers over the system loader that accept a null handle, so the result of a failed load
 * can go to lookup or closing without a check.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace kavro {

void* OpenLibrary(const std::string& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    error = reason ? reason : "unknown error";
  }
  return handle;
}

void* LibrarySymbol(void* handle, const char* name) { return handle ? dlsym(handle, name) : nullptr; }

void CloseLibrary(void* handle) {
  if (handle) dlclose(handle);
}

}  // namespace kavro
