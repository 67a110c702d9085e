#pragma once
// What an upload reports to its owner, and the upload's states.

#include <string>

namespace vouchctl {

class QVS3UploadManager;

enum class QVS3UploaderState { Initiating, Uploading, Canceled, Succeeded, Failed };

// The state's name, which is also what the delegate receives.
inline const char* stateName(QVS3UploaderState state) {
  switch (state) {
  case QVS3UploaderState::Initiating: return "Initiating";
  case QVS3UploaderState::Uploading: return "Uploading";
  case QVS3UploaderState::Canceled: return "Canceled";
  case QVS3UploaderState::Succeeded: return "Succeeded";
  case QVS3UploaderState::Failed: return "Failed";
  }
  return "Failed";
}

// Called from the command's thread and from the S3 client's event-loop
// thread, possibly at the same time during a single PUT.
class QVS3UploaderDelegate {
public:
  virtual ~QVS3UploaderDelegate() = default;
  // The uploaded fraction, 0 to 1.
  virtual void progressUpdated(QVS3UploadManager& sender, double progress) = 0;
  // Once, before any S3 request.
  virtual void uploadStarting(QVS3UploadManager& sender) = 0;
  // Every change of state, by name ("Initiating" first).
  virtual void statusChanged(QVS3UploadManager& sender, const std::string& status) = 0;
  // False stops the upload with S3UploadError::uploadCancelationRequested.
  virtual bool shouldContinue(QVS3UploadManager& sender) = 0;
  // When the S3 operation carrying the upload has completed, whatever its outcome.
  virtual void uploadFinished(QVS3UploadManager& sender) = 0;
  // When a failed or cancelled multipart upload has been aborted at the server.
  virtual void partialUploadAborted(QVS3UploadManager&) {}
};

}  // namespace vouchctl
