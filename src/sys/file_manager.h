#pragma once
// The file services of the program behind one interface: attributes, the
// checks of an input, whole reads, reads at an offset and the writes of a
// destination or a replacement. Tests put a manager of their own in place
// (ScopedFileManager) to make a call fail as the system would.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/file_io.h"

namespace vouchctl::platform {

struct FileAttributes {
  std::optional<std::uint64_t> size;  // absent for files that carry no size (not a regular file)
};

// Every function that can fail throws FileError naming the path.
class FileManager {
public:
  virtual ~FileManager() = default;

  // The manager in use: the system's, unless a ScopedFileManager put another in place.
  static FileManager& defaultManager();

  // The attributes of the file at `path`, symbolic links followed.
  virtual FileAttributes attributesOfItem(const std::filesystem::path& path) const = 0;
  // Whether something exists at `path` (access(2) with F_OK). Never throws.
  virtual bool fileExists(const std::filesystem::path& path) const = 0;
  // Whether the process may read the file (access(2) with R_OK). Never throws.
  virtual bool isReadableFile(const std::filesystem::path& path) const = 0;
  // As platform::requireRegularFile.
  virtual void requireRegularFile(const std::filesystem::path& path) const = 0;
  // As platform::openRegularFileForReading.
  virtual FileDescriptor openForReading(const std::filesystem::path& path) const = 0;
  // As platform::readWhole.
  virtual std::string readWhole(const FileDescriptor& file, std::size_t maxBytes, const std::filesystem::path& path,
                                Contents contents = Contents::ordinary) const = 0;
  // As platform::readAt.
  virtual std::size_t readAt(const FileDescriptor& file, void* buffer, std::size_t length, std::uint64_t offset,
                             const std::filesystem::path& path) const = 0;
  // As platform::writeDestinationFile.
  virtual void writeDestinationFile(const std::filesystem::path& path, std::string_view bytes) const = 0;
  // Replaces the regular file at `path` with `bytes`, as platform::replaceFileAtomically.
  virtual void replaceFile(const std::filesystem::path& path, std::string_view bytes, ReplacementMode mode,
                           mode_t newFileMode) const = 0;
};

// The system calls themselves.
class SystemFileManager final : public FileManager {
public:
  FileAttributes attributesOfItem(const std::filesystem::path& path) const override;
  bool fileExists(const std::filesystem::path& path) const override;
  bool isReadableFile(const std::filesystem::path& path) const override;
  void requireRegularFile(const std::filesystem::path& path) const override;
  FileDescriptor openForReading(const std::filesystem::path& path) const override;
  std::string readWhole(const FileDescriptor& file, std::size_t maxBytes, const std::filesystem::path& path,
                        Contents contents = Contents::ordinary) const override;
  std::size_t readAt(const FileDescriptor& file, void* buffer, std::size_t length, std::uint64_t offset,
                     const std::filesystem::path& path) const override;
  void writeDestinationFile(const std::filesystem::path& path, std::string_view bytes) const override;
  void replaceFile(const std::filesystem::path& path, std::string_view bytes, ReplacementMode mode,
                   mode_t newFileMode) const override;
};

// Makes `manager` the default manager for its lifetime, for tests. Not
// thread-safe: made and destroyed while no other thread uses files.
class ScopedFileManager {
public:
  explicit ScopedFileManager(FileManager& manager);
  ~ScopedFileManager();
  ScopedFileManager(const ScopedFileManager&) = delete;
  ScopedFileManager& operator=(const ScopedFileManager&) = delete;

private:
  FileManager* previous_;
};

}  // namespace vouchctl::platform
