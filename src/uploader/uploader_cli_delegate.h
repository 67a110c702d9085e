#pragma once
// The command line's side of an upload: the delegate that logs what the
// uploader reports and feeds the progress display, and the driver submit calls.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "notary_api/api_responses.h"
#include "output/progress_line.h"
#include "uploader/transfer_acceleration.h"
#include "uploader/upload_progress_displayer.h"
#include "uploader/upload_source.h"
#include "uploader/uploader_delegate.h"

namespace vouchctl {

class QVS3UploaderCLIDelegate : public QVS3UploaderDelegate {
public:
  // `interrupted`, when given, is asked at every progress report: true stops
  // the upload (the process was asked to end).
  // `aborted`, when given, is called when a multipart upload was aborted at the server.
  explicit QVS3UploaderCLIDelegate(std::function<bool()> interrupted = {}, std::function<void()> aborted = {})
      : interrupted_(std::move(interrupted)), aborted_(std::move(aborted)) {}

  void progressUpdated(QVS3UploadManager& sender, double progress) override;
  void uploadStarting(QVS3UploadManager& sender) override;
  void statusChanged(QVS3UploadManager& sender, const std::string& status) override;
  bool shouldContinue(QVS3UploadManager& sender) override;
  void uploadFinished(QVS3UploadManager& sender) override;
  void partialUploadAborted(QVS3UploadManager& sender) override;

  bool shouldContinue_ = true;
  std::unique_ptr<UploadProgressDisplayer> uploadProgressDisplayer;

private:
  std::function<bool()> interrupted_;
  std::function<void()> aborted_;
};

// Uploads the open file that was hashed (`source`) to the new submission's
// S3 object. `aborted` is called when a partial multipart upload was aborted.
// Throws what the upload manager and uploader throw.
void uploadFile(const UploadSource& source, const NewSubmission& submission, const std::string& md5Base64String,
                TransferAcceleration acceleration, ProgressLine progressLine, std::function<bool()> interrupted = {},
                std::function<void()> aborted = {});

}  // namespace vouchctl
