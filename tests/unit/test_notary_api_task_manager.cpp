// The task table: ids, retries with their delays, the token exchange and the
// hand-off, over a substitute URL session that answers at once.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "credentials/expiring_cache.h"
#include "credentials/notary_credentials.h"
#include "notary_api/decoding_error.h"
#include "notary_api/endpoint_operations.h"
#include "notary_api/task_manager.h"
#include "notary_api/task_manager_error.h"
#include "output/lustrel_logger.h"
#include "unit/support/fake_file_manager.h"
#include "unit/support/fake_url_session.h"
#include "unit/support/scoped_environment_variable.h"
#include "util/error.h"
#include "util/time_scale.h"

using namespace vouchctl;
using vouchctl::testing::FakeReply;
using vouchctl::testing::FakeURLSession;
using namespace std::chrono_literals;

namespace {

const std::string base = "https://notary.test.example/notary/v2/";

struct TestCredentials final : NotaryCredentials {
  explicit TestCredentials(bool fails = false) : fails(fails) {}
  bool fails;
  mutable std::atomic<int> uses{0};
  std::string identifier() const override { return "test"; }
  void authenticate(platform::URLRequest& request) const override {
    if (fails)
      throw LocalizedError("cannot sign");
    request.setHeader("Authorization", "Bearer test-" + std::to_string(++uses));
  }
  std::string typeName() const override { return "TestCredentials"; }
  std::string description() const override { return "TestCredentials"; }
};

std::string pathOf(const platform::URLRequest& request) { return request.path(); }

struct Harness {
  explicit Harness(FakeURLSession::Script script,
                   std::shared_ptr<const NotaryCredentials> credentials = std::make_shared<TestCredentials>())
      : session(std::make_shared<FakeURLSession>(std::move(script))),
        manager(std::make_unique<NotaryAPI>(session, base), std::move(credentials)) {}
  std::shared_ptr<FakeURLSession> session;
  APITaskManager manager;
};

FakeReply statusReply(long status, std::string body = R"({"errors":[]})") { return FakeReply{status, body, {}, {}}; }

}  // namespace

TEST(TaskManager, TemporaryErrorsAreRetriedWithGrowingDelaysAndTheNewestAttemptIsReported) {
  for (long status : {429L, 500L, 501L, 502L, 503L, 504L}) {
    Harness h([&](const platform::URLRequest&) { return statusReply(status); });
    NotaryAPIResult result = validateCredentials(h.manager);
    ASSERT_FALSE(result.isSuccess());
    EXPECT_EQ(result.error().statusCode(), status);
    auto sent = h.session->sent();
    ASSERT_EQ(sent.size(), 3u) << status;
    EXPECT_EQ(sent[0].delay, 0s);
    EXPECT_EQ(sent[1].delay, 4s);
    EXPECT_EQ(sent[2].delay, 9s);
    auto first = h.manager.task(1, FollowRetries::no);
    auto newest = h.manager.task(1, FollowRetries::yes);
    ASSERT_TRUE(first && newest);
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(first->retriedAsTaskId, 2);
    EXPECT_EQ(newest->id, 3);
    EXPECT_EQ(newest->attemptNum, 3);
    EXPECT_EQ(newest->retryOfTaskId, 2);
    EXPECT_EQ(h.manager.task(2, FollowRetries::no)->retryOfTaskId, 1);
    EXPECT_TRUE(h.manager.allTasksComplete());
  }
}

TEST(TaskManager, RetriedRequestIsAuthenticatedAgainAndMaySucceed) {
  std::atomic<int> calls{0};
  auto credentials = std::make_shared<TestCredentials>();
  Harness h(
      [&](const platform::URLRequest&) {
        return ++calls == 1 ? statusReply(503) : FakeReply{200, R"({"data":{}})", {}, {}};
      },
      credentials);
  // Through the table itself: an operation's result makes the table forget the requests.
  TaskId id = h.manager.get("test", {}, {});
  h.manager.startLoop();
  auto newest = h.manager.task(id, FollowRetries::yes);
  ASSERT_TRUE(newest && newest->result && newest->result->isSuccess());
  EXPECT_EQ(newest->result->dictionary()["statusCode"], 200);
  auto sent = h.session->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.header("Authorization"), "Bearer test-1");
  EXPECT_EQ(sent[1].request.header("Authorization"), "Bearer test-2");
  // The stored request is the one taken before re-authentication.
  ASSERT_TRUE(h.manager.task(2, FollowRetries::no)->request);
  EXPECT_EQ(h.manager.task(2, FollowRetries::no)->request->header("Authorization"), "Bearer test-1");
}

TEST(TaskManager, OtherFailuresAndSuccessesAreNotRetried) {
  std::vector<FakeReply> replies = {
      statusReply(400),
      statusReply(401),
      statusReply(403),
      statusReply(404),
      statusReply(201),
      FakeReply{200, R"({"statusCode":503})", {}, {}},
      FakeReply{0, "", {}, platform::URLError(7, "Couldn't connect to server"), true},
      FakeReply{200, "not json", {}, {}},
  };
  for (const auto& reply : replies) {
    Harness h([&](const platform::URLRequest&) { return reply; });
    validateCredentials(h.manager);
    EXPECT_EQ(h.session->sent().size(), 1u) << reply.status << " " << reply.body;
  }
}

TEST(TaskManager, TransportErrorWithATemporaryStatusIsRetried) {
  Harness h([&](const platform::URLRequest&) {
    return FakeReply{502, "", {}, platform::URLError(56, "Failure when receiving data from the peer")};
  });
  NotaryAPIResult result = validateCredentials(h.manager);
  ASSERT_FALSE(result.isSuccess());
  EXPECT_EQ(result.error().errorCase(), NotaryAPIError::Case::HTTPError);
  EXPECT_EQ(h.session->sent().size(), 3u);
}

TEST(TaskManager, IdsAreUsedUpByRequestsThatCannotBeBuiltOrAuthenticated) {
  Harness h([&](const platform::URLRequest&) { return FakeReply{}; });
  EXPECT_FALSE(h.manager.allTasksComplete());
  h.manager.startLoop();  // an empty table returns at once
  EXPECT_EQ(h.manager.get("bad endpoint", {}, {}), 1);
  h.manager.startLoop();
  EXPECT_FALSE(h.manager.task(1, FollowRetries::yes));
  EXPECT_TRUE(validateCredentials(h.manager).isSuccess());  // id 2
  EXPECT_EQ(h.manager.get("test", {}, {}), 3);
  h.manager.startLoop();
  EXPECT_TRUE(h.manager.allTasksComplete());

  Harness failing([&](const platform::URLRequest&) { return FakeReply{}; }, std::make_shared<TestCredentials>(true));
  EXPECT_THROW(failing.manager.get("test", {}, {}), LocalizedError);
  EXPECT_FALSE(failing.manager.task(1, FollowRetries::no));
  EXPECT_EQ(failing.manager.get("bad endpoint", {}, {}), 2);
  EXPECT_TRUE(failing.session->sent().empty());
}

TEST(TaskManager, MissingTaskIsReportedWithTheFirstIdAndTheEndpoint) {
  // A base URL that cannot form a URL: every request fails to build.
  auto session = std::make_shared<FakeURLSession>([](const platform::URLRequest&) { return FakeReply{}; });
  APITaskManager broken(std::make_unique<NotaryAPI>(session, "no base url/"), std::make_shared<TestCredentials>());
  try {
    validateCredentials(broken);
    FAIL();
  } catch (const TaskManagerError& error) {
    EXPECT_EQ(error.description(), "Unable to find API request response with task ID 1 for GET test.");
    EXPECT_EQ(*error.recoverySuggestion(),
              "This is unexpected, and the user should file a bug report if the problem persists after retrying.");
  }
}

TEST(TaskManager, CompletionBeforeTheWaitIsNotLost) {
  Harness h([&](const platform::URLRequest&) { return FakeReply{}; });
  TaskId id = h.manager.get("test", {}, {});
  while (!h.manager.allTasksComplete())
    std::this_thread::sleep_for(1ms);
  h.manager.startLoop();  // "Tasks already complete": returns without waiting
  EXPECT_TRUE(h.manager.task(id, FollowRetries::yes)->result->isSuccess());
}

TEST(TaskManager, DownloadsAreNeverAuthenticatedAlsoWhenRetried) {
  std::atomic<int> calls{0};
  Harness h([&](const platform::URLRequest&) {
    return ++calls == 1 ? FakeReply{503, "", {}, platform::URLError(56, "Connection reset")}
                        : FakeReply{200, R"({"log":1})", {}, {}};
  });
  auto path = std::filesystem::temp_directory_path() / ("vouchctl-download-" + std::to_string(getpid()) + ".json");
  NotaryAPIResult result = downloadSubmissionLog("https://logs.test.example/x?sig=1", path, h.manager);
  ASSERT_TRUE(result.isSuccess());
  auto sent = h.session->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_FALSE(request.request.header("Authorization"));
    EXPECT_FALSE(request.request.header("Content-Type"));
  }
  EXPECT_EQ(sent[1].delay, 4s);
  std::filesystem::remove(path);
}

TEST(TaskManager, ATimeScaleShortensTheRetryDelaysAndTheRequestLimits) {
  vouchctl::testing::ScopedEnvironmentVariable scale(platform::timeScaleVariable, "0.1");
  Harness h([&](const platform::URLRequest&) { return statusReply(503); });
  ASSERT_FALSE(validateCredentials(h.manager).isSuccess());
  auto sent = h.session->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].delay, 0ms);
  EXPECT_EQ(sent[1].delay, 400ms);
  EXPECT_EQ(sent[2].delay, 900ms);
  for (const auto& request : sent) {
    EXPECT_DOUBLE_EQ(request.request.timeoutSeconds, 6);
    EXPECT_DOUBLE_EQ(request.request.totalTimeoutSeconds, 12);
  }
  auto download = NotaryAPI(h.session, base).makeDownloadRequest("https://logs.test.example/x?sig=1");
  EXPECT_DOUBLE_EQ(download.timeoutSeconds, 6);
  EXPECT_DOUBLE_EQ(download.totalTimeoutSeconds, 60);
}

TEST(TaskManager, WithoutATimeScaleTheRequestsHaveTheirFullLimits) {
  vouchctl::testing::ScopedEnvironmentVariable scale(platform::timeScaleVariable, "2");
  Harness h([&](const platform::URLRequest&) { return statusReply(200, R"({"data":[]})"); });
  validateCredentials(h.manager);
  auto sent = h.session->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_DOUBLE_EQ(sent[0].request.timeoutSeconds, 60);
  EXPECT_DOUBLE_EQ(sent[0].request.totalTimeoutSeconds, 120);
}

TEST(TaskManager, ALogThatCannotBeWrittenIsTheUsersError) {
  Harness h([&](const platform::URLRequest&) { return FakeReply{200, R"({"log":1})", {}, {}}; });
  auto path = std::filesystem::temp_directory_path() / ("vouchctl-full-" + std::to_string(getpid()) + ".json");
  vouchctl::testing::FaultyFileManager files;
  files.writeError = ENOSPC;
  NotaryAPIResult result = downloadSubmissionLog("https://logs.test.example/x?sig=1", path, h.manager);
  ASSERT_FALSE(result.isSuccess());
  EXPECT_EQ(result.error().errorCase(), NotaryAPIError::Case::dataWriteError);
  EXPECT_EQ(errorText(result.error(), LustrelFakePrivacy::automatic, RecoverySuggestion::appended),
            "Couldn't write the log to " + path.string() + ": No space left on device");
  EXPECT_FALSE(std::filesystem::exists(path));
}

namespace {

std::string tokenReply(const std::string& token) { return R"({"data":{"attributes":{"token":")" + token + R"("}}})"; }

std::shared_ptr<appSpecificPasswordCredentials> aspCredentials(const std::string& account) {
  return std::make_shared<appSpecificPasswordCredentials>(account, "app-pass", "TEAM123456");
}

}  // namespace

TEST(TaskManager, AppSpecificPasswordIsExchangedOnceAndTheTokenUsedAfterwards) {
  auto credentials = aspCredentials("once@example.test");
  std::atomic<int> exchanges{0};
  Harness h(
      [&](const platform::URLRequest& request) {
        if (pathOf(request) == "/notary/v2/asp")
          return FakeReply{200, tokenReply("tok-" + std::to_string(++exchanges)), {}, {}};
        return FakeReply{};
      },
      credentials);
  ASSERT_TRUE(validateCredentials(h.manager).isSuccess());
  ASSERT_TRUE(validateCredentials(h.manager).isSuccess());
  auto sent = h.session->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(pathOf(sent[0].request), "/notary/v2/asp");
  EXPECT_EQ(sent[0].request.header("X-Developer-Authorization"), "Basic b25jZUBleGFtcGxlLnRlc3Q6YXBwLXBhc3M=");
  EXPECT_EQ(sent[0].request.header("X-Developer-Team-ID"), "TEAM123456");
  EXPECT_FALSE(sent[0].request.header("Authorization"));
  for (int i : {1, 2}) {
    EXPECT_EQ(sent[i].request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[i].request.header("X-Developer-Team-ID"), "TEAM123456");
  }
  // The outer request took id 1, the exchange id 2.
  EXPECT_EQ(h.manager.task(1, FollowRetries::no)->endpoint, "test");
  EXPECT_EQ(h.manager.task(2, FollowRetries::no)->endpoint, "asp");
  EXPECT_TRUE(h.manager.task(2, FollowRetries::no)->shouldEndLoop);

  // A second manager of the same process finds the token in the cache.
  Harness again([&](const platform::URLRequest&) { return FakeReply{}; }, credentials);
  ASSERT_TRUE(validateCredentials(again.manager).isSuccess());
  ASSERT_EQ(again.session->sent().size(), 1u);
  EXPECT_EQ(again.session->sent()[0].request.header("Authorization"), "Bearer tok-1");
}

TEST(TaskManager, AnAnsweredOperationLeavesNoRequestReplyOrCredentialsInTheTable) {
  // A token exchange and a retried request: the Basic and Bearer headers, the reply holding the token
  // and the Basic credentials go from every attempt once the operation has its result.
  auto credentials = aspCredentials("forget@example.test");
  std::atomic<int> calls{0};
  Harness h(
      [&](const platform::URLRequest& request) {
        if (pathOf(request) == "/notary/v2/asp")
          return FakeReply{200, tokenReply("tok-forgotten"), {}, {}};
        return ++calls == 1 ? statusReply(503) : FakeReply{};
      },
      credentials);
  ASSERT_TRUE(validateCredentials(h.manager).isSuccess());
  ASSERT_EQ(h.session->sent().size(), 3u);
  for (TaskId id : {1, 2, 3}) {
    auto task = h.manager.task(id, FollowRetries::no);
    ASSERT_TRUE(task) << id;
    EXPECT_FALSE(task->request) << id;
    EXPECT_FALSE(task->result) << id;
    EXPECT_FALSE(task->credentials) << id;
  }
  EXPECT_EQ(h.manager.task(1, FollowRetries::no)->retriedAsTaskId, 3);
  EXPECT_TRUE(h.manager.allTasksComplete());
}

TEST(TaskManager, TokenCloseToItsEndIsFetchedAgain) {
  auto credentials = aspCredentials("expiring@example.test");
  ExpiringCache::set(credentials->identifier(), "old", ExpiringCache::currentUnixSecond() + 119);
  Harness h(
      [&](const platform::URLRequest& request) {
        if (pathOf(request) == "/notary/v2/asp")
          return FakeReply{200, tokenReply("fresh"), {}, {}};
        return FakeReply{};
      },
      credentials);
  ASSERT_TRUE(validateCredentials(h.manager).isSuccess());
  auto sent = h.session->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].request.header("Authorization"), "Bearer fresh");

  ExpiringCache::set(credentials->identifier(), "still-good", ExpiringCache::currentUnixSecond() + 120);
  Harness cached([&](const platform::URLRequest&) { return FakeReply{}; }, credentials);
  ASSERT_TRUE(validateCredentials(cached.manager).isSuccess());
  EXPECT_EQ(cached.session->sent().at(0).request.header("Authorization"), "Bearer still-good");
}

TEST(TaskManager, ExchangeIsRetriedAndItsFailureEndsTheRequest) {
  auto credentials = aspCredentials("retried@example.test");
  std::atomic<int> exchanges{0};
  Harness h(
      [&](const platform::URLRequest& request) {
        if (pathOf(request) == "/notary/v2/asp")
          return ++exchanges == 1 ? statusReply(502) : FakeReply{200, tokenReply("after-retry"), {}, {}};
        return FakeReply{};
      },
      credentials);
  ASSERT_TRUE(validateCredentials(h.manager).isSuccess());
  auto sent = h.session->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].delay, 4s);
  EXPECT_EQ(sent[2].request.header("Authorization"), "Bearer after-retry");

  auto rejected = aspCredentials("rejected@example.test");
  Harness denied([&](const platform::URLRequest&) { return statusReply(401, "Unauthenticated\n\nRequest ID: 1"); },
                 rejected);
  try {
    validateCredentials(denied.manager);
    FAIL();
  } catch (const NotaryAPIError& error) {
    EXPECT_EQ(error.errorCase(), NotaryAPIError::Case::unauthenticated);
  }
  EXPECT_FALSE(denied.manager.task(1, FollowRetries::no));  // the outer request was never stored
  EXPECT_FALSE(ExpiringCache::get(rejected->identifier()));

  auto garbled = aspCredentials("garbled@example.test");
  Harness bad(
      [&](const platform::URLRequest&) {
        return FakeReply{200, R"({"data":{"attributes":{}}})", {}, {}};
      },
      garbled);
  EXPECT_THROW(validateCredentials(bad.manager), DecodingError);
  EXPECT_FALSE(ExpiringCache::get(garbled->identifier()));
}

TEST(TaskManager, UnauthenticatedReplyWithACachedTokenIsNotRetriedAndKeepsTheToken) {
  auto credentials = aspCredentials("kept@example.test");
  ExpiringCache::set(credentials->identifier(), "kept-token", ExpiringCache::currentUnixSecond() + 3600);
  Harness h([&](const platform::URLRequest&) { return statusReply(401); }, credentials);
  auto result = validateCredentials(h.manager);
  EXPECT_FALSE(result.isSuccess());
  EXPECT_EQ(h.session->sent().size(), 1u);
  EXPECT_EQ(ExpiringCache::get(credentials->identifier()), "kept-token");
}

// The retry of a request whose token has run out needs a new exchange while
// the command waits for the retried request: neither may block the other,
// and the end of the exchange must not end the command's wait.
TEST(TaskManager, RetryThatNeedsAFreshTokenNeitherDeadlocksNorEndsTheWaitEarly) {
  auto credentials = aspCredentials("retry-exchange@example.test");
  ExpiringCache::set(credentials->identifier(), "first", ExpiringCache::currentUnixSecond() + 3600);
  std::atomic<int> outer{0};
  Harness h(
      [&](const platform::URLRequest& request) {
        if (pathOf(request) == "/notary/v2/asp") {
          std::this_thread::sleep_for(20ms);
          return FakeReply{200, tokenReply("second"), {}, {}};
        }
        if (++outer == 1) {
          // The token runs out between the first attempt and its retry.
          ExpiringCache::set(credentials->identifier(), "first", ExpiringCache::currentUnixSecond() + 10);
          return statusReply(503);
        }
        std::this_thread::sleep_for(50ms);
        return FakeReply{200, R"({"ok":true})", {}, {}};
      },
      credentials);
  auto future = std::async(std::launch::async, [&] { return validateCredentials(h.manager); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "deadlock";
  NotaryAPIResult result = future.get();
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.dictionary()["ok"], true);
  auto sent = h.session->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].request.header("Authorization"), "Bearer first");
  EXPECT_EQ(pathOf(sent[1].request), "/notary/v2/asp");
  EXPECT_EQ(sent[2].request.header("Authorization"), "Bearer second");
  EXPECT_EQ(sent[2].delay, 4s);
}

TEST(TaskManager, CompletionsOfAnotherManagerAreIgnored) {
  Harness first([&](const platform::URLRequest&) {
    std::this_thread::sleep_for(30ms);
    return FakeReply{200, R"({"who":"first"})", {}, {}};
  });
  Harness second([&](const platform::URLRequest&) { return FakeReply{200, R"({"who":"second"})", {}, {}}; });
  auto a = std::async(std::launch::async, [&] { return validateCredentials(first.manager); });
  auto b = validateCredentials(second.manager);
  EXPECT_EQ(b.dictionary()["who"], "second");
  EXPECT_EQ(a.get().dictionary()["who"], "first");
}
