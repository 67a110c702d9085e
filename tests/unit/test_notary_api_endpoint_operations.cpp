// The endpoint operations over a substitute URL session: paths, bodies and
// the models they return.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "credentials/notary_credentials.h"
#include "notary_api/endpoint_operations.h"
#include "notary_api/task_manager.h"
#include "notary_api/task_manager_error.h"
#include "unit/support/fake_url_session.h"

using namespace vouchctl;
using vouchctl::testing::FakeReply;
using vouchctl::testing::FakeURLSession;

namespace {

// Runs the submission operations through a real APITaskManager and NotaryAPI, with FakeURLSession
// handing each request to a function that makes up the reply. The session also records what was
// sent, so the first test calls the operations in a fixed order and then checks the recorded
// requests by index. Changing the order of those calls means changing the indexes. The second test
// answers everything with one 404, then uses a base address that gives no request, and checks
// which failures are thrown and which come back as a value.
struct BearerCredentials final : NotaryCredentials {
  std::string identifier() const override { return "bearer"; }
  void authenticate(platform::URLRequest& request) const override { request.setHeader("Authorization", "Bearer b"); }
  std::string typeName() const override { return "BearerCredentials"; }
  std::string description() const override { return "BearerCredentials"; }
};

// Given in upper case while idText is lower case, so the path checks also prove that an id is
// written in lower case whatever the case it was parsed from.
const Uuid id = *Uuid::parse("0C3E9F0A-1111-2222-3333-444455556666");
const std::string idText = "0c3e9f0a-1111-2222-3333-444455556666";

// The POST is tested before the paths, because creating a submission and listing the history share
// one path and differ just in the method. An unexpected path gets a 404, which the operation under
// test turns into an exception.
FakeReply route(const platform::URLRequest& request) {
  std::string path = request.path();
  nlohmann::json submission = {{"id", idText},
                               {"attributes", {{"status", "In Progress"}, {"name", "a.zip"}, {"createdDate", "d"}}}};
  if (request.method == "POST" && path == "/notary/v2/submissions")
    return FakeReply{200,
                     nlohmann::json{{"data",
                                     {{"id", idText},
                                      {"attributes",
                                       {{"awsAccessKeyId", "AKIA"},
                                        {"awsSecretAccessKey", "secret"},
                                        {"awsSessionToken", "session"},
                                        {"bucket", "bucket"},
                                        {"object", "key"}}}}}}
                         .dump(),
                     {},
                     {}};
  if (path == "/notary/v2/submissions/" + idText)
    return FakeReply{200, nlohmann::json{{"data", submission}}.dump(), {}, {}};
  if (path == "/notary/v2/submissions/" + idText + "/logs")
    return FakeReply{
        200,
        nlohmann::json{{"data", {{"id", idText}, {"attributes", {{"developerLogUrl", "https://logs.example/l"}}}}}}
            .dump(),
        {},
        {}};
  // The inner braces become a JSON array of two objects, since neither element is a pair starting
  // with a string; the history size of 2 below comes from here.
  if (path == "/notary/v2/submissions")
    return FakeReply{200, nlohmann::json{{"data", {submission, submission}}}.dump(), {}, {}};
  return FakeReply{404, R"({"errors":[]})", {}, {}};
}

}  // namespace

TEST(EndpointOperations, PathsBodiesAndModels) {
  auto session = std::make_shared<FakeURLSession>(route);
  APITaskManager manager(std::make_unique<NotaryAPI>(session, "https://notary.test.example/notary/v2/"),
                         std::make_shared<BearerCredentials>());
  auto hook = std::make_shared<WebhookRegistration>("https://hook.example/x");
  // The full path goes in, but the body is expected to name just its last component, "My App.zip".
  // The digests pass through as given.
  NewSubmission created =
      createSubmission("/tmp/dir/My App.zip", std::string(32, 'a'), std::string(64, 'b'), {hook}, manager);
  EXPECT_EQ(created.id, id);
  EXPECT_EQ(created.awsSecretAccessKey, "secret");
  EXPECT_EQ(fetchSubmissionState(id, manager), SubmissionState::inProgress);
  EXPECT_EQ(fetchSubmissionLogInfo(id, manager).developerLogUrl, "https://logs.example/l");
  EXPECT_EQ(fetchSubmissionHistory(manager).history.size(), 2u);

  auto sent = session->sent();
  // An ASSERT, because the indexing below would run past the end if a call had sent nothing.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].request.method, "POST");
  auto body = nlohmann::json::parse(sent[0].request.body);
  // Compared as parsed JSON, so key order and spacing in the body are free to change.
  EXPECT_EQ(body,
            (nlohmann::json{{"submissionName", "My App.zip"},
                            {"md5", std::string(32, 'a')},
                            {"sha256", std::string(64, 'b')},
                            {"notifications", {{{"target", "https://hook.example/x"}, {"channel", "webhook"}}}}}));
  EXPECT_EQ(sent[1].request.path(), "/notary/v2/submissions/" + idText);
  EXPECT_EQ(sent[2].request.path(), "/notary/v2/submissions/" + idText + "/logs");
  EXPECT_EQ(sent[3].request.path(), "/notary/v2/submissions");
  for (const auto& request : sent) {
    EXPECT_EQ(request.request.header("Authorization"), "Bearer b");
    EXPECT_EQ(request.request.header("Content-Type"), "application/json");
  }
}

TEST(EndpointOperations, FailuresAreRaisedUnchanged) {
  auto session = std::make_shared<FakeURLSession>([](const platform::URLRequest&) {
    return FakeReply{
        404, R"({"errors":[{"id":"1","status":"404","code":"NOT_FOUND","title":"t","detail":"d"}]})", {}, {}};
  });
  APITaskManager manager(std::make_unique<NotaryAPI>(session, "https://notary.test.example/notary/v2/"),
                         std::make_shared<BearerCredentials>());
  try {
    fetchSubmission(id, manager);
    FAIL();
  } catch (const NotaryAPIError& error) {
    EXPECT_EQ(error.errorCase(), NotaryAPIError::Case::notaryResourceUnavailable);
  }
  // Unlike fetchSubmission, this hands the failed result back instead of throwing it.
  NotaryAPIResult test = validateCredentials(manager);
  EXPECT_FALSE(test.isSuccess());

  // With spaces in the base no request can be built, so the task ends without a response to
  // return. The ID is 1 although the other manager has already run tasks: numbering starts afresh
  // with each manager.
  APITaskManager broken(std::make_unique<NotaryAPI>(session, "not a base/"), std::make_shared<BearerCredentials>());
  try {
    createSubmission("a.zip", "", "", {}, broken);
    FAIL();
  } catch (const TaskManagerError& error) {
    EXPECT_EQ(error.description(), "Unable to find API request response with task ID 1 for POST submissions.");
  }
}
