/*
 * Puts the S3 client together: settings from the configuration and the environment, the request
 * engine, the multipart uploads and the event loop that runs them. The upload and abort calls
 * prepare their work on the caller's thread and post it to the loop; results come back through a
 * Future, for putObject after its completion handler has run. Shutting down posts a failure for
 * whatever still runs and then stops the loop.
 */
#include "s3/s3_client.h"

#include <cstdlib>
#include <utility>

#include "crypto/crypto.h"
#include "net/curl_loop.h"
#include "s3/s3_endpoint.h"
#include "s3/s3_multipart_upload.h"
#include "s3/s3_retry_policy.h"
#include "s3/s3_transfer.h"

namespace vouchctl::platform::s3 {

// The base class is initialised first, so the text is built from `underlying` before the parameter
// is moved into the member.
AbortedUploadError::AbortedUploadError(MultipartResumeState state, std::exception_ptr underlying)
    : LocalizedError("The multipart upload stopped: " + exceptionText(underlying)), resumeState(std::move(state)),
      underlying(std::move(underlying)) {}

namespace {

TransferSettings settingsFor(const ClientConfiguration& configuration) {
  TransferSettings settings;
  settings.credentials = configuration.credentials;
  // A refused override throws here, while Impl initialises `transfers` and before its loop exists,
  // so no thread has to be stopped.
  if (auto chosen = endpointOverride())
    settings.addressing.endpoint = *chosen;
  else
    settings.addressing.endpoint.scheme = "https";
  settings.addressing.region = configuration.region;
  settings.addressing.accelerate = configuration.useAccelerateEndpoint;
  settings.trust = TLSTrust::fromEnvironment();
  if (const char* bundle = std::getenv("AWS_CA_BUNDLE"); bundle && *bundle)
    settings.caBundle = bundle;
  settings.timeout = configuration.timeout;
  return settings;
}

}  // namespace

struct S3Client::Impl {
  ClientConfiguration configuration;
  Transfers transfers;
  MultipartUploads uploads;
  bool shutDown = false;  // caller's side
  // Last: the loop's thread is started once everything it may use exists, and stops first.
  CurlLoop loop;

  // `transfers` and `uploads` take a reference to `loop` before it is constructed, so their
  // constructors may keep it but must not call it. `configuration` comes first because the other
  // initialisers read it.
  explicit Impl(ClientConfiguration config)
      : configuration(std::move(config)),
        transfers(loop, settingsFor(configuration), RetryPolicy(configuration.maxAttempts, configuration.backoffScale)),
        uploads(loop, transfers, configuration.maxConcurrentParts), loop(loopOptions()) {}

  CurlLoop::Options loopOptions() {
    CurlLoop::Options options;
    // One connection per part in flight and one for the other requests, each kept for the next part.
    long connections = static_cast<long>(std::max(1u, configuration.maxConcurrentParts)) + 1;
    // With the default of 16 parts this is 17; a setting of 0 counts as one part and gives 2.
    options.maxHostConnections = connections;
    options.maxConnects = connections;
    options.onError = [this](std::exception_ptr error) {
      // Out of memory or threads: whatever runs fails with that, and the waiting command reports it.
      failEverything(std::make_exception_ptr(
          S3Error(S3Error::Kind::transport, "The upload ran out of resources: " + exceptionText(error))));
    };
    return options;
  }

  // Fails every operation and request that still runs with `error`. Loop thread only.
  void failEverything(const std::exception_ptr& error) {
    // Uploads go first: each operation marks itself finished, so a later callback from one of its
    // transfers is ignored and its future carries `error` itself, not an AbortedUploadError.
    uploads.failAll(error);
    transfers.failAll(error);
  }
};

S3Client::S3Client(ClientConfiguration configuration) : impl_(std::make_unique<Impl>(std::move(configuration))) {}

S3Client::~S3Client() {
  // An exception leaving a destructor would end the program, so a failed shutdown is dropped here.
  try {
    shutdown();
  } catch (...) {
  }
}

Future<PutObjectOutput> S3Client::putObject(PutObjectRequest request, CompletionHandler<PutObjectOutput> onComplete) {
  Promise<PutObjectOutput> promise;
  auto transfer = std::make_shared<Transfer>();
  transfer->method = "PUT";
  transfer->bucket = request.bucket;
  transfer->key = request.key;
  transfer->extraHeaders = {{"content-md5", request.contentMD5}};
  // A null body is sent as an empty object.
  transfer->memoryBody = request.body ? request.body : std::make_shared<const std::string>();
  // A digest given by the caller is used as it stands; otherwise the body is hashed here, on the
  // calling thread.
  transfer->payloadSha256Hex =
      request.payloadSha256Hex.empty() ? hexEncode(sha256(*transfer->memoryBody)) : request.payloadSha256Hex;
  transfer->bodyLength = transfer->memoryBody->size();
  transfer->hasBody = true;
  // Copies of a Promise share one state, so the one captured here completes the future returned
  // below.
  transfer->onDone = [promise, onComplete](Transfer& t) {
    if (t.error) {
      if (onComplete)
        onComplete(nullptr, t.error);
      promise.setError(t.error);
      return;
    }
    PutObjectOutput output{t.replyHeader("etag")};
    if (onComplete)
      onComplete(&output, nullptr);
    promise.setValue(output);
  };
  impl_->loop.post([impl = impl_.get(), transfer] { impl->transfers.start(transfer); });
  return promise.future();
}

Future<CompleteMultipartUploadOutput> S3Client::multipartUpload(const CreateMultipartUploadRequest& request,
                                                                std::uint64_t partSize, const UploadFile& file,
                                                                ProgressHandler progress) {
  return impl_->uploads.upload(request, partSize, file, std::move(progress));
}

Future<CompleteMultipartUploadOutput> S3Client::resumeMultipartUpload(const MultipartResumeState& state,
                                                                      std::uint64_t partSize, const UploadFile& file,
                                                                      ProgressHandler progress) {
  return impl_->uploads.resume(state, partSize, file, std::move(progress));
}

Future<bool> S3Client::abortMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& uploadId) {
  return s3::abortMultipartUpload(impl_->loop, impl_->transfers, bucket, key, uploadId);
}

void S3Client::shutdown() {
  if (impl_->shutDown)
    return;
  // The loop cannot join its own thread. The check comes before `shutDown` is set, so a refused
  // call leaves the client running and a later one from another thread still takes effect.
  if (impl_->loop.isLoopThread())
    throw S3Error(S3Error::Kind::shutdown, "The S3 client cannot be shut down from its own thread.");
  impl_->shutDown = true;
  // Runs after what was posted before, so that a request posted and not started yet fails as well.
  impl_->loop.post([impl = impl_.get()] {
    impl->failEverything(std::make_exception_ptr(S3Error(S3Error::Kind::shutdown, "The S3 client was shut down.")));
  });
  impl_->loop.stop();
}

std::string S3Client::endpointDescription(const std::string& bucket) const {
  return impl_->transfers.settings().addressing.description(bucket);
}

}  // namespace vouchctl::platform::s3
