// A keychain item as another program may have left it: the first line of the
// input is the item's service attribute, the rest its data (a property list of
// a credential record). Reading the profile gives a credential or one of the
// profile reader's own errors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "credentials/keychain_profiles.h"
#include "credentials/notary_credentials.h"
#include "keychain/keychain.h"
#include "text/plist.h"
#include "util/error.h"

namespace {

class OneItemKeychain final : public vouchctl::platform::Keychain {
public:
  explicit OneItemKeychain(vouchctl::platform::KeychainItem item) : item_(std::move(item)) {}
  vouchctl::platform::KeychainAnswer<unsigned> status() override {
    return vouchctl::platform::keychain_status_bits::unlocked | vouchctl::platform::keychain_status_bits::readable;
  }
  vouchctl::platform::KeychainAnswer<std::string> path() override { return std::string("/nonexistent/fuzz.keychain"); }
  vouchctl::platform::KeychainAnswer<vouchctl::platform::KeychainItem>
  copyMatching(const vouchctl::platform::KeychainQuery& query) override {
    vouchctl::platform::KeychainItem item = item_;
    item.label = query.label;
    item.account = query.account;
    return item;
  }
  vouchctl::platform::KeychainResult update(const vouchctl::platform::KeychainQuery&,
                                            const vouchctl::platform::KeychainUpdate&,
                                            const std::optional<vouchctl::platform::KeychainQuery>&) override {
    return {vouchctl::platform::keychain_status::readOnly, ""};
  }
  vouchctl::platform::KeychainResult add(const vouchctl::platform::KeychainItem&,
                                         const std::optional<vouchctl::platform::KeychainQuery>&) override {
    return {vouchctl::platform::keychain_status::readOnly, ""};
  }

private:
  vouchctl::platform::KeychainItem item_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto newline = bytes.find('\n');
  vouchctl::platform::KeychainItem item;
  if (newline != std::string::npos) {
    item.service = bytes.substr(0, newline);
    item.data = bytes.substr(newline + 1);
  } else {
    item.data = bytes;
  }

  // The record decoders on the property list straight away, whatever the service says.
  if (auto value = vouchctl::platform::plistParse(*item.data)) {
    try {
      vouchctl::portelloAPICredentials::decoded(*value).description();
    } catch (const vouchctl::CredentialDecodingError&) {
    }
    try {
      vouchctl::appSpecificPasswordCredentials::decoded(*value).description();
    } catch (const vouchctl::CredentialDecodingError&) {
    }
  }

  try {
    auto credentials = vouchctl::loadCredentials("fuzz", std::make_shared<OneItemKeychain>(item));
    if (!credentials)
      __builtin_trap();
  } catch (const vouchctl::Error& error) {
    error.description();
  }
  return 0;
}
