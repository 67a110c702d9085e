#include "sys/temporary_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace vouchctl::platform {
namespace {

FileError becameShorter(const std::filesystem::path& path) {
  return FileError(FileError::Kind::shortRead, path, path.string() + " became shorter while it was copied.");
}

FileError unusableBase(const std::filesystem::path& path, const std::string& why) {
  return FileError(FileError::Kind::system, path, "The temporary directory " + path.string() + " " + why + ".");
}

// Copies [offset, offset + length) at the same offsets.
void copyRange(int in, int out, off_t offset, off_t length, const std::filesystem::path& path) {
  bool kernelCopy = true;
  while (length > 0 && kernelCopy) {
    off_t from = offset, to = offset;
    ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(length), 0);
    if (n > 0) {
      offset += n;
      length -= n;
    } else if (n == 0) {
      throw becameShorter(path);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
      kernelCopy = false;
    } else {
      throw systemFileError(errno, path, "copy");
    }
  }
  std::vector<char> buffer(length > 0 ? 1 << 20 : 0);
  while (length > 0) {
    size_t wanted = static_cast<size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
    try {
      readExactlyAt(in, buffer.data(), wanted, static_cast<std::uint64_t>(offset), path);
    } catch (const FileError& error) {
      if (error.kind == FileError::Kind::shortRead)
        throw becameShorter(path);
      throw;
    }
    const auto n = static_cast<ssize_t>(wanted);
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), offset + done);
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0)
        throw systemFileError(errno, path, "write the copy of");
      done += w;
    }
    offset += n;
    length -= n;
  }
}

// Opens `path` as a base: an existing directory, owned by this user or root, that no other user may
// rename entries in. Throws FileError saying why it cannot serve.
TemporaryBase openCheckedBase(const std::filesystem::path& path) {
  if (!path.is_absolute())
    throw unusableBase(path, "is not an absolute path");
  // Symbolic links to the base are followed: it is checked once open.
  FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    int code = errno;
    if (code == ENOENT)
      throw unusableBase(path, "does not exist");
    if (code == ENOTDIR)
      throw unusableBase(path, "is not a directory");
    throw systemFileError(code, path, "open");
  }
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0)
    throw systemFileError(errno, path, "read the attributes of");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw unusableBase(path, "belongs to another user");
  // Without the sticky bit anyone who may write the directory may rename what is in it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    throw unusableBase(path, "is writable by other users and not sticky");
  return TemporaryBase{std::move(directory), path};
}

std::optional<dev_t> deviceOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::nullopt;
  return st.st_dev;
}

}  // namespace

TemporaryBase openTemporaryBase() {
  const char* variable = std::getenv("TMPDIR");
  return openCheckedBase((variable && *variable) ? std::filesystem::path(variable) : "/tmp");
}

std::optional<TemporaryBase> inputDirectoryBase(const TemporaryBase& base, const FileDescriptor& input,
                                                const std::filesystem::path& inputPath) {
  auto inputDevice = deviceOf(input.get());
  auto baseDevice = deviceOf(base.directory.get());
  if (!inputDevice || !baseDevice || *inputDevice == *baseDevice)
    return std::nullopt;
  try {
    std::filesystem::path directory = std::filesystem::absolute(inputPath).lexically_normal().parent_path();
    TemporaryBase local = openCheckedBase(directory);
    // The name may lead elsewhere (a symbolic link to the input's directory): only the device counts.
    if (deviceOf(local.directory.get()) != inputDevice)
      return std::nullopt;
    return local;
  } catch (...) {
    return std::nullopt;
  }
}

std::string TemporaryDirectory::randomName() {
  std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = "vouchctl-";
  for (int i = 0; i < 4; ++i) {
    unsigned value = device();
    for (int k = 0; k < 8; ++k)
      name.push_back(digits[(value >> (k * 4)) & 15]);
  }
  return name;
}

TemporaryDirectory::TemporaryDirectory(TemporaryBase base, const std::string& name)
    : base_(std::move(base)), name_(name), path_(base_.path / name) {
  if (::mkdirat(base_.directory.get(), name_.c_str(), 0700) != 0)
    throw systemFileError(errno, path_, "create");
  directory_.reset(::openat(base_.directory.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  int code = 0;
  if (!directory_ || ::fstat(directory_.get(), &st) != 0)
    code = errno;
  else if (st.st_uid != ::geteuid())
    code = EPERM;
  if (code != 0) {
    ::unlinkat(base_.directory.get(), name_.c_str(), AT_REMOVEDIR);
    throw systemFileError(code, path_, "open");
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

TemporaryDirectory::~TemporaryDirectory() {
  if (removed_)
    return;
  try {
    remove();
  } catch (...) {
  }
}

FileDescriptor TemporaryDirectory::copyInto(const FileDescriptor& source, const std::filesystem::path& sourcePath,
                                            const std::string& name) {
  std::filesystem::path destination = path_ / name;
  FileDescriptor copy(
      ::openat(directory_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!copy)
    throw systemFileError(errno, destination, "create");
  struct stat st {};
  if (::fstat(source.get(), &st) != 0)
    throw systemFileError(errno, sourcePath, "read the attributes of");
  if (::ioctl(copy.get(), FICLONE, source.get()) == 0)
    return copy;

  // Only the data extents are copied; the holes between them stay holes.
  off_t size = st.st_size;
  off_t position = 0;
  while (position < size) {
    off_t data = ::lseek(source.get(), position, SEEK_DATA);
    if (data < 0 && errno == ENXIO)
      break;  // only a hole is left
    if (data < 0) {
      // No hole support: one extent covers the rest.
      copyRange(source.get(), copy.get(), position, size - position, sourcePath);
      break;
    }
    off_t hole = ::lseek(source.get(), data, SEEK_HOLE);
    if (hole < 0)
      hole = size;
    hole = std::min(hole, size);
    copyRange(source.get(), copy.get(), data, hole - data, sourcePath);
    position = hole;
  }
  if (::ftruncate(copy.get(), size) != 0)
    throw systemFileError(errno, destination, "write");
  return copy;
}

void TemporaryDirectory::remove() {
  if (removed_)
    return;
  FileDescriptor listing(::dup(directory_.get()));
  if (!listing)
    throw systemFileError(errno, path_, "list");
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing.get()), ::closedir);
  if (!entries)
    throw systemFileError(errno, path_, "list");
  listing.release();  // closed with the listing
  ::rewinddir(entries.get());
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(entries.get())) {
    std::string entryName = entry->d_name;
    if (entryName != "." && entryName != "..")
      names.push_back(entryName);
  }
  for (const auto& entryName : names) {
    if (::unlinkat(directory_.get(), entryName.c_str(), 0) != 0 && errno != ENOENT) {
      if (errno != EISDIR || ::unlinkat(directory_.get(), entryName.c_str(), AT_REMOVEDIR) != 0)
        throw systemFileError(errno, path_ / entryName, "remove");
    }
  }
  struct stat st {};
  if (::fstatat(base_.directory.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
      st.st_ino == inode_) {
    if (::unlinkat(base_.directory.get(), name_.c_str(), AT_REMOVEDIR) != 0)
      throw systemFileError(errno, path_, "remove");
  }
  removed_ = true;
}

}  // namespace vouchctl::platform
