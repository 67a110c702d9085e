#include "s3/sigv4.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "crypto/crypto.h"
#include "util/format.h"

namespace vouchctl::platform::s3 {
namespace {

std::string lower(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& value) {
  auto begin = value.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return "";
  auto end = value.find_last_not_of(" \t");
  std::string text = value.substr(begin, end - begin + 1);
  // Sequential spaces inside a value collapse to one.
  std::string result;
  for (char c : text) {
    if (c == ' ' && !result.empty() && result.back() == ' ')
      continue;
    result.push_back(c);
  }
  return result;
}

}  // namespace

std::string uriEncode(const std::string& text, Slash slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (slash == Slash::kept && c == '/')) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return encoded;
}

std::string canonicalQueryString(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [key, value] : query) {
    key = uriEncode(key, Slash::encoded);
    value = uriEncode(value, Slash::encoded);
  }
  std::sort(query.begin(), query.end());
  std::string text;
  for (const auto& [key, value] : query) {
    if (!text.empty())
      text += '&';
    text += key + "=" + value;
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> signedHeaders(const SigningRequest& request,
                                                               const AWSCredentials& credentials,
                                                               const std::string& region, std::time_t now) {
  const auto time = std::chrono::system_clock::from_time_t(now);
  const std::string amzDate = dateText(time, DateFormat::basic);
  const std::string date = dateText(time, DateFormat::basicDay);

  std::vector<std::pair<std::string, std::string>> headers = {
      {"host", request.host}, {"x-amz-content-sha256", request.payloadSha256Hex}, {"x-amz-date", amzDate}};
  if (!credentials.sessionToken.empty())
    headers.emplace_back("x-amz-security-token", credentials.sessionToken);
  for (const auto& [name, value] : request.headers)
    headers.emplace_back(lower(name), trimmed(value));
  std::sort(headers.begin(), headers.end());

  std::string canonicalHeaders, signedNames;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedNames.empty())
      signedNames += ';';
    signedNames += name;
  }
  std::string canonicalRequest = request.method + "\n" + request.canonicalPath + "\n" +
                                 canonicalQueryString(request.query) + "\n" + canonicalHeaders + "\n" + signedNames +
                                 "\n" + request.payloadSha256Hex;
  std::string scope = std::string(date) + "/" + region + "/s3/aws4_request";
  std::string stringToSign =
      std::string("AWS4-HMAC-SHA256\n") + amzDate + "\n" + scope + "\n" + hexEncode(sha256(canonicalRequest));

  // Each step's key signs for the whole day: none outlives this call.
  SecretString secret("AWS4" + credentials.secretAccessKey);
  SecretString dateKey(hmacSHA256(secret.str(), date));
  SecretString regionKey(hmacSHA256(dateKey.str(), region));
  SecretString serviceKey(hmacSHA256(regionKey.str(), "s3"));
  SecretString signingKey(hmacSHA256(serviceKey.str(), "aws4_request"));
  std::string signature = hexEncode(hmacSHA256(signingKey.str(), stringToSign));

  headers.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyId + "/" + scope +
                                            ", SignedHeaders=" + signedNames + ", Signature=" + signature);
  return headers;
}

}  // namespace vouchctl::platform::s3
