/*
 * Checks which credentials CredentialOptions::credentials() returns for a given set of options,
 * and which status and message come with a failure. Most cases go through resolve(), which turns
 * an ExitError into an Outcome. The cases that need the exception itself, or the state of the
 * options afterwards, call credentials() directly. Those that depend on a terminal run in the
 * helpers runWithTerminal and runWithoutTerminal, whose callbacks report by an integer result.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "credentials/credential_options.h"
#include "credentials/key_file.h"
#include "credentials/notary_credentials.h"
#include "credentials_test_support.h"
#include "util/error.h"

using namespace vouchctl;
using vouchctl::testing::runWithoutTerminal;
using vouchctl::testing::runWithTerminal;
using vouchctl::testing::TempDir;

namespace {

// Upper case here, while the resolved issuerId is expected in lower case.
const Uuid kIssuer = *Uuid::parse("69A6DE7F-03EE-47E3-E053-5B8C7C11A4D1");

struct Outcome {
  int status = 0;  // 0: credentials came back
  std::string stderrText;
  std::shared_ptr<const NotaryCredentials> credentials;
};

// Takes the options by value, so whatever credentials() changes in them stays in the copy and the
// caller can use its own again. Exceptions other than ExitError pass through.
Outcome resolve(CredentialOptions options) {
  Outcome outcome;
  ::testing::internal::CaptureStderr();
  try {
    outcome.credentials = options.credentials();
  } catch (const ExitError& exit) {
    outcome.status = exit.status();
    if (!exit.message().empty())
      std::cerr << exit.message() << '\n';  // as the presenter shows it
  }
  outcome.stderrText = ::testing::internal::GetCapturedStderr();
  return outcome;
}

}  // namespace

TEST(CredentialResolution, FailureRows) {
  const std::string incompletePassword =
      "Must provide all app-specific password authentication arguments (--corvane-id, --password, --team-id). You "
      "may leave '--password' unspecified on initial invocation to receive a secure prompt.\n";
  const std::string incompleteKey = "Must provide all Portello API arguments (--key, --key-id, --issuer).\n";
  const std::string none = "Error: Must provide credentials.\n\nSee the 'store-credentials' command, Portello API key "
                           "options (--key, --key-id, --issuer), or app-specific password options (--corvane-id, "
                           "--password, --team-id).\n";
  struct Case {
    const char* name;
    std::function<void(CredentialOptions&)> set;
    int status;
    std::string message;
  } cases[] = {
      {"nothing", [](CredentialOptions&) {}, 64, none},
      {"--corvane-id only", [](CredentialOptions& o) { o.aspCreds.corvaneId = "me"; }, 64, incompletePassword},
      {"--team-id only", [](CredentialOptions& o) { o.aspCreds.teamId = "TEAM"; }, 64, incompletePassword},
      {"--key only", [](CredentialOptions& o) { o.prtCreds.prtKeyPath = "/nonexistent"; }, 64, incompleteKey},
      {"--key and --corvane-id",
       [](CredentialOptions& o) {
         o.prtCreds.prtKeyPath = "/x";
         o.aspCreds.corvaneId = "me";
       },
       64, incompletePassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialOptions options;
    c.set(options);
    Outcome outcome = resolve(options);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.stderrText, c.message);
  }
}

TEST(CredentialResolution, MissingProfileWinsOverOtherOptions) {
  TempDir dir;
  auto keychainPath = dir / "empty.keychain";
  vouchctl::testing::writeFile(keychainPath, "");
  int status = runWithoutTerminal([&] {
    CredentialOptions options;
    options.keychain.keychainItemName = "missing-profile";
    options.keychain.keychainURL = keychainPath;
    options.keychain.validate();
    // A complete set of key options, though no file "key" was written. The missing profile must
    // end the search without falling back to them.
    options.prtCreds = {dir / "key", "KEYID", kIssuer};
    Outcome outcome = resolve(options);
    // The callback can return only a number, so a wrong text becomes 1 and the status is returned
    // only if the text matches. The 69 expected below thus proves both.
    if (outcome.stderrText != "Error: No Keychain password item found for profile: missing-profile\n\nRun 'vouchctl "
                              "store-credentials' to create another credential profile.\n")
      return 1;
    return outcome.status;
  });
  EXPECT_EQ(status, 69);
}

TEST(CredentialResolution, OrderOfPrecedenceAndValues) {
  TempDir dir;
  vouchctl::testing::writeFile(dir / "key.p8", "KEY BYTES");
  CredentialOptions options;
  // Both sets are complete, so the type of the result shows that the API key goes before the
  // password.
  options.prtCreds = {dir / "key.p8", "KEYID", kIssuer};
  options.aspCreds = {"me@example.com", "pw", "TEAM"};
  Outcome outcome = resolve(options);
  ASSERT_EQ(outcome.status, 0);
  auto* api = dynamic_cast<const portelloAPICredentials*>(outcome.credentials.get());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->privateKey, "KEY BYTES");
  EXPECT_EQ(api->issuerId, "69a6de7f-03ee-47e3-e053-5b8c7c11a4d1");
  EXPECT_EQ(api->keyId, "KEYID");

  // With the key options cleared, the same password options are now used; the first resolve()
  // worked on a copy and left them whole.
  options.prtCreds = {};
  outcome = resolve(options);
  auto* asp = dynamic_cast<const appSpecificPasswordCredentials*>(outcome.credentials.get());
  ASSERT_TRUE(asp);
  EXPECT_EQ(asp->identifier(), "TEAM:me@example.com");

  // API-key options beside a prompt case are ignored; the key file vanished after parsing.
  options.prtCreds = {dir / "gone.p8", "KEYID", kIssuer};
  options.aspCreds = {};
  // The key set is complete, so the failure comes from reading the file, which was never written.
  EXPECT_THROW(options.credentials(), KeyFileReadError);
}

TEST(CredentialResolution, TheRecordIsTheOneCopyOfAPasswordGivenAsAnOption) {
  CredentialOptions options;
  options.aspCreds = {"me@example.com", "abcd-efgh-ijkl-mnop", "TEAM"};
  // Called on the object itself, since resolve() would change only its copy.
  auto credentials = options.credentials();
  auto* asp = dynamic_cast<const appSpecificPasswordCredentials*>(credentials.get());
  ASSERT_TRUE(asp);
  EXPECT_EQ(asp->password, "abcd-efgh-ijkl-mnop");
  // The option still holds a value, but an empty one, so a second credentials() call on these
  // options would not find the password again.
  ASSERT_TRUE(options.aspCreds.password);
  EXPECT_EQ(*options.aspCreds.password, "");
}

TEST(CredentialResolution, PasswordPromptOnTheTerminal) {
  // Returns 0 when the password matches, 1 when it differs, 64 for the expected usage error and 2
  // for a usage error with another text. The reference cast throws if the credentials are of
  // another type.
  auto prompted = [](const std::string& expected) {
    CredentialOptions options;
    // A lone key ID is an incomplete key set, which must not keep the prompt from appearing.
    options.prtCreds.prtKeyId = "KEYID";
    options.aspCreds.corvaneId = "me@example.com";
    options.aspCreds.teamId = "TEAM";
    try {
      auto credentials = options.credentials();
      auto& asp = dynamic_cast<const appSpecificPasswordCredentials&>(*credentials);
      return asp.password == expected ? 0 : 1;
    } catch (const RunUsageError& error) {
      return error.message() == "Must provide an app-specific password (--password) to authenticate with an Corvane "
                                "ID."
                 ? 64
                 : 2;
    }
  };
  std::string transcript;
  // The spaces around the answer belong to the password and must come back untrimmed.
  EXPECT_EQ(runWithTerminal([&] { return prompted("  spaced pw "); },
                            {{"Password for me@example.com: ", "  spaced pw "}}, &transcript),
            0);
  // The typed password must not be echoed to the terminal.
  EXPECT_EQ(transcript.find("spaced"), std::string::npos);
  // An empty answer counts as no password and ends in the usage error.
  EXPECT_EQ(runWithTerminal([&] { return prompted(""); }, {{"Password for me@example.com: ", ""}}), 64);
  // Without a terminal the prompt falls back to standard input, here at its end.
  EXPECT_EQ(runWithoutTerminal([&] {
              // A failed redirection returns 3, a value that prompted() never gives, so it cannot
              // pass for a result of the prompt.
              if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stderr))
                return 3;
              return prompted("");
            }),
            64);
}
