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

constexpr std::size_t defaultBufferSize = 1048576;

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0)
      ::close(fd);
  }
};

}  // namespace

std::string StreamError::fileURLText(const std::filesystem::path& path) {
  return vouchctl::fileURLText(std::filesystem::absolute(path));
}

FileDigests::FileDigests(const std::filesystem::path& fileURL) {
  const auto& log = loggers::filehash();
  std::string urlText = StreamError::fileURLText(fileURL);

  struct stat st {};
  if (::stat(fileURL.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not read the block size of " + fileURL.string());
  std::size_t bufferSize = st.st_blksize > 0 ? static_cast<std::size_t>(st.st_blksize) : defaultBufferSize;
  log.debug("Generating md5 and sha256 digest with buffer size " + std::to_string(bufferSize) + " for " + urlText);

  using platform::DigestAlgorithm;
  platform::Hasher md5Digest(DigestAlgorithm::md5);
  platform::Hasher sha256Digest(DigestAlgorithm::sha256);
  auto buffer = std::make_unique<char[]>(bufferSize);

  FileDescriptor file;
  file.fd = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0)
    throw StreamError(fileURL);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  LustrelBenchmark benchmark;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.get(), bufferSize);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::system_error(errno, std::generic_category(), "Could not read " + fileURL.string());
    }
    if (n == 0)
      break;
    sha256Digest.update(buffer.get(), static_cast<std::size_t>(n));
    md5Digest.update(buffer.get(), static_cast<std::size_t>(n));
  }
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
