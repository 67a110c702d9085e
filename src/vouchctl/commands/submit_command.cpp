#include "vouchctl/commands/submit_command.h"

#include <memory>
#include <optional>
#include <vector>

#include "credentials/notary_credentials.h"
#include "notary_api/endpoint_operations.h"
#include "notary_api/notification_registration.h"
#include "notary_api/task_manager.h"
#include "notary_api/wait_for_completion.h"
#include "output/lustrel_logger.h"
#include "output/lustrel_output.h"
#include "output/output_handler.h"
#include "submission/container.h"
#include "submission/file_clone_context.h"
#include "submission/file_digests.h"
#include "submission/interrupt_guard.h"
#include "sys/file_io.h"
#include "sys/file_manager.h"
#include "text/unicode.h"
#include "uploader/upload_endpoint.h"
#include "uploader/upload_manager.h"
#include "uploader/upload_progress_displayer.h"
#include "uploader/upload_source.h"
#include "uploader/uploader_cli_delegate.h"
#include "util/error.h"
#include "util/uuid.h"

namespace vouchctl {
namespace {

using Notifications = std::vector<std::shared_ptr<const NotificationRegistration>>;

// The body of the clone scope: hash, register, upload and, with --wait, wait.
void submitFile(const Submit& command, FileCloneContext& context, APITaskManager& taskManager, OutputHandler& output,
                const Notifications& notifications, bool& uploadAborted) {
  bool progress = command.outputOptions.progress;
  const std::filesystem::path& file = context.pathToSubmit();
  // One open file for the digests and the upload: nothing can be swapped in between.
  UploadSource source = UploadSource::of(context.fileToSubmit(), file);

  // The part size is known from the size, so the one read that hashes the file hashes its parts too.
  std::optional<FileDigests> hashed;
  try {
    hashed.emplace(*source.file, file, multipartPartSize(source.identity.size));
  } catch (const platform::FileError&) {
    source.checkUnchanged();  // a file that shrank while it was read is reported as a change
    throw;
  }
  const FileDigests& digests = *hashed;
  source.checkUnchanged();
  source.sha256Hex = digests.sha256;
  source.partSize = digests.partSize;
  source.partDigests = digests.partDigests;
  std::string id;
  {
    // The reply holds the temporary AWS keys, which go once the upload has ended: nothing of them stays
    // while the command waits for the verdict.
    NewSubmission submission = createSubmission(file, digests.md5, digests.sha256, notifications, taskManager);
    loggers::main().debug("Received Submission Response: " + privateText("NewSubmission"));
    id = submission.id.lowercased();
    output.add("Submission ID received", {{"id", id}}, {}, printedWhen(progress));

    // Only a multipart upload leaves something at the server to abort; during a single PUT a signal
    // ends the process at once.
    std::optional<InterruptGuard::Cooperative> cooperative;
    if (source.identity.size >= multipartThreshold)
      cooperative.emplace();
    uploadFile(
        source, submission, digests.md5Base64, transferAccelerationWhen(command.S3Acceleration),
        progressLineWhen(progress), [] { return InterruptGuard::receivedSignal() != 0; },
        [&uploadAborted] { uploadAborted = true; });
  }
  if (InterruptGuard::receivedSignal() != 0)
    throw ExitError(InterruptGuard::exitStatus());

  output.add("Successfully uploaded file",
             {{"id", id}, {"path", platform::validUTF8(command.filePath.lexically_normal().string())}}, {},
             printedWhen(progress || !command.wait));

  if (command.wait) {
    Uuid submissionId = parseUUID(id);
    waitForCompletion(submissionId, command.waitOptions.duration, progressLineWhen(progress), taskManager, output);
  }
}

// The end of a command after an interruption, with one line saying what was cleaned up.
ExitError interruptionExit(const FileCloneContext& context, bool uploadAborted) {
  // Asked of the directory itself: its name may lead elsewhere by now.
  bool cloneRemoved = context.directory && context.directory->removed();
  std::string done;
  if (uploadAborted)
    done = "aborted the multipart upload";
  if (cloneRemoved)
    done += std::string(done.empty() ? "" : " and ") + "removed the temporary copy of the file";
  return ExitError(InterruptGuard::exitStatus(),
                   "Interrupted: " + (done.empty() ? std::string("nothing was left to clean up") : done) + ".");
}

}  // namespace

void Submit::validate() const {
  if (waitOptions.duration && !wait)
    loggers::main().warning("'--timeout' duration will be ignored, as '--wait' is not enabled.");
}

void Submit::run() {
  bool progress = outputOptions.progress;
  OutputHandler output(outputOptions.format);
  // Messages are text: a file name that is not UTF-8 is shown with U+FFFD in place of its odd bytes.
  const std::string fileName = platform::validUTF8(filePath.filename().string());
  output.add("Conducting pre-submission checks for " + fileName +
                 " and initiating connection to the Corvane notary service...",
             {}, {}, printedWhen(progress));

  // Opened before anything reads it: a FIFO or a device is refused here instead of blocking a reader.
  auto input = std::make_shared<const platform::FileDescriptor>(
      platform::FileManager::defaultManager().openForReading(filePath));

  if (!Container::container(filePath, force ? Container::Validation::skipped : Container::Validation::performed))
    throw ValidationError(fileName +
                          " must be a zip archive (.zip), flat installer package (.pkg), or MRDX disk image (.dmg), " +
                          forceSubmitHint() + ".");
  checkPartCount(platform::identityOf(*input, filePath).size, filePath.filename().string());

  // A refused endpoint found only after the submission is created would leave it orphaned at the service.
  checkUploadEndpoint();

  auto credentials = credOptions.credentials();
  APITaskManager taskManager(credentials);

  Notifications notifications;
  if (notificationOptions.webhookURL) {
    loggers::main().debug("Registering webhook notifications for URL: " + *notificationOptions.webhookURL);
    notifications.push_back(std::make_shared<WebhookRegistration>(*notificationOptions.webhookURL, std::nullopt));
  }

  InterruptGuard interruptGuard;
  bool uploadAborted = false;
  FileCloneContext context{filePath, std::nullopt, std::nullopt, input};
  try {
    withContext(context, [&](FileCloneContext& clone) {
      submitFile(*this, clone, taskManager, output, notifications, uploadAborted);
    });
  } catch (...) {
    // A cancelled upload after Ctrl-C ends like the signal, not like an upload error.
    if (InterruptGuard::receivedSignal() == 0)
      throw;
    // The note goes on a line of its own, after the progress line.
    UploadProgressDisplayer::endOpenLine();
    throw interruptionExit(context, uploadAborted);
  }
}

}  // namespace vouchctl
