#pragma once
// Credential profiles stored as generic-password items in a keychain.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "credentials/notary_credentials.h"
#include "util/error.h"

namespace vouchctl {
namespace platform {
class Keychain;
}

// The credential kind of a profile: the item's service attribute.
enum class KeychainService { portello, appSpecificPassword };
// Exact, case-sensitive match of "portello" or "appSpecificPassword".
std::optional<KeychainService> keychainServiceFromRawValue(const std::string& rawValue);
std::string rawValue(KeychainService service);

// Failures of reading profiles and of the state of a keychain.
class KeychainError : public Error {
public:
  enum class Case {
    missingKeychainData,
    missingCredentialData,
    missingKeychainService,
    unexpectedKeychainService,
    keychainLocked,
    keychainNoReadPermission
  };
  static KeychainError missingKeychainData(std::string account);
  static KeychainError missingCredentialData(std::string account);
  static KeychainError missingKeychainService(std::string account);
  static KeychainError unexpectedKeychainService(std::string service);
  static KeychainError keychainLocked(std::string keychainName, std::optional<std::filesystem::path> keychainURL);
  static KeychainError keychainNoReadPermission(std::string keychainName);

  Case errorCase() const { return case_; }
  std::string description() const override;
  std::optional<std::string> recoverySuggestion() const override;
  // The case name with its values: keychainLocked(keychainName: "default", keychainURL: nil).
  std::string plainText() const;

private:
  KeychainError(Case c, std::string value, std::optional<std::filesystem::path> url = std::nullopt)
      : case_(c), value_(std::move(value)), url_(std::move(url)) {}
  Case case_;
  std::string value_;
  std::optional<std::filesystem::path> url_;
};

// The error of a failing keychain call, carrying its result code:
// "An error occurred while accessing the keychain. " and the keychain's
// message for the code.
class KeychainStatusError : public Error {
public:
  KeychainStatusError(std::int32_t status, std::optional<std::string> message)
      : status_(status), message_(std::move(message)) {}
  std::int32_t status() const { return status_; }
  std::string description() const override;

private:
  std::int32_t status_;
  std::optional<std::string> message_;
};

// A value of a keychain attribute map: text, flag, bytes or a keychain list.
struct KeychainBytes {
  std::string bytes;
};
using KeychainAttributeValue =
    std::variant<std::string, bool, KeychainBytes, std::vector<std::shared_ptr<platform::Keychain>>,
                 std::shared_ptr<platform::Keychain>>;
using KeychainAttributes = std::map<std::string, KeychainAttributeValue>;

namespace keychain_attribute {
inline constexpr const char* itemClass = "class";
inline constexpr const char* label = "label";
inline constexpr const char* account = "account";
inline constexpr const char* service = "service";
inline constexpr const char* data = "data";
inline constexpr const char* synchronizable = "synchronizable";
inline constexpr const char* searchList = "searchList";
inline constexpr const char* useDataProtectionKeychain = "useDataProtectionKeychain";
inline constexpr const char* useKeychain = "useKeychain";
inline constexpr const char* matchLimit = "matchLimit";
inline constexpr const char* returnAttributes = "returnAttributes";
inline constexpr const char* returnData = "returnData";
inline constexpr const char* genericPassword = "genericPassword";
inline constexpr const char* synchronizableAny = "any";
}  // namespace keychain_attribute

// The text form of an attribute map, for log lines (never holds item data).
std::string attributesText(const KeychainAttributes& attributes);

// "<programIdentifier>.saved-creds.<profile name>".
std::string keychainAccount(const std::string& profileName);
// The error object for a failing keychain result.
KeychainStatusError keychainError(std::int32_t status, const std::optional<std::string>& message);
// The file of a keychain reference; for none, the default keychain's path. Never fails.
std::optional<std::filesystem::path> keychainFileURL(const std::shared_ptr<platform::Keychain>& keychain);
// The last path component of the URL, or "default" without one.
std::string keychainDisplayName(const std::optional<std::filesystem::path>& url);

// Opens the keychain file at `url`, or checks the user's default keychain
// when no URL is given (and returns no reference). Throws KeychainError or the
// platform keychain's error.
std::shared_ptr<platform::Keychain> openKeychain(const std::optional<std::filesystem::path>& url);

// The credential stored under the profile name, whichever kind it is. Throws
// KeychainStatusError, KeychainError or CredentialDecodingError.
std::shared_ptr<const NotaryCredentialsKeychain> loadCredentials(const std::string& profileName,
                                                                 const std::shared_ptr<platform::Keychain>& keychain);

// The item attributes of a profile holding the record (data, label, account, service, class).
KeychainAttributes keychainAttributes(const std::string& profileName, const portelloAPICredentials& credentials);
KeychainAttributes keychainAttributes(const std::string& profileName,
                                      const appSpecificPasswordCredentials& credentials);

bool isKeychainQueryAttribute(const std::string& key);
bool isKeychainUpdateAttribute(const std::string& key);

enum class KeychainSync { off, on };

// Updates the profile's item, or adds it when there is none, and removes the
// profile's item of the other credential kind once the new one is stored.
// Throws the builder's error or KeychainStatusError.
void saveCredentials(const std::string& profileName, const std::shared_ptr<platform::Keychain>& keychain,
                     KeychainSync sync, const std::function<KeychainAttributes()>& attributeBuilder);

}  // namespace vouchctl
