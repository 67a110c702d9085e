#include "submission/file_digests.h"

#include "crypto/crypto.h"
#include "output/lustrel_logger.h"
#include "uploader/upload_manager.h"

namespace vouchctl {
namespace {

// Large enough that handing a block to the digest threads costs nothing beside hashing it.
constexpr std::size_t blockSize = 1048576;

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

FileDigests::FileDigests(const platform::FileDescriptor& file, const std::filesystem::path& fileURL,
                         std::uint64_t partSizeToDigest)
    : partSize(partSizeToDigest) {
  const auto& log = loggers::filehash();
  std::string urlText = StreamError::fileURLText(fileURL);

  auto identity = platform::identityOf(file, fileURL);
  log.debug("Generating md5 and sha256 digest with buffer size " + std::to_string(blockSize) + " for " + urlText);

  LustrelBenchmark benchmark;
  platform::ParallelDigests digests;
  // By offset from the first byte: the same bytes the upload reads, whoever read the descriptor before.
  digests = platform::digestFile(file.get(), fileURL, identity.size, partSize, blockSize);
  md5Base64 = platform::base64Encode(digests.whole.md5);
  md5 = platform::hexEncode(digests.whole.md5);
  sha256 = platform::hexEncode(digests.whole.sha256);
  partDigests = std::move(digests.parts);

  log.debug("MD5 digest: " + md5);
  log.debug("Base64-encoded MD5 Digest: " + md5Base64);
  log.debug("SHA256 digest: " + sha256);
  log.debug("Finished generating file hashes for " + fileURL.filename().string() + ". " + benchmarkText(benchmark));
}

}  // namespace vouchctl
