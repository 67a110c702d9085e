#pragma once
// The parameters of one upload of a submitted file to its S3 object.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "notary_api/api_responses.h"
#include "uploader/transfer_acceleration.h"
#include "uploader/upload_source.h"
#include "uploader/uploader_delegate.h"

namespace vouchctl {

// Files of this size and more go up as a multipart upload.
inline constexpr std::uint64_t multipartThreshold = 5242880;

// "file:///path" of a path, percent-encoded as a file URL is.
std::string fileURLText(const std::filesystem::path& path);

// Fails with S3UploadError when `url` is not an absolute file path
// (invalidFileURL) or the process cannot read it (cannotReadFile).
void validateFileURL(const std::filesystem::path& url);

// The multipart part size for a file: the "qv-upload-chunk-size-mb" setting
// (clamped to 8 to 5000 MiB) when it is 1 or more, else the file size / 1000
// rounded up, at least 5 MiB.
std::uint64_t partSize(std::uint64_t fileSize);

// The part size partSize() chooses for a file of `fileSize` bytes, without its log line; 0 for a
// file below multipartThreshold, which goes up in one PUT.
std::uint64_t multipartPartSize(std::uint64_t fileSize);

// S3 takes at most this many parts in one multipart upload.
inline constexpr std::uint64_t maximumPartCount = 10000;

// Throws S3UploadError::tooManyParts when the part size that partSize() would
// choose cuts a file of `fileSize` bytes into more parts than S3 takes. Logs
// nothing.
void checkPartCount(std::uint64_t fileSize, const std::string& fileName);

class QVS3UploadManager {
public:
  // Checks the file and learns its size from `source`, the open file that was
  // hashed (opened from `fileURL` when absent). The part size is
  // `requestedPartSize`, or partSize() of the file's size when absent. Throws
  // S3UploadError (also when the file changed since it was hashed) or
  // platform::FileError.
  QVS3UploadManager(std::filesystem::path fileURL, NewSubmission submissionResponse, std::string md5Base64String,
                    TransferAcceleration acceleration, std::shared_ptr<QVS3UploaderDelegate> delegate,
                    std::optional<std::int64_t> requestedPartSize = std::nullopt,
                    std::optional<UploadSource> source = std::nullopt);
  virtual ~QVS3UploadManager() = default;

  virtual std::shared_ptr<QVS3UploaderDelegate> delegate() const { return delegate_; }
  virtual void setDelegate(std::shared_ptr<QVS3UploaderDelegate> delegate) { delegate_ = std::move(delegate); }

  // Runs one QVS3Uploader for this upload. Throws what its construction or
  // upload throws.
  virtual void startUpload();

  const std::filesystem::path fileURL;
  const NewSubmission submissionResponse;
  const std::string md5Base64String;
  const TransferAcceleration acceleration;
  std::uint64_t fileSize = 0;
  std::int64_t partSize = 0;
  UploadSource source;  // what the uploader reads

private:
  std::shared_ptr<QVS3UploaderDelegate> delegate_;
};

}  // namespace vouchctl
