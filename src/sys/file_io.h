#pragma once
// Files: one owning descriptor type; inputs opened as regular files only,
// never blocking on a FIFO or a device; whole reads with a size cap, reads at
// an offset, complete writes; and writes that never lose a file of the user's:
// a regular file is replaced atomically, anything else is written in place.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vouchctl::platform {

// A file that cannot be used: not a regular file, larger than allowed, shorter
// than needed, or a failing system call. The text names the path. Every
// function of this module and of the file manager throws this one type.
class FileError : public LocalizedError {
public:
  enum class Kind { notRegularFile, tooLarge, shortRead, system };
  FileError(Kind kind, std::filesystem::path path, const std::string& text, int errorCode = 0)
      : LocalizedError(text), kind(kind), path(std::move(path)), errorCode(errorCode) {}
  Kind kind;
  std::filesystem::path path;
  int errorCode;  // errno for Kind::system, EINVAL for a replacement of something else than a regular file
};

// The error of a failing system call on `path`: "Could not <doing> <path>: <reason>."
FileError systemFileError(int code, const std::filesystem::path& path, const std::string& doing);

// The error of a failing write or replacement of `path`: "<path>: <reason>".
FileError writeFileError(int code, const std::filesystem::path& path);

// Owns one file descriptor and closes it on destruction.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// What fstat says of an open file, compared to notice that it changed: the
// same inode with the same size and times.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec modified{};
  timespec changed{};
  blksize_t blockSize = 0;  // not compared

  bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  bool sameContents(const FileIdentity& other) const;
};

// Throws FileError (Kind::system) when fstat fails.
FileIdentity identityOf(const FileDescriptor& file, const std::filesystem::path& path);

// What stat says of the file at `path` (symbolic links followed); nothing
// when there is none or it cannot be examined. Never opens the file.
std::optional<FileIdentity> identityAt(const std::filesystem::path& path);

// "a directory", "a named pipe (FIFO)"... for a file mode that is not a regular file.
std::string fileTypeText(mode_t mode);

// Throws FileError (Kind::notRegularFile) when `path` (symbolic links
// followed) names something else than a regular file; a missing file or a
// failing stat throws Kind::system. Never opens the file.
void requireRegularFile(const std::filesystem::path& path);

// Opens `path` (symbolic links followed) read-only without blocking, refuses
// anything but a regular file, then makes reads blocking again. Throws
// FileError.
FileDescriptor openRegularFileForReading(const std::filesystem::path& path);

// What the bytes read are: a secret's bytes leave no copy behind in a freed or stack buffer.
enum class Contents { ordinary, secret };

// The whole file from offset 0. Throws FileError: Kind::tooLarge when it holds
// more than `maxBytes` (checked before reading, and while reading in case it
// grows), Kind::system when a read fails.
std::string readWhole(const FileDescriptor& file, std::size_t maxBytes, const std::filesystem::path& path,
                      Contents contents = Contents::ordinary);

// Reads up to `length` bytes at `offset`, fewer only at the end of the file.
// Throws FileError (Kind::system).
std::size_t readAt(const FileDescriptor& file, void* buffer, std::size_t length, std::uint64_t offset,
                   const std::filesystem::path& path);
std::size_t readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset, const std::filesystem::path& path);

// Reads exactly `length` bytes at `offset`. Throws FileError: Kind::shortRead
// when the file ends first, Kind::system when a read fails.
void readExactlyAt(int fd, void* buffer, std::size_t length, std::uint64_t offset, const std::filesystem::path& path);

// A path through which another process of the same user opens this very file
// ("/proc/<pid>/fd/<n>"), whatever its name holds. Valid while `file` is open.
std::filesystem::path pathOfOpenFile(const FileDescriptor& file);

// The path a replacement of `path` must rename onto: `path` with every
// symbolic link resolved, also one that points to a file not yet created, so
// that a link stays a link and its target is what changes. A link that
// another user owns in a sticky directory that everyone may write (/tmp) is
// not followed unless that user owns the directory, as the kernel's
// protected_symlinks rule has it. Throws FileError (such a link, a loop of
// links, an unreadable directory).
std::filesystem::path replacementTarget(const std::filesystem::path& path);

// Who the replacement file belongs to and what mode it has.
enum class ReplacementMode {
  keepExisting,  // an existing file keeps its mode and, where permitted, its owner
  useNewMode,    // always the new-file mode, as if the file had not existed
};

// Replaces the regular file at `path` (through symbolic links, as
// replacementTarget follows them), or creates it, with what `writer` writes
// into the descriptor of a new file in the same directory: the old file is
// first opened for writing, so that it is replaced only where it could be
// written, and the new file is synced and renamed over it only when
// complete, so readers see the old or the new content, never a part. A new
// file gets `newFileMode` less the umask. `writer` throws to abandon the
// replacement; the new file is then removed and the old one is untouched.
// Throws FileError naming the path, or what `writer` threw.
void replaceFileAtomically(const std::filesystem::path& path, const std::function<void(int fd)>& writer,
                           ReplacementMode mode = ReplacementMode::keepExisting, mode_t newFileMode = 0666);

// Writes `bytes` to `path` for a user who named it as a destination: a regular
// file, or none yet, is replaced atomically (replaceFileAtomically); anything
// else that opens for writing (a device, a FIFO, a terminal) is written in
// place, and a regular file reached as an open descriptor (/dev/stdout) is
// appended to. Nothing that was there before is ever removed, also when the
// write fails. Links are followed as replacementTarget follows them. Throws
// FileError naming the path.
void writeDestinationFile(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
// Returns false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view bytes);
// The same, throwing FileError (Kind::system) naming `path`, the file behind
// `fd`, when a write fails.
void writeAllOrThrow(int fd, std::string_view bytes, const std::filesystem::path& path);

}  // namespace vouchctl::platform
