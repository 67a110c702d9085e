#include "keychain/keychain.h"

namespace vouchctl::platform {

std::optional<std::string> keychainErrorMessage(const KeychainResult& result) {
  using namespace keychain_status;
  const char* message = nullptr;
  switch (result.code) {
  case success: message = "No error"; break;
  case ioError: message = "An I/O error occurred"; break;
  case parameterError: message = "One or more parameters passed to the keychain were not valid"; break;
  case notAvailable: message = "No keychain is available"; break;
  case readOnly: message = "The keychain cannot be modified"; break;
  case authorizationFailed: message = "The password you entered is not correct"; break;
  case noSuchKeychain: message = "The specified keychain could not be found"; break;
  case invalidKeychain: message = "The specified keychain is not a valid keychain file"; break;
  case duplicateItem: message = "The specified item already exists in the keychain"; break;
  case itemNotFound: message = "The specified item could not be found in the keychain"; break;
  case noDefaultKeychain: message = "A default keychain could not be found"; break;
  case interactionNotAllowed: message = "User interaction is not allowed"; break;
  case decodeError: message = "Unable to decode the provided data"; break;
  default: return std::nullopt;
  }
  std::string text = message;
  if (!result.detail.empty())
    text += ": " + result.detail;
  return text + ".";
}

}  // namespace vouchctl::platform
