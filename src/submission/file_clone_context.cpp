#include "submission/file_clone_context.h"

#include "output/lustrel_logger.h"
#include "submission/interrupt_guard.h"
#include "sys/file_manager.h"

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
  std::filesystem::path destination;
  // A copy on the input's own file system first, so that a tmpfs $TMPDIR does not hold the whole file
  // in memory; $TMPDIR when that directory cannot be made.
  std::optional<platform::TemporaryBase> local;
  if (input)
    local = platform::inputDirectoryBase(*base, *input, inputFileURL);
  for (auto* candidate : {local ? &*local : nullptr, &*base}) {
    if (candidate == nullptr)
      continue;
    std::filesystem::path directoryPath = candidate->path / name;
    tempDir = directoryPath;
    destination = directoryPath / inputFileURL.filename();
    InterruptGuard::watchClone(candidate->directory, name);
    try {
      directory = std::make_shared<platform::TemporaryDirectory>(std::move(*candidate), name);
      break;
    } catch (const std::exception& error) {
      log.debug("Failed to create directory: " + directoryPath.string() + " (" + error.what() + ")");
      tempDir.reset();
      InterruptGuard::forgetClone();
    }
  }
  if (!directory)
    return;
  const std::filesystem::path& directoryPath = *tempDir;
  log.debug("Created temporary directory at: " + directoryPath.string());
  InterruptGuard::watchCloneFile(directory->descriptor(), inputFileURL.filename().string());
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
      // Reached only when remove() succeeded; otherwise the guard keeps watching and a later
      // signal tries again.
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
