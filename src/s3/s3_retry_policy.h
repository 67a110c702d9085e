#pragma once
// Which failed S3 requests are sent again, and after how long: the AWS SDKs'
// standard retry mode (transient and throttling errors, exponential back-off
// with full jitter).

#include <chrono>
#include <random>
#include <string>

#include "net/transport_result.h"

namespace vouchctl::platform::s3 {

// Whether a failed attempt may be made again.
enum class Retry { no, yes };
// Which back-off a retried attempt waits: throttling starts from a larger base.
enum class Backoff { transient, throttling };

struct FailureClass {
  Retry retry = Retry::no;
  Backoff backoff = Backoff::transient;
};

class RetryPolicy {
public:
  // `maxAttempts` counts the first attempt; `backoffScale` (in (0, 1]) shortens every delay, for the
  // time-scale testing aid.
  explicit RetryPolicy(int maxAttempts, double backoffScale = 1);

  // A request that got no reply: certificate problems and bad URLs do not get better by retrying.
  static FailureClass ofTransportFailure(TransportFailure failure);
  // An error reply: 5xx, 429 and the error codes the SDKs treat as throttling or transient.
  static FailureClass ofErrorReply(int httpStatus, const std::string& s3Code);

  // True when a request that failed its `attempts`-th attempt gets another.
  bool allowsAnother(int attempts) const { return attempts < maxAttempts_; }
  // The wait before the retry that follows the `attempts`-th attempt: random up to 0.1 s (0.5 s when
  // throttled) times 2^attempts, at most 20 s; all of it times the back-off scale.
  std::chrono::steady_clock::duration delay(int attempts, Backoff backoff);

private:
  int maxAttempts_;
  double backoffScale_;
  std::mt19937_64 random_;
};

}  // namespace vouchctl::platform::s3
