#include "sys/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace vouchctl::platform {
namespace {

constexpr std::chrono::milliseconds kRetryInterval{50};

std::string reason(int error) { return std::strerror(error); }

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0)
    return std::to_string(duration.count() / 1000) + " seconds";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path, std::chrono::milliseconds patience,
                   const std::function<void()>& waiting) {
  // Without O_NOFOLLOW a link planted at the path would lock another file, or
  // none at all, and writers would no longer take turns.
  FileDescriptor fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd) {
    int error = errno;
    if (error == ELOOP)
      throw FileError(FileError::Kind::notRegularFile, path, "the lock file " + path.string() + " is a symbolic link",
                      error);
    throw FileError(FileError::Kind::system, path,
                    "cannot open the lock file " + path.string() + " (" + reason(error) + ")", error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    int error = errno;
    throw FileError(FileError::Kind::system, path,
                    "cannot examine the lock file " + path.string() + " (" + reason(error) + ")", error);
  }
  if (!S_ISREG(info.st_mode))
    throw FileError(FileError::Kind::notRegularFile, path,
                    "the lock file " + path.string() + " is " + fileTypeText(info.st_mode) + ", not a regular file",
                    EINVAL);

  auto deadline = std::chrono::steady_clock::now() + patience;
  bool told = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK)
      throw FileError(FileError::Kind::system, path,
                      "cannot lock the lock file " + path.string() + " (" + reason(error) + ")", error);
    if (std::chrono::steady_clock::now() >= deadline)
      throw FileError(FileError::Kind::system, path,
                      "another process still holds the lock file " + path.string() + " after " +
                          durationText(patience) + " (`fuser " + path.string() + "` shows which)",
                      ETIMEDOUT);
    if (!told && waiting)
      waiting();
    told = true;
    std::this_thread::sleep_for(kRetryInterval);
  }
  fd_ = std::move(fd);
}

}  // namespace vouchctl::platform
