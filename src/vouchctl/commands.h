#pragma once
// The six subcommands of the root command, with their stored options in
// declaration order. Each run() is defined by the subsystem that owns it.

#include <filesystem>
#include <optional>
#include <string>

#include "vouchctl/cli_options/option_groups.h"
#include "core/uuid.h"

namespace vouchctl {

struct StoreCredentials {
  GlobalOptions globals;
  PortelloOptions prtCreds;
  AppSpecificPasswordOptions aspCreds;
  std::optional<std::string> profileName;
  bool sync = false;
  bool validateCredentials = true;
  std::optional<std::filesystem::path> keychainURL;
  // Rejects mixed credential kinds and --sync with --keychain. Throws ValidationError.
  void validate() const;
  void run();
};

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

struct Info {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  Uuid submissionId;
  void run();
};

struct Wait {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  WaitOptions waitOptions;
  Uuid submissionId;
  void run();
};

struct History {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  void run();
};

struct Log {
  GlobalOptions globals;
  CredentialOptions credOptions;
  OutputOptions outputOptions;
  Uuid submissionId;
  std::optional<std::filesystem::path> outputPath;
  void run();
};

}  // namespace vouchctl
