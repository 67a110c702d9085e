// Reply models decoded from reply dictionaries, the state parser, error
// details, notification registrations and the submission payload.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notary_api/api_responses.h"
#include "notary_api/bad_response_error.h"
#include "notary_api/decoding_error.h"
#include "notary_api/notification_registration.h"
#include "notary_api/submission_payload.h"
#include "notary_api/submission_state.h"

using namespace vouchctl;
using nlohmann::json;

namespace {

const char* uuidText = "0C3E9F0A-1111-2222-3333-444455556666";

json submissionJSON(const std::string& status) {
  return {{"id", uuidText}, {"attributes", {{"status", status}, {"name", "app.zip"}, {"createdDate", "whenever"}}}};
}

}  // namespace

TEST(ResponseModels, SubmissionFromDataWithUnchangedTexts) {
  Submission submission = Submission::fromDictionary({{"data", submissionJSON("in progress")}, {"statusCode", 200}});
  EXPECT_EQ(submission.id.lowercased(), "0c3e9f0a-1111-2222-3333-444455556666");
  EXPECT_EQ(submission.status, "in progress");
  EXPECT_EQ(submission.name, "app.zip");
  EXPECT_EQ(submission.createdDate, "whenever");
  try {
    Submission::fromDictionary({{"data", submissionJSON("Done")}});
    FAIL();
  } catch (const BadResponseError& error) {
    EXPECT_EQ(error.description(), "Notary API returned an unexpected submission state: Done.");
  }
}

TEST(ResponseModels, DecodingFailuresNameTheFirstBadKey) {
  struct Row {
    json dictionary;
    std::string path;
    DecodingError::Kind kind;
  };
  json noAttributes = submissionJSON("Accepted");
  noAttributes.erase("attributes");
  json badId = submissionJSON("Accepted");
  badId["id"] = "not-a-uuid";
  json numberName = submissionJSON("Accepted");
  numberName["attributes"]["name"] = 5;
  json twoBad = submissionJSON("Accepted");
  twoBad["id"] = 1;
  twoBad["attributes"].erase("status");
  const Row rows[] = {
      {json::object(), "attributes", DecodingError::Kind::keyNotFound},
      {{{"data", noAttributes}}, "attributes", DecodingError::Kind::keyNotFound},
      {{{"data", badId}}, "id", DecodingError::Kind::dataCorrupted},
      {{{"data", numberName}}, "attributes.name", DecodingError::Kind::typeMismatch},
      {{{"data", twoBad}}, "id", DecodingError::Kind::typeMismatch},
      {{{"data", nullptr}}, "", DecodingError::Kind::dataCorrupted},
      {{{"data", "text"}}, "", DecodingError::Kind::dataCorrupted},
      {{{"data", json::array()}}, "", DecodingError::Kind::typeMismatch},
  };
  for (const auto& row : rows) {
    try {
      Submission::fromDictionary(row.dictionary);
      FAIL() << row.dictionary.dump();
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.path(), row.path) << row.dictionary.dump();
      EXPECT_EQ(error.kind(), row.kind) << row.dictionary.dump();
    }
  }
}

TEST(ResponseModels, OtherModels) {
  NewSubmission created = NewSubmission::fromDictionary({{"data",
                                                          {{"id", uuidText},
                                                           {"attributes",
                                                            {{"awsAccessKeyId", "AK"},
                                                             {"awsSecretAccessKey", "SK"},
                                                             {"awsSessionToken", "ST"},
                                                             {"object", "o"},
                                                             {"bucket", "b"}}}}}});
  EXPECT_EQ(created.awsSecretAccessKey, "SK");
  EXPECT_EQ(created.bucket, "b");
  SubmissionLog log = SubmissionLog::fromDictionary(
      {{"data", {{"id", uuidText}, {"attributes", {{"developerLogUrl", "https://logs.example/a?b=c"}}}}}});
  EXPECT_EQ(log.developerLogUrl, "https://logs.example/a?b=c");
  EXPECT_THROW(
      SubmissionLog::fromDictionary({{"data", {{"id", uuidText}, {"attributes", {{"developerLogUrl", "not a url"}}}}}}),
      DecodingError);
  EXPECT_EQ(AppSpecificPasswordResponse::fromDictionary({{"data", {{"attributes", {{"token", "t"}}}}}}).token, "t");
}

TEST(ResponseModels, History) {
  SubmissionHistory empty = SubmissionHistory::fromDictionary({{"data", json::array()}});
  EXPECT_TRUE(empty.history.empty());
  SubmissionHistory two =
      SubmissionHistory::fromDictionary({{"data", {submissionJSON("Accepted"), submissionJSON("Invalid")}}});
  ASSERT_EQ(two.history.size(), 2u);
  EXPECT_EQ(two.history[1].status, "Invalid");
  for (const json& bad : {json::object(), json{{"other", 1}}, json{{"data", json::object()}},
                          json{{"data", {submissionJSON("Accepted"), "text"}}}}) {
    try {
      SubmissionHistory::fromDictionary(bad);
      FAIL() << bad.dump();
    } catch (const BadResponseError& error) {
      EXPECT_EQ(error.errorCase(), BadResponseError::Case::badHistoryResponse);
      EXPECT_EQ(error.description(), "Notary API returned an unexpected or unparsable submission history response.");
    }
  }
  try {
    SubmissionHistory::fromDictionary({{"data", {submissionJSON("Accepted"), submissionJSON("Lost")}}});
    FAIL();
  } catch (const BadResponseError& error) {
    EXPECT_EQ(error.errorCase(), BadResponseError::Case::invalidState);
  }
}

TEST(ResponseModels, ErrorResponses) {
  json detail = {{"id", "1"}, {"status", "404"}, {"code", "NOT_FOUND"}, {"title", "T"}, {"detail", "D"}};
  EXPECT_TRUE(ErrorResponse::isNotFound({{"errors", {detail}}, {"statusCode", 404}}));
  json lower = detail;
  lower["code"] = "not_found";
  EXPECT_FALSE(ErrorResponse::isNotFound({{"errors", {lower}}}));
  json lacking = detail;
  lacking.erase("detail");
  EXPECT_FALSE(ErrorResponse::isNotFound({{"errors", {lacking}}}));
  EXPECT_FALSE(ErrorResponse::isNotFound({{"errors", json::array()}}));
  ErrorResponse empty = ErrorResponse::fromDictionary({{"errors", json::array()}});
  try {
    empty.firstError();
    FAIL();
  } catch (const APIResponseErrors& error) {
    EXPECT_EQ(error.description(), "HTTP Error response was missing error details.");
  }
}

TEST(ResponseModels, DisplayMessage) {
  struct Row {
    std::string title, detail, expected;
  };
  const Row rows[] = {{"Title", "", "Title."},
                      {"Title.", "Detail", "Title. Detail."},
                      {"Title.", "Detail.", "Title. Detail."},
                      {"", "", "."},
                      {"", "Detail", ". Detail."}};
  for (const auto& row : rows)
    EXPECT_EQ((ErrorResponseDetail{"", "", "", row.title, row.detail}.displayMessage()), row.expected);
}

TEST(SubmissionStates, TolerantParse) {
  struct Row {
    std::string text;
    std::optional<SubmissionState> state;
  };
  const Row rows[] = {
      {"Accepted", SubmissionState::accepted},
      {"INVALID", SubmissionState::invalid},
      {" rejected\n", SubmissionState::rejected},
      {"In Progress", SubmissionState::inProgress},
      {"inprogress", SubmissionState::inProgress},
      {"\tIN\u00a0pro gress\r\n", SubmissionState::inProgress},
      {"In\u2003Progress", SubmissionState::inProgress},
      {"In-Progress", std::nullopt},
      {"", std::nullopt},
      {"Done", std::nullopt},
      {"Accepted\xff", std::nullopt},
      {"\xC1\x81"
       "ccepted",
       std::nullopt},  // an overlong "A" is not an A
  };
  for (const auto& row : rows)
    EXPECT_EQ(submissionStateFromStatus(row.text), row.state) << row.text;
  EXPECT_EQ(submissionState("In Progress"), SubmissionState::inProgress);
  EXPECT_FALSE(submissionState("in progress"));
  EXPECT_TRUE(isTerminal(SubmissionState::rejected));
  EXPECT_FALSE(isTerminal(SubmissionState::inProgress));
}

TEST(NotificationRegistrations, EncodingAndDescription) {
  WebhookRegistration hook("not a url \"quoted\"");
  EXPECT_EQ(hook.encode().dump(), R"({"target":"not a url \"quoted\"","channel":"webhook"})");
  EXPECT_EQ(hook.description(), "WebookRegistration(target: \"not a url \"quoted\"\")");
  WebhookRegistration identified("https://hook.example", "id-1");
  EXPECT_EQ(identified.encode().dump(), R"({"target":"https://hook.example","identifier":"id-1","channel":"webhook"})");
  EXPECT_EQ(notificationChannel("brq"), NotificationChannel::brq);
  EXPECT_FALSE(notificationChannel("Webhook"));
}

TEST(SubmissionPayloads, FourMembersAlways) {
  submissionPayload payload{"app.zip", std::string(32, 'a'), std::string(64, 'b'), {}};
  json body = json::parse(payload.encoded());
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body["notifications"], json::array());
  payload.notifications.push_back(std::make_shared<WebhookRegistration>("https://hook.example"));
  body = json::parse(payload.encoded());
  ASSERT_EQ(body["notifications"].size(), 1u);
  EXPECT_EQ(body["notifications"][0]["channel"], "webhook");
  EXPECT_NE(payload.description().find("WebookRegistration(target: \"https://hook.example\")"), std::string::npos);
  payload.submissionName = "bad\xff.zip";
  EXPECT_THROW(payload.encoded(), LocalizedError);
}
