#include "submission/file_clone_context.h"

#include "output/lustrel_logger.h"
#include "platform/file_manager.h"
#include "submission/interrupt_guard.h"

namespace vouchctl {

void FileCloneContext::enter() {
  const auto& log = loggers::ctxmgr();
  std::optional<platform::TemporaryBase> base;
  try {
    base = platform::openTemporaryBase();
  } catch (const std::exception& error) {
    log.error(std::string("Failed to find suitable temporary directory: ") + error.what());
    return;
  }
  std::string name = platform::TemporaryDirectory::randomName();
  std::filesystem::path directoryPath = base->path / name;
  tempDir = directoryPath;
  std::filesystem::path destination = directoryPath / inputFileURL.filename();
  InterruptGuard::watchClone(directoryPath, destination);
  try {
    directory = std::make_shared<platform::TemporaryDirectory>(std::move(*base), name);
  } catch (const std::exception& error) {
    log.debug("Failed to create directory: " + directoryPath.string() + " (" + error.what() + ")");
    tempDir.reset();
    InterruptGuard::forgetClone();
    return;
  }
  log.debug("Created temporary directory at: " + directoryPath.string());
  try {
    if (!input)
      input = std::make_shared<const platform::FileDescriptor>(
          platform::FileManager::defaultManager().openForReading(inputFileURL));
    clone = std::make_shared<const platform::FileDescriptor>(
        directory->copyInto(*input, inputFileURL, inputFileURL.filename().string()));
  } catch (const std::exception& error) {
    log.debug("Failed to clone file to: " + destination.string() + " (" + error.what() + ")");
    return;
  }
  clonedFileURL = destination;
  log.debug("Copied " + inputFileURL.string() + " to " + destination.string());
}

void FileCloneContext::exit(std::exception_ptr error) {
  if (directory) {
    try {
      directory->remove();
      InterruptGuard::forgetClone();
      loggers::ctxmgr().debug("Removed temporary directory: " + tempDir->string());
    } catch (const std::exception&) {
      loggers::upload().error("Failed to remove temporary directory: " + tempDir->string());
    }
  }
  if (error)
    std::rethrow_exception(error);
}

std::shared_ptr<const platform::FileDescriptor> FileCloneContext::fileToSubmit() {
  if (clone)
    return clone;
  if (!input)
    input = std::make_shared<const platform::FileDescriptor>(
        platform::FileManager::defaultManager().openForReading(inputFileURL));
  return input;
}

}  // namespace vouchctl
