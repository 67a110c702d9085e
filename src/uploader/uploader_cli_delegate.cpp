/*
 * Runs one upload for the command line. uploadFile builds the delegate, hands it to a manager,
 * attaches a progress display and only then starts the upload. The callbacks turn reports into
 * debug log lines and display updates, and tell the manager whether to go on.
 */
#include "uploader/uploader_cli_delegate.h"

#include "output/lustrel_logger.h"
#include "uploader/upload_manager.h"

namespace vouchctl {

void QVS3UploaderCLIDelegate::progressUpdated(QVS3UploadManager&, double progress) {
  if (uploadProgressDisplayer)
    uploadProgressDisplayer->update(progress);
}

void QVS3UploaderCLIDelegate::uploadStarting(QVS3UploadManager& sender) {
  loggers::upload().debug("Submission with ID " + sender.submissionResponse.id.uppercased() +
                          " is being uploaded to bucket " + sender.submissionResponse.bucket + " at key " +
                          sender.submissionResponse.object);
}

void QVS3UploaderCLIDelegate::statusChanged(QVS3UploadManager&, const std::string& status) {
  loggers::upload().debug("Received new upload status: " + status);
}

bool QVS3UploaderCLIDelegate::shouldContinue(QVS3UploadManager&) {
  // An interruption reported by the caller wins over the public flag; an empty function is skipped
  // because calling one throws.
  if (interrupted_ && interrupted_())
    return false;
  return shouldContinue_;
}

void QVS3UploaderCLIDelegate::uploadFinished(QVS3UploadManager&) {}

void QVS3UploaderCLIDelegate::partialUploadAborted(QVS3UploadManager&) {
  if (aborted_)
    aborted_();
}

void uploadFile(const UploadSource& source, const NewSubmission& submission, const std::string& md5Base64String,
                TransferAcceleration acceleration, ProgressLine progressLine, std::function<bool()> interrupted,
                std::function<void()> aborted) {
  auto delegate = std::make_shared<QVS3UploaderCLIDelegate>(std::move(interrupted), std::move(aborted));
  QVS3UploadManager manager(source.path, submission, md5Base64String, acceleration, delegate, std::nullopt, source);
  // Made after the manager, whose sizes it needs, and before startUpload, since progressUpdated
  // skips a missing display. Requiring a positive part size also keeps the unsigned cast from
  // wrapping.
  if (progressLine == ProgressLine::shown && manager.partSize > 0)
    delegate->uploadProgressDisplayer =
        std::make_unique<UploadProgressDisplayer>(manager.fileSize, static_cast<std::uint64_t>(manager.partSize));
  manager.startUpload();
}

}  // namespace vouchctl
