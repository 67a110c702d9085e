/*
 * Runs one upload from start to shutdown and keeps the delegate told of its state and progress.
 * upload() sends a file below multipartThreshold as one PUT from memory and a larger one in parts.
 * A multipart upload that the client aborts is resumed once from the state it hands back, unless
 * the user canceled or the file changed; if it still fails, the partial upload is aborted at S3
 * when its ID is known, and the error is rethrown. `sender_` supplies the open file and goes into
 * each delegate call, so the manager must outlive the uploader.
 */
#include "uploader/uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "output/lustrel_logger.h"
#include "s3/s3_client.h"
#include "sys/file_manager.h"
#include "sys/time_scale_setting.h"
#include "text/user_defaults.h"
#include "uploader/s3_upload_error.h"
#include "uploader/upload_manager.h"
#include "util/format.h"
#include "util/time_scale.h"

namespace vouchctl {
namespace {

namespace s3 = platform::s3;

// Rethrows the stored exception to get at its type and text, so `error` must not be null; the same
// holds for the helpers below.
std::string textOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e, LustrelFakePrivacy::automatic, RecoverySuggestion::omitted);
  } catch (...) {
    return "unknown error";
  }
}

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const S3UploadError& e) {
    return e.errorCase() == S3UploadError::Case::uploadCancelationRequested;
  } catch (...) {
    return false;
  }
}

// The cancellation itself, or an aborted upload whose cause was one.
bool endsInCancellation(const std::exception_ptr& error) {
  // The second look is needed for a cancelation during the resume, which resumeMultipartUpload()
  // leaves wrapped in its AbortedUploadError. One level of wrapping is opened.
  if (isCancellation(error))
    return true;
  try {
    std::rethrow_exception(error);
  } catch (const s3::AbortedUploadError& e) {
    return isCancellation(e.underlying);
  } catch (...) {
    return false;
  }
}

bool isFileChange(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const S3UploadError& e) {
    return e.errorCase() == S3UploadError::Case::fileChanged;
  } catch (...) {
    return false;
  }
}

}  // namespace

s3::ClientConfiguration QVS3Uploader::makeS3Service(const NewSubmission& submission,
                                                    TransferAcceleration acceleration) {
  s3::ClientConfiguration configuration;
  configuration.credentials = {submission.awsAccessKeyId, submission.awsSecretAccessKey, submission.awsSessionToken};
  configuration.region = "us-west-2";
  configuration.useAccelerateEndpoint = acceleration == TransferAcceleration::on;
  std::int64_t seconds = platform::UserDefaults::integer("qv-upload-connection-timeout");
  if (seconds >= 1) {
    loggers::upload().debug("Setting S3 timeout to " + std::to_string(seconds) + " seconds.");
    // The most whole seconds that still fit in 64 bits when counted in nanoseconds, 9223372036; a
    // larger setting is cut to this.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max() / 1000000000;
    configuration.timeout = std::chrono::seconds(std::min(seconds, largest));
  } else {
    // The default is the program's own limit, so the time-scale testing aid shortens it, to whole seconds as
    // the setting has them.
    auto scaled = std::chrono::round<std::chrono::seconds>(
        platform::scaledLimit(std::chrono::seconds(100), platform::timeScale()));
    // A scaled limit of 300 ms rounds to 0 seconds, so the result is raised to at least one.
    configuration.timeout = std::max(scaled, std::chrono::seconds(1));
  }
  configuration.backoffScale = platform::timeScale();
  return configuration;
}

QVS3Uploader::QVS3Uploader(std::filesystem::path fileURL, NewSubmission submissionResponse, std::string md5Base64String,
                           TransferAcceleration acceleration, QVS3UploadManager& sender,
                           std::weak_ptr<QVS3UploaderDelegate> delegateReference)
    : fileURL_(std::move(fileURL)), submissionResponse_(std::move(submissionResponse)),
      md5Base64String_(std::move(md5Base64String)), acceleration_(acceleration), sender_(sender),
      delegate_(std::move(delegateReference)) {
  s3Client_ = std::make_unique<s3::S3Client>(makeS3Service(submissionResponse_, acceleration_));
  fileSize_ = sender_.source.identity.size;
  // Set directly and reported by hand, so the delegate hears of Initiating during construction,
  // before uploadStarting. If creating the client throws, it hears nothing.
  currentState_ = QVS3UploaderState::Initiating;
  if (auto d = delegate())
    d->statusChanged(sender_, stateName(QVS3UploaderState::Initiating));
}

// Defined where the S3 client's header is included, since destroying the unique_ptr needs the
// complete type.
QVS3Uploader::~QVS3Uploader() = default;

void QVS3Uploader::setState(QVS3UploaderState state) {
  // The exchange makes a repeated state silent: a cancelation sets Canceled where it is noticed
  // and again at the end of multipartUpload(), yet the delegate is told once.
  if (currentState_.exchange(state) == state)
    return;
  if (auto d = delegate())
    d->statusChanged(sender_, stateName(state));
}

void QVS3Uploader::upload() {
  if (auto d = delegate())
    d->uploadStarting(sender_);
  std::exception_ptr failure;
  // Whatever the upload throws is kept until the client has been shut down, then passed on
  // unchanged. A file of exactly 5242880 bytes already takes the multipart path.
  try {
    if (fileSize_ >= multipartThreshold)
      multipartUpload(std::nullopt);
    else
      putObjectUpload();
  } catch (...) {
    failure = std::current_exception();
  }
  shutdown();
  if (failure)
    std::rethrow_exception(failure);
}

void QVS3Uploader::putObjectUpload() {
  const auto& log = loggers::upload();
  const auto& bucket = submissionResponse_.bucket;
  const auto& key = submissionResponse_.object;
  std::string urlText = fileURLText(fileURL_);
  log.info("Starting S3 PUT object upload of file at '" + urlText + "' to Bucket: " + bucket + ", Key: " + key);
  setState(QVS3UploaderState::Uploading);
  const UploadSource& source = sender_.source;
  auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(fileSize_), '\0');
  // The body is cut to the bytes really read, so a file that shrank leaves no zero padding; the
  // check below then reports the change.
  bytes->resize(platform::readAt(*source.file, bytes->data(), bytes->size(), 0, source.path));
  // The body is now in memory: what is sent is what was read, so one check after the last byte covers it.
  source.checkUnchanged();
  std::shared_ptr<const std::string> body = std::move(bytes);

  // The SHA-256 of the hashing pass, as the MD5 is: the server refuses a body that is not what was hashed.
  s3::PutObjectRequest request{bucket, key, md5Base64String_, body, source.sha256Hex};
  auto future = s3Client_->putObject(
      std::move(request), [this, urlText, bucket, key](const s3::PutObjectOutput* output, std::exception_ptr error) {
        const auto& log = loggers::upload();
        if (error) {
          // After a cancelation the request may still end with an error, and that must not turn
          // Canceled into Failed. uploadFinished is sent on success and on error alike.
          if (currentState() != QVS3UploaderState::Canceled) {
            log.error("Encountered S3 PUT Object upload error: " + textOf(error));
            setState(QVS3UploaderState::Failed);
          }
        } else {
          setState(QVS3UploaderState::Succeeded);
          if (output->eTag)
            log.info("S3 PUT object upload of file '" + urlText + "' completed to Bucket: " + bucket + ", Key: " + key +
                     ", with etag: " + *output->eTag);
        }
        notifyUploadFinished();
      });

  if (auto d = delegate())
    d->progressUpdated(sender_, 0);
  // Asked once, after the request has been handed to the client and before waiting for it. The
  // exception leaves without waiting, and upload() then shuts the client down.
  if (auto d = delegate(); d && !d->shouldContinue(sender_)) {
    log.info("S3UploadDelegate has requested an upload cancelation.");
    setState(QVS3UploaderState::Canceled);
    throw S3UploadError::uploadCancelationRequested();
  }
  future.wait();
  if (auto d = delegate())
    d->progressUpdated(sender_, 1);
}

// How a multipart upload ended: its reply, or the error it ends with (after the resume when there was one).
struct QVS3Uploader::MultipartOutcome {
  std::optional<s3::CompleteMultipartUploadOutput> output;
  std::exception_ptr failure;
};

void QVS3Uploader::multipartUpload(std::optional<std::int64_t> requestedPartSize) {
  const auto& log = loggers::upload();
  std::uint64_t size = requestedPartSize ? static_cast<std::uint64_t>(std::max<std::int64_t>(*requestedPartSize, 0))
                                         : vouchctl::partSize(fileSize_);
  const auto& bucket = submissionResponse_.bucket;
  const auto& key = submissionResponse_.object;
  log.info("Starting S3 multipart upload of file at '" + fileURLText(fileURL_) + "' with part size " +
           platform::byteCountText(static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX))) +
           " to Bucket: " + bucket + ", Key: " + key);
  s3::CreateMultipartUploadRequest create{bucket, key};
  setState(QVS3UploaderState::Uploading);

  // The callback below keeps a reference to this source, which lives in the manager and so
  // outlasts the call.
  const UploadSource& source = sender_.source;
  // Before CompleteMultipartUpload, once every part has been read and sent.
  s3::UploadFile file{source.file, fileSize_, [&source] { source.checkUnchanged(); }, {}};
  // The digests of the hashing pass fit only the parts they were computed for.
  std::uint64_t partCount = size == 0 ? 0 : std::max<std::uint64_t>(1, (fileSize_ + size - 1) / size);
  // Both the size and the count must match: 12 MiB in 5 MiB parts needs 3 digests. On a mismatch
  // `partDigests` stays empty, so no part is paired with a digest of other bytes.
  if (source.partSize == size && source.partDigests.size() == partCount)
    file.partDigests = source.partDigests;

  MultipartOutcome outcome = firstMultipartAttempt(create, size, file);

  if (outcome.output) {
    if (auto d = delegate())
      d->progressUpdated(sender_, 1);
    setState(QVS3UploaderState::Succeeded);
    if (outcome.output->eTag)
      log.debug("multipart upload etag: " + *outcome.output->eTag);
  }
  // Sent for success and failure alike, and ahead of the abort. After a failed resume or a changed
  // file the delegate can therefore see uploadFinished before the status Failed.
  notifyUploadFinished();
  if (!outcome.failure) {
    log.info("Multipart upload process has completed successfully.");
    return;
  }

  setState(endsInCancellation(outcome.failure) ? QVS3UploaderState::Canceled : QVS3UploaderState::Failed);
  // Runs before the rethrow, while the client is still up, because upload() shuts it down as soon
  // as the exception arrives.
  abortPartialUpload(bucket, key);
  std::rethrow_exception(outcome.failure);
}

QVS3Uploader::MultipartOutcome QVS3Uploader::firstMultipartAttempt(const s3::CreateMultipartUploadRequest& create,
                                                                   std::uint64_t partSize, const s3::UploadFile& file) {
  const auto& log = loggers::upload();
  auto progress = [this](double fraction) {
    auto d = delegate();
    if (!d)
      return;
    // The delegate is asked at each progress report, and throwing from the callback is how the
    // transfer is stopped. Once the delegate is gone, the upload continues without reports and
    // cannot be canceled this way.
    if (!d->shouldContinue(sender_))
      throw S3UploadError::uploadCancelationRequested();
    d->progressUpdated(sender_, fraction);
  };
  MultipartOutcome outcome;
  try {
    // Inside the try block so that a change found before anything is sent becomes an outcome like
    // other failures; it reaches the catch-all below, with no upload ID to abort.
    sender_.source.checkUnchanged();
    outcome.output = s3Client_->multipartUpload(create, partSize, file, progress).wait();
  } catch (const s3::AbortedUploadError& aborted) {
    // Kept before the cases are told apart, since abortPartialUpload() needs the ID after a
    // cancelation, a file change or a failed resume.
    multipartUploadId_ = aborted.resumeState.uploadId;
    if (isCancellation(aborted.underlying)) {
      setState(QVS3UploaderState::Canceled);
      log.debug("S3UploadDelegate has requested an upload cancelation.");
      outcome.failure = aborted.underlying;
    } else if (isFileChange(aborted.underlying)) {
      // Resuming would send parts of another file under the digests of this one.
      outcome.failure = aborted.underlying;
    } else {
      log.info(
          "An error occurred during multipart upload. Retrying exactly once from the last completed part. Error: " +
          textOf(aborted.underlying));
      return resumeMultipartUpload(aborted.resumeState, partSize, file);
    }
  } catch (...) {
    outcome.failure = std::current_exception();
    log.info("An unexpected error occurred during multipart upload. " + textOf(outcome.failure));
    setState(QVS3UploaderState::Failed);
  }
  return outcome;
}

// Continues the upload described by `state` with the same part size and file as the first attempt,
// which the completed parts depend on. Its own failures end up in the outcome and lead to no
// further resume, which limits the retry to one.
QVS3Uploader::MultipartOutcome QVS3Uploader::resumeMultipartUpload(const s3::MultipartResumeState& state,
                                                                   std::uint64_t partSize, const s3::UploadFile& file) {
  auto progress = [this](double fraction) {
    auto d = delegate();
    if (!d)
      return;
    if (!d->shouldContinue(sender_)) {
      // Set here because the catch blocks below do not look for a cancelation; the caller finds it
      // again through endsInCancellation().
      setState(QVS3UploaderState::Canceled);
      loggers::upload().debug("S3UploadDelegate has requested an upload cancelation.");
      throw S3UploadError::uploadCancelationRequested();
    }
    d->progressUpdated(sender_, fraction);
  };
  MultipartOutcome outcome;
  try {
    sender_.source.checkUnchanged();
    outcome.output = s3Client_->resumeMultipartUpload(state, partSize, file, progress).wait();
  } catch (const s3::AbortedUploadError& again) {
    // A file change is unwrapped so that the caller gets the S3UploadError with its advice to the
    // user; other aborts keep their wrapper.
    outcome.failure = isFileChange(again.underlying) ? again.underlying : std::current_exception();
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  return outcome;
}

void QVS3Uploader::abortPartialUpload(const std::string& bucket, const std::string& key) {
  const auto& log = loggers::upload();
  // The ID is known once the client has reported an aborted upload. A failure of another kind in
  // the first attempt leaves it unset, and then nothing is aborted.
  if (!multipartUploadId_ || multipartUploadId_->empty()) {
    log.debug("Unable to find multipart upload uploadID. Cannot abort partial upload.");
    return;
  }
  // A failed abort is logged and dropped, so that multipartUpload() still rethrows the error that
  // ended the upload. The delegate hears of the abort after S3 has confirmed it.
  try {
    s3Client_->abortMultipartUpload(bucket, key, *multipartUploadId_).wait();
    log.debug("Successfully aborted multipart upload with uploadID: " + *multipartUploadId_);
    if (auto d = delegate())
      d->partialUploadAborted(sender_);
  } catch (...) {
    log.info("An unexpected error occurred while attempting to abort the multipart upload. " +
             textOf(std::current_exception()));
  }
}

void QVS3Uploader::shutdown() {
  const auto& log = loggers::upload();
  log.info("Attempting to shutdown local S3 upload service.");
  // A failure to shut down becomes a warning, because throwing here would replace the upload's own
  // error or turn a finished upload into a failed one.
  try {
    s3Client_->shutdown();
  } catch (const std::exception& error) {
    log.warning("Failed to shutdown the local upload service. " +
                errorText(error, LustrelFakePrivacy::automatic, RecoverySuggestion::omitted));
    return;
  }
  log.info("Successfully shutdown local S3 upload service.");
}

void QVS3Uploader::notifyUploadFinished() {
  if (auto d = delegate())
    d->uploadFinished(sender_);
}

}  // namespace vouchctl
