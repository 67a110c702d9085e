/*
 * Builds the errors an upload raises by itself: a Case for code to branch on, a finished sentence
 * for the user and, except for a cancelation, a recovery suggestion. The constructor is private,
 * so errors are made through the static functions, which keep each Case with its own text.
 * QVS3Uploader reads errorCase() to tell a cancelation or a changed file from other failures.
 */
#pragma once

#include <cstdint>
#include <string>

#include "util/constants.h"
#include "util/error.h"

namespace vouchctl {

// The errors of the upload itself (the S3 client's own errors pass through unchanged).
class S3UploadError : public LocalizedError {
public:
  enum class Case { invalidFileURL, cannotReadFile, uploadCancelationRequested, fileChanged, tooManyParts };

  static S3UploadError invalidFileURL(const std::string& urlText) {
    return S3UploadError(Case::invalidFileURL, "Received an invalid (non-file) URL: " + urlText + ".",
                         unexpectedErrorRecoverySuggestion);
  }
  static S3UploadError cannotReadFile(const std::string& path) {
    return S3UploadError(Case::cannotReadFile, "File at path: " + path + " is not readable.",
                         unexpectedErrorRecoverySuggestion);
  }
  // Has no recovery suggestion, since the user asked for this outcome. QVS3Uploader throws it to
  // stop an upload and later recognises it by its Case, so that the upload ends as Canceled and
  // not as Failed.
  static S3UploadError uploadCancelationRequested() {
    return S3UploadError(Case::uploadCancelationRequested, "The user has requested an upload cancelation.",
                         std::nullopt);
  }

  // The file is no longer what was hashed; `change` says how ("its size went from 10 to 4 bytes").
  static S3UploadError fileChanged(const std::string& fileName, const std::string& change) {
    // `change` is a clause without a final period, because the period is added here: "it was
    // modified" ends the sentence as "being submitted: it was modified."
    return S3UploadError(Case::fileChanged,
                         "The file " + fileName + " changed while it was being submitted: " + change + ".",
                         "Make sure that nothing writes to the file until the submission is uploaded, then submit "
                         "it again.");
  }
  static S3UploadError tooManyParts(const std::string& fileName, std::uint64_t parts, const std::string& partSizeText,
                                    std::uint64_t maximum) {
    return S3UploadError(Case::tooManyParts,
                         "The file " + fileName + " would be uploaded in " + std::to_string(parts) + " parts of " +
                             partSizeText + ", but S3 accepts at most " + std::to_string(maximum) + " parts.",
                         "Raise the part size with the 'qv-upload-chunk-size-mb' setting, or remove the setting.");
  }

  Case errorCase() const { return case_; }

private:
  S3UploadError(Case errorCase, std::string description, std::optional<std::string> recovery)
      : LocalizedError(std::move(description), std::move(recovery)), case_(errorCase) {}
  Case case_;
};

}  // namespace vouchctl
