#include "submission/file_clone_context.h"

#include "output/lustrel_logger.h"
#include "platform/file_manager.h"
#include "submission/interrupt_guard.h"

namespace vouchctl {

void FileCloneContext::enter() {
  const auto& log = loggers::ctxmgr();
  std::filesystem::path directory;
  try {
    directory = fileManager->itemReplacementDirectory(inputFileURL);
  } catch (const std::exception& error) {
    log.error(std::string("Failed to find suitable temporary directory: ") + error.what());
    return;
  }
  tempDir = directory;
  std::filesystem::path destination = directory / inputFileURL.filename();
  InterruptGuard::watchClone(directory, destination);
  try {
    fileManager->createDirectory(directory);
  } catch (const std::exception&) {
    log.debug("Failed to create directory: " + directory.string());
    tempDir.reset();
    InterruptGuard::forgetClone();
    return;
  }
  log.debug("Created temporary directory at: " + directory.string());
  try {
    fileManager->copyItem(inputFileURL, destination);
  } catch (const std::exception&) {
    log.debug("Failed to clone file to: " + destination.string());
    return;
  }
  clonedFileURL = destination;
  log.debug("Copied " + inputFileURL.string() + " to " + destination.string());
}

void FileCloneContext::exit(std::exception_ptr error) {
  if (tempDir) {
    try {
      fileManager->removeItem(*tempDir);
      InterruptGuard::forgetClone();
      loggers::ctxmgr().debug("Removed temporary directory: " + tempDir->string());
    } catch (const std::exception&) {
      loggers::upload().error("Failed to remove temporary directory: " + tempDir->string());
    }
  }
  if (error)
    std::rethrow_exception(error);
}

}  // namespace vouchctl
