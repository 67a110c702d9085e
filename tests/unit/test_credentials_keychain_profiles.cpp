#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "credentials/keychain_profiles.h"
#include "credentials_test_support.h"
#include "keychain/keychain.h"
#include "unit/support/scoped_environment_variable.h"
#include "util/constants.h"

using namespace vouchctl;
using vouchctl::testing::TempDir;

TEST(KeychainProfiles, ErrorTextsAndNames) {
  EXPECT_EQ(keychainAccount("ci-profile"), std::string(programIdentifier) + ".saved-creds.ci-profile");
  EXPECT_EQ(keychainDisplayName(std::nullopt), "default");
  EXPECT_EQ(keychainDisplayName(std::filesystem::path("/tmp/x/k.keychain")), "k.keychain");
  auto locked = KeychainError::keychainLocked("default", std::nullopt);
  EXPECT_EQ(locked.description(), "keychainLocked(keychainName: \"default\", keychainURL: nil)");
  EXPECT_EQ(*locked.recoverySuggestion(),
            "Unlock the login collection of the Secret Service: in the desktop's keyring, or in a headless session "
            "by restarting gnome-keyring with the keyring's password on standard input (`gnome-keyring-daemon "
            "--replace --daemonize --unlock`).");
  auto noRead = KeychainError::keychainNoReadPermission("k.keychain");
  EXPECT_EQ(noRead.description(), "You don't have permission to read items from the k.keychain keychain");
  EXPECT_EQ(KeychainError::unexpectedKeychainService("Portello").description(),
            "unexpectedKeychainService(service: \"Portello\")");
  EXPECT_FALSE(KeychainError::missingCredentialData("p").recoverySuggestion());
  EXPECT_TRUE(isKeychainQueryAttribute("searchList"));
  EXPECT_TRUE(isKeychainUpdateAttribute("data"));
  EXPECT_FALSE(keychainServiceFromRawValue("Portello"));
  EXPECT_EQ(keychainServiceFromRawValue("appSpecificPassword"), KeychainService::appSpecificPassword);
}

TEST(KeychainProfiles, NoSecretServiceFailsAtOnce) {
  // No session bus socket where one would be looked for without the variable.
  TempDir runtime;
  vouchctl::testing::ScopedEnvironmentVariable runtimeDirectory("XDG_RUNTIME_DIR", runtime.path().string());
  vouchctl::testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS",
                                                   "unix:path=/nonexistent/vouchctl-test-bus");
  try {
    openKeychain(std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const KeychainStatusError& error) {
    EXPECT_EQ(error.status(), -25291);
    EXPECT_NE(error.description().find("cannot connect to the D-Bus session bus"), std::string::npos)
        << error.description();
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  try {
    openKeychain(std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const KeychainStatusError& error) {
    EXPECT_NE(error.description().find("DBUS_SESSION_BUS_ADDRESS is not set"), std::string::npos);
  }
}
