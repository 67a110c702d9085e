#pragma once
// The log subcommand: the notarization log of one submission, to standard output or a file.

#include <filesystem>
#include <optional>

#include "credentials/credential_options.h"
#include "output/global_options.h"
#include "output/output_options.h"
#include "util/uuid.h"

namespace vouchctl {

struct Log {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  Uuid submissionId;
  std::optional<std::filesystem::path> outputPath;
  void run();
};

}  // namespace vouchctl
