#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.h"

namespace vouchctl::platform {
namespace {

FileError systemError(int code, const std::filesystem::path& path, const std::string& doing) {
  return FileError(FileError::Kind::system, path,
                   "Could not " + doing + " " + path.string() + ": " + std::strerror(code) + ".", code);
}

FileError notRegular(const std::filesystem::path& path, mode_t mode) {
  return FileError(FileError::Kind::notRegularFile, path,
                   path.string() + " is not a regular file but " + fileTypeText(mode) + ".");
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

bool FileIdentity::sameContents(const FileIdentity& other) const {
  return sameFile(other) && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

static FileIdentity identityFromStat(const struct stat& st) {
  FileIdentity identity;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  identity.modified = st.st_mtim;
  identity.changed = st.st_ctim;
  identity.blockSize = st.st_blksize;
  return identity;
}

FileIdentity identityOf(const FileDescriptor& file, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    throw systemError(errno, path, "read the attributes of");
  return identityFromStat(st);
}

std::optional<FileIdentity> identityAt(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return identityFromStat(st);
}

std::string fileTypeText(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFDIR: return "a directory";
  case S_IFIFO: return "a named pipe (FIFO)";
  case S_IFCHR: return "a character device";
  case S_IFBLK: return "a block device";
  case S_IFSOCK: return "a socket";
  case S_IFLNK: return "a symbolic link";
  case S_IFREG: return "a regular file";
  default: return "a special file";
  }
}

void requireRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw systemError(errno, path, "read the attributes of");
  if (!S_ISREG(st.st_mode))
    throw notRegular(path, st.st_mode);
}

FileDescriptor openRegularFileForReading(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer, or some devices, would wait forever.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file)
    throw systemError(errno, path, "open");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    throw systemError(errno, path, "read the attributes of");
  if (!S_ISREG(st.st_mode))
    throw notRegular(path, st.st_mode);
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw systemError(errno, path, "open");
  return file;
}

std::string readWhole(const FileDescriptor& file, std::size_t maxBytes, const std::filesystem::path& path,
                      Contents contents) {
  auto tooLarge = [&] {
    return FileError(FileError::Kind::tooLarge, path,
                     path.string() + " is larger than " + std::to_string(maxBytes) + " bytes.");
  };
  if (identityOf(file, path).size > maxBytes)
    throw tooLarge();
  std::string bytes;
  char buffer[65536];
  const bool secret = contents == Contents::secret;
  if (secret)
    bytes.reserve(maxBytes);  // never reallocated, so no copy of the bytes is left in a freed block
  auto wipe = [&] {
    if (secret) {
      secureErase(buffer, sizeof buffer);
      secureErase(bytes);
    }
  };
  try {
    for (;;) {
      std::size_t n = readAt(file, buffer, sizeof buffer, bytes.size(), path);
      if (n == 0)
        break;
      if (bytes.size() + n > maxBytes)
        throw tooLarge();
      bytes.append(buffer, n);
    }
  } catch (...) {
    wipe();
    throw;
  }
  if (secret)
    secureErase(buffer, sizeof buffer);
  return bytes;
}

std::size_t readAt(const FileDescriptor& file, void* buffer, std::size_t length, std::uint64_t offset,
                   const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pread(file.get(), static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw systemError(errno, path, "read");
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::filesystem::path pathOfOpenFile(const FileDescriptor& file) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.get());
}

void writeAll(const FileDescriptor& file, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw systemError(errno, path, "write");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vouchctl::platform
