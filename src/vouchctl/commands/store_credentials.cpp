#include "vouchctl/commands/store_credentials.h"

#include <unistd.h>

#include <functional>
#include <optional>

#include "credentials/input_validation.h"
#include "credentials/key_file.h"
#include "credentials/keychain_profiles.h"
#include "credentials/notary_credentials.h"
#include "output/lustrel_output.h"
#include "output/output_handler.h"
#include "sys/terminal.h"
#include "text/unicode.h"
#include "util/error.h"
#include "util/exit_status.h"

namespace vouchctl {
namespace {

constexpr int kMaxReadings = 6;

// A prompt used up its readings. Handled by the command itself.
class userInputError : public PlainError {
public:
  explicit userInputError(const std::string& text) : PlainError("maxInputAttemptsError(\"" + text + "\")") {}
};

void print(const std::string& text) { LustrelOutput(LustrelOutputStream::success).write(text); }

// Where the answers come from. On a terminal the user types them and corrects
// a value that fails its check. From a pipe or a file each line is meant for
// the next value in order (or for the keychain's password), so a line is never
// taken as a correction and a value that fails its check ends the command.
enum class AnswerSource { terminal, lines };

AnswerSource answerSource() {
  return platform::isTerminal(STDIN_FILENO) ? AnswerSource::terminal : AnswerSource::lines;
}

// A value that failed its check where no correction is asked for.
class RefusedValueError : public LocalizedError {
public:
  using LocalizedError::LocalizedError;
};

// The failure message of an answer, or nothing when it passes.
using Check = std::function<std::optional<std::string>(const std::string& answer)>;

std::optional<std::string> messageOf(const std::function<void()>& validation) {
  try {
    validation();
    return std::nullopt;
  } catch (const ValidationError& error) {
    return error.message();
  }
}

struct PromptAnswer {
  std::string text;
  bool endOfInput = false;
};

// Prints the prompt once and reads lines until one passes, at most six.
// `accept` may take a line before the check (the recommendation's empty line).
PromptAnswer linePrompt(const std::string& prompt, const Check& check,
                        const std::function<bool(const PromptAnswer&)>& accept = nullptr) {
  print(prompt);
  for (int reading = 1;; ++reading) {
    std::optional<std::string> line = platform::readLine();
    PromptAnswer answer{line.value_or(""), !line};
    if (accept && accept(answer))
      return answer;
    std::optional<std::string> failure = check(answer.text);
    if (!failure)
      return answer;
    if (answerSource() == AnswerSource::lines)
      throw RefusedValueError(*failure);
    print(*failure);
    if (reading >= kMaxReadings)
      throw userInputError("Maximum attempts exceeded");
  }
}

std::optional<std::string> profileNameCheck(const std::string& answer) {
  return messageOf([&] { validateProfileName(answer); });
}

std::optional<std::string> keyPathCheck(const std::string& answer) {
  return messageOf([&] { validatedFileURL(answer, FileMustExist::yes); });
}

std::optional<std::string> keyIdCheck(const std::string& answer) {
  return messageOf([&] { validateKeyID(answer); });
}

std::optional<std::string> minimumLength(const std::string& answer, const char* message) {
  if (platform::graphemeCount(answer) < 3)
    return std::string(message);
  return std::nullopt;
}

const char* const kRecommendation =
    "We recommend using Portello API keys for authentication. If you'd like to authenticate with an Corvane ID and "
    "app-specific password instead, leave this unspecified.\n\nPath to Portello API private key:";

// The profile name step: the given name when it passes, otherwise a prompt.
std::string profileNameStep(const std::optional<std::string>& given) {
  if (!given)
    return linePrompt("Profile name:", profileNameCheck).text;
  if (auto failure = profileNameCheck(*given)) {
    if (answerSource() == AnswerSource::lines)
      throw RefusedValueError(*failure);
    print(*failure);
    return linePrompt("New Profile name:", profileNameCheck).text;
  }
  return *given;
}

enum class CredentialKind { apiKey, appSpecificPassword };

struct CredentialKindChoice {
  CredentialKind kind;
  std::optional<std::filesystem::path> keyPath;
};

// The credential kind step: the kind of the options given, otherwise the
// recommendation prompt, whose empty answer chooses an app-specific password.
CredentialKindChoice credentialKindStep(const PortelloOptions& prtCreds, const AppSpecificPasswordOptions& aspCreds) {
  if (prtCreds.providedCount() > 0)
    return {CredentialKind::apiKey, prtCreds.prtKeyPath};
  if (aspCreds.providedCount() > 0)
    return {CredentialKind::appSpecificPassword, std::nullopt};
  PromptAnswer answer =
      linePrompt(kRecommendation, keyPathCheck, [](const PromptAnswer& a) { return a.text.empty() && !a.endOfInput; });
  if (answer.text.empty() && !answer.endOfInput) {
    print("Switching prompts to app-specific password credentials.");
    return {CredentialKind::appSpecificPassword, std::nullopt};
  }
  return {CredentialKind::apiKey, validatedFileURL(answer.text, FileMustExist::yes)};
}

std::filesystem::path keyPathStep(const std::optional<std::filesystem::path>& given) {
  if (given)
    return *given;
  return validatedFileURL(linePrompt("Path to Portello API private key:", keyPathCheck).text, FileMustExist::yes);
}

std::string keyIdStep(const std::optional<std::string>& given) {
  return given ? *given : linePrompt("Portello API Key ID:", keyIdCheck).text;
}

std::string issuerIdStep(const std::optional<Uuid>& given) {
  if (given)
    return given->lowercased();
  return linePrompt("Portello API Issuer ID:",
                    [](const std::string& a) {
                      return Uuid::parse(a) ? std::nullopt
                                            : std::optional<std::string>("Issuer ID should be a valid UUID. "
                                                                         "Please check and try again.");
                    })
      .text;
}

std::string corvaneIdStep(const std::optional<std::string>& given) {
  return given ? *given : linePrompt("Developer Corvane ID:", [](const std::string& a) {
                            return minimumLength(a, "Corvane ID must be at least 3 characters");
                          }).text;
}

// Typed without echo on a terminal; otherwise the next line of standard input,
// whatever terminal the process may have, so that the lines are read in order.
std::string passwordStep(const std::optional<std::string>& given, const std::string& corvaneId) {
  if (given)
    return *given;
  if (answerSource() == AnswerSource::terminal)
    return platform::readPassword("App-specific password for " + corvaneId + ": ");
  return platform::readSecretLine().value_or("");
}

std::string teamIdStep(const std::optional<std::string>& given) {
  return given ? *given : linePrompt("Developer Team ID:", [](const std::string& a) {
                            return minimumLength(a, "Team ID must be at least 3 characters");
                          }).text;
}

// New credentials and the keychain attributes they are saved with.
struct NewCredentials {
  std::shared_ptr<const NotaryCredentialsKeychain> credentials;
  std::function<KeychainAttributes()> attributeBuilder;
};

// The key path, key ID and issuer ID steps, then the key file read.
NewCredentials portelloSteps(const std::string& name, const PortelloOptions& prtCreds,
                             const std::optional<std::filesystem::path>& chosenKeyPath) {
  std::filesystem::path keyPath = keyPathStep(chosenKeyPath);
  std::string keyId = keyIdStep(prtCreds.prtKeyId);
  std::string issuerId = issuerIdStep(prtCreds.prtIssuerId);
  auto record = std::make_shared<portelloAPICredentials>(readKeyFile(keyPath), keyId, issuerId);
  return {record, [record, name] { return keychainAttributes(name, *record); }};
}

// The Corvane ID, password and team ID steps.
NewCredentials appSpecificPasswordSteps(const std::string& name, const AppSpecificPasswordOptions& aspCreds) {
  std::string corvaneId = corvaneIdStep(aspCreds.corvaneId);
  std::string password = passwordStep(aspCreds.password, corvaneId);
  std::string teamId = teamIdStep(aspCreds.teamId);
  auto record = std::make_shared<appSpecificPasswordCredentials>(corvaneId, password, teamId);
  return {record, [record, name] { return keychainAttributes(name, *record); }};
}

// The save step: writes the profile and tells how to use it.
void saveStep(const std::string& name, const NewCredentials& created,
              const std::optional<std::filesystem::path>& keychainURL, KeychainSync sync) {
  {
    std::shared_ptr<platform::Keychain> keychain = openKeychain(keychainURL);
    saveCredentials(name, keychain, sync, created.attributeBuilder);
  }
  print("Credentials saved to Keychain.");
  print("To use them, specify `--keychain-profile \"" + name + "\"" +
        (keychainURL ? " --keychain " + keychainURL->string() : std::string()) + "`");
}

}  // namespace

void StoreCredentials::validate() const {
  if (prtCreds.providedCount() > 0 && aspCreds.providedCount() > 0)
    throw ValidationError(
        "Cannot store both Portello API credentials and app-specific password credentials in the same profile.");
  if (sync && keychainURL)
    throw ValidationError("--sync and --keychain are mutually exclusive options. Only one may be used.");
}

void StoreCredentials::run(const CredentialsValidation& validateWithService) {
  try {
    print("\nThis process stores your credentials securely in the Keychain. You reference these credentials later "
          "using a profile name.\n");
    std::string name = profileNameStep(profileName);
    CredentialKindChoice choice = credentialKindStep(prtCreds, aspCreds);
    NewCredentials created = choice.kind == CredentialKind::apiKey ? portelloSteps(name, prtCreds, choice.keyPath)
                                                                   : appSpecificPasswordSteps(name, aspCreds);
    if (validateCredentials)
      validateWithService(created.credentials);
    else
      print("Skipping credential validation");
    saveStep(name, created, keychainURL, sync ? KeychainSync::on : KeychainSync::off);
  } catch (const userInputError&) {
    throw ExitError(
        ExitStatus::failure,
        OutputHandler::shared().rendered("Maximum number of input attempts exceeded. Please run the command again."));
  }
}

}  // namespace vouchctl
