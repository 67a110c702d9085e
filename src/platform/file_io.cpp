#include "platform/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace vouchctl::platform {
namespace {

// As many links as the kernel follows before it reports a loop.
constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameAttempts = 100;

[[noreturn]] void throwErrno(int error, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

// The "- 1" leaves out the terminating zero, so the index runs from 0 to 35. Nothing here
// guarantees an unused name; O_EXCL in ReplacementFile detects a clash.
std::string randomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 10; ++i)
    suffix += kDigits[device() % (sizeof kDigits - 1)];
  return suffix;
}

// The new file beside the target, removed again unless it was renamed into place.
class ReplacementFile {
public:
  // Creates the file in the target's own directory because rename cannot cross file systems;
  // "out.txt" becomes ".out.txt." plus ten random characters. O_EXCL makes the open fail if the
  // name is taken, so EEXIST leads to another name, while any other error ends the attempt at
  // once. The umask still applies to mode.
  ReplacementFile(const std::filesystem::path& target, mode_t mode) {
    std::filesystem::path directory = target.parent_path();
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      std::filesystem::path candidate = directory / ("." + target.filename().string() + "." + randomSuffix());
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = FileDescriptor(fd);
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST)
        throwErrno(errno, target);
    }
    throwErrno(EEXIST, target);
  }
  ~ReplacementFile() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_.get(); }

  // Closes the file, reporting what the close reports (a late write error on
  // some file systems).
  void close(const std::filesystem::path& target) {
    // The descriptor is released before the close so that the destructor of fd_ does not close the
    // same number again, which could by then belong to another file.
    if (::close(fd_.release()) != 0)
      throwErrno(errno, target);
  }

  void renameOnto(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      throwErrno(errno, target);
    // An empty path_ tells the destructor that there is nothing left to remove.
    path_.clear();
  }

private:
  FileDescriptor fd_;
  std::filesystem::path path_;
};

// Compares text without touching the file system. Normalizing first lets "/dev/./fd/1" match like
// "/dev/fd/1".
bool namesADescriptor(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  return text.starts_with("/dev/fd/") || text == "/dev/stdout" || text == "/dev/stderr" ||
         (text.starts_with("/proc/") && text.find("/fd/") != std::string::npos);
}

// Whether `path` or a link on the way to its file names one of the process's
// open descriptors (/dev/stdout, /proc/self/fd/1): the user means that open
// file, which a rename would not reach and which may hold earlier output.
bool throughDescriptor(const std::filesystem::path& path) {
  // Links are followed one at a time because resolving them in one go would skip the telling name.
  // For a link "out" to "/dev/stdout", the first round finds no match and the second does.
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
    // readlink adds no terminating zero, so the length delimits the text.
    std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
    // A relative link target counts from the link's own directory: "/a/link" pointing to "b" leads
    // to "/a/b".
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return false;
}

void syncDirectory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a directory that cannot be synced only weakens durability.
  if (fd.get() >= 0)
    ::fsync(fd.get());
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

// Finds the name that the rename has to hit, since renaming onto a symbolic link would replace the
// link and leave its file as it was. An existing regular file gives its resolved path, anything
// else that exists gives path unchanged, and a missing file gives the name at the end of its
// links.
std::filesystem::path replacementTarget(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      return path;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
      throwErrno(errno, path);
    return resolved;
  }
  // ENOENT means a dangling link or simply no file; in the latter case the loop below returns path
  // in its first round.
  if (errno != ENOENT)
    throwErrno(errno, path);
  // A dangling link: follow it by hand to the name that is to be created.
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return current;
    char target[PATH_MAX];
    ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
    if (length < 0)
      throwErrno(errno, path);
    std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  throwErrno(ELOOP, path);
}

// The order of steps matters: contents, owner and mode are complete before the rename makes the
// file visible under its final name. If the writer or a step before the rename throws, the
// ReplacementFile removes the temporary file and the target keeps its old contents.
void replaceFileAtomically(const std::filesystem::path& path, const std::function<void(int fd)>& writer,
                           ReplacementMode mode, mode_t newFileMode) {
  std::filesystem::path target = replacementTarget(path);
  // A path such as "out/" ends in a slash and so has no file name.
  if (target.filename().empty())
    throwErrno(EISDIR, path);
  // Gives a bare "out.txt" the parent ".", which syncDirectory() can open; an empty path could not
  // be opened.
  if (target.parent_path().empty())
    target = std::filesystem::path(".") / target;
  struct stat existing {};
  bool exists = ::lstat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            path.string() + " is not a regular file");
  bool keep = exists && mode == ReplacementMode::keepExisting;

  // Until it gets the old file's mode, the new file is private.
  ReplacementFile file(target, keep ? S_IRUSR | S_IWUSR : newFileMode);
  writer(file.fd());
  if (keep) {
    // Only the owner's group, or root, may give a file away; a file we cannot
    // give back becomes ours, as with any editor that saves by renaming.
    (void)::fchown(file.fd(), existing.st_uid, existing.st_gid);
    // Comes after fchown, which may clear the set-user-ID and set-group-ID bits. The mask drops
    // the file type, so 0100644 becomes 0644, and unlike the mode given to open this one is not
    // reduced by the umask.
    if (::fchmod(file.fd(), existing.st_mode & 07777) != 0)
      throwErrno(errno, path);
  }
  // Flushed before the rename, so that after a crash the name does not lead to a file whose data
  // never reached the disk.
  if (::fsync(file.fd()) != 0)
    throwErrno(errno, path);
  file.close(path);
  file.renameOnto(target);
  syncDirectory(target.parent_path());
}

// write may take only part of the bytes, so the view shrinks by what was written until it is
// empty. On an error the part already written stays in the file.
void writeAllOrThrow(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), what);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeDestinationFile(const std::filesystem::path& path, std::string_view bytes) {
  struct stat info {};
  // A failed stat counts as "does not exist"; replacementTarget() repeats the call and throws for
  // errors other than ENOENT.
  bool exists = ::stat(path.c_str(), &info) == 0;
  // These are written in place, because a rename would put a regular file where the device or pipe
  // was, or miss the file that the descriptor has open. This way is not atomic: a failure can
  // leave part of the output behind.
  if (exists && (!S_ISREG(info.st_mode) || throughDescriptor(path))) {
    // Appending leaves what a redirection of the shell put before us (">>")
    // and is the same as writing at the start of a file it truncated (">").
    int flags = S_ISREG(info.st_mode) ? O_APPEND : 0;
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags));
    if (fd.get() < 0)
      throwErrno(errno, path);
    writeAllOrThrow(fd.get(), bytes, path.string());
    // Closed by hand because a destructor could not report a write error that shows up at the
    // close.
    if (::close(fd.release()) != 0)
      throwErrno(errno, path);
    return;
  }
  replaceFileAtomically(path, [&](int fd) { writeAllOrThrow(fd, bytes, path.string()); });
}

}  // namespace vouchctl::platform
