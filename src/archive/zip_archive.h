#pragma once
// Opening a zip archive with the zip reader (libzip), to tell whether a file
// is one.

#include <filesystem>
#include <optional>
#include <string>

namespace vouchctl::platform {

class ZipArchive {
public:
  // The reader's open flags; checkConsistency makes it verify the central
  // directory against the local headers and the archive's size.
  enum OpenFlags : int { none = 0, checkConsistency = 4 };

  struct OpenResult {
    bool opened = false;
    std::optional<std::string> error;  // the reader's own text, when it gave one
  };

  // Opens and closes the archive at `path`. Never throws. A file of zero bytes
  // is not an archive (the reader would take it for a new, empty one).
  static OpenResult open(const std::filesystem::path& path, int flags);
};

}  // namespace vouchctl::platform
