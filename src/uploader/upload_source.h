#pragma once
// The open file an upload reads and what it looked like when it was hashed,
// so that every later step can tell that it is still the same bytes.

#include <filesystem>
#include <memory>

#include "platform/file_io.h"

namespace vouchctl {

struct UploadSource {
  std::shared_ptr<const platform::FileDescriptor> file;
  platform::FileIdentity identity;
  std::filesystem::path path;  // for messages

  // Notes what the open `file` looks like now. Throws platform::FileError.
  static UploadSource of(std::shared_ptr<const platform::FileDescriptor> file, std::filesystem::path path);
  // Opens the regular file at `path`. Throws platform::FileError.
  static UploadSource open(const std::filesystem::path& path);

  // Throws S3UploadError::fileChanged when the open file no longer has the
  // same size and times, or its path no longer names it; platform::FileError
  // when fstat fails.
  void checkUnchanged() const;
};

}  // namespace vouchctl
