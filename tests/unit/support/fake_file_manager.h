#pragma once
// A file manager for unit tests that makes chosen calls fail as the system
// would (an errno such as EACCES or ENOSPC, or a file that ends early) and
// passes every other call to the system's manager. Installed for its lifetime.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sys/file_manager.h"

namespace vouchctl::testing {

class FaultyFileManager final : public platform::FileManager {
public:
  std::optional<int> openError;       // openForReading fails with this errno
  std::optional<int> statError;       // attributesOfItem and requireRegularFile fail with this errno
  std::optional<int> readError;       // readWhole and readAt fail with this errno
  std::optional<int> writeError;      // writeDestinationFile and replaceFile fail with this errno
  std::optional<std::size_t> endsAt;  // reads see a file that ends at this byte
  bool unreadable = false;            // isReadableFile says no

  FaultyFileManager() : installed_(*this) {}

  platform::FileAttributes attributesOfItem(const std::filesystem::path& path) const override {
    if (statError)
      throw platform::FileError(platform::FileError::Kind::system, path,
                                "Could not read attributes of " + path.string() + ": " + std::strerror(*statError),
                                *statError);
    return system_.attributesOfItem(path);
  }
  bool fileExists(const std::filesystem::path& path) const override { return system_.fileExists(path); }
  bool isReadableFile(const std::filesystem::path& path) const override {
    return !unreadable && system_.isReadableFile(path);
  }
  void requireRegularFile(const std::filesystem::path& path) const override {
    if (statError)
      throw platform::systemFileError(*statError, path, "read the attributes of");
    system_.requireRegularFile(path);
  }
  platform::FileDescriptor openForReading(const std::filesystem::path& path) const override {
    if (openError)
      throw platform::systemFileError(*openError, path, "open");
    return system_.openForReading(path);
  }
  std::string readWhole(const platform::FileDescriptor& file, std::size_t maxBytes, const std::filesystem::path& path,
                        platform::Contents contents) const override {
    if (readError)
      throw platform::systemFileError(*readError, path, "read");
    std::string bytes = system_.readWhole(file, maxBytes, path, contents);
    if (endsAt && bytes.size() > *endsAt)
      bytes.resize(*endsAt);
    return bytes;
  }
  std::size_t readAt(const platform::FileDescriptor& file, void* buffer, std::size_t length, std::uint64_t offset,
                     const std::filesystem::path& path) const override {
    if (readError)
      throw platform::systemFileError(*readError, path, "read");
    if (endsAt)
      length = offset >= *endsAt ? 0 : std::min<std::uint64_t>(length, *endsAt - offset);
    return system_.readAt(file, buffer, length, offset, path);
  }
  void writeDestinationFile(const std::filesystem::path& path, std::string_view bytes) const override {
    if (writeError)
      throw platform::writeFileError(*writeError, path);
    system_.writeDestinationFile(path, bytes);
  }
  void replaceFile(const std::filesystem::path& path, std::string_view bytes, platform::ReplacementMode mode,
                   mode_t newFileMode) const override {
    if (writeError)
      throw platform::writeFileError(*writeError, path);
    system_.replaceFile(path, bytes, mode, newFileMode);
  }

private:
  platform::SystemFileManager system_;
  platform::ScopedFileManager installed_;
};

}  // namespace vouchctl::testing
