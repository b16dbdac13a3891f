#pragma once
// Whole-file reading and writing. Errors are raised as std::system_error carrying errno.
#include <string>

#include "platform/bytes.h"

namespace kavro {

// The whole file; an empty array when it does not exist.
TBytes ReadFileBytes(const std::string& path);

bool FileExists(const std::string& path);
// Anything at all at the path: file, folder or other.
bool PathExists(const std::string& path);
bool DirectoryExists(const std::string& path);
void CreateDirectories(const std::string& dir);

}  // namespace kavro
