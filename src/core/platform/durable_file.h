#pragma once
// The one way the program stores a file: the bytes go to a temporary file of their own
// beside the target, are flushed to disk, and are renamed over the target, after which the
// folder is flushed too. A crash at any moment leaves the old or the new content, never a
// torn file, and two writers never share a temporary file.
//
// Writers of one file are put in line by tickets: take a ticket while the content's source
// is locked (so ticket order is snapshot order), write after releasing that lock. A write
// whose ticket is older than one already on disk is skipped, so the newest content stays.
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kavro {

struct TWriteTicket {
  std::string Path;
  std::uint64_t Number = 0;
};

struct TDurableWrite {
  mode_t Mode = 0644;
  // When set and the target exists, the old target is kept under this name (hard link).
  std::string Backup;
  // When the target exists, the new content takes its owner, group and mode instead of Mode
  // (a file an operator or a command run as root set up stays readable by whom it was).
  bool KeepOwnerAndMode = false;
  // False: neither the file nor its folder is flushed. Readers still never see a part of the
  // new content, but a crash of the machine may leave the file empty or torn, so this is
  // only for content whose readers check it themselves (cached clips against their checksum).
  bool Flush = true;
};

class TDurableFile {
 public:
  static TWriteTicket Reserve(const std::string& path);
  // False when newer content is already in place; raises std::system_error on failure,
  // after removing its temporary file.
  static bool Write(const TWriteTicket& ticket, std::string_view bytes, const TDurableWrite& how = {});
  // Reserve and Write in one step, for content nobody else writes at the same moment.
  static void WriteNow(const std::string& path, std::string_view bytes, const TDurableWrite& how = {});
  // Removes the temporary files of writes that a crash or a full disk cut short, in the
  // folder of `path` (for that file) or, with an empty name, every one in `folder`.
  static int RemoveLeftovers(const std::string& folder, const std::string& fileName = "");
  // The marker in every temporary file name.
  static constexpr std::string_view kTempMarker = ".tmp-";
};

}  // namespace kavro
