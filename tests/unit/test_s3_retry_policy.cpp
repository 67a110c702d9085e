#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "s3/s3_retry_policy.h"

namespace vouchctl::platform::s3 {
namespace {

struct ReplyCase {
  int status;
  std::string code;
  Retry retry;
  Backoff backoff;
};

TEST(S3RetryPolicy, ErrorRepliesAreRetriedWhenTransientOrThrottled) {
  const ReplyCase cases[] = {
      {500, "InternalError", Retry::yes, Backoff::transient},
      {503, "SlowDown", Retry::yes, Backoff::throttling},
      {504, "", Retry::yes, Backoff::transient},
      {429, "", Retry::yes, Backoff::throttling},
      {400, "RequestTimeout", Retry::yes, Backoff::transient},
      {400, "ThrottlingException", Retry::yes, Backoff::throttling},
      {400, "BadDigest", Retry::no, Backoff::transient},
      {403, "AccessDenied", Retry::no, Backoff::transient},
      {403, "ExpiredToken", Retry::no, Backoff::transient},
      {404, "NoSuchUpload", Retry::no, Backoff::transient},
  };
  for (const auto& c : cases) {
    FailureClass failure = RetryPolicy::ofErrorReply(c.status, c.code);
    EXPECT_EQ(failure.retry, c.retry) << c.status << " " << c.code;
    EXPECT_EQ(failure.backoff, c.backoff) << c.status << " " << c.code;
  }
}

TEST(S3RetryPolicy, TransportFailuresAreRetriedUnlessRetryingCannotHelp) {
  const std::pair<TransportFailure, Retry> cases[] = {
      {TransportFailure::other, Retry::yes},        {TransportFailure::timedOut, Retry::yes},
      {TransportFailure::untrustedPeer, Retry::no}, {TransportFailure::unusableCertificates, Retry::no},
      {TransportFailure::malformedURL, Retry::no},  {TransportFailure::unsupportedProtocol, Retry::no},
  };
  for (const auto& [failure, retry] : cases)
    EXPECT_EQ(RetryPolicy::ofTransportFailure(failure).retry, retry) << static_cast<int>(failure);
}

TEST(S3RetryPolicy, AttemptsCountTheFirstOne) {
  RetryPolicy policy(3);
  EXPECT_TRUE(policy.allowsAnother(1));
  EXPECT_TRUE(policy.allowsAnother(2));
  EXPECT_FALSE(policy.allowsAnother(3));
}

TEST(S3RetryPolicy, DelaysStayUnderTheirCeiling) {
  using std::chrono::duration;
  struct DelayCase {
    int attempts;
    Backoff backoff;
    double ceilingSeconds;  // base times 2^attempts, at most 20 s
  };
  const DelayCase cases[] = {
      {1, Backoff::transient, 0.2},  {3, Backoff::transient, 0.8},   {1, Backoff::throttling, 1.0},
      {4, Backoff::throttling, 8.0}, {10, Backoff::transient, 20.0}, {64, Backoff::throttling, 20.0},
  };
  RetryPolicy policy(3);
  for (const auto& c : cases) {
    for (int draw = 0; draw < 200; ++draw) {
      double seconds = duration<double>(policy.delay(c.attempts, c.backoff)).count();
      ASSERT_GE(seconds, 0.0);
      ASSERT_LE(seconds, c.ceilingSeconds) << "attempt " << c.attempts;
    }
  }
}

TEST(S3RetryPolicy, TheBackoffScaleShortensEveryDelay) {
  using std::chrono::duration;
  RetryPolicy policy(3, 0.1);
  double longest = 0;
  for (int draw = 0; draw < 200; ++draw) {
    double seconds = duration<double>(policy.delay(64, Backoff::throttling)).count();
    ASSERT_GE(seconds, 0.0);
    ASSERT_LE(seconds, 2.0);
    longest = std::max(longest, seconds);
  }
  EXPECT_GT(longest, 1.0) << "the jitter still spreads over the whole scaled range";
}

}  // namespace
}  // namespace vouchctl::platform::s3
