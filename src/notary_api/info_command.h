#pragma once
// The info subcommand: the status of one submission.

#include "core/uuid.h"
#include "credentials/credential_options.h"
#include "output/global_options.h"
#include "output/output_options.h"

namespace vouchctl {

struct Info {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  Uuid submissionId;
  void run();
};

}  // namespace vouchctl
