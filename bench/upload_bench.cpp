// Uploads FILE to s3://BUCKET/KEY the way submit does (the same upload
// manager, uploader, part size and S3 client), for bench/upload to time
// against other S3 clients. The temporary keys come from AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, the endpoint from
// VOUCHCTL_S3_ENDPOINT_URL. MD5 is the file's Base64 MD5, which only a single PUT
// sends; it is given so that the digest pass is not timed with the upload.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "notary_api/api_responses.h"
#include "uploader/uploader_cli_delegate.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: upload_bench FILE BUCKET KEY MD5\n";
    return 64;
  }
  vouchctl::NewSubmission submission;
  submission.awsAccessKeyId = environment("AWS_ACCESS_KEY_ID");
  submission.awsSecretAccessKey = environment("AWS_SECRET_ACCESS_KEY");
  submission.awsSessionToken = environment("AWS_SESSION_TOKEN");
  submission.id = vouchctl::Uuid::random();
  submission.bucket = argv[2];
  submission.object = argv[3];
  try {
    vouchctl::uploadFile(vouchctl::UploadSource::open(argv[1]), submission, argv[4],
                         vouchctl::TransferAcceleration::off, vouchctl::ProgressLine::hidden);
  } catch (const std::exception& error) {
    std::cerr << "upload_bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
