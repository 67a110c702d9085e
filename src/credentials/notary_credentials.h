#pragma once
// The credential kinds and how each one authenticates a request.

#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "net/url_request.h"
#include "text/plist.h"
#include "util/error.h"

namespace vouchctl {

// A keychain payload that does not decode into the record: a missing key or
// a value of the wrong type. Shown by its case name.
class CredentialDecodingError : public PlainError {
public:
  using PlainError::PlainError;
};

// A credential that names itself and adds its headers to a request.
class NotaryCredentials {
public:
  virtual ~NotaryCredentials() = default;
  // Key of the cached service token for the app-specific-password kind.
  virtual std::string identifier() const = 0;
  // Adds this credential's headers; fails only for the API-key kind (JWTError
  // or a crypto error), leaving the request unchanged.
  virtual void authenticate(platform::URLRequest& request) const = 0;
  // The type's name, for log lines.
  virtual std::string typeName() const = 0;
  // The reflective description. Shows secrets in clear: never log, print or
  // store it.
  virtual std::string description() const = 0;
};

// The two kinds that can be stored as keychain profiles.
class NotaryCredentialsKeychain : public NotaryCredentials {
public:
  // The keychain item's service attribute: "portello" or "appSpecificPassword".
  virtual std::string service() const = 0;
};

// A developer-portal API key: authenticates with an ES256 bearer token.
struct portelloAPICredentials final : NotaryCredentialsKeychain {
  portelloAPICredentials(std::string privateKey, std::string keyId, std::string issuerId,
                         std::string service = "portello")
      : keyId(std::move(keyId)), issuerId(std::move(issuerId)), privateKey(std::move(privateKey)),
        service_(std::move(service)) {}
  portelloAPICredentials(const portelloAPICredentials&) = default;
  ~portelloAPICredentials() override { platform::secureErase(privateKey); }
  std::string keyId;
  std::string issuerId;
  std::string privateKey;  // the whole key file, PEM text bytes
  std::string service_;

  std::string identifier() const override { return keyId; }
  void authenticate(platform::URLRequest& request) const override;
  std::string typeName() const override { return "portelloAPICredentials"; }
  std::string description() const override;
  std::string service() const override { return service_; }

  // The encoded form: "keyId", "issuerId", "privateKey" (data) and "service".
  platform::PlistDict encoded() const;
  // Requires all four keys with values of the right type; other keys are
  // ignored. Throws CredentialDecodingError.
  static portelloAPICredentials decoded(const platform::PlistValue& value);
};

// Account, app-specific password and team; exchanged for a service token by the
// task manager.
struct appSpecificPasswordCredentials final : NotaryCredentialsKeychain {
  appSpecificPasswordCredentials(std::string corvaneId, std::string password, std::string teamId,
                                 std::string service = "appSpecificPassword")
      : corvaneId(std::move(corvaneId)), password(std::move(password)), teamId(std::move(teamId)),
        service_(std::move(service)) {}
  appSpecificPasswordCredentials(const appSpecificPasswordCredentials&) = default;
  ~appSpecificPasswordCredentials() override { platform::secureErase(password); }
  std::string corvaneId;
  std::string password;
  std::string teamId;
  std::string service_;

  std::string identifier() const override { return teamId + ":" + corvaneId; }
  void authenticate(platform::URLRequest&) const override {}
  std::string typeName() const override { return "appSpecificPasswordCredentials"; }
  std::string description() const override;
  std::string service() const override { return service_; }

  // The encoded form: "corvaneId", "password", "teamId" and "service", all
  // strings.
  platform::PlistDict encoded() const;
  // Requires all four keys as strings; other keys are ignored. Throws
  // CredentialDecodingError.
  static appSpecificPasswordCredentials decoded(const platform::PlistValue& value);
};

// Basic credentials, used only for the token exchange request.
struct basicAuthenticationCredentials final : NotaryCredentials {
  basicAuthenticationCredentials(std::string corvaneId, std::string password, std::string teamId, std::string service)
      : corvaneId(std::move(corvaneId)), password(std::move(password)), teamId(std::move(teamId)),
        service(std::move(service)) {}
  basicAuthenticationCredentials(const basicAuthenticationCredentials&) = default;
  ~basicAuthenticationCredentials() override { platform::secureErase(password); }
  std::string corvaneId;
  std::string password;
  std::string teamId;
  std::string service;

  std::string identifier() const override { return teamId + ":" + corvaneId; }
  void authenticate(platform::URLRequest& request) const override;
  std::string typeName() const override { return "basicAuthenticationCredentials"; }
  std::string description() const override;
};

// The service token obtained by the exchange, sent as a bearer token.
struct webServicesTokenCredentials final : NotaryCredentials {
  webServicesTokenCredentials(std::string corvaneId, std::string token, std::string teamId, std::string service)
      : corvaneId(std::move(corvaneId)), token(std::move(token)), teamId(std::move(teamId)),
        service(std::move(service)) {}
  webServicesTokenCredentials(const webServicesTokenCredentials&) = default;
  ~webServicesTokenCredentials() override { platform::secureErase(token); }
  std::string corvaneId;
  std::string token;
  std::string teamId;
  std::string service;

  std::string identifier() const override { return teamId + ":" + corvaneId; }
  void authenticate(platform::URLRequest& request) const override;
  std::string typeName() const override { return "webServicesTokenCredentials"; }
  std::string description() const override;
};

}  // namespace vouchctl
