/*
 * Sorts failures into those worth another attempt and those that are final, and computes the wait
 * between attempts. The classifiers are static and yield a FailureClass; the caller combines it
 * with allowsAnother() and hands its back-off to delay(). delay() advances the random generator
 * without a lock, so one policy object must not be used from several threads at once.
 */
#include "s3/s3_retry_policy.h"

#include <algorithm>
#include <set>

namespace vouchctl::platform::s3 {
namespace {

// Names the SDKs treat as throttling or transient, retried like 5xx replies.
bool isRetryableCode(const std::string& code) {
  static const std::set<std::string> codes = {"Throttling",
                                              "ThrottlingException",
                                              "ThrottledException",
                                              "RequestThrottledException",
                                              "TooManyRequestsException",
                                              "ProvisionedThroughputExceededException",
                                              "TransactionInProgressException",
                                              "RequestLimitExceeded",
                                              "BandwidthLimitExceeded",
                                              "LimitExceededException",
                                              "RequestThrottled",
                                              "SlowDown",
                                              "PriorRequestNotComplete",
                                              "EC2ThrottledException",
                                              "RequestTimeout",
                                              "RequestTimeoutException"};
  return codes.count(code) > 0;
}

}  // namespace

RetryPolicy::RetryPolicy(int maxAttempts, double backoffScale)
    : maxAttempts_(maxAttempts), backoffScale_(backoffScale), random_(std::random_device{}()) {}

FailureClass RetryPolicy::ofTransportFailure(TransportFailure failure) {
  // Failures not named here count as passing ones and are retried.
  bool permanent = failure == TransportFailure::untrustedPeer || failure == TransportFailure::unusableCertificates ||
                   failure == TransportFailure::malformedURL || failure == TransportFailure::unsupportedProtocol;
  return {permanent ? Retry::no : Retry::yes, Backoff::transient};
}

FailureClass RetryPolicy::ofErrorReply(int httpStatus, const std::string& s3Code) {
  FailureClass failure;
  // The code can make a 4xx reply retryable: 400 with RequestTimeout is sent again, 403 with
  // AccessDenied is not.
  if (httpStatus >= 500 || httpStatus == 429 || isRetryableCode(s3Code))
    failure.retry = Retry::yes;
  // The timeout codes are retryable but do not ask for a slower pace, so they keep the shorter
  // back-off. 503 with SlowDown gets the throttling one, a 500 without a listed code the transient
  // one.
  if (httpStatus == 429 || (isRetryableCode(s3Code) && s3Code.find("Timeout") == std::string::npos))
    failure.backoff = Backoff::throttling;
  return failure;
}

std::chrono::steady_clock::duration RetryPolicy::delay(int attempts, Backoff backoff) {
  double base = backoff == Backoff::throttling ? 0.5 : 0.1;
  // The transient ceiling is 0.2 s after attempt 1 and 0.8 s after attempt 3; after attempt 8 it
  // would be 25.6 s and is cut to 20 s. Throttled, it starts at 1 s and reaches the cap after
  // attempt 6. Limiting the exponent to 20 keeps the shift defined for large counts and changes no
  // result, as the cap applies long before.
  double ceiling = std::min(20.0, base * static_cast<double>(1ULL << std::min(attempts, 20)));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  // The scale applies after the cap, so a scale of 0.5 waits at most 10 s.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(jitter(random_) * ceiling * backoffScale_));
}

}  // namespace vouchctl::platform::s3
