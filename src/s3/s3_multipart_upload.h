#pragma once
// The multipart upload of a file on the client's event loop: the first
// attempt creates the upload, sends the parts side by side and completes it;
// a resume sends only the parts a stopped upload lacks; an abort ends an
// upload on the server.

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include "net/curl_loop.h"
#include "s3/s3_client.h"
#include "s3/s3_future.h"
#include "s3/s3_transfer.h"

namespace vouchctl::platform::s3 {

struct MultipartOperation;

// The multipart uploads of one client. upload() and resume() may be called from any thread; the
// rest runs on the loop thread.
class MultipartUploads {
public:
  MultipartUploads(CurlLoop& loop, Transfers& transfers, unsigned maxConcurrentParts);
  ~MultipartUploads();
  MultipartUploads(const MultipartUploads&) = delete;
  MultipartUploads& operator=(const MultipartUploads&) = delete;

  // The first attempt: creates the upload, then sends every part and completes it (S3Client::multipartUpload).
  Future<CompleteMultipartUploadOutput> upload(const CreateMultipartUploadRequest& request, std::uint64_t partSize,
                                               const UploadFile& file, ProgressHandler progress);
  // Sends the parts that `state` does not hold yet and completes the upload.
  Future<CompleteMultipartUploadOutput> resume(const MultipartResumeState& state, std::uint64_t partSize,
                                               const UploadFile& file, ProgressHandler progress);
  // Fails every upload still running with `error`, as they failed before they could be resumed.
  void failAll(const std::exception_ptr& error);

private:
  friend struct MultipartOperation;
  enum class Start { create, resume };
  Future<CompleteMultipartUploadOutput> begin(MultipartResumeState state, Start start, std::uint64_t partSize,
                                              const UploadFile& file, ProgressHandler progress);

  CurlLoop& loop_;
  Transfers& transfers_;
  unsigned maxConcurrentParts_;
  std::set<std::shared_ptr<MultipartOperation>> operations_;  // loop thread only
};

// Aborts the upload `uploadId` of `bucket`/`key`; the future holds true once S3 has.
Future<bool> abortMultipartUpload(CurlLoop& loop, Transfers& transfers, const std::string& bucket,
                                  const std::string& key, const std::string& uploadId);

}  // namespace vouchctl::platform::s3
