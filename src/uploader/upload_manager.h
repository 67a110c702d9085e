#pragma once
// The parameters of one upload of a submitted file to its S3 object.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "notary_api/api_responses.h"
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

class QVS3UploadManager {
public:
  // Checks the file and learns its size. Throws S3UploadError, or
  // std::system_error when the attributes cannot be read.
  QVS3UploadManager(std::filesystem::path fileURL, NewSubmission submissionResponse, std::string md5Base64String,
                    bool useS3TA, std::shared_ptr<QVS3UploaderDelegate> delegate, std::int64_t requestedPartSize,
                    bool calculatePartSize);
  virtual ~QVS3UploadManager() = default;

  virtual std::shared_ptr<QVS3UploaderDelegate> delegate() const { return delegate_; }
  virtual void setDelegate(std::shared_ptr<QVS3UploaderDelegate> delegate) { delegate_ = std::move(delegate); }

  // Runs one QVS3Uploader for this upload. Throws what its construction or
  // upload throws.
  virtual void startUpload();

  const std::filesystem::path fileURL;
  const NewSubmission submissionResponse;
  const std::string md5Base64String;
  const bool useS3TA;
  std::uint64_t fileSize = 0;
  std::int64_t partSize = 0;

private:
  std::shared_ptr<QVS3UploaderDelegate> delegate_;
};

}  // namespace vouchctl
