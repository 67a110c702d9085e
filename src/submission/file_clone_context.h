#pragma once
// The temporary clone of the submitted file: a private copy in a fresh
// directory, removed when the scope ends, whatever its outcome.

#include <exception>
#include <filesystem>
#include <optional>

#include "submission/context_manager.h"

namespace vouchctl {
namespace platform {
class FileManager;
}

struct FileCloneContext {
  std::filesystem::path inputFileURL;
  platform::FileManager* fileManager;
  std::optional<std::filesystem::path> clonedFileURL;  // set only when the copy succeeded
  std::optional<std::filesystem::path> tempDir;

  // Makes the directory and the copy; best effort: every failure is logged
  // and the body then works on the input file. Never throws.
  void enter();
  // Removes the directory when there is one, then rethrows `error` when given.
  void exit(std::exception_ptr error);
};

static_assert(ContextManager<FileCloneContext>);

}  // namespace vouchctl
