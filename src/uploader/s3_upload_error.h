#pragma once

#include <string>

#include "vouchctl/constants.h"
#include "vouchctl/error.h"

namespace vouchctl {

// The errors of the upload itself (the S3 client's own errors pass through unchanged).
class S3UploadError : public LocalizedError {
public:
  enum class Case { invalidFileURL, cannotReadFile, uploadCancelationRequested };

  static S3UploadError invalidFileURL(const std::string& urlText) {
    return S3UploadError(Case::invalidFileURL, "Received an invalid (non-file) URL: " + urlText + ".",
                         unexpectedErrorRecoverySuggestion);
  }
  static S3UploadError cannotReadFile(const std::string& path) {
    return S3UploadError(Case::cannotReadFile, "File at path: " + path + " is not readable.",
                         unexpectedErrorRecoverySuggestion);
  }
  static S3UploadError uploadCancelationRequested() {
    return S3UploadError(Case::uploadCancelationRequested, "The user has requested an upload cancelation.",
                         std::nullopt);
  }

  Case errorCase() const { return case_; }

private:
  S3UploadError(Case errorCase, std::string description, std::optional<std::string> recovery)
      : LocalizedError(std::move(description), std::move(recovery)), case_(errorCase) {}
  Case case_;
};

}  // namespace vouchctl
