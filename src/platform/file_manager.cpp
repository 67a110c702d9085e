#include "platform/file_manager.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

namespace vouchctl::platform {
namespace {

std::system_error systemError(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

struct Fd {
  int fd;
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string randomName() {
  // 128 random bits: the name cannot be guessed and planted in a shared /tmp.
  std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "vouchctl-";
  for (int i = 0; i < 8; ++i) {
    unsigned value = device();
    for (int k = 0; k < 4; ++k) {
      name.push_back(digits[(value >> (k * 8 + 4)) & 15]);
      name.push_back(digits[(value >> (k * 8)) & 15]);
    }
  }
  return name;
}

}  // namespace

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

std::filesystem::path FileManager::itemReplacementDirectory(const std::filesystem::path&) const {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path root = (base && *base) ? std::filesystem::path(base) : std::filesystem::path("/tmp");
  if (!root.is_absolute())
    throw systemError(EINVAL, "Temporary directory is not an absolute path: " + root.string());
  return root / randomName();
}

void FileManager::createDirectory(const std::filesystem::path& directory) const {
  std::error_code ec;
  if (directory.has_parent_path())
    std::filesystem::create_directories(directory.parent_path(), ec);
  if (ec)
    throw std::system_error(ec, "Could not create " + directory.parent_path().string());
  if (::mkdir(directory.c_str(), 0700) != 0) {
    int code = errno;
    struct stat st {};
    if (code == EEXIST && ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return;
    throw systemError(code, "Could not create " + directory.string());
  }
}

void FileManager::copyItem(const std::filesystem::path& from, const std::filesystem::path& to) const {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0)
    throw systemError(errno, "Could not open " + from.string());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0)
    throw systemError(errno, "Could not read attributes of " + from.string());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (out.fd < 0)
    throw systemError(errno, "Could not create " + to.string());
  if (::ioctl(out.fd, FICLONE, in.fd) == 0)
    return;

  off_t remaining = st.st_size;
  bool kernelCopy = true;
  while (remaining > 0 && kernelCopy) {
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, static_cast<size_t>(remaining), 0);
    if (n > 0) {
      remaining -= n;
    } else if (n == 0) {
      break;  // the source shrank
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
      kernelCopy = false;
    } else {
      throw systemError(errno, "Could not copy " + from.string() + " to " + to.string());
    }
  }
  if (!kernelCopy) {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        throw systemError(errno, "Could not read " + from.string());
      if (n == 0)
        break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR)
          continue;
        if (w < 0)
          throw systemError(errno, "Could not write " + to.string());
        done += w;
      }
    }
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    throw systemError(errno, "Could not write " + to.string());
  }
  out.fd = -1;
}

void FileManager::removeItem(const std::filesystem::path& item) const {
  std::error_code ec;
  std::filesystem::remove_all(item, ec);
  if (ec)
    throw std::system_error(ec, "Could not remove " + item.string());
}

FileAttributes FileManager::attributesOfItem(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw systemError(errno, "Could not read attributes of " + path.string());
  FileAttributes attributes;
  if (S_ISREG(st.st_mode))
    attributes.size = static_cast<std::uint64_t>(st.st_size);
  attributes.preferredBlockSize = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 0;
  return attributes;
}

bool FileManager::isReadableFile(const std::filesystem::path& path) const { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace vouchctl::platform
