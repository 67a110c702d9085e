/*
 * Feeds a file's bytes through an MD5 and a SHA-256 hasher side by side and stores the results as
 * text. The path constructor opens the file and delegates to the descriptor constructor, which
 * does all the hashing.
 */
#include "submission/file_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include "output/lustrel_logger.h"
#include "platform/crypto.h"
#include "uploader/upload_manager.h"

namespace vouchctl {
namespace {

// Used when the file reports a block size of zero or less.
constexpr std::size_t defaultBufferSize = 1048576;

}  // namespace

// The vouchctl:: prefix matters: without it the call would find this member again and never end.
std::string StreamError::fileURLText(const std::filesystem::path& path) {
  return vouchctl::fileURLText(std::filesystem::absolute(path));
}

FileDigests::FileDigests(const std::filesystem::path& fileURL)
    : FileDigests(
          [&] {
            // The descriptor made here is a temporary that lives until the delegated constructor
            // returns, so it stays open for the whole pass.
            try {
              return platform::openRegularFileForReading(fileURL);
            } catch (const platform::FileError&) {
              throw StreamError(fileURL);
            }
          }(),
          fileURL) {}

FileDigests::FileDigests(const platform::FileDescriptor& file, const std::filesystem::path& fileURL) {
  const auto& log = loggers::filehash();
  std::string urlText = StreamError::fileURLText(fileURL);

  auto identity = platform::identityOf(file, fileURL);
  std::size_t bufferSize = identity.blockSize > 0 ? static_cast<std::size_t>(identity.blockSize) : defaultBufferSize;
  log.debug("Generating md5 and sha256 digest with buffer size " + std::to_string(bufferSize) + " for " + urlText);

  using platform::DigestAlgorithm;
  platform::Hasher md5Digest(DigestAlgorithm::md5);
  platform::Hasher sha256Digest(DigestAlgorithm::sha256);
  auto buffer = std::make_unique<char[]>(bufferSize);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  LustrelBenchmark benchmark;
  // By offset from the first byte: the same bytes the upload reads, whoever read the descriptor before.
  for (std::uint64_t offset = 0;;) {
    std::size_t n = platform::readAt(file, buffer.get(), bufferSize, offset, fileURL);
    // Zero means end of file. With a 4096-byte buffer and full reads, 10000 bytes arrive as 4096,
    // 4096 and 1808, then 0. An empty file skips the updates and gets the digests of empty input.
    if (n == 0)
      break;
    sha256Digest.update(buffer.get(), n);
    md5Digest.update(buffer.get(), n);
    offset += n;
  }
  // The raw bytes are kept because Base64 encodes the 16 digest bytes, giving 24 characters, not
  // the 32 hex digits.
  std::string md5Raw = md5Digest.finish();
  std::string sha256Raw = sha256Digest.finish();
  md5Base64 = platform::base64Encode(md5Raw);
  md5 = platform::hexEncode(md5Raw);
  sha256 = platform::hexEncode(sha256Raw);

  log.debug("MD5 digest: " + md5);
  log.debug("Base64-encoded MD5 Digest: " + md5Base64);
  log.debug("SHA256 digest: " + sha256);
  log.debug("Finished generating file hashes for " + fileURL.filename().string() + ". " + benchmarkText(benchmark));
}

}  // namespace vouchctl
