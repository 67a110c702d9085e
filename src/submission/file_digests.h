#pragma once
// The MD5 (hex and Base64) and SHA-256 (hex) of a file and, for a multipart
// upload, of each of its parts, computed in one streaming pass: each digest
// on a core of its own over the same buffers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/parallel_digests.h"

#include "sys/file_io.h"
#include "util/error.h"

namespace vouchctl {

// No input stream could be created for the file: shown as its case name,
// "CouldNotCreateStreamError(url: <url>)".
class StreamError : public PlainError {
public:
  explicit StreamError(const std::filesystem::path& url)
      : PlainError("CouldNotCreateStreamError(url: " + fileURLText(url) + ")"), url_(url) {}
  const std::filesystem::path& url() const { return url_; }
  // "file:///path/to/file" for an absolute path.
  static std::string fileURLText(const std::filesystem::path& path);

private:
  std::filesystem::path url_;
};

struct FileDigests {
  std::string md5;        // 32 lower-case hex digits
  std::string md5Base64;  // 24 characters
  std::string sha256;     // 64 lower-case hex digits

  std::uint64_t partSize = 0;                       // 0 when no part digests were asked for
  std::vector<platform::RangeDigests> partDigests;  // raw, one per part of `partSize` bytes

  // Hashes the file at `fileURL`. Throws StreamError when the file cannot be
  // opened, platform::FileError when its size cannot be queried or a read
  // fails; no digest is made from a partial read.
  explicit FileDigests(const std::filesystem::path& fileURL);
  // Hashes the open `file` from its first byte to the size fstat gives now, and
  // each `partSize` bytes of it when `partSize` is not 0; `fileURL` names it in
  // log lines and errors. Throws platform::FileError when a read fails or the
  // file ends before that size.
  FileDigests(const platform::FileDescriptor& file, const std::filesystem::path& fileURL, std::uint64_t partSize = 0);
};

}  // namespace vouchctl
