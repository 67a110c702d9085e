// The S3 client against the S3 double (a relay with a bucket of its own in front of the run's Ceph
// object gateway, which checks signatures and digests), started by the test on a free loopback port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "crypto/parallel_digests.h"
#include "s3/s3_client.h"
#include "sys/file_io.h"
#include "unit/support/s3_double_process.h"

namespace vouchctl::platform {
namespace {

class S3ClientTest : public test_support::S3DoubleTest {};

// Digests from the pass that hashed the file go out as they are, the part's bytes streamed after
// them; the server, which checks both, refuses a part whose bytes are not the ones hashed.
TEST_F(S3ClientTest, PartDigestsComputedBeforehandAreSentAndChecked) {
  constexpr std::uint64_t partSize = 5 * 1024 * 1024;
  auto path = file("hashed.bin", 12 * 1024 * 1024);
  auto other = file("other.bin", 12 * 1024 * 1024 + 1);
  auto open = [](const std::filesystem::path& p) {
    return std::make_shared<const FileDescriptor>(openRegularFileForReading(p));
  };
  auto descriptor = open(path);
  auto size = std::filesystem::file_size(path);
  auto digests = digestFile(descriptor->get(), path, size, partSize);
  const auto& account = double_->account();
  s3::ClientConfiguration configuration;
  configuration.credentials = {account.accessKeyId, account.secretAccessKey, account.sessionToken};
  s3::S3Client client(configuration);

  s3::UploadFile upload{descriptor, size, {}, digests.parts};
  // The server checks every part's Content-MD5 and signed SHA-256 against the bytes it received.
  EXPECT_NO_THROW(client.multipartUpload({account.bucket, "t/hashed.bin"}, partSize, upload, {}).wait());

  // The same digests with another file's bytes: the parts are refused and the upload stops.
  s3::UploadFile changed{open(other), size, {}, digests.parts};
  try {
    client.multipartUpload({account.bucket, "t/changed.bin"}, partSize, changed, {}).wait();
    FAIL() << "the upload went through";
  } catch (const s3::AbortedUploadError& stopped) {
    try {
      std::rethrow_exception(stopped.underlying);
    } catch (const s3::S3Error& error) {
      EXPECT_EQ(error.kind, s3::S3Error::Kind::service) << error.what();
      EXPECT_EQ(error.httpStatus, 400) << error.what();
    }
    EXPECT_TRUE(stopped.resumeState.completedParts.empty());
    EXPECT_TRUE(client.abortMultipartUpload(account.bucket, "t/changed.bin", stopped.resumeState.uploadId).wait());
  }
}

}  // namespace
}  // namespace vouchctl::platform
