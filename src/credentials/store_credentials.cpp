#include <functional>
#include <optional>

#include "credentials/key_file.h"
#include "credentials/keychain_profiles.h"
#include "credentials/notary_credentials.h"
#include "credentials/store_credentials_validation.h"
#include "output/lustrel_output.h"
#include "output/output_handler.h"
#include "platform/terminal.h"
#include "platform/unicode.h"
#include "vouchctl/cli_options/validators.h"
#include "vouchctl/commands.h"
#include "core/error.h"
#include "core/exit_status.h"

namespace vouchctl {
namespace {

// Counts lines read by one prompt, not by the whole command; the next prompt starts again at one.
constexpr int kMaxReadings = 6;

// A prompt used up its readings. Handled by the command itself.
class userInputError : public PlainError {
public:
  explicit userInputError(const std::string& text) : PlainError("maxInputAttemptsError(\"" + text + "\")") {}
};

void print(const std::string& text) { LustrelOutput(LustrelOutputStream::success).write(text); }

// The failure message of an answer, or nothing when it passes.
using Check = std::function<std::optional<std::string>(const std::string& answer)>;

// Adapts validators that throw to the Check form, where nothing means success. Only
// ValidationError becomes a message; other exceptions pass through and end the prompt.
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
  // Tells a closed input from an empty line, since both give empty text.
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
    // Runs before the check so that an answer with a special meaning, such as an empty line, is
    // not judged as ordinary input.
    if (accept && accept(answer))
      return answer;
    // At end of input the check sees empty text. If it fails, that counts as a reading too, so a
    // closed input cannot keep the loop going.
    std::optional<std::string> failure = check(answer.text);
    if (!failure)
      return answer;
    print(*failure);
    // Tested after the message is printed: answers one to five lead to another reading, while the
    // sixth rejected answer shows its failure and then throws.
    if (reading >= kMaxReadings)
      throw userInputError("Maximum attempts exceeded");
  }
}

std::optional<std::string> profileNameCheck(const std::string& answer) {
  return messageOf([&] { validateProfileName(answer); });
}

// Keeps only the verdict. The resulting path is dropped, so run() calls validatedFileURL again on
// the accepted text.
std::optional<std::string> keyPathCheck(const std::string& answer) {
  return messageOf([&] { validatedFileURL(answer, FileMustExist::yes); });
}

std::optional<std::string> keyIdCheck(const std::string& answer) {
  return messageOf([&] { validateKeyID(answer); });
}

// Counts characters as a reader sees them, not bytes: "éé" takes at least four bytes in UTF-8 but
// counts as two and is refused.
std::optional<std::string> minimumLength(const std::string& answer, const char* message) {
  if (platform::graphemeCount(answer) < 3)
    return std::string(message);
  return std::nullopt;
}

const char* const kRecommendation =
    "We recommend using Portello API keys for authentication. If you'd like to authenticate with an Corvane ID and "
    "app-specific password instead, leave this unspecified.\n\nPath to Portello API private key:";

}  // namespace

// run() looks at the API-key options first, so without the first test a mixed command line would
// silently ignore the password options.
void StoreCredentials::validate() const {
  if (prtCreds.providedCount() > 0 && aspCreds.providedCount() > 0)
    throw ValidationError(
        "Cannot store both Portello API credentials and app-specific password credentials in the same profile.");
  if (sync && keychainURL)
    throw ValidationError("--sync and --keychain are mutually exclusive options. Only one may be used.");
}

void StoreCredentials::run() {
  try {
    print("\nThis process stores your credentials securely in the Keychain. You reference these credentials later "
          "using a profile name.\n");

    std::string name;
    if (profileName) {
      // A bad name from the command line is not fatal: its failure is printed and the user is
      // asked for another. That attempt does not use up one of the prompt's six readings.
      if (auto failure = profileNameCheck(*profileName)) {
        print(*failure);
        name = linePrompt("New Profile name:", profileNameCheck).text;
      } else {
        name = *profileName;
      }
    } else {
      name = linePrompt("Profile name:", profileNameCheck).text;
    }

    enum class Kind { apiKey, appSpecificPassword };
    Kind kind;
    std::optional<std::filesystem::path> keyPath = prtCreds.prtKeyPath;
    // One option of a kind is enough to choose it; the missing values of that kind are asked for
    // below.
    if (prtCreds.providedCount() > 0) {
      kind = Kind::apiKey;
    } else if (aspCreds.providedCount() > 0) {
      kind = Kind::appSpecificPassword;
    } else {
      PromptAnswer answer = linePrompt(kRecommendation, keyPathCheck,
                                       [](const PromptAnswer& a) { return a.text.empty() && !a.endOfInput; });
      // linePrompt does not report whether `accept` or the check took the answer, so the same
      // condition is tested again. Only a real empty line switches kinds; an ended input does not
      // count as that choice.
      if (answer.text.empty() && !answer.endOfInput) {
        print("Switching prompts to app-specific password credentials.");
        kind = Kind::appSpecificPassword;
      } else {
        keyPath = validatedFileURL(answer.text, FileMustExist::yes);
        kind = Kind::apiKey;
      }
    }

    std::shared_ptr<const NotaryCredentialsKeychain> credentials;
    // Built per branch because keychainAttributes is given the concrete record, while
    // `credentials` knows only the base type. The closure shares ownership of the record and
    // copies the name, so it does not depend on the branch's locals.
    std::function<KeychainAttributes()> attributeBuilder;
    if (kind == Kind::apiKey) {
      if (!keyPath)
        keyPath =
            validatedFileURL(linePrompt("Path to Portello API private key:", keyPathCheck).text, FileMustExist::yes);
      std::string keyId = prtCreds.prtKeyId ? *prtCreds.prtKeyId : linePrompt("Portello API Key ID:", keyIdCheck).text;
      std::string issuerId = prtCreds.prtIssuerId
                                 ? prtCreds.prtIssuerId->lowercased()
                                 : linePrompt("Portello API Issuer ID:", [](const std::string& a) {
                                     return Uuid::parse(a)
                                                ? std::nullopt
                                                : std::optional<std::string>("Issuer ID should be a valid UUID. "
                                                                             "Please check and try again.");
                                   }).text;
      auto record = std::make_shared<portelloAPICredentials>(readKeyFile(*keyPath), keyId, issuerId);
      credentials = record;
      attributeBuilder = [record, name] { return keychainAttributes(name, *record); };
    } else {
      std::string corvaneId = aspCreds.corvaneId
                                  ? *aspCreds.corvaneId
                                  : linePrompt("Developer Corvane ID:", [](const std::string& a) {
                                      return minimumLength(a, "Corvane ID must be at least 3 characters");
                                    }).text;
      // Asked outside linePrompt, so it has no check and no repeated readings.
      std::string password = aspCreds.password
                                 ? *aspCreds.password
                                 : platform::readPassword("App-specific password for " + corvaneId + ": ");
      std::string teamId =
          aspCreds.teamId ? *aspCreds.teamId : linePrompt("Developer Team ID:", [](const std::string& a) {
                                                 return minimumLength(a, "Team ID must be at least 3 characters");
                                               }).text;
      auto record = std::make_shared<appSpecificPasswordCredentials>(corvaneId, password, teamId);
      credentials = record;
      attributeBuilder = [record, name] { return keychainAttributes(name, *record); };
    }

    // Must precede saving: rejected credentials leave by ProcessExit, which the handler below does
    // not catch, and so are not stored.
    if (validateCredentials)
      validateCredentialsWithService(credentials);
    else
      print("Skipping credential validation");

    {
      // Opened only after the prompts and validation are done. The inner block drops this
      // reference to the keychain before the closing messages are printed.
      std::shared_ptr<platform::Keychain> keychain = openKeychain(keychainURL);
      saveCredentials(name, keychain, sync ? KeychainSync::on : KeychainSync::off, attributeBuilder);
    }
    print("Credentials saved to Keychain.");
    // A chosen keychain file is repeated in the hint, because the profile name alone would not say
    // where the item was saved.
    print("To use them, specify `--keychain-profile \"" + name + "\"" +
          (keychainURL ? " --keychain " + keychainURL->string() : std::string()) + "`");
  } catch (const userInputError&) {
    // Only exhausted prompts end up here; validation, key file and keychain errors go on to the
    // caller.
    OutputHandler::shared().add("Maximum number of input attempts exceeded. Please run the command again.", {}, {},
                                true, LustrelOutputStream::fail);
    throw ProcessExit(ExitStatus::failure);
  }
}

}  // namespace vouchctl
