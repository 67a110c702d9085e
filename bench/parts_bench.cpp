// Uploads FILE to s3://BUCKET/KEY with the S3 client alone, PARTS parts of PART_MIB MiB in flight at
// once, for bench/parts-in-flight to compare numbers of parts over a slow link. The part digests are
// computed first, as submit does, and the upload alone is timed: prints its seconds. The temporary
// keys come from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, the endpoint from
// VOUCHCTL_S3_ENDPOINT_URL.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "crypto/parallel_digests.h"
#include "s3/s3_client.h"
#include "sys/file_io.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vouchctl::platform;
  if (argc != 6) {
    std::cerr << "usage: parts_bench FILE BUCKET KEY PARTS PART_MIB\n";
    return 64;
  }
  try {
    auto file = std::make_shared<const FileDescriptor>(openRegularFileForReading(argv[1]));
    auto size = identityOf(*file, argv[1]).size;
    std::uint64_t partSize = std::stoull(argv[5]) * 1024 * 1024;
    auto digests = digestFile(file->get(), argv[1], size, partSize);
    s3::ClientConfiguration configuration;
    configuration.credentials = {environment("AWS_ACCESS_KEY_ID"), environment("AWS_SECRET_ACCESS_KEY"),
                                 environment("AWS_SESSION_TOKEN")};
    configuration.maxConcurrentParts = static_cast<unsigned>(std::stoul(argv[4]));
    s3::S3Client client(configuration);
    auto start = std::chrono::steady_clock::now();
    client.multipartUpload({argv[2], argv[3]}, partSize, {file, size, {}, digests.parts}, {}).wait();
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << seconds.count() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "parts_bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
