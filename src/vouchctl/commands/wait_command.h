#pragma once
// The wait subcommand: polls one submission until it has a verdict or the time limit passes.

#include "credentials/credential_options.h"
#include "notary_api/wait_options.h"
#include "output/global_options.h"
#include "output/output_options.h"
#include "util/uuid.h"

namespace vouchctl {

struct Wait {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  WaitOptions waitOptions;
  Uuid submissionId;
  void run();
};

}  // namespace vouchctl
