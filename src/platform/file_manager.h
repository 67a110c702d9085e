#pragma once
// The file services the submission needs beyond std::filesystem: file
// attributes and readability. The temporary copy is platform/temporary_directory.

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

  // The attributes of the file at `path`. Throws std::system_error.
  FileAttributes attributesOfItem(const std::filesystem::path& path) const;

  // Whether the process may read the file (access(2) with R_OK).
  bool isReadableFile(const std::filesystem::path& path) const;
};

}  // namespace vouchctl::platform
