#pragma once
// The file services the submission needs beyond std::filesystem: a fresh
// per-run temporary directory, a copy that shares blocks where the file
// system allows, and file attributes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vouchctl::platform {

struct FileAttributes {
  std::optional<std::uint64_t> size;     // absent for files that carry no size (not a regular file)
  std::uint64_t preferredBlockSize = 0;  // 0 when the file system gives none
};

class FileManager {
public:
  // The process's default file services.
  static FileManager& defaultManager();

  // A fresh directory path for temporary copies of `file`, not yet created:
  // a random name under $TMPDIR (or /tmp). Throws std::system_error when no
  // usable base directory exists.
  std::filesystem::path itemReplacementDirectory(const std::filesystem::path& file) const;

  // Creates `directory` (mode 0700) and any missing parents; an existing
  // directory counts as created. Throws std::system_error.
  void createDirectory(const std::filesystem::path& directory) const;

  // Copies `from` to `to` (which must not exist): a reflink clone where the
  // file system supports it, else an in-kernel copy. Throws std::system_error;
  // a partial destination may remain.
  void copyItem(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // Removes `item` and everything below it. Throws std::system_error.
  void removeItem(const std::filesystem::path& item) const;

  // The attributes of the file at `path`. Throws std::system_error.
  FileAttributes attributesOfItem(const std::filesystem::path& path) const;

  // Whether the process may read the file (access(2) with R_OK).
  bool isReadableFile(const std::filesystem::path& path) const;
};

}  // namespace vouchctl::platform
