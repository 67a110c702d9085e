#pragma once
// The submit subcommand.

#include <filesystem>

#include "credentials/credential_options.h"
#include "notary_api/notification_options.h"
#include "notary_api/wait_options.h"
#include "output/global_options.h"
#include "output/output_options.h"

namespace vouchctl {

struct Submit {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  NotificationOptions notificationOptions;
  std::filesystem::path filePath;
  bool wait = false;
  WaitOptions waitOptions;
  bool S3Acceleration = true;
  bool force = false;
  // Warns that --timeout is ignored without --wait. Never fails.
  void validate() const;
  void run();
};

}  // namespace vouchctl
