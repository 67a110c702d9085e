#pragma once
// The history subcommand: the team's previous submissions.

#include "credentials/credential_options.h"
#include "output/global_options.h"
#include "output/output_options.h"

namespace vouchctl {

struct History {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  void run();
};

}  // namespace vouchctl
