#pragma once
// One upload of a submitted file to its S3 object: a single PUT below 5 MiB,
// else a multipart upload that is resumed once from its completed parts and
// aborted when that fails too. The S3 client lives for this upload only.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "notary_api/api_responses.h"
#include "uploader/transfer_acceleration.h"
#include "uploader/uploader_delegate.h"

namespace vouchctl {
namespace platform::s3 {
class S3Client;
struct ClientConfiguration;
struct CreateMultipartUploadRequest;
struct MultipartResumeState;
struct UploadFile;
}  // namespace platform::s3

class QVS3UploadManager;

class QVS3Uploader {
public:
  // Builds the S3 client and reports "Initiating". The file is read from the
  // sender's open source, with its hashed size. Throws the S3 client's error
  // when its endpoint is unusable.
  QVS3Uploader(std::filesystem::path fileURL, NewSubmission submissionResponse, std::string md5Base64String,
               TransferAcceleration acceleration, QVS3UploadManager& sender,
               std::weak_ptr<QVS3UploaderDelegate> delegate);
  virtual ~QVS3Uploader();
  QVS3Uploader(const QVS3Uploader&) = delete;
  QVS3Uploader& operator=(const QVS3Uploader&) = delete;

  // Reports a change of state to the delegate; a repeat of the current state reports nothing.
  virtual void setState(QVS3UploaderState state);
  // Uploads the file and always shuts the S3 client down. Throws the upload's
  // error: S3UploadError::uploadCancelationRequested, S3UploadError::fileChanged
  // (the file is no longer what was hashed; never resumed), the S3 client's
  // S3Error or AbortedUploadError, or a platform::FileError.
  virtual void upload();
  virtual void putObjectUpload();
  // Parts of `requestedPartSize` bytes, or of partSize() of the file's size when absent.
  virtual void multipartUpload(std::optional<std::int64_t> requestedPartSize);

  QVS3UploaderState currentState() const { return currentState_.load(); }
  const std::optional<std::string>& multipartUploadId() const { return multipartUploadId_; }

  // The client settings: the submission's temporary keys, region us-west-2,
  // the "qv-upload-connection-timeout" request timeout (100 s when unset, shortened
  // by the time-scale testing aid; a set value never is) and transfer
  // acceleration when asked.
  static platform::s3::ClientConfiguration makeS3Service(const NewSubmission& submission,
                                                         TransferAcceleration acceleration);

private:
  struct MultipartOutcome;
  // The upload from its creation; a failure that is not a cancellation or a change of the file is
  // resumed once. Never throws: the outcome carries the error.
  MultipartOutcome firstMultipartAttempt(const platform::s3::CreateMultipartUploadRequest& create,
                                         std::uint64_t partSize, const platform::s3::UploadFile& file);
  // Sends the parts `state` lacks and completes the upload. Never throws.
  MultipartOutcome resumeMultipartUpload(const platform::s3::MultipartResumeState& state, std::uint64_t partSize,
                                         const platform::s3::UploadFile& file);
  void shutdown();
  void notifyUploadFinished();
  // Aborts the multipart upload that failed, when it has an id, and tells the delegate; a failure of the abort is
  // only logged.
  void abortPartialUpload(const std::string& bucket, const std::string& key);
  std::shared_ptr<QVS3UploaderDelegate> delegate() const { return delegate_.lock(); }

  std::filesystem::path fileURL_;
  NewSubmission submissionResponse_;
  std::string md5Base64String_;
  TransferAcceleration acceleration_;
  std::unique_ptr<platform::s3::S3Client> s3Client_;
  std::uint64_t fileSize_ = 0;
  std::atomic<QVS3UploaderState> currentState_{QVS3UploaderState::Initiating};
  QVS3UploadManager& sender_;
  std::weak_ptr<QVS3UploaderDelegate> delegate_;
  std::optional<std::string> multipartUploadId_;
};

}  // namespace vouchctl
