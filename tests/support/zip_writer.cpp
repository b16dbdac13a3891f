/*
 * Builds an archive from entries in memory with libzip, and throws on failure.
 */
#include "support/zip_writer.h"

#include <stdexcept>

#include <zip.h>

namespace kavro::test {

void WriteZip(const std::string& path, const std::vector<TZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("cannot create " + path);
  for (const auto& entry : entries) {
    // The 0 leaves the data owned by the entry. libzip reads it only in zip_close, so `entries`
    // must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(zip, entry.Data.data(), entry.Data.size(), 0);
    const zip_int64_t index = zip_file_add(zip, entry.Name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds.
      zip_source_free(src);
      zip_discard(zip);
      throw std::runtime_error("cannot add " + entry.Name);
    }
    // The Unix mode goes in the upper 16 bits: a symlink's 0120777 is 0xA1FF, stored as
    // 0xA1FF0000.
    if (entry.UnixMode != 0)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(entry.UnixMode) << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace kavro::test
