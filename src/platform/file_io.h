#pragma once
// Files: an owning descriptor, and writes that never lose a file of the
// user's: a regular file is replaced atomically, anything else is written in
// place and left where it is.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace vouchctl::platform {

// An open file descriptor, closed when its owner goes. Move-only.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() noexcept;

private:
  int fd_ = -1;
};

// The path a replacement of `path` must rename onto: `path` with every
// symbolic link resolved, also one that points to a file not yet created, so
// that a link stays a link and its target is what changes. Throws
// std::system_error (a loop of links, an unreadable directory).
std::filesystem::path replacementTarget(const std::filesystem::path& path);

// Who the replacement file belongs to and what mode it has.
enum class ReplacementMode {
  keepExisting,  // an existing file keeps its mode and, where permitted, its owner
  useNewMode,    // always the new-file mode, as if the file had not existed
};

// Replaces the regular file at `path` (through any symbolic links), or creates
// it, with what `writer` writes into the descriptor of a new file in the same
// directory: the new file is synced and renamed over the old one only when
// complete, so readers see the old or the new content, never a part. A new
// file gets `newFileMode` less the umask. `writer` throws to abandon the
// replacement; the new file is then removed and the old one is untouched.
// Throws std::system_error naming the path, or what `writer` threw.
void replaceFileAtomically(const std::filesystem::path& path, const std::function<void(int fd)>& writer,
                           ReplacementMode mode = ReplacementMode::keepExisting, mode_t newFileMode = 0666);

// Writes `bytes` to `path` for a user who named it as a destination: a regular
// file, or none yet, is replaced atomically (replaceFileAtomically); anything
// else that opens for writing (a device, a FIFO, a terminal) is written in
// place, and a regular file reached as an open descriptor (/dev/stdout) is
// appended to. Nothing that was there before is ever removed, also when the
// write fails. Throws std::system_error naming the path.
void writeDestinationFile(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, retrying short writes. Throws
// std::system_error with `what` as its text.
void writeAllOrThrow(int fd, std::string_view bytes, const std::string& what);

}  // namespace vouchctl::platform
