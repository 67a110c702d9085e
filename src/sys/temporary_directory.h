#pragma once
// A private directory for the temporary copy of a submitted file. The base
// ($TMPDIR, or /tmp when it is unset) is opened once and must not let another
// user rename what is in it; the directory is made fresh inside it and every
// later step goes through the descriptors, never through the path again.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sys/file_io.h"

namespace vouchctl::platform {

// The checked base directory, open.
struct TemporaryBase {
  FileDescriptor directory;
  std::filesystem::path path;
};

// $TMPDIR when set and not empty, else /tmp; never created. Throws FileError
// saying why it cannot serve: not an absolute path, missing, not a directory,
// owned by another user, or writable by others without the sticky bit.
TemporaryBase openTemporaryBase();

// The directory that holds `input` (named by `inputPath`), when `base` lies on another file system
// than `input` and that directory is one `input` lies on and passes the checks of
// openTemporaryBase(): a copy there is a reflink or an in-kernel copy on the same disk, where a
// tmpfs $TMPDIR would hold the whole file in memory. Nothing when there is no such directory.
// Never throws.
std::optional<TemporaryBase> inputDirectoryBase(const TemporaryBase& base, const FileDescriptor& input,
                                                const std::filesystem::path& inputPath);

class TemporaryDirectory {
public:
  // A name that cannot be guessed: "vouchctl-" and 32 random hex digits.
  static std::string randomName();

  // Creates the directory `name` (mode 0700) in `base`; an existing entry of
  // that name is never used. Throws FileError.
  TemporaryDirectory(TemporaryBase base, const std::string& name);
  // Removes the directory when remove() has not done so; errors are ignored.
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory, open.
  const FileDescriptor& descriptor() const { return directory_; }
  // Whether remove() has removed it.
  bool removed() const { return removed_; }

  // Creates `name` in the directory (exclusively, no symbolic link followed),
  // copies `source` into it keeping its holes (a reflink where the file system
  // shares blocks), and returns the copy open for reading. Throws FileError;
  // a partial copy is left for remove().
  FileDescriptor copyInto(const FileDescriptor& source, const std::filesystem::path& sourcePath,
                          const std::string& name);

  // Removes what the directory holds and then the directory itself, unless
  // its name in the base now names something else. Throws FileError.
  void remove();

private:
  TemporaryBase base_;
  std::string name_;
  std::filesystem::path path_;
  FileDescriptor directory_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool removed_ = false;
};

}  // namespace vouchctl::platform
