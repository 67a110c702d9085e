#include "sys/file_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vouchctl::platform {
namespace {

FileManager*& current() {
  static SystemFileManager system;
  static FileManager* manager = &system;
  return manager;
}

}  // namespace

FileManager& FileManager::defaultManager() { return *current(); }

ScopedFileManager::ScopedFileManager(FileManager& manager) : previous_(current()) { current() = &manager; }

ScopedFileManager::~ScopedFileManager() { current() = previous_; }

FileAttributes SystemFileManager::attributesOfItem(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int code = errno;
    throw FileError(FileError::Kind::system, path,
                    "Could not read attributes of " + path.string() + ": " + std::strerror(code), code);
  }
  FileAttributes attributes;
  if (S_ISREG(st.st_mode))
    attributes.size = static_cast<std::uint64_t>(st.st_size);
  return attributes;
}

bool SystemFileManager::fileExists(const std::filesystem::path& path) const {
  return ::access(path.c_str(), F_OK) == 0;
}

bool SystemFileManager::isReadableFile(const std::filesystem::path& path) const {
  return ::access(path.c_str(), R_OK) == 0;
}

void SystemFileManager::requireRegularFile(const std::filesystem::path& path) const {
  platform::requireRegularFile(path);
}

FileDescriptor SystemFileManager::openForReading(const std::filesystem::path& path) const {
  return openRegularFileForReading(path);
}

std::string SystemFileManager::readWhole(const FileDescriptor& file, std::size_t maxBytes,
                                         const std::filesystem::path& path, Contents contents) const {
  return platform::readWhole(file, maxBytes, path, contents);
}

std::size_t SystemFileManager::readAt(const FileDescriptor& file, void* buffer, std::size_t length,
                                      std::uint64_t offset, const std::filesystem::path& path) const {
  return platform::readAt(file, buffer, length, offset, path);
}

void SystemFileManager::writeDestinationFile(const std::filesystem::path& path, std::string_view bytes) const {
  platform::writeDestinationFile(path, bytes);
}

void SystemFileManager::replaceFile(const std::filesystem::path& path, std::string_view bytes, ReplacementMode mode,
                                    mode_t newFileMode) const {
  replaceFileAtomically(
      path, [&](int fd) { writeAllOrThrow(fd, bytes, path); }, mode, newFileMode);
}

}  // namespace vouchctl::platform
