#pragma once
// A small S3 client for one upload: PutObject, multipart upload of a file
// (create, parts, complete) with resume, and AbortMultipartUpload. Requests
// run on one event-loop thread owned by the client; files are read part by
// part as they are sent, never held in memory whole.
//
// Endpoints: virtual-hosted "<bucket>.s3.<region>.amazonaws.com", or
// "<bucket>.s3-accelerate.amazonaws.com" with acceleration; VOUCHCTL_S3_ENDPOINT_URL
// replaces the endpoint (s3_endpoint.h). TLS is always verified, against what
// the URL session trusts (SSL_CERT_FILE, SSL_CERT_DIR) and AWS_CA_BUNDLE.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/parallel_digests.h"
#include "s3/s3_future.h"
#include "s3/sigv4.h"
#include "sys/file_io.h"
#include "util/error.h"

namespace vouchctl::platform::s3 {

// A failed S3 request: an error reply of the service, a transport failure, a
// local file problem, or the client shutting down.
class S3Error : public LocalizedError {
public:
  enum class Kind { service, transport, file, shutdown };
  S3Error(Kind kind, std::string text, int httpStatus = 0, std::string code = {}, std::string message = {},
          std::string requestId = {})
      : LocalizedError(std::move(text)), kind(kind), httpStatus(httpStatus), code(std::move(code)),
        message(std::move(message)), requestId(std::move(requestId)) {}
  Kind kind;
  int httpStatus;
  std::string code;     // S3's error code ("BadDigest"), empty when the reply had none
  std::string message;  // S3's message
  std::string requestId;
};

struct ClientConfiguration {
  AWSCredentials credentials;
  std::string region = "us-west-2";
  std::chrono::milliseconds timeout{100000};  // for every request
  bool useAccelerateEndpoint = false;
  int maxAttempts = 3;      // per request, the first included
  double backoffScale = 1;  // shortens the retry back-off, for the time-scale testing aid
  // Parts in flight at once, each on a connection kept for the next part. Over
  // links that cap each connection (bench/parts-in-flight: 10 MB/s at 40 ms,
  // 4 MB/s at 100 ms) 16 takes half the time of 8; each part in flight holds
  // a 512 KiB send buffer, and one 1 MiB hashing buffer when the client hashes.
  unsigned maxConcurrentParts = 16;
};

struct PutObjectRequest {
  std::string bucket;
  std::string key;
  std::string contentMD5;  // Base64
  std::shared_ptr<const std::string> body;
  std::string payloadSha256Hex;  // of `body`; computed by the client when empty
};

struct PutObjectOutput {
  std::optional<std::string> eTag;
};

struct CreateMultipartUploadRequest {
  std::string bucket;
  std::string key;
};

struct CompletedPart {
  int partNumber = 0;
  std::string eTag;
};

// What a failed multipart upload leaves to resume from.
struct MultipartResumeState {
  CreateMultipartUploadRequest createRequest;
  std::string uploadId;
  std::vector<CompletedPart> completedParts;  // by part number
};

struct CompleteMultipartUploadOutput {
  std::optional<std::string> eTag;
  std::optional<std::string> location;
};

// A multipart upload that stopped after it was created: a part failed, the
// progress handler threw (its exception is `underlying`), or completing failed.
// Nothing is aborted; the state allows a resume or an abort.
class AbortedUploadError : public LocalizedError {
public:
  AbortedUploadError(MultipartResumeState state, std::exception_ptr underlying);
  MultipartResumeState resumeState;
  std::exception_ptr underlying;
};

// Receives the uploaded fraction (0 to 1) on the event-loop thread; throwing
// stops the upload, which then fails with AbortedUploadError.
using ProgressHandler = std::function<void(double fraction)>;

// The open file a multipart upload reads, the size it is uploaded with, and
// a check run on the event-loop thread once every part is sent and before the
// upload is completed; when the check throws, the upload stops with
// AbortedUploadError carrying that exception.
// `partDigests`, when not empty, holds one entry per part (by part number) from the pass that hashed
// the file, so that the client reads each part only to send it.
struct UploadFile {
  std::shared_ptr<const FileDescriptor> file;
  std::uint64_t size = 0;
  std::function<void()> beforeComplete;
  std::vector<RangeDigests> partDigests;
};

// Runs on the event-loop thread when an operation completes, before its
// future is ready; exactly one of the two arguments is set.
template <typename T> using CompletionHandler = std::function<void(const T* value, std::exception_ptr error)>;

class S3Client {
public:
  // Starts the event-loop thread. Throws S3Error when the endpoint override
  // is refused (endpointOverride()).
  explicit S3Client(ClientConfiguration configuration);
  // Shuts down when that has not happened yet.
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  Future<PutObjectOutput> putObject(PutObjectRequest request, CompletionHandler<PutObjectOutput> onComplete = {});

  // Creates the upload, sends `file.size` bytes of the file in parts of
  // `partSize` bytes (the last one shorter; each with its Content-MD5 and
  // SHA-256 checked by the server) and completes it. Part failures come back
  // as AbortedUploadError; a failure before the upload exists (create, file)
  // as S3Error. A file that holds fewer bytes than `file.size` fails the part
  // that reads past its end.
  Future<CompleteMultipartUploadOutput> multipartUpload(const CreateMultipartUploadRequest& request,
                                                        std::uint64_t partSize, const UploadFile& file,
                                                        ProgressHandler progress);
  // Sends the parts that `state` does not hold yet and completes the upload.
  Future<CompleteMultipartUploadOutput> resumeMultipartUpload(const MultipartResumeState& state, std::uint64_t partSize,
                                                              const UploadFile& file, ProgressHandler progress);

  Future<bool> abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId);

  // Cancels what is still running and joins the event-loop thread. Safe to
  // call more than once. Throws S3Error when the thread cannot be joined.
  void shutdown();

  // The endpoint in use, for diagnostics ("https://bucket.s3.us-west-2.amazonaws.com").
  std::string endpointDescription(const std::string& bucket) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vouchctl::platform::s3
