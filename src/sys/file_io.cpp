#include "sys/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "util/secret_string.h"

namespace vouchctl::platform {
namespace {

FileError notRegular(const std::filesystem::path& path, mode_t mode) {
  return FileError(FileError::Kind::notRegularFile, path,
                   path.string() + " is not a regular file but " + fileTypeText(mode) + ".");
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

FileError systemFileError(int code, const std::filesystem::path& path, const std::string& doing) {
  return FileError(FileError::Kind::system, path,
                   "Could not " + doing + " " + path.string() + ": " + std::strerror(code) + ".", code);
}

FileError writeFileError(int code, const std::filesystem::path& path) {
  return FileError(FileError::Kind::system, path, path.string() + ": " + std::strerror(code), code);
}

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
    throw systemFileError(errno, path, "read the attributes of");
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
    throw systemFileError(errno, path, "read the attributes of");
  if (!S_ISREG(st.st_mode))
    throw notRegular(path, st.st_mode);
}

FileDescriptor openRegularFileForReading(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer, or some devices, would wait forever.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file)
    throw systemFileError(errno, path, "open");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    throw systemFileError(errno, path, "read the attributes of");
  if (!S_ISREG(st.st_mode))
    throw notRegular(path, st.st_mode);
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw systemFileError(errno, path, "open");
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
  return readAt(file.get(), buffer, length, offset, path);
}

std::size_t readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw systemFileError(errno, path, "read");
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void readExactlyAt(int fd, void* buffer, std::size_t length, std::uint64_t offset, const std::filesystem::path& path) {
  std::size_t n = readAt(fd, buffer, length, offset, path);
  if (n < length)
    throw FileError(FileError::Kind::shortRead, path,
                    path.string() + " ends at byte " + std::to_string(offset + n) + ", before byte " +
                        std::to_string(offset + length) + ".");
}

std::filesystem::path pathOfOpenFile(const FileDescriptor& file) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.get());
}

namespace {

// As many links as the kernel follows before it reports a loop.
constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameAttempts = 100;

[[noreturn]] void throwErrno(int error, const std::filesystem::path& path) { throw writeFileError(error, path); }

std::string randomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 10; ++i)
    suffix += kDigits[device() % (sizeof kDigits - 1)];
  return suffix;
}

// The new file beside the target, in the directory `directory` holds open,
// removed again unless it was renamed into place.
class ReplacementFile {
public:
  ReplacementFile(int directory, const std::string& targetName, const std::filesystem::path& target, mode_t mode)
      : directory_(directory) {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      std::string candidate = "." + targetName + "." + randomSuffix();
      int fd = ::openat(directory_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = FileDescriptor(fd);
        name_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST)
        throwErrno(errno, target);
    }
    throwErrno(EEXIST, target);
  }
  ~ReplacementFile() {
    if (!name_.empty())
      ::unlinkat(directory_, name_.c_str(), 0);
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_.get(); }

  // Closes the file, reporting what the close reports (a late write error on
  // some file systems).
  void close(const std::filesystem::path& target) {
    if (::close(fd_.release()) != 0)
      throwErrno(errno, target);
  }

  // A rename never follows a link at the target's name: it replaces the entry itself.
  void renameOnto(const std::string& targetName, const std::filesystem::path& target) {
    if (::renameat(directory_, name_.c_str(), directory_, targetName.c_str()) != 0)
      throwErrno(errno, target);
    name_.clear();
  }

private:
  int directory_;
  FileDescriptor fd_;
  std::string name_;
};

bool namesADescriptor(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  return text.starts_with("/dev/fd/") || text == "/dev/stdout" || text == "/dev/stderr" ||
         (text.starts_with("/proc/") && text.find("/fd/") != std::string::npos);
}

// Whether `path` or a link on the way to its file names one of the process's
// open descriptors (/dev/stdout, /proc/self/fd/1): the user means that open
// file, which a rename would not reach and which may hold earlier output.
bool throughDescriptor(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    if (namesADescriptor(current))
      return true;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return false;
    char target[PATH_MAX];
    ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
    if (length < 0)
      return false;
    std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return false;
}

// What `fd` has open, when it is the file that `lookedAt` describes; a file that took the place of
// that one between the look and the open is refused. Throws FileError naming `path`.
struct stat sameFileAsLookedAt(int fd, const struct stat& lookedAt, const std::filesystem::path& path) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0)
    throwErrno(errno, path);
  if (opened.st_dev != lookedAt.st_dev || opened.st_ino != lookedAt.st_ino)
    throw FileError(FileError::Kind::system, path, path.string() + ": another file took its place while it was opened",
                    EAGAIN);
  return opened;
}

std::filesystem::path directoryOf(const std::filesystem::path& path) {
  std::filesystem::path directory = path.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

// In a sticky directory that everyone may write, a symbolic link is followed
// only when it belongs to the follower or to the directory's owner, as the
// kernel's protected_symlinks rule has it for open(): anyone else's link
// there may point at a file of ours that its owner could never write. The
// links are followed here by hand, so the rule holds whatever the system's
// setting. `linkInfo` is what lstat says of `link`, a step on the way from
// `path`. Throws FileError naming `path`.
void requireFollowableLink(const std::filesystem::path& path, const std::filesystem::path& link,
                           const struct stat& linkInfo) {
  if (linkInfo.st_uid == ::geteuid())
    return;
  std::filesystem::path directory = directoryOf(link);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0)
    throwErrno(errno, path);
  if ((info.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || info.st_uid == linkInfo.st_uid)
    return;
  std::string where = "the sticky, world-writable directory " + directory.string();
  std::string reason = link == path ? "a symbolic link that another user owns in " + where + " is not followed"
                                    : "the symbolic link " + link.string() + ", which another user owns in " + where +
                                          ", is not followed";
  throw FileError(FileError::Kind::system, path, path.string() + ": " + reason, EACCES);
}

// The name that the symbolic links `path` ends in lead to, followed one at a
// time under requireFollowableLink: something that is not a link, or a name
// where nothing is yet. Throws FileError naming `path`.
std::filesystem::path followFinalLinks(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT)
        return current;
      throwErrno(errno, path);
    }
    if (!S_ISLNK(info.st_mode))
      return current;
    if (hop == kMaxLinkHops)
      break;
    requireFollowableLink(path, current, info);
    char target[PATH_MAX];
    ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
    if (length < 0)
      throwErrno(errno, path);
    std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  throwErrno(ELOOP, path);
}

}  // namespace

std::filesystem::path replacementTarget(const std::filesystem::path& path) {
  std::filesystem::path last = followFinalLinks(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      return path;
    // Only links to directories are left on the way to `last`.
    char resolved[PATH_MAX];
    if (!::realpath(last.c_str(), resolved))
      throwErrno(errno, path);
    return resolved;
  }
  if (errno != ENOENT)
    throwErrno(errno, path);
  return last;
}

void replaceFileAtomically(const std::filesystem::path& path, const std::function<void(int fd)>& writer,
                           ReplacementMode mode, mode_t newFileMode) {
  std::filesystem::path target = replacementTarget(path);
  if (target.filename().empty())
    throwErrno(EISDIR, path);
  const std::string name = target.filename().string();
  // Everything from here on goes through the directory's descriptor and never
  // follows a link at `name`: the file that is replaced is the one looked at.
  FileDescriptor directory(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that may be written but not listed serves all the same, only unsynced.
  if (!directory && errno == EACCES)
    directory.reset(::open(directoryOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory)
    throwErrno(errno, path);
  struct stat existing {};
  bool exists = ::fstatat(directory.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT)
    throwErrno(errno, path);
  if (exists && !S_ISREG(existing.st_mode))
    throw FileError(FileError::Kind::notRegularFile, path,
                    path.string() + " is not a regular file: " + std::strerror(EINVAL), EINVAL);
  if (exists) {
    // Opened for writing first, so that the kernel says whether we may write
    // the file, as it would for an editor that writes in place.
    FileDescriptor old(
        ::openat(directory.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!old)
      throwErrno(errno, path);
    existing = sameFileAsLookedAt(old.get(), existing, path);
  }
  bool keep = exists && mode == ReplacementMode::keepExisting;

  // Until it gets the old file's mode, the new file is private.
  ReplacementFile file(directory.get(), name, target, keep ? S_IRUSR | S_IWUSR : newFileMode);
  writer(file.fd());
  if (keep) {
    // Only the owner's group, or root, may give a file away; a file we cannot
    // give back becomes ours, as with any editor that saves by renaming.
    (void)::fchown(file.fd(), existing.st_uid, existing.st_gid);
    if (::fchmod(file.fd(), existing.st_mode & 07777) != 0)
      throwErrno(errno, path);
  }
  if (::fsync(file.fd()) != 0)
    throwErrno(errno, path);
  file.close(path);
  file.renameOnto(name, target);
  // The rename is done; a directory that cannot be synced only weakens durability.
  ::fsync(directory.get());
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void writeAllOrThrow(int fd, std::string_view bytes, const std::filesystem::path& path) {
  if (!writeAll(fd, bytes))
    throwErrno(errno, path);
}

void writeDestinationFile(const std::filesystem::path& path, std::string_view bytes) {
  followFinalLinks(path);  // refuses another user's link in a shared directory, whatever it leads to
  struct stat info {};
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && (!S_ISREG(info.st_mode) || throughDescriptor(path))) {
    // Appending leaves what a redirection of the shell put before us (">>")
    // and is the same as writing at the start of a file it truncated (">").
    int flags = S_ISREG(info.st_mode) ? O_APPEND : 0;
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags));
    if (fd.get() < 0)
      throwErrno(errno, path);
    // A link changed since the look above would have us write into some other file in place.
    sameFileAsLookedAt(fd.get(), info, path);
    writeAllOrThrow(fd.get(), bytes, path);
    if (::close(fd.release()) != 0)
      throwErrno(errno, path);
    return;
  }
  replaceFileAtomically(path, [&](int fd) { writeAllOrThrow(fd, bytes, path); });
}

}  // namespace vouchctl::platform
