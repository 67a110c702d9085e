#pragma once
// The info subcommand: the status of one submission.

#include "credentials/credential_options.h"
#include "output/global_options.h"
#include "output/output_options.h"
#include "util/uuid.h"

namespace vouchctl {

struct Info {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  Uuid submissionId;
  void run();
};

}  // namespace vouchctl
