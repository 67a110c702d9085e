#pragma once
// The temporary clone of the submitted file: a private copy in a fresh
// directory, removed when the scope ends, whatever its outcome. The body
// reads the one open file the scope hands it (the copy, or the input itself
// when no copy could be made), so what is hashed is what is uploaded.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "submission/context_manager.h"
#include "sys/file_io.h"
#include "sys/temporary_directory.h"

namespace vouchctl {

struct FileCloneContext {
  std::filesystem::path inputFileURL;
  std::optional<std::filesystem::path> clonedFileURL;  // set only when the copy succeeded
  std::optional<std::filesystem::path> tempDir;
  // The input, open; enter() opens it when the caller has not.
  std::shared_ptr<const platform::FileDescriptor> input = {};
  // The copy, open, when clonedFileURL is set.
  std::shared_ptr<const platform::FileDescriptor> clone = {};
  // The directory made for the copy, reached through its descriptor.
  std::shared_ptr<platform::TemporaryDirectory> directory = {};

  // Makes the directory and the copy; best effort: every failure is logged
  // and the body then works on the input file. Never throws.
  void enter();
  // Removes the directory when there is one, then rethrows `error` when given.
  void exit(std::exception_ptr error);

  // The open file the body hashes and uploads: the copy, else the input.
  // Throws platform::FileError when the input could not be opened.
  std::shared_ptr<const platform::FileDescriptor> fileToSubmit();
  // Its path, for messages: the copy's, else the input's.
  const std::filesystem::path& pathToSubmit() const { return clonedFileURL ? *clonedFileURL : inputFileURL; }
};

static_assert(ContextManager<FileCloneContext>);

}  // namespace vouchctl
