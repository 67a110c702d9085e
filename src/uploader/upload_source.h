#pragma once
// The open file an upload reads and what it looked like when it was hashed,
// so that every later step can tell that it is still the same bytes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/parallel_digests.h"
#include "sys/file_io.h"

namespace vouchctl {

struct UploadSource {
  std::shared_ptr<const platform::FileDescriptor> file;
  platform::FileIdentity identity;
  std::filesystem::path path;  // for messages
  // From the pass that hashed `file`, when it made them (else empty and 0): the whole file's SHA-256
  // in hex, and the part size of its multipart upload with each part's digests, so that the upload
  // reads the file only to send it. The server checks every digest against the bytes it receives.
  std::string sha256Hex;
  std::uint64_t partSize = 0;
  std::vector<platform::RangeDigests> partDigests;

  // Notes what the open `file` looks like now. Throws platform::FileError.
  static UploadSource of(std::shared_ptr<const platform::FileDescriptor> file, std::filesystem::path path);
  // Opens the regular file at `path`. Throws platform::FileError.
  static UploadSource open(const std::filesystem::path& path);

  // Throws S3UploadError::fileChanged when the open file no longer has the
  // same size and times, or its path no longer names it; platform::FileError
  // when fstat fails.
  void checkUnchanged() const;
};

}  // namespace vouchctl
