// The request core that both HTTP clients send through, against a hand-played server on 127.0.0.1.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "net/curl_loop.h"
#include "net/request_core.h"
#include "unit/support/loopback_listener.h"

using namespace vouchctl::platform;
using namespace std::chrono_literals;

namespace {

// Answers one connection with `reply` once the request's header block is in, then closes it.
class OneReplyServer {
public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns: the connection waits in the backlog until `accept` takes it.
  explicit OneReplyServer(std::string reply) : listener_(test_support::listenOnLoopback()) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      int connection = accept(listener_.fd, nullptr, nullptr);
      // This is the way out when the destructor shuts the listener down before a client has come.
      if (connection < 0)
        return;
      std::string request;
      char buffer[4096];
      // TCP may deliver the header block in pieces, so the blank line is searched for in
      // everything received so far, not in the last piece alone.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
          break;
        request.append(buffer, static_cast<size_t>(got));
      }
      // A client that stops at its body limit may close first. Without MSG_NOSIGNAL, sending to it
      // could raise SIGPIPE and end the whole test program.
      send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(connection);
    });
  }
  ~OneReplyServer() {
    // On Linux the shutdown wakes a thread blocked in `accept`, which closing the descriptor alone
    // does not. It has to come before the join, or a server that got no connection would wait
    // forever.
    shutdown(listener_.fd, SHUT_RDWR);
    close(listener_.fd);
    thread_.join();
  }
  std::string url() const { return test_support::loopbackURL(listener_.port, "/"); }

private:
  test_support::LoopbackListener listener_;
  std::thread thread_;
};

// Sends `core` on `loop` and waits for its end.
TransportResult run(CurlLoop& loop, RequestCore& core) {
  std::promise<TransportResult> finished;
  auto result = finished.get_future();
  loop.post([&] {
    // The core is added from a task on the loop thread. If `addTo` refuses, the promise is set
    // here instead of in the completion, so the caller gets a failure rather than waiting for a
    // completion.
    if (!core.addTo(loop, [&](TransportResult outcome) { finished.set_value(outcome); }))
      finished.set_value(TransportResult(CURLE_FAILED_INIT));
  });
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

}  // namespace

TEST(RequestCore, ReplyHeadersKeepRepeatedFieldsAndJoinFoldedLines) {
  OneReplyServer server("HTTP/1.1 100 Continue\r\nX-Interim: dropped\r\n\r\n"
                        "HTTP/1.1 200 OK\r\n"
                        "Set-Cookie: a=1\r\n"
                        "set-cookie: b=2\r\n"
                        "X-Folded: first\r\n"
                        "   second\r\n"
                        "\tthird  \r\n"
                        "X-Padded: \t padded value \t\r\n"
                        "X-Empty:\r\n"
                        ": no name\r\n"
                        "Content-Length: 2\r\n"
                        "Connection: close\r\n"
                        "\r\n"
                        "ok");
  CurlLoop loop;
  auto core = RequestCore::make(server.url(), 1024, RequestCore::BeyondLimit::fails);
  ASSERT_TRUE(core);
  core->bypassProxies();
  TransportResult result = run(loop, *core);
  ASSERT_TRUE(result.succeeded()) << core->errorText(result).description;
  EXPECT_EQ(core->status(), 200);
  EXPECT_EQ(core->replyBody(), "ok");
  // Names keep the spelling they were sent with, and the two cookies stay separate entries. The
  // folded value is trimmed line by line and joined with single spaces. The interim reply's field
  // and the line without a name are absent, while a field with an empty value stays.
  const HeaderFields expected = {
      {"Set-Cookie", "a=1"},        {"set-cookie", "b=2"}, {"X-Folded", "first second third"},
      {"X-Padded", "padded value"}, {"X-Empty", ""},       {"Content-Length", "2"},
      {"Connection", "close"},
  };
  EXPECT_EQ(core->replyHeaders(), expected);
}

TEST(RequestCore, ABodyBeyondTheLimitFailsOrIsCutAsAsked) {
  for (auto beyond : {RequestCore::BeyondLimit::fails, RequestCore::BeyondLimit::isDropped}) {
    OneReplyServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
                          "0123456789");
    CurlLoop loop;
    // The reply has 10 bytes against a limit of 4. With `fails` the transfer ends in an error and
    // is marked too large; with `isDropped` it succeeds and keeps "0123".
    auto core = RequestCore::make(server.url(), 4, beyond);
    ASSERT_TRUE(core);
    core->bypassProxies();
    TransportResult result = run(loop, *core);
    // The status line arrives before the body, so the status is known even when the body makes the
    // transfer fail.
    EXPECT_EQ(core->status(), 500);
    if (beyond == RequestCore::BeyondLimit::fails) {
      EXPECT_FALSE(result.succeeded());
      EXPECT_TRUE(core->replyTooLarge());
    } else {
      EXPECT_TRUE(result.succeeded()) << core->errorText(result).description;
      EXPECT_FALSE(core->replyTooLarge());
      EXPECT_EQ(core->replyBody(), "0123");
    }
  }
}

TEST(RequestCore, AFailureCarriesLibcurlsWordsAndItsDetail) {
  // A port that was free a moment ago and has no listener now.
  auto listener = test_support::listenOnLoopback();
  std::string url = test_support::loopbackURL(listener.port, "/");
  close(listener.fd);
  CurlLoop loop;
  auto core = RequestCore::make(url, 1024, RequestCore::BeyondLimit::fails);
  ASSERT_TRUE(core);
  core->bypassProxies();
  TransportResult result = run(loop, *core);
  EXPECT_EQ(result.failure(), TransportFailure::other);
  EXPECT_EQ(result.code(), CURLE_COULDNT_CONNECT);
  TransportErrorText text = core->errorText(result);
  // The first half is libcurl's general text for the code; the reason is the detail of this one
  // attempt, which is why it has to name the port.
  EXPECT_EQ(text.description, "Couldn't connect to server: " + text.reason);
  EXPECT_NE(text.reason.find(std::to_string(listener.port)), std::string::npos) << text.reason;
  // No status line was received, so the status stays 0.
  EXPECT_EQ(core->status(), 0);
}

TEST(RequestCore, TransportFailuresAreGroupedByWhatAClientCanDo) {
  // The results are built straight from libcurl codes, without a transfer. A peer that fails
  // verification is kept apart from certificate files on this side that cannot be used: a bad CA
  // file and a bad client certificate fall into one group.
  const std::pair<CURLcode, TransportFailure> cases[] = {
      {CURLE_OK, TransportFailure::none},
      {CURLE_COULDNT_CONNECT, TransportFailure::other},
      {CURLE_SEND_ERROR, TransportFailure::other},
      {CURLE_RECV_ERROR, TransportFailure::other},
      {CURLE_GOT_NOTHING, TransportFailure::other},
      {CURLE_ABORTED_BY_CALLBACK, TransportFailure::other},
      {CURLE_OPERATION_TIMEDOUT, TransportFailure::timedOut},
      {CURLE_PEER_FAILED_VERIFICATION, TransportFailure::untrustedPeer},
      {CURLE_SSL_CACERT_BADFILE, TransportFailure::unusableCertificates},
      {CURLE_SSL_CERTPROBLEM, TransportFailure::unusableCertificates},
      {CURLE_URL_MALFORMAT, TransportFailure::malformedURL},
      {CURLE_UNSUPPORTED_PROTOCOL, TransportFailure::unsupportedProtocol},
  };
  for (const auto& [code, failure] : cases)
    EXPECT_EQ(TransportResult(code).failure(), failure) << curl_easy_strerror(code);
}
