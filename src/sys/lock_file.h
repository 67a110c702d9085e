#pragma once
// An exclusive advisory lock (flock) on a file, for processes of one user that
// take turns. Closing the file releases the lock, also when a process dies.

#include <chrono>
#include <filesystem>
#include <functional>

#include "sys/file_io.h"

namespace vouchctl::platform {

class LockFile {
public:
  // Locks the regular file at `path`, created with mode 0600 when missing and
  // never reached through a symbolic link. While another process holds the
  // lock, calls `waiting` once and keeps trying until `patience` has passed.
  // Throws FileError naming the path: Kind::notRegularFile for a link or
  // anything else than a regular file, Kind::system when the file cannot be
  // opened or locked, with errorCode ETIMEDOUT when the patience ran out.
  LockFile(const std::filesystem::path& path, std::chrono::milliseconds patience, const std::function<void()>& waiting);

private:
  FileDescriptor fd_;
};

}  // namespace vouchctl::platform
