/*
 * Answers questions about a path with one stat or access call each, opening nothing and keeping no
 * state between calls; a failed stat throws, while a failed access just answers false.
 */
#include "platform/file_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vouchctl::platform {
namespace {

std::system_error systemError(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

}  // namespace

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

FileAttributes FileManager::attributesOfItem(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw systemError(errno, "Could not read attributes of " + path.string());
  FileAttributes attributes;
  // For a directory or a device the size stays absent, so that it cannot be mistaken for an empty
  // file of size 0.
  if (S_ISREG(st.st_mode))
    attributes.size = static_cast<std::uint64_t>(st.st_size);
  attributes.preferredBlockSize = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 0;
  return attributes;
}

bool FileManager::isReadableFile(const std::filesystem::path& path) const { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace vouchctl::platform
