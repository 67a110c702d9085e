#pragma once
// The keychain: generic-password items with label, account, service,
// synchronizable flag and secret data, in the user's Secret Service
// collection (the default keychain) or in a keychain file of our own format.
// Operations answer with a result code instead of throwing, as keychain
// services do; 0 is success.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vouchctl::platform {

// Result codes.
namespace keychain_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t ioError = -36;
inline constexpr std::int32_t parameterError = -50;
inline constexpr std::int32_t notAvailable = -25291;
inline constexpr std::int32_t readOnly = -25292;
inline constexpr std::int32_t authorizationFailed = -25293;
inline constexpr std::int32_t noSuchKeychain = -25294;
inline constexpr std::int32_t invalidKeychain = -25295;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t noDefaultKeychain = -25307;
inline constexpr std::int32_t interactionNotAllowed = -25308;
inline constexpr std::int32_t decodeError = -26275;
}  // namespace keychain_status

// The result of a keychain call: its code and, for some failures, what exactly
// went wrong (which file, which service), for the message text.
struct KeychainResult {
  std::int32_t code = keychain_status::success;
  std::string detail;
  bool ok() const { return code == keychain_status::success; }
};

// The result of a keychain call that answers with a value, which it holds
// exactly when the call succeeded.
template <typename Value> struct KeychainAnswer {
  // A failed call (`failure` is not a success).
  KeychainAnswer(KeychainResult failure) : result(std::move(failure)) {}
  KeychainAnswer(Value answer) : value(std::move(answer)) {}
  bool ok() const { return result.ok(); }

  KeychainResult result;
  std::optional<Value> value;
};

// The message text of a result, or nothing for a code the keychain has no
// message for. Includes the result's detail when it has one.
std::optional<std::string> keychainErrorMessage(const KeychainResult& result);

// Status bits of a keychain.
namespace keychain_status_bits {
inline constexpr unsigned unlocked = 1;
inline constexpr unsigned readable = 2;
inline constexpr unsigned writable = 4;
}  // namespace keychain_status_bits

struct KeychainItem {
  std::string label;
  std::string account;
  std::optional<std::string> service;  // absent on items that other programs wrote without one
  std::optional<std::string> data;
  bool synchronizable = false;
};

// Generic-password items with this label and account, and this service when
// one is given; synchronised and local items alike.
struct KeychainQuery {
  std::string label;
  std::string account;
  std::optional<std::string> service;
};

// What an update writes into every matching item. Without `synchronizable`
// the items keep theirs.
struct KeychainUpdate {
  std::string data;
  std::optional<bool> synchronizable;
};

class Keychain {
public:
  virtual ~Keychain() = default;
  // The status bits (keychain_status_bits).
  virtual KeychainAnswer<unsigned> status() = 0;
  // The keychain's path: a file, or the Secret Service collection's object path.
  virtual KeychainAnswer<std::string> path() = 0;
  // The first matching item, with its data. itemNotFound when none matches.
  virtual KeychainAnswer<KeychainItem> copyMatching(const KeychainQuery& query) = 0;
  // Updates every matching item, then removes the items that match
  // `superseded` (those the updated one replaces), in one step where the
  // keychain allows and otherwise only once the update is stored.
  // itemNotFound when none matches; nothing is removed then.
  virtual KeychainResult update(const KeychainQuery& query, const KeychainUpdate& update,
                                const std::optional<KeychainQuery>& superseded) = 0;
  // Adds a new item, then removes the items that match `superseded`, as update does.
  virtual KeychainResult add(const KeychainItem& item, const std::optional<KeychainQuery>& superseded) = 0;
};

// Opens a keychain file and asks for its password: without echo on the
// terminal when standard input is one, else as one line of standard input. At
// end of input, or with an empty answer, the keychain stays locked. An empty
// file is a new keychain whose password is set by its first write. A path
// through symbolic links names the file they lead to: writes replace that
// file, which keeps its owner and mode, and the links stay.
KeychainAnswer<std::shared_ptr<Keychain>> openKeychainFile(const std::filesystem::path& path);

// The user's default keychain: the default collection of the Secret Service
// on the session bus. Never prompts; fails at once when no Secret Service is reachable.
KeychainAnswer<std::shared_ptr<Keychain>> defaultKeychain();

}  // namespace vouchctl::platform
