#include "credentials/keychain_profiles.h"

#include <type_traits>

#include "keychain/keychain.h"
#include "output/lustrel_logger.h"
#include "text/plist.h"
#include "util/constants.h"

namespace vouchctl {
namespace {

namespace attr = keychain_attribute;

const char* caseName(KeychainError::Case c) {
  switch (c) {
  case KeychainError::Case::missingKeychainData: return "missingKeychainData";
  case KeychainError::Case::missingCredentialData: return "missingCredentialData";
  case KeychainError::Case::missingKeychainService: return "missingKeychainService";
  case KeychainError::Case::unexpectedKeychainService: return "unexpectedKeychainService";
  case KeychainError::Case::keychainLocked: return "keychainLocked";
  case KeychainError::Case::keychainNoReadPermission: return "keychainNoReadPermission";
  }
  return "";
}

std::string quotedText(const std::string& text) { return "\"" + text + "\""; }

std::string keychainText(const std::shared_ptr<platform::Keychain>& keychain) {
  if (!keychain)
    return "nil";
  auto path = keychain->path();
  if (!path.ok())
    return "<keychain>";
  return "<keychain " + quotedText(*path.value) + ">";
}

// The error of a failed call, logged by the caller.
KeychainStatusError errorOf(const platform::KeychainResult& result) {
  return keychainError(result.code, platform::keychainErrorMessage(result));
}

std::string errorString(const Error& error) {
  return errorText(error, LustrelFakePrivacy::automatic, RecoverySuggestion::omitted);
}

// Answers null both for an absent key and for a value of another type. The pointer refers into the
// map, so it must not outlive the map or the entry.
const std::string* textValue(const KeychainAttributes& attributes, const char* key) {
  auto found = attributes.find(key);
  if (found == attributes.end())
    return nullptr;
  return std::get_if<std::string>(&found->second);
}

// Keeps "not set" apart from false; saveCredentials passes that difference on to the platform
// update.
std::optional<bool> flagValue(const KeychainAttributes& attributes, const char* key) {
  auto found = attributes.find(key);
  if (found == attributes.end())
    return std::nullopt;
  if (const bool* flag = std::get_if<bool>(&found->second))
    return *flag;
  return std::nullopt;
}

// Carries over only label, account and service. Other entries, such as the class, the match limit
// and the search list, stay in the attribute map, where they show up in log lines; the keychain
// itself is picked by targetKeychain.
platform::KeychainQuery queryOf(const KeychainAttributes& attributes) {
  platform::KeychainQuery query;
  if (const auto* label = textValue(attributes, attr::label))
    query.label = *label;
  if (const auto* account = textValue(attributes, attr::account))
    query.account = *account;
  if (const auto* service = textValue(attributes, attr::service))
    query.service = *service;
  return query;
}

// The items of the other credential kind under the query's profile name. A
// profile name holds one credential, so a save of one kind replaces them.
std::optional<platform::KeychainQuery> otherKindOf(const platform::KeychainQuery& query) {
  auto kind = query.service ? keychainServiceFromRawValue(*query.service) : std::nullopt;
  if (!kind)
    return std::nullopt;
  KeychainService other =
      *kind == KeychainService::portello ? KeychainService::appSpecificPassword : KeychainService::portello;
  return platform::KeychainQuery{query.label, query.account, rawValue(other)};
}

// The keychain the call goes to: the one given, or the user's default keychain.
platform::KeychainAnswer<std::shared_ptr<platform::Keychain>>
targetKeychain(const std::shared_ptr<platform::Keychain>& given) {
  if (given)
    return given;
  return platform::defaultKeychain();
}

// Serves both credential records, needing only their service() and encoded(). The log line names
// the class, label, account and service but leaves out the data, which holds the secret.
template <typename Record>
KeychainAttributes buildAttributes(const std::string& profileName, const Record& credentials) {
  // A known service name comes back from the round trip unchanged; an unknown one is stored as the
  // record gives it.
  auto service = keychainServiceFromRawValue(credentials.service());
  std::string serviceValue = service ? rawValue(*service) : credentials.service();
  std::string encoded = platform::plistBinary(platform::PlistValue{credentials.encoded()});
  KeychainAttributes attributes{
      {attr::data, KeychainBytes{std::move(encoded)}},       {attr::label, std::string(programIdentifier)},
      {attr::account, keychainAccount(profileName)},         {attr::service, serviceValue},
      {attr::itemClass, std::string(attr::genericPassword)},
  };
  loggers::keychain().debug(std::string("Constructed Keychain query, Class: ") + attr::genericPassword +
                            ", Label: " + programIdentifier + ", Account: " + keychainAccount(profileName) +
                            ", Service: " + serviceValue);
  return attributes;
}

}  // namespace

std::optional<KeychainService> keychainServiceFromRawValue(const std::string& rawValue) {
  if (rawValue == "portello")
    return KeychainService::portello;
  if (rawValue == "appSpecificPassword")
    return KeychainService::appSpecificPassword;
  return std::nullopt;
}

std::string rawValue(KeychainService service) {
  return service == KeychainService::portello ? "portello" : "appSpecificPassword";
}

KeychainError KeychainError::missingKeychainData(std::string account) {
  return KeychainError(Case::missingKeychainData, std::move(account));
}
KeychainError KeychainError::missingCredentialData(std::string account) {
  return KeychainError(Case::missingCredentialData, std::move(account));
}
KeychainError KeychainError::missingKeychainService(std::string account) {
  return KeychainError(Case::missingKeychainService, std::move(account));
}
KeychainError KeychainError::unexpectedKeychainService(std::string service) {
  return KeychainError(Case::unexpectedKeychainService, std::move(service));
}
KeychainError KeychainError::keychainLocked(std::string keychainName, std::optional<std::filesystem::path> url) {
  return KeychainError(Case::keychainLocked, std::move(keychainName), std::move(url));
}
KeychainError KeychainError::keychainNoReadPermission(std::string keychainName) {
  return KeychainError(Case::keychainNoReadPermission, std::move(keychainName));
}

// For example, missingCredentialData with the value work gives missingCredentialData(account:
// "work"). The value's label depends on the case, because value_ holds an account, a service or a
// keychain name.
std::string KeychainError::plainText() const {
  std::string text = std::string(caseName(case_)) + "(";
  switch (case_) {
  case Case::missingKeychainData:
  case Case::missingCredentialData:
  case Case::missingKeychainService: text += "account: " + quotedText(value_); break;
  case Case::unexpectedKeychainService: text += "service: " + quotedText(value_); break;
  case Case::keychainLocked:
    text += "keychainName: " + quotedText(value_) +
            ", keychainURL: " + (url_ ? "file://" + url_->string() : std::string("nil"));
    break;
  case Case::keychainNoReadPermission: text += "keychainName: " + quotedText(value_); break;
  }
  return text + ")";
}

// A locked keychain gets the readable sentence only when its file is known; the locked default
// keychain, like the remaining cases, falls back to the plain case text.
std::string KeychainError::description() const {
  if (case_ == Case::keychainNoReadPermission)
    return "You don't have permission to read items from the " + value_ + " keychain";
  if (case_ == Case::keychainLocked && url_)
    return "The " + value_ + " is locked.";
  return plainText();
}

// The advice for a locked keychain depends on the URL: with a file, the user is told how to supply
// its password; without one, how to unlock the login collection. The first locked test must stay
// ahead of the second, which would otherwise catch both. Cases about missing or unexpected item
// contents have no suggestion.
std::optional<std::string> KeychainError::recoverySuggestion() const {
  if (case_ == Case::keychainNoReadPermission)
    return "Open the " + value_ + " keychain in Lockwend and confirm you have permission to read itmes within.";
  if (case_ == Case::keychainLocked && url_)
    return "Run the command on a terminal to type the password of " + url_->string() +
           ", or give the password as one line on standard input.";
  if (case_ == Case::keychainLocked)
    return "Unlock the login collection of the Secret Service: in the desktop's keyring, or in a headless session "
           "by restarting gnome-keyring with the keyring's password on standard input (`gnome-keyring-daemon "
           "--replace --daemonize --unlock`).";
  return std::nullopt;
}

// The numeric status appears only when the keychain gave no message: status 5 then ends in
// "(keychain error 5.)".
std::string KeychainStatusError::description() const {
  if (message_)
    return "An error occurred while accessing the keychain. " + *message_;
  return "The operation couldn't be completed. (keychain error " + std::to_string(status_) + ".)";
}

// The map is ordered, so keys appear sorted and the text is the same for equal maps. A class of
// genericPassword with returnData true gives ["class": "genericPassword", "returnData": true].
std::string attributesText(const KeychainAttributes& attributes) {
  if (attributes.empty())
    return "[:]";
  std::string text = "[";
  bool first = true;
  for (const auto& [key, value] : attributes) {
    if (!first)
      text += ", ";
    first = false;
    text += quotedText(key) + ": ";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            text += quotedText(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            text += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, KeychainBytes>) {
            // Only the length is written, which keeps the credential data out of the logs.
            text += std::to_string(v.bytes.size()) + " bytes";
          } else if constexpr (std::is_same_v<T, std::shared_ptr<platform::Keychain>>) {
            text += keychainText(v);
          } else {
            // The one alternative left is the list of keychains. A new type added to the variant
            // would land here too and needs its own branch above.
            text += "[";
            for (std::size_t i = 0; i < v.size(); ++i)
              text += (i ? ", " : "") + keychainText(v[i]);
            text += "]";
          }
        },
        value);
  }
  return text + "]";
}

std::string keychainAccount(const std::string& profileName) {
  return std::string(programIdentifier) + ".saved-creds." + profileName;
}

KeychainStatusError keychainError(std::int32_t status, const std::optional<std::string>& message) {
  return KeychainStatusError(status, message);
}

std::optional<std::filesystem::path> keychainFileURL(const std::shared_ptr<platform::Keychain>& keychain) {
  std::shared_ptr<platform::Keychain> target = keychain;
  if (!target) {
    loggers::keychain().debug("Getting a reference to the default keychain.");
    auto found = platform::defaultKeychain();
    if (!found.ok()) {
      loggers::keychain().debug("Could not get a reference to the default keychain. " +
                                errorString(errorOf(found.result)));
      return std::nullopt;
    }
    target = std::move(*found.value);
  }
  auto path = target->path();
  if (!path.ok()) {
    loggers::keychain().debug("Could not get the path of the specified keychain. " + errorString(errorOf(path.result)));
    return std::nullopt;
  }
  return std::filesystem::path(*path.value);
}

std::string keychainDisplayName(const std::optional<std::filesystem::path>& url) {
  if (!url)
    return "default";
  return url->filename().string();
}

std::shared_ptr<platform::Keychain> openKeychain(const std::optional<std::filesystem::path>& url) {
  std::shared_ptr<platform::Keychain> keychain;
  if (url) {
    loggers::keychain().debug("Attempting to open the keychain at " + url->string());
    auto opened = platform::openKeychainFile(*url);
    if (!opened.ok()) {
      KeychainStatusError error = errorOf(opened.result);
      loggers::keychain().warning("Could not open keychain \"" + url->filename().string() + "\". " +
                                  errorString(error));
      throw error;
    }
    keychain = std::move(*opened.value);
  }
  auto statusTarget = targetKeychain(keychain);
  platform::KeychainResult result = statusTarget.result;
  unsigned bits = 0;
  if (result.ok()) {
    auto status = (*statusTarget.value)->status();
    result = status.result;
    bits = status.value.value_or(0);
  }
  if (!result.ok()) {
    KeychainStatusError error = errorOf(result);
    loggers::keychain().warning("Could not get status of " + keychainDisplayName(url) + " keychain. " +
                                errorString(error));
    throw error;
  }
  if (!(bits & platform::keychain_status_bits::unlocked))
    throw KeychainError::keychainLocked(keychainDisplayName(url), url);
  if (!(bits & platform::keychain_status_bits::readable))
    throw KeychainError::keychainNoReadPermission(keychainDisplayName(url));
  return keychain;
}

std::shared_ptr<const NotaryCredentialsKeychain> loadCredentials(const std::string& profileName,
                                                                 const std::shared_ptr<platform::Keychain>& keychain) {
  loggers::keychain().debug("Attempting to load Keychain data for profile name: " + profileName);
  KeychainAttributes query{
      {attr::itemClass, std::string(attr::genericPassword)},
      {attr::account, keychainAccount(profileName)},
      {attr::label, std::string(programIdentifier)},
      {attr::matchLimit, std::string("one")},
      {attr::returnAttributes, true},
      {attr::returnData, true},
      {attr::synchronizable, std::string(attr::synchronizableAny)},
  };
  if (keychain)
    query[attr::searchList] = std::vector<std::shared_ptr<platform::Keychain>>{keychain};

  std::optional<platform::KeychainItem> item;
  auto target = targetKeychain(keychain);
  platform::KeychainResult result = target.result;
  if (result.ok()) {
    auto found = (*target.value)->copyMatching(queryOf(query));
    result = found.result;
    item = std::move(found.value);
  }
  if (!result.ok()) {
    KeychainStatusError error = errorOf(result);
    loggers::keychain().warning("Couldn't find keychain item matching " + attributesText(query) + ". " +
                                errorString(error));
    throw error;
  }
  if (!item->data)
    throw KeychainError::missingCredentialData(profileName);
  if (!item->service)
    throw KeychainError::missingKeychainService(profileName);

  std::string lastPiece;
  std::size_t start = 0;
  const std::string& service = *item->service;
  while (start <= service.size()) {
    std::size_t end = service.find('.', start);
    if (end == std::string::npos)
      end = service.size();
    if (end > start)
      lastPiece = service.substr(start, end - start);
    start = end + 1;
  }
  auto kind = keychainServiceFromRawValue(lastPiece);
  if (!kind)
    throw KeychainError::unexpectedKeychainService(service);

  auto payload = platform::plistParse(*item->data);
  if (!payload)
    throw CredentialDecodingError("dataCorrupted(\"The given data was not a valid property list.\")");
  if (*kind == KeychainService::portello)
    return std::make_shared<portelloAPICredentials>(portelloAPICredentials::decoded(*payload));
  return std::make_shared<appSpecificPasswordCredentials>(appSpecificPasswordCredentials::decoded(*payload));
}

KeychainAttributes keychainAttributes(const std::string& profileName, const portelloAPICredentials& credentials) {
  return buildAttributes(profileName, credentials);
}

KeychainAttributes keychainAttributes(const std::string& profileName,
                                      const appSpecificPasswordCredentials& credentials) {
  return buildAttributes(profileName, credentials);
}

// Decides which side of the split in saveCredentials a key falls on: the keys listed here find the
// item, the others are treated as new values. A new attribute that identifies an item must be
// added here.
bool isKeychainQueryAttribute(const std::string& key) {
  return key == attr::searchList || key == attr::label || key == attr::account || key == attr::service ||
         key == attr::itemClass;
}

// Defined as the exact opposite, so that no key falls on both sides or on neither.
bool isKeychainUpdateAttribute(const std::string& key) { return !isKeychainQueryAttribute(key); }

void saveCredentials(const std::string& profileName, const std::shared_ptr<platform::Keychain>& keychain,
                     KeychainSync sync, const std::function<KeychainAttributes()>& attributeBuilder) {
  KeychainAttributes attributes = attributeBuilder();
  std::string displayName = keychainDisplayName(keychainFileURL(keychain));
  loggers::keychain().debug("Adding " + profileName + " to " + displayName + " keychain.");
  attributes[attr::useDataProtectionKeychain] = keychain == nullptr;
  if (keychain)
    attributes[attr::searchList] = std::vector<std::shared_ptr<platform::Keychain>>{keychain};
  if (sync == KeychainSync::on)
    attributes[attr::synchronizable] = true;

  KeychainAttributes query, updateValues;
  for (const auto& [key, value] : attributes)
    (isKeychainQueryAttribute(key) ? query : updateValues)[key] = value;
  query[attr::synchronizable] = std::string(attr::synchronizableAny);
  loggers::keychain().debug("Checking for existing keys that match: " + attributesText(query));
  loggers::keychain().debug("New values if update succeeds: " + privateText("Dictionary<String, Any>"));

  platform::KeychainUpdate update;
  if (auto found = updateValues.find(attr::data); found != updateValues.end())
    if (const auto* bytes = std::get_if<KeychainBytes>(&found->second))
      update.data = bytes->bytes;
  update.synchronizable = flagValue(updateValues, attr::synchronizable);

  std::optional<platform::KeychainQuery> superseded = otherKindOf(queryOf(query));
  if (superseded)
    loggers::keychain().debug("Saving replaces any " + *superseded->service + " item of " + profileName + ".");

  auto target = targetKeychain(keychain);
  platform::KeychainResult result = target.result;
  if (result.ok()) {
    result = (*target.value)->update(queryOf(query), update, superseded);
    if (result.ok()) {
      loggers::keychain().debug("Successfully updated credentials to the " + displayName + " Keychain.");
    } else if (result.code == platform::keychain_status::itemNotFound) {
      if (keychain) {
        attributes.erase(attr::searchList);
        attributes[attr::useKeychain] = keychain;
      }
      platform::KeychainItem item;
      platform::KeychainQuery itemQuery = queryOf(attributes);
      item.label = itemQuery.label;
      item.account = itemQuery.account;
      item.service = itemQuery.service;
      item.data = update.data;
      item.synchronizable = sync == KeychainSync::on;
      result = (*target.value)->add(item, superseded);
      if (result.ok())
        loggers::keychain().debug("Successfully added credentials to the " + displayName + " Keychain.");
    }
  }
  if (!result.ok()) {
    KeychainStatusError error = errorOf(result);
    loggers::keychain().warning("Could not add keyhain item " + profileName + " to the " + displayName + " keychain. " +
                                errorString(error));
    throw error;
  }
}

}  // namespace vouchctl
