#pragma once
// Loading shared libraries at run time.
#include <string>

namespace kavro {

// nullptr on failure, with the loader's reason in `error`.
void* OpenLibrary(const std::string& path, std::string& error);
void* LibrarySymbol(void* handle, const char* name);
void CloseLibrary(void* handle);

}  // namespace kavro
