#include "credentials/notary_credentials.h"

#include <chrono>
#include <initializer_list>
#include <utility>

#include "credentials/expiring_cache.h"
#include "credentials/token_signer.h"
#include "crypto/crypto.h"
#include "output/lustrel_logger.h"

namespace vouchctl {
namespace {

using Field = std::pair<const char*, std::string>;

// "<type>: (<name>: <value>, ...)", text values unquoted.
std::string reflectiveDescription(const std::string& typeName, std::initializer_list<Field> fields) {
  std::string text = typeName + ": (";
  for (const auto& [name, value] : fields)
    text += std::string(name) + ": " + value + ", ";
  // Each field leaves a trailing ", ", so "T: (a: 1, " is cut back to "T: (a: 1". With no fields
  // the text ends in " (", and the same cut would remove the opening bracket, hence the test.
  if (fields.size() > 0)
    text.resize(text.size() - 2);
  return text + ")";
}

// Returns a reference into `value`, so the caller's plist value has to outlive the use of the
// dictionary.
const platform::PlistDict& dictionaryOf(const platform::PlistValue& value) {
  const auto* dict = std::get_if<platform::PlistDict>(&value.value);
  if (!dict)
    throw CredentialDecodingError("typeMismatch(Dictionary)");
  return *dict;
}

const platform::PlistValue& valueFor(const platform::PlistDict& dict, const std::string& key) {
  auto found = dict.find(key);
  if (found == dict.end())
    throw CredentialDecodingError("keyNotFound(\"" + key + "\")");
  return found->second;
}

std::string stringFor(const platform::PlistDict& dict, const std::string& key) {
  const auto* text = std::get_if<std::string>(&valueFor(dict, key).value);
  if (!text)
    throw CredentialDecodingError("typeMismatch(String, \"" + key + "\")");
  return *text;
}

// Binary values have their own plist type, so a key stored as plain text is reported as a mismatch
// here, not converted.
std::string dataFor(const platform::PlistDict& dict, const std::string& key) {
  const auto* data = std::get_if<platform::PlistData>(&valueFor(dict, key).value);
  if (!data)
    throw CredentialDecodingError("typeMismatch(Data, \"" + key + "\")");
  return data->bytes;
}

// Stands in for the key in descriptions: a 250-byte key file is shown as "250 bytes".
std::string bytesText(const std::string& bytes) { return std::to_string(bytes.size()) + " bytes"; }

}  // namespace

void portelloAPICredentials::authenticate(platform::URLRequest& request) const {
  // A new token is requested to run for 1200 seconds, 20 minutes from now. When generateJWT finds
  // a cached token for this key ID, that token keeps its earlier expiry and this value has no
  // effect.
  std::int64_t expiry = ExpiringCache::currentUnixSecond() + 1200;
  std::string token = generateJWT(privateKey, keyId, issuerId, expiry);
  loggers::authentication().debug("Authenticating request with Portello API credentials. Key ID: " + keyId +
                                  ", Issuer ID: " + issuerId);
  platform::SecretString header("Bearer " + token);
  // The header now carries the token, so the plain local string is wiped before the request is
  // touched.
  platform::secureErase(token);
  request.setHeader("Authorization", header.str());
}

std::string portelloAPICredentials::description() const {
  return reflectiveDescription(
      typeName(),
      {{"keyId", keyId}, {"issuerId", issuerId}, {"privateKey", bytesText(privateKey)}, {"service", service_}});
}

// The key names and value types must stay in step with decoded(). The private key is wrapped in
// PlistData because dataFor accepts nothing else.
platform::PlistDict portelloAPICredentials::encoded() const {
  return {{"keyId", {keyId}},
          {"issuerId", {issuerId}},
          {"privateKey", {platform::PlistData{privateKey}}},
          {"service", {service_}}};
}

portelloAPICredentials portelloAPICredentials::decoded(const platform::PlistValue& value) {
  const auto& dict = dictionaryOf(value);
  std::string keyId = stringFor(dict, "keyId");
  std::string issuerId = stringFor(dict, "issuerId");
  std::string privateKey = dataFor(dict, "privateKey");
  std::string service = stringFor(dict, "service");
  // The constructor takes the private key first, unlike the order of reading above. All four
  // arguments are strings, so a swapped pair would still compile.
  return portelloAPICredentials(std::move(privateKey), std::move(keyId), std::move(issuerId), std::move(service));
}

std::string appSpecificPasswordCredentials::description() const {
  return reflectiveDescription(
      typeName(), {{"corvaneId", corvaneId}, {"password", password}, {"teamId", teamId}, {"service", service_}});
}

platform::PlistDict appSpecificPasswordCredentials::encoded() const {
  return {{"corvaneId", {corvaneId}}, {"password", {password}}, {"teamId", {teamId}}, {"service", {service_}}};
}

appSpecificPasswordCredentials appSpecificPasswordCredentials::decoded(const platform::PlistValue& value) {
  const auto& dict = dictionaryOf(value);
  std::string corvaneId = stringFor(dict, "corvaneId");
  std::string password = stringFor(dict, "password");
  std::string teamId = stringFor(dict, "teamId");
  std::string service = stringFor(dict, "service");
  // The stored service text is passed on explicitly, so a decoded record keeps what was saved and
  // does not fall back to the constructor's default.
  return appSpecificPasswordCredentials(std::move(corvaneId), std::move(password), std::move(teamId),
                                        std::move(service));
}

void basicAuthenticationCredentials::authenticate(platform::URLRequest& request) const {
  loggers::authentication().debug(
      "Authenticating request to '" + request.path() + "' with Basic Auth. Username: " + corvaneId +
      ", Password: " + privacyFiltered(password, LustrelFakePrivacy::isPrivate) + ", Team ID: " + teamId);
  // The password passes through three strings: the pair, its Base64 form and the header. For "a"
  // and "b" these are "a:b", "YTpi" and "Basic YTpi". Each form reveals the password, so each has
  // its own SecretString.
  platform::SecretString pair(corvaneId + ":" + password);
  platform::SecretString encoded(platform::base64Encode(pair.str()));
  platform::SecretString header("Basic " + encoded.str());
  // The pair travels in X-Developer-Authorization, whereas the bearer tokens of the other kinds
  // use Authorization. The team ID is sent beside it because the encoded pair does not contain it.
  request.setHeader("X-Developer-Authorization", header.str());
  request.setHeader("X-Developer-Team-ID", teamId);
}

std::string basicAuthenticationCredentials::description() const {
  return reflectiveDescription(
      typeName(), {{"corvaneId", corvaneId}, {"password", password}, {"teamId", teamId}, {"service", service}});
}

void webServicesTokenCredentials::authenticate(platform::URLRequest& request) const {
  loggers::authentication().debug("Authenticating request to '" + request.path() +
                                  "' with WebServices Token. CorvaneID: " + corvaneId + ", Team ID: " + teamId +
                                  ", Token: " + privacyFiltered(token, LustrelFakePrivacy::isPrivate));
  // The token is sent as it was received; its age is not checked here, so renewing it is up to the
  // caller.
  platform::SecretString header("Bearer " + token);
  request.setHeader("Authorization", header.str());
  request.setHeader("X-Developer-Team-ID", teamId);
}

std::string webServicesTokenCredentials::description() const {
  return reflectiveDescription(typeName(),
                               {{"corvaneId", corvaneId}, {"token", token}, {"teamId", teamId}, {"service", service}});
}

}  // namespace vouchctl
