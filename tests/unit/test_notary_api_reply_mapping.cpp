// Every reply shape mapped to a result, and the texts of NotaryAPIError.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "notary_api/notary_api.h"
#include "notary_api/notary_api_task.h"

using namespace vouchctl;
using Case = NotaryAPIError::Case;
using platform::HTTPURLResponse;
using platform::URLError;
using platform::URLRequest;

namespace {

// Feeds hand-made replies to NotaryAPI::mapReply and NotaryAPI::downloadReply and checks the
// NotaryAPIResult: a dictionary on success, otherwise a NotaryAPIError with its case, status,
// body, description and suggestion. Most tests go through the reply() helper, while the
// DownloadReply fixture adds a temporary directory to write a log into. The request builders are
// tested with a null session, since building a request sends nothing. The body is kept either as
// text or as a JSON object, and much of the expected wording depends on which of the two it is.
URLRequest request() {
  URLRequest r;
  r.url = "https://notary.test.example/notary/v2/test";
  return r;
}

// Covers the usual case of a body and a response without a transport error. Tests where one of
// these is absent call mapReply themselves.
NotaryAPIResult reply(long status, const std::string& body) {
  return NotaryAPI::mapReply(request(), body, HTTPURLResponse{status, request().url, {}}, std::nullopt);
}

// A complete error entry with all five fields. Tests for an incomplete entry or another code write
// their own body or alter a copy of this one.
const std::string notFoundBody =
    R"({"errors":[{"id":"1","status":"404","code":"NOT_FOUND","title":"No such submission","detail":"Unknown id"}]})";

}  // namespace

TEST(NotaryAPIReply, StatusTableForJSONObjectBodies) {
  struct Row {
    long status;
    Case errorCase;
  };
  // 201 is in the table because mapReply takes 200 alone as success. Statuses without a case of
  // their own end as unknownError, provided the body is a JSON object.
  const Row rows[] = {{400, Case::badRequest},     {401, Case::unauthenticated}, {403, Case::forbidden},
                      {404, Case::notFound},       {500, Case::internalError},   {502, Case::badGateway},
                      {504, Case::gatewayTimeout}, {201, Case::unknownError},    {402, Case::unknownError},
                      {429, Case::unknownError},   {503, Case::unknownError}};
  for (const auto& row : rows) {
    NotaryAPIResult result = reply(row.status, R"({"errors":[],"statusCode":1})");
    ASSERT_FALSE(result.isSuccess()) << row.status;
    EXPECT_EQ(result.error().errorCase(), row.errorCase) << row.status;
    EXPECT_EQ(result.error().statusCode(), row.status);
    EXPECT_FALSE(result.error().strData());
    // The body claimed a statusCode of 1; the real HTTP status replaces it, so readers of the
    // dictionary can rely on that key.
    EXPECT_EQ((*result.error().jsonData())["statusCode"], row.status);
  }
  NotaryAPIResult ok = reply(200, R"({"data":{"id":"x"},"statusCode":"overwritten"})");
  ASSERT_TRUE(ok.isSuccess());
  EXPECT_EQ(ok.dictionary()["statusCode"], 200);
  EXPECT_EQ(ok.dictionary()["data"]["id"], "x");
}

TEST(NotaryAPIReply, NotFoundIsTheServicesOnlyWithTheNotFoundCode) {
  // The service's own "not found" needs the code in exact capitals and a complete entry. The
  // lower-case code, the empty list, the entry with nothing but a code and the plain text below
  // all stay a general notFound.
  EXPECT_EQ(reply(404, notFoundBody).error().errorCase(), Case::notaryResourceUnavailable);
  std::string lower = notFoundBody;
  lower.replace(lower.find("NOT_FOUND"), 9, "not_found");
  EXPECT_EQ(reply(404, lower).error().errorCase(), Case::notFound);
  EXPECT_EQ(reply(404, R"({"errors":[]})").error().errorCase(), Case::notFound);
  EXPECT_EQ(reply(404, R"({"errors":[{"code":"NOT_FOUND"}]})").error().errorCase(), Case::notFound);
  EXPECT_EQ(reply(404, "NOT_FOUND").error().errorCase(), Case::notFound);
}

TEST(NotaryAPIReply, BodiesThatAreNotJSONObjects) {
  // Text, JSON that is not an object, an empty body, truncated JSON and ill-formed bytes are
  // treated alike.
  const std::string bodies[] = {"<html>Bad</html>", "[1,2]", "null", "\"text\"", "", "{\"a\":", "\xff\xfe{}"};
  for (const auto& body : bodies) {
    NotaryAPIResult ok = reply(200, body);
    ASSERT_FALSE(ok.isSuccess());
    EXPECT_EQ(ok.error().errorCase(), Case::invalidJSONResponse) << body;
    EXPECT_EQ(ok.error().statusCode(), 200);
    NotaryAPIResult unauthorized = reply(401, body);
    // A status with its own case keeps it although the body is unreadable; the body then moves to
    // strData, which is set even when the text is empty.
    EXPECT_EQ(unauthorized.error().errorCase(), Case::unauthenticated);
    EXPECT_FALSE(unauthorized.error().jsonData());
    ASSERT_TRUE(unauthorized.error().strData());
  }
  // Error text must be valid UTF-8 to be shown, so the stray byte becomes U+FFFD, the three bytes
  // EF BF BD.
  EXPECT_EQ(*reply(500, "bad \xff byte").error().strData(), "bad \xEF\xBF\xBD byte");
  // 402 and 503 give unknownError with a JSON object, but without one the unreadable body decides
  // the case.
  EXPECT_EQ(reply(402, "x").error().errorCase(), Case::invalidJSONResponse);
  EXPECT_EQ(reply(503, "x").error().errorCase(), Case::invalidJSONResponse);
  // Nesting far beyond any reply is refused rather than followed.
  std::string deep(100000, '[');
  EXPECT_EQ(reply(200, deep + std::string(100000, ']')).error().errorCase(), Case::invalidJSONResponse);
  // The array above would be refused for not being an object in any case. Nested objects are
  // otherwise valid, so this form is the one that shows the depth limit at work; following it by
  // recursion could exhaust the stack.
  std::string deepObject;
  for (int i = 0; i < 100000; ++i)
    deepObject += "{\"a\":";
  EXPECT_EQ(reply(200, deepObject + "1" + std::string(100000, '}')).error().errorCase(), Case::invalidJSONResponse);
}

TEST(NotaryAPIReply, TransportErrorsAndMissingReplies) {
  // The transport error decides the case, and with no response there is no status, which the
  // description shows as nil.
  NotaryAPIResult noReply = NotaryAPI::mapReply(request(), std::nullopt, std::nullopt, URLError(7, "refused"));
  EXPECT_EQ(noReply.error().errorCase(), Case::HTTPError);
  EXPECT_FALSE(noReply.error().statusCode());
  EXPECT_EQ(noReply.error().description(), "HTTPError(statusCode: nil, error: \"refused\")");
  // With neither body, response nor error there is nothing to parse, so this counts as an invalid
  // reply instead of a success.
  NotaryAPIResult nothing = NotaryAPI::mapReply(request(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(nothing.error().errorCase(), Case::invalidJSONResponse);
  NotaryAPIResult jsonWithoutReply =
      NotaryAPI::mapReply(request(), std::string("{\"statusCode\":5}"), std::nullopt, std::nullopt);
  EXPECT_EQ(jsonWithoutReply.error().errorCase(), Case::unknownError);
  // Without a response there is no true status to put in, so the body's own statusCode of 5 is
  // removed instead of being passed on as if it were one.
  EXPECT_FALSE(jsonWithoutReply.error().jsonData()->contains("statusCode"));
}

TEST(NotaryAPIError, DescriptionsAndSuggestions) {
  // An empty body adds nothing after the status, not even a space.
  EXPECT_EQ(reply(401, "").error().description(), "HTTP status code: 401.");
  // The request ID after the blank line is dropped and a full stop is added.
  EXPECT_EQ(reply(401, "Unauthenticated\n\nRequest ID: ABC").error().description(),
            "HTTP status code: 401. Unauthenticated.");
  EXPECT_EQ(*reply(401, "").error().recoverySuggestion(), "Ensure that all authentication arguments are correct.");
  // Title and detail of the error entry are joined, each closed with a full stop.
  EXPECT_EQ(reply(404, notFoundBody).error().description(), "HTTP status code: 404. No such submission. Unknown id.");
  EXPECT_EQ(*reply(404, "{}").error().recoverySuggestion(),
            "Ensure the application's NotaryAPI endpoints are not misconfigured.");

  // The fixed sentence needs both the HTML start and the words "Bad Gateway". The page two checks
  // below has just the first, so it is quoted as it came.
  auto badGateway = reply(502, "<!DOCTYPE html><title>502 Bad Gateway</title>").error();
  EXPECT_EQ(badGateway.description(), "HTTP status code: 502. Failed to receive a response from the server.");
  EXPECT_EQ(*badGateway.recoverySuggestion(), "Please try again at a later time.");
  EXPECT_EQ(reply(502, "<!DOCTYPE html>oops").error().description(), "HTTP status code: 502. <!DOCTYPE html>oops");

  // This text is recognised and replaced by a fixed sentence, which leaves out the ID the reply
  // had quoted.
  auto teamError = reply(403, "Invalid or inaccessible developer team id: X").error();
  EXPECT_EQ(teamError.description(),
            "HTTP status code: 403. Invalid or inaccessible developer team ID for the provided Corvane ID.");
  EXPECT_EQ(*teamError.recoverySuggestion(), "Ensure the Team ID is correct and that you are a member of that team.");
  // The code in the entry selects the advice about agreements; a 403 without usable details, as in
  // the next check, gets the general advice on permissions.
  auto agreements = reply(
      403,
      R"({"errors":[{"id":"1","status":"403","code":"FORBIDDEN.REQUIRED_AGREEMENTS_MISSING_OR_EXPIRED","title":"Agreements missing","detail":""}]})");
  EXPECT_EQ(*agreements.error().recoverySuggestion(),
            "Ensure your team has signed the necessary legal agreements and that they are not expired.");
  EXPECT_EQ(*reply(403, "{}").error().recoverySuggestion(),
            "Please verify that you have permission to access the requested resource.");

  // Without usable error details a JSON body shows the default rendering.
  EXPECT_EQ(reply(500, R"({"errors":[]})").error().description(),
            R"(internalError(statusCode: 500, strData: nil, jsonData: {"errors":[],"statusCode":500}))");
  // A 504 with plain text has no sentence of its own, so it shows the default rendering and offers
  // no suggestion.
  EXPECT_EQ(reply(504, "late").error().description(),
            R"(gatewayTimeout(statusCode: 504, strData: "late", jsonData: nil))");
  EXPECT_FALSE(reply(504, "late").error().recoverySuggestion());
  EXPECT_EQ(reply(200, "<html>").error().description(), R"(invalidJSONResponse(statusCode: 200, data: "<html>"))");
  EXPECT_EQ(NotaryAPIError::invalidEndpoint("a b").description(), R"(invalidEndpoint("a b"))");
  EXPECT_EQ(NotaryAPIError::logConversionError().description(), "logConversionError");
}

// An error reply that tries to set the window title, clear the screen, hide text and paint a prompt: every
// reply text in a description shows its control characters as escapes.
TEST(NotaryAPIError, ReplyTextsShowControlCharactersAsEscapes) {
  // The literal is split because a hex escape takes in all hex digits that follow: "\x9B0" would
  // be read as one number too large for a char. C2 9B is the UTF-8 form of the single character
  // U+009B.
  const std::string attack = "\x1b]0;title\x07\x1b[2J\x1b[8m\rRe-enter password:\xC2\x9B"
                             "0m";
  const std::string shown = "\\u{1b}]0;title\\u{7}\\u{1b}[2J\\u{1b}[8m\\u{d}Re-enter password:\\u{9b}0m";
  // The same characters as JSON escapes. They become real control characters when the reply is
  // parsed, so the escaping has to happen when the description is built.
  const std::string jsonAttack = R"(\u001b]0;title\u0007\u001b[2J\u001b[8m\rRe-enter password:\u009b0m)";
  // Within this test Case means this row type and hides the alias for NotaryAPIError::Case.
  struct Case {
    long status;
    std::string body;
    std::string description;
  } cases[] = {
      {500, attack, "HTTP status code: 500. " + shown},
      {401, "Unauthenticated" + attack, "HTTP status code: 401. Unauthenticated" + shown},
      {404,
       R"({"errors":[{"id":"1","status":"404","code":"OTHER","title":")" + jsonAttack + R"(","detail":")" + jsonAttack +
           R"("}]})",
       "HTTP status code: 404. " + shown + ". " + shown + "."},
      {504, attack, "gatewayTimeout(statusCode: 504, strData: \"" + shown + "\", jsonData: nil)"},
      {200, attack, "invalidJSONResponse(statusCode: 200, data: \"" + shown + "\")"},
      // The serialiser escapes C0 controls already, but writes DEL and C1 controls as they are.
      {500, "{\"errors\":[],\"x\":\"\x7f\xC2\x9B\"}",
       "internalError(statusCode: 500, strData: nil, jsonData: "
       "{\"errors\":[],\"statusCode\":500,\"x\":\"\\u{7f}\\u{9b}\"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reply(c.status, c.body).error().description(), c.description) << c.body;
}

// A quoted reply is its first 1000 bytes, cut between code points, and its whole size.
TEST(NotaryAPIError, LongRepliesAreQuotedByTheirStart) {
  // 16777215 bytes; the expected size text is computed from it, while the quoted part stays at
  // 1000.
  const std::string page(16u * 1024 * 1024 - 1, 'x');
  const std::string start(1000, 'x');
  const std::string size = std::to_string(page.size());
  EXPECT_EQ(reply(500, page).error().description(),
            "HTTP status code: 500. " + start + "\u2026 (" + size + " bytes in all)");
  EXPECT_EQ(reply(200, page).error().description(),
            "invalidJSONResponse(statusCode: 200, data: \"" + start + "\u2026 (" + size + " bytes in all)\")");
  EXPECT_EQ(reply(504, page).error().description(), "gatewayTimeout(statusCode: 504, strData: \"" + start + "\u2026 (" +
                                                        size + " bytes in all)\", jsonData: nil)");
  // 999 bytes and a three-byte character: the character is left out whole.
  const std::string euros = std::string(999, 'y') + "\xE2\x82\xAC\xE2\x82\xAC";
  EXPECT_EQ(reply(500, euros).error().description(),
            "HTTP status code: 500. " + std::string(999, 'y') + "\u2026 (1005 bytes in all)");
  // Exactly 1000 bytes is quoted whole; escapes do not count against the limit.
  const std::string exact = std::string(999, 'z') + "\x1b";
  EXPECT_EQ(reply(500, exact).error().description(), "HTTP status code: 500. " + std::string(999, 'z') + "\\u{1b}");
  // The whole reply is still what the prefix and substring tests look at.
  const std::string lateGateway = "<!DOCTYPE html>" + std::string(5000, ' ') + "Bad Gateway";
  EXPECT_EQ(reply(502, lateGateway).error().description(),
            "HTTP status code: 502. Failed to receive a response from the server.");
  // An error detail is reply text too.
  const std::string longDetail = R"({"errors":[{"id":"1","status":"404","code":"OTHER","title":"T","detail":")" +
                                 std::string(2000, 'd') + R"("}]})";
  // The limit covers title and detail together: "T. " takes 3 bytes, leaving 997 for the detail.
  // The total is 3 + 2000 + 1 for the closing full stop, 2004.
  EXPECT_EQ(reply(404, longDetail).error().description(),
            "HTTP status code: 404. T. " + std::string(997, 'd') + "\u2026 (2004 bytes in all)");
  // A JSON reply without error details is quoted by the start of its text.
  const std::string bigJSON = R"({"errors":[],"padding":")" + std::string(3000, 'p') + R"("})";
  std::string description = reply(500, bigJSON).error().description();
  // Leaves room for the rendering around the 1000 quoted bytes, while the full body of more than
  // 3000 would exceed it.
  EXPECT_LT(description.size(), 1200u) << description.size();
  EXPECT_NE(description.find(" bytes in all)"), std::string::npos) << description;
}

TEST(NotaryAPIRequests, BuildersSetMethodHeadersAndReportBadEndpoints) {
  // Null is enough here because the builders do not send; a test that ran a request would need a
  // real session.
  auto session = std::shared_ptr<platform::Session>();
  NotaryAPI api(session, "https://notary.test.example/notary/v2/");
  std::optional<NotaryAPIResult> reported;
  auto onError = [&](NotaryAPIResult result) { reported = std::move(result); };
  // A caller's Content-Type replaces the default. In the query a space becomes "+" and "&" becomes
  // %26, so the value cannot be taken for a second parameter.
  auto get =
      api.makeGETRequest("submissions", {{"a b", "c&d"}}, {{"Content-Type", "text/plain"}, {"X-Extra", "1"}}, onError);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->method, "GET");
  EXPECT_EQ(get->url, "https://notary.test.example/notary/v2/submissions?a+b=c%26d");
  // Looked up in lower case though it was set as "Content-Type": header names match regardless of
  // case.
  EXPECT_EQ(get->header("content-type"), "text/plain");
  EXPECT_EQ(get->header("X-Extra"), "1");
  EXPECT_EQ(get->timeoutSeconds, 60);
  auto post = api.makePOSTRequest("submissions", "{\"x\":1}", {}, onError);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->body, "{\"x\":1}");
  EXPECT_EQ(post->header("Content-Type"), "application/json");
  // Shows that the two good builds left the callback alone, so the report checked below must come
  // from the bad endpoint.
  EXPECT_FALSE(reported);
  // The space makes the address invalid. The builder returns nothing and passes the error to the
  // callback, so callers have to handle both.
  EXPECT_FALSE(api.makeGETRequest("with space", {}, {}, onError));
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->error().errorCase(), Case::invalidEndpoint);
  // Takes a complete address instead of an endpoint under the base, and adds no headers, not even
  // the default Content-Type.
  auto download = api.makeDownloadRequest("https://logs.test.example/log?sig=abc");
  EXPECT_TRUE(download.headers.empty());
  EXPECT_EQ(download.method, "GET");
}

// Gives each test a fresh directory and removes it with its contents afterwards. The process ID in
// the name keeps test processes running side by side apart.
class DownloadReply : public ::testing::Test {
protected:
  void SetUp() override {
    directory = std::filesystem::temp_directory_path() / ("vouchctl-dl-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }
  // An empty destination asks for the result without writing a file.
  NotaryAPIResult download(long status, const std::string& body, std::optional<std::filesystem::path> destination) {
    return NotaryAPI::downloadReply(request(), destination, body, HTTPURLResponse{status, request().url, {}},
                                    std::nullopt);
  }
  std::filesystem::path directory;
};

TEST_F(DownloadReply, WritesTheBytesUnchangedForASuccessStatus) {
  auto path = directory / "log.json";
  const std::string body = "{\n  \"jobId\" : \"x\",\n  \"issues\" : null\n}";
  // Unlike mapReply, a download accepts the whole 2xx range.
  for (long status : {200L, 203L, 299L}) {
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before the download. Being longer than the log, it would leave a tail behind if the file
    // were not truncated.
    std::ofstream(path) << "old content that is longer than the log";
    NotaryAPIResult result = download(status, body, path);
    ASSERT_TRUE(result.isSuccess()) << status;
    // Success is reported as 200 even for 203 and 299.
    EXPECT_EQ(result.dictionary()["statusCode"], 200);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  }
}

// 199 and 300 lie just outside the success range. 429 and 500 to 504 are retried, whatever error
// case they map to; 505 is not. A 503 with an XML body is unknownError here, where mapReply would
// call a non-JSON body invalidJSONResponse.
TEST_F(DownloadReply, AnErrorStatusIsAFailureWhateverTheBodyAndTemporaryOnesAreRetried) {
  struct Row {
    long status;
    std::string body;
    Case errorCase;
    bool retried;
  };
  const std::string log = R"({"jobId":"x","issues":null})";
  const std::string xml = "<Error><Code>AccessDenied</Code></Error>";
  const Row rows[] = {
      {403, log, Case::forbidden, false},
      {403, xml, Case::forbidden, false},
      {404, notFoundBody, Case::notaryResourceUnavailable, false},
      {404, xml, Case::notFound, false},
      {199, log, Case::unknownError, false},
      {300, log, Case::unknownError, false},
      {410, xml, Case::unknownError, false},
      {429, log, Case::unknownError, true},
      {429, xml, Case::unknownError, true},
      {500, xml, Case::internalError, true},
      {501, xml, Case::unknownError, true},
      {502, log, Case::badGateway, true},
      {503, xml, Case::unknownError, true},
      {504, xml, Case::gatewayTimeout, true},
      {505, log, Case::unknownError, false},
  };
  auto path = directory / "log.json";
  for (const auto& row : rows) {
    std::ofstream(path) << "old";
    // Runs each row with and without a destination: the error must be the same, and with one the
    // file must keep its old content.
    for (std::optional<std::filesystem::path> destination :
         {std::optional(path), std::optional<std::filesystem::path>()}) {
      NotaryAPIResult result = download(row.status, row.body, destination);
      ASSERT_FALSE(result.isSuccess()) << row.status;
      const NotaryAPIError& error = result.error();
      EXPECT_EQ(error.errorCase(), row.errorCase) << row.status;
      EXPECT_EQ(error.statusCode(), row.status);
      EXPECT_NE(error.description().find(std::to_string(row.status)), std::string::npos) << error.description();
      // The retry decision is read from the stored result, so a bare task with nothing else filled
      // in is enough.
      NotaryAPITask task;
      task.result = result;
      EXPECT_EQ(NotaryAPITask::isRetriable(task), row.retried) << row.status;
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old") << row.status;
  }
  // The body is the error's text, or its JSON object.
  EXPECT_EQ(download(403, xml, std::nullopt).error().description(), "HTTP status code: 403. " + xml);
  EXPECT_EQ((*download(403, log, std::nullopt).error().jsonData())["jobId"], "x");
}

TEST_F(DownloadReply, FailuresWriteNothing) {
  auto path = directory / "log.json";
  // The body is checked before the file is opened, so a reply that is not a JSON object leaves no
  // file behind.
  EXPECT_EQ(download(200, "[1]", path).error().errorCase(), Case::invalidJSONResponse);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A missing parent directory is not created; the system's reason appears in the description.
  NotaryAPIResult unwritable = download(200, "{}", directory / "missing" / "log.json");
  EXPECT_EQ(unwritable.error().errorCase(), Case::dataWriteError);
  EXPECT_NE(unwritable.error().description().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(download(200, "{}", directory).error().errorCase(), Case::dataWriteError);
  // The body is checked even when no file is to be written.
  EXPECT_EQ(download(200, "{\"a\":\"\xff\"}", std::nullopt).error().errorCase(), Case::invalidJSONResponse);
  auto transport = NotaryAPI::downloadReply(request(), path, std::nullopt, std::nullopt, URLError(28, "timeout"));
  EXPECT_EQ(transport.error().errorCase(), Case::HTTPError);
  EXPECT_FALSE(std::filesystem::exists(path));
}

namespace {

// `text` (ASCII, é and an emoji) in UTF-16 or UTF-32 of either byte order, with or without a byte-order mark.
std::string encoded(const std::u32string& text, int unitSize, bool bigEndian, bool bom) {
  // The mark is added as an ordinary first character, so it gets the same unit size and byte order
  // as the text.
  std::u32string all = bom ? U"\uFEFF" + text : text;
  std::string out;
  auto put = [&](std::uint32_t unit) {
    for (int i = 0; i < unitSize; ++i) {
      // The shift picks the byte for position i. For the two-byte unit 0xFEFF, big-endian shifts
      // by 8 then 0 and gives FE FF; little-endian shifts by 0 then 8 and gives FF FE.
      int shift = bigEndian ? 8 * (unitSize - 1 - i) : 8 * i;
      out += static_cast<char>((unit >> shift) & 0xFF);
    }
  };
  for (char32_t c : all) {
    // Characters above 0xFFFF need a surrogate pair in UTF-16. U+1F600 less 0x10000 is 0xF600: the
    // upper bits, 0x3D, give D83D and the lower ten, 0x200, give DE00.
    if (unitSize == 2 && c > 0xFFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

}  // namespace

TEST(NotaryAPIReply, JSONInEveryUnicodeEncodingIsRead) {
  // The accented letter lies outside ASCII and the emoji outside 16 bits, so a decoder that merely
  // dropped zero bytes would fail.
  const std::u32string text = U"{\"data\":{\"id\":\"caf\u00e9 \U0001F600\"}}";
  const std::string expected = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  struct Row {
    int unitSize;
    bool bigEndian;
    bool bom;
  };
  // Both unit sizes in both byte orders, first without and then with a mark. Without one, the
  // encoding has to be recognised from the bytes themselves.
  const Row rows[] = {{2, false, false}, {2, true, false}, {2, false, true}, {2, true, true},
                      {4, false, false}, {4, true, false}, {4, false, true}, {4, true, true}};
  for (const auto& row : rows) {
    NotaryAPIResult result = reply(200, encoded(text, row.unitSize, row.bigEndian, row.bom));
    ASSERT_TRUE(result.isSuccess()) << row.unitSize << row.bigEndian << row.bom;
    EXPECT_EQ(result.dictionary()["data"]["id"], expected);
  }
  EXPECT_TRUE(reply(200, "\xEF\xBB\xBF{\"data\":{}}").isSuccess());
  // Only text that no encoding decodes is refused: a lone surrogate, ill-formed UTF-8.
  std::string loneSurrogate = encoded(U"{\"a\":\"x\"}", 2, false, false);
  // The text has 9 units, 18 bytes, so offset 12 is the "x". It becomes 00 D8, a high surrogate
  // with no partner. The explicit length of 2 is needed because the replacement starts with a zero
  // byte, which would otherwise end it.
  loneSurrogate.replace(loneSurrogate.size() - 6, 2, "\x00\xD8", 2);
  EXPECT_EQ(reply(200, loneSurrogate).error().errorCase(), Case::invalidJSONResponse);
  // In a successful reply an ill-formed byte is refused, not replaced as it is in error text.
  EXPECT_EQ(reply(200, "{\"a\":\"\xff\"}").error().errorCase(), Case::invalidJSONResponse);
}

TEST(NotaryAPIReply, TransportErrorsWithAFailureReasonReadAsTheirDescription) {
  // The third argument is the failure reason. With it the description is the error's own message;
  // the two-argument error in the earlier transport test is shown as HTTPError(...) instead.
  URLError refused(7,
                   "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
                   "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused");
  NotaryAPIResult result = NotaryAPI::mapReply(request(), std::nullopt, std::nullopt, refused);
  EXPECT_EQ(result.error().description(), refused.what());
  EXPECT_EQ(result.error().recoverySuggestion(), std::nullopt);
  EXPECT_EQ(NotaryAPIError::dataWriteError("Couldn't write the log to /x: Is a directory").description(),
            "Couldn't write the log to /x: Is a directory");
}
