#pragma once
// Whole-file reading and writing. Errors are raised as std::system_error carrying errno.
#include <string>
#include <sys/types.h>

#include "types/text.h"

namespace kavro {

// The whole file; an empty array when it does not exist.
TBytes ReadFileBytes(const std::string& path);
// Creates missing parent folders, then creates or truncates the file.
void WriteFileBytes(const std::string& path, const TBytes& bytes);
// Creates or truncates the file with the given mode, writes it and flushes it to disk.
void WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// Renames `from` over `to` in one step. When `backup` is given and `to` exists, the old `to`
// is kept under that name first (replacing an older backup). The folder is flushed after.
// Returns 0, or the errno of the step that failed.
int ReplaceWithBackup(const std::string& from, const std::string& to, const std::string& backup);
// Writes a sibling ".tmp" file with the given mode, flushes it to disk and renames it over
// `path`, so a crash leaves either the old or the new file, never a torn one.
void ReplaceFileBytes(const std::string& path, std::string_view bytes, mode_t mode = 0644);

bool FileExists(const std::string& path);
// Anything at all at the path: file, folder or other.
bool PathExists(const std::string& path);
bool DirectoryExists(const std::string& path);
void CreateDirectories(const std::string& dir);

}  // namespace kavro
