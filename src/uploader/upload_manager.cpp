/*
 * Prepares one upload: it checks the path, holds on to the open file, settles the part size and
 * hands all of it to a QVS3Uploader. partSize(), multipartPartSize() and checkPartCount() share
 * one rule, so they agree on how a file is cut as long as its size and the setting stay the same.
 */
#include "uploader/upload_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "output/lustrel_logger.h"
#include "sys/file_manager.h"
#include "text/user_defaults.h"
#include "uploader/s3_upload_error.h"
#include "uploader/uploader.h"
#include "util/format.h"

namespace vouchctl {
namespace {

constexpr std::uint64_t mebibyte = 1048576;
constexpr std::uint64_t minimumPartSize = 5 * mebibyte;

// Caps the count at the largest signed value, because byteCountText() takes a signed number and a
// larger count would come out negative.
std::int64_t countForText(std::uint64_t count) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string fileURLText(const std::filesystem::path& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "file://";
  // Works on bytes, not characters, so a UTF-8 "é" becomes "%C3%A9" and a space (0x20) becomes
  // "%20". The percent sign is not in the list of kept characters, so a "%" in a file name turns
  // into "%25" and cannot be taken for an escape. The unsigned type keeps bytes above 127 valid
  // for isalnum and as digit indexes.
  for (unsigned char c : path.lexically_normal().string()) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos)
      text.push_back(static_cast<char>(c));
    else
      text += {'%', digits[c >> 4], digits[c & 15]};
  }
  return text;
}

void validateFileURL(const std::filesystem::path& url) {
  const auto& log = loggers::upload();
  if (url.empty() || !url.is_absolute()) {
    log.error("Received URL with a scheme other than file: " + url.string());
    throw S3UploadError::invalidFileURL(url.string());
  }
  if (!platform::FileManager::defaultManager().isReadableFile(url)) {
    log.error("File at URL is not readable: " + fileURLText(url));
    throw S3UploadError::cannotReadFile(url.string());
  }
}

namespace {

// Clamps before multiplying, so the product cannot overflow: a setting of 1 gives 8 MiB and one of
// 6000 gives 5000 MiB.
std::uint64_t settingPartSize(std::int64_t setting) {
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(setting, 8, 5000)) * mebibyte;
}

// Rounds up so that the file fits in 1000 parts: 10,000,000,001 bytes give parts of 10,000,001
// bytes, where rounding down would leave one byte for a 1001st part.
std::uint64_t calculatedMinimum(std::uint64_t fileSize) {
  double minimum = std::ceil(static_cast<double>(fileSize) / 1000.0);
  return minimum >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(minimum);
}

// The one rule for the part size; the part digests of the hashing pass fit only parts cut by it.
std::uint64_t chosenPartSize(std::uint64_t fileSize, std::int64_t setting) {
  // An absent setting reads as 0 and so takes the calculated branch, where the 5 MiB floor decides
  // for files up to 5,242,880,000 bytes.
  return setting >= 1 ? settingPartSize(setting) : std::max(calculatedMinimum(fileSize), minimumPartSize);
}

}  // namespace

void checkPartCount(std::uint64_t fileSize, const std::string& fileName) {
  // Besides skipping files that go up in one PUT, this keeps the 0 that multipartPartSize()
  // returns for them out of the division below.
  if (fileSize < multipartThreshold)
    return;
  std::uint64_t size = multipartPartSize(fileSize);
  std::uint64_t parts = fileSize / size + (fileSize % size ? 1 : 0);
  // A small setting on a large file gets here: 100 GiB cut into 8 MiB parts makes 12800, over the
  // limit of 10000. The calculated size stays near 1000 parts at most.
  if (parts > maximumPartCount)
    throw S3UploadError::tooManyParts(fileName, parts, platform::byteCountText(countForText(size)), maximumPartCount);
}

std::uint64_t partSize(std::uint64_t fileSize) {
  const auto& log = loggers::upload();
  std::int64_t setting = platform::UserDefaults::integer("qv-upload-chunk-size-mb");
  std::uint64_t size = chosenPartSize(fileSize, setting);
  if (setting >= 1) {
    log.debug("Part size overriden with `defaults`, using " + platform::byteCountText(static_cast<std::int64_t>(size)) +
              " chunks for ~" + std::to_string(fileSize / size + 1) + " pieces.");
    return size;
  }
  log.debug("File sized " + platform::byteCountText(countForText(fileSize)) +
            " w/ min calculated part size: " + platform::byteCountText(countForText(calculatedMinimum(fileSize))) +
            ". Multipart upload chunk size: " + platform::byteCountText(countForText(size)));
  return size;
}

std::uint64_t multipartPartSize(std::uint64_t fileSize) {
  if (fileSize < multipartThreshold)
    return 0;
  return chosenPartSize(fileSize, platform::UserDefaults::integer("qv-upload-chunk-size-mb"));
}

QVS3UploadManager::QVS3UploadManager(std::filesystem::path fileURL, NewSubmission submissionResponse,
                                     std::string md5Base64String, TransferAcceleration acceleration,
                                     std::shared_ptr<QVS3UploaderDelegate> delegate,
                                     std::optional<std::int64_t> requestedPartSize,
                                     std::optional<UploadSource> hashedSource)
    : fileURL(std::move(fileURL)), submissionResponse(std::move(submissionResponse)),
      md5Base64String(std::move(md5Base64String)), acceleration(acceleration), delegate_(std::move(delegate)) {
  // The member is named through `this` because the parameter of the same name has already been
  // moved from.
  validateFileURL(this->fileURL);
  source = hashedSource ? std::move(*hashedSource) : UploadSource::open(this->fileURL);
  // A source that was hashed earlier may have changed since, so it is compared with its recorded
  // identity before its size is used.
  source.checkUnchanged();
  fileSize = source.identity.size;
  // The qualified name is needed because the member `partSize` hides the free function here.
  partSize = requestedPartSize ? *requestedPartSize
                               : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     vouchctl::partSize(fileSize), std::numeric_limits<std::int64_t>::max()));
}

void QVS3UploadManager::startUpload() {
  // The uploader refers back to this manager and holds the delegate weakly, so both must stay
  // alive until upload() returns; `delegate_` does that for the delegate.
  QVS3Uploader uploader(fileURL, submissionResponse, md5Base64String, acceleration, *this, delegate_);
  uploader.upload();
}

}  // namespace vouchctl
