// The libcurl session against a small HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/url.h"
#include "net/url_session.h"
#include "unit/support/loopback_listener.h"

using namespace vouchctl::platform;
using namespace std::chrono_literals;

namespace {

// `dropConnection` has no branch of its own in `serve`: the request is read in full and the
// connection is then closed without a byte sent.
enum class Behaviour { reply, dropConnection, stall, trickle };

// Accepts connections one after the other; answers each as `behaviour` says.
class LoopbackServer {
public:
  explicit LoopbackServer(Behaviour behaviour) : behaviour_(behaviour) {
    auto listener = test_support::listenOnLoopback();
    listener_ = listener.fd;
    port_ = listener.port;
    // The thread starts last because `serve` reads the listener, which must be set by then.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag goes first, so that a thread woken by the shutdown or busy with a trickling reply
    // sees it and leaves its loop. A stalled connection also needs the client to close its end
    // before `recv` returns and the join can finish.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return test_support::loopbackURL(port_, path); }
  std::string lastRequest() {
    // The server thread writes this string, so it is copied out under the lock.
    std::lock_guard lock(mutex_);
    return lastRequest_;
  }

private:
  void serve() {
    while (!stopping_) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0)
        return;
      std::string request;
      char buffer[4096];
      while (true) {
        // The request is complete once the header block and the announced body are in. For the
        // 26-byte body `{"submissionName":"a.zip"}` that is the header end, plus 4 for the blank
        // line, plus 26. Without a Content-Length field the body counts as empty. The 16 skipped
        // below is the length of "Content-Length: ".
        auto headerEnd = request.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          auto lengthAt = request.find("Content-Length: ");
          size_t length = lengthAt == std::string::npos ? 0 : std::stoul(request.substr(lengthAt + 16));
          if (request.size() >= headerEnd + 4 + length)
            break;
        }
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
          break;
        request.append(buffer, static_cast<size_t>(got));
      }
      {
        // Stored before any reply goes out, so a test that has its reply finds its own request in
        // `lastRequest`.
        std::lock_guard lock(mutex_);
        lastRequest_ = request;
      }
      if (behaviour_ == Behaviour::reply) {
        std::string body = R"({"ok":true})";
        // The reason phrase is deliberately not the usual one for 404: a test that expects "Not
        // Found" shows that the text comes from the number, not from the wire.
        std::string reply = "HTTP/1.1 404 Whatever\r\nContent-Type: application/json\r\n"
                            "X-Corvane-Quorlin-Correlation-Key: key-1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else if (behaviour_ == Behaviour::trickle) {
        // A byte every 100 ms of a long body: steady enough for any idle limit.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
        // At about ten bytes a second the announced 100000 bytes would take close to three hours,
        // so only a limit on the client's side ends this reply within a test.
        send(connection, head.data(), head.size(), MSG_NOSIGNAL);
        // Once the client has given up and closed, `send` fails and the thread is free to accept
        // the next connection.
        while (!stopping_ && send(connection, " ", 1, MSG_NOSIGNAL) == 1)
          std::this_thread::sleep_for(100ms);
      } else if (behaviour_ == Behaviour::stall) {
        // Whatever still comes is read and ignored; the loop ends when the client closes the
        // connection.
        while (!stopping_ && recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
      }
      close(connection);
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string lastRequest_;
};

// What a completion was given, together with the thread and the moment it ran, so that tests can
// check both after the future is ready.
struct Outcome {
  std::optional<std::string> body;
  std::optional<HTTPURLResponse> response;
  std::optional<URLError> error;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
};

std::future<Outcome> start(const URLRequest& request, std::chrono::milliseconds delay = 0ms) {
  // A promise can only be moved. Behind a shared pointer the completion that captures it can be
  // copied, and the promise lives on after this function returns.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  auto task = URLSession::shared()->dataTask(request, [promise](auto body, auto response, auto error) {
    // The time is taken inside the completion, so it does not include any delay before the test
    // reads the future.
    promise->set_value({body, response, error, std::this_thread::get_id(), std::chrono::steady_clock::now()});
  });
  // The local task pointer goes away on return; the request still runs to its completion.
  task->resume(delay);
  return future;
}

}  // namespace

TEST(URLSession, SendsTheRequestAndReportsStatusHeadersAndBody) {
  LoopbackServer server(Behaviour::reply);
  URLRequest request;
  request.method = "POST";
  request.url = server.url("/notary/v2/submissions");
  request.setHeader("Content-Type", "application/json");
  request.setHeader("X-Developer-Team-ID", "TEAM");
  request.body = R"({"submissionName":"a.zip"})";
  auto outcome = start(request);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  Outcome result = outcome.get();
  // An HTTP error status is still a reply: a 404 arrives as a response with no transport error.
  ASSERT_FALSE(result.error) << result.error->what();
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode, 404);
  EXPECT_EQ(HTTPURLResponse::localizedString(result.response->statusCode), "Not Found");
  // The server sends this name with capitals, so finding it in lower case shows that the lookup
  // ignores case.
  EXPECT_EQ(result.response->value("x-corvane-quorlin-correlation-key"), "key-1");
  EXPECT_EQ(result.body, R"({"ok":true})");
  EXPECT_NE(result.thread, std::this_thread::get_id());
  std::string sent = server.lastRequest();
  // `rfind` from position 0 can match only at the very start, which makes this a check of the
  // request line.
  EXPECT_EQ(sent.rfind("POST /notary/v2/submissions HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("X-Developer-Team-ID: TEAM\r\n"), std::string::npos);
  EXPECT_NE(sent.find(R"({"submissionName":"a.zip"})"), std::string::npos);
}

TEST(URLSession, DelayedStartNeitherBlocksTheCallerNorOtherRequests) {
  LoopbackServer server(Behaviour::reply);
  URLRequest request;
  request.url = server.url("/x");
  auto before = std::chrono::steady_clock::now();
  auto delayed = start(request, 1500ms);
  // Far below the delay of 1500 ms, so a `resume` that slept on the calling thread would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  // Resumed after the delayed request but due at once: it has to finish first, although both share
  // one session and one callback thread.
  auto immediate = start(request);
  ASSERT_EQ(immediate.wait_for(10s), std::future_status::ready);
  Outcome first = immediate.get();
  ASSERT_EQ(delayed.wait_for(10s), std::future_status::ready);
  Outcome second = delayed.get();
  EXPECT_GE(second.at - before, 1400ms);
  EXPECT_LT(first.at, second.at);
  EXPECT_EQ(first.thread, second.thread);  // one callback thread
}

TEST(URLSession, DroppedAndStalledConnectionsEndInATransportError) {
  LoopbackServer dropping(Behaviour::dropConnection);
  URLRequest request;
  request.url = dropping.url("/x");
  auto dropped = start(request);
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  Outcome result = dropped.get();
  ASSERT_TRUE(result.error);
  // The server closed without sending a status line, so there is nothing to build a response from.
  EXPECT_FALSE(result.response);

  LoopbackServer stalling(Behaviour::stall);
  request.url = stalling.url("/x");
  request.timeoutSeconds = 1;
  auto started = std::chrono::steady_clock::now();
  auto stalled = start(request);
  // The wait is longer than the 10 seconds checked below, so an end that comes somewhat late is
  // reported by that check with its outcome at hand.
  ASSERT_EQ(stalled.wait_for(15s), std::future_status::ready);
  Outcome timedOut = stalled.get();
  ASSERT_TRUE(timedOut.error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(URLSession, PlainHTTPOnlyToLoopbackHosts) {
  URLRequest request;
  request.url = "http://notary.example/notary/v2/test";
  auto refused = start(request);
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  Outcome result = refused.get();
  ASSERT_TRUE(result.error);
  // The refusal has its own code, which tells it apart from a failure to resolve or reach the
  // host.
  EXPECT_EQ(result.error->code(), URLError::refusedInsecureTransport);
  EXPECT_NE(std::string(result.error->what()).find("loopback"), std::string::npos);

  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.1.2", "::1", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  // The match is strict: subdomains, a trailing dot, an incomplete address and an IPv4 address
  // mapped into IPv6 are all refused.
  for (const char* host : {"128.0.0.1", "localhost.example", "10.0.0.1", "::2", "127.0.0", "example.com", "",
                           "localhost.", "a.localhost", "localhost.localdomain", "::ffff:127.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  EXPECT_TRUE(isAllowedTransport("https://notary.example/"));
  EXPECT_TRUE(isAllowedTransport("http://127.0.0.1:8080/notary/v2/"));
  EXPECT_TRUE(isAllowedTransport("http://[::1]:8080/"));
  EXPECT_FALSE(isAllowedTransport("http://192.168.1.1/"));
  // The scheme is judged as well as the host: a loopback address does not make ftp acceptable.
  EXPECT_FALSE(isAllowedTransport("ftp://127.0.0.1/"));
}

TEST(URLSession, TheWholeLimitAndTheDeadlineEndATricklingReply) {
  LoopbackServer trickling(Behaviour::trickle);
  URLRequest request;
  request.url = trickling.url("/x");
  // Each byte comes about 100 ms after the last, so this idle limit is not reached and the limit
  // of 2 seconds on the whole request has to end it.
  request.timeoutSeconds = 1;
  request.totalTimeoutSeconds = 2;
  auto started = std::chrono::steady_clock::now();
  Outcome whole = start(request).get();
  ASSERT_TRUE(whole.error);
  EXPECT_TRUE(whole.error->isTimeout()) << whole.error->what();
  // An end after about 1 second would mean that the idle limit had fired; the lower bound rules
  // that out.
  EXPECT_GE(whole.at - started, 1900ms);
  EXPECT_LT(whole.at - started, 10s);

  // Raised far beyond the deadline set below, so that the deadline is what cuts the second
  // request.
  request.totalTimeoutSeconds = 300;
  started = std::chrono::steady_clock::now();
  request.deadline = started + 1500ms;
  Outcome cut = start(request).get();
  ASSERT_TRUE(cut.error);
  EXPECT_TRUE(cut.error->isTimeout()) << cut.error->what();
  EXPECT_GE(cut.at - started, 1400ms);
  EXPECT_LT(cut.at - started, 10s);

  // A request due to start after its deadline fails at the deadline, without being sent.
  started = std::chrono::steady_clock::now();
  request.deadline = started + 500ms;
  Outcome late = start(request, 60s).get();
  ASSERT_TRUE(late.error);
  EXPECT_TRUE(late.error->isTimeout());
  // Well short of the 60-second delay, so the deadline was applied while the request was still
  // waiting to start.
  EXPECT_LT(late.at - started, 10s);
}

TEST(URLSession, ARequestReadsNoMoreThanItsLargestBody) {
  LoopbackServer replying(Behaviour::reply);
  URLRequest request;
  request.url = replying.url("/x");
  // The server's body `{"ok":true}` has 11 bytes, so the limit is passed.
  request.maximumBodySize = 4;
  Outcome result = start(request).get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code(), URLError::responseTooLarge);
  EXPECT_TRUE(!result.body || result.body->size() <= 4);
}

// The last reference to a session can go away on its own callback thread: inside a completion, or
// with the completion itself when it held the task. The loop thread must then go on without
// touching the session it belonged to (AddressSanitizer sees it when it does).
TEST(URLSession, TheLastReferenceMayGoInsideACompletion) {
  enum class Holder { completionDropsTheSession, completionHoldsTheTask };
  for (Holder holder : {Holder::completionDropsTheSession, Holder::completionHoldsTheTask}) {
    SCOPED_TRACE(static_cast<int>(holder));
    LoopbackServer server(Behaviour::reply);
    URLRequest request;
    request.url = server.url("/x");
    // A session of its own is needed here: the shared one is not the test's to destroy.
    auto session = std::make_shared<URLSession>();
    // The extra level of pointer lets the test and the completion empty the same reference,
    // whichever of them has to let go of it.
    auto kept = std::make_shared<std::shared_ptr<URLSession>>(session);
    auto task = std::make_shared<std::shared_ptr<DataTask>>();
    auto done = std::make_shared<std::promise<long>>();
    *task = session->dataTask(request, [kept, task, done, holder](auto, auto response, auto) {
      if (holder == Holder::completionDropsTheSession) {
        // The task goes first because it holds the session too. Emptying `kept` can then release
        // the last reference here, on the callback thread.
        task->reset();
        kept->reset();
      }
      // Without a response the promise still gets a value, 0, so the test fails on the comparison
      // rather than on a timeout.
      done->set_value(response ? response->statusCode : 0);
    });
    // A second request that is still waiting when the session goes: it is dropped, never completed.
    std::atomic<bool> laterCompleted{false};
    session->dataTask(request, [&laterCompleted](auto, auto, auto) { laterCompleted = true; })->resume(1h);
    (*task)->resume();
    if (holder == Holder::completionHoldsTheTask)
      kept->reset();  // the task, held by its own completion, now holds the last reference
    session.reset();
    // The future is taken before the test gives up its pointers to the promise and the task, since
    // from then on only the completion holds them.
    auto future = done->get_future();
    done.reset();
    task.reset();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), 404);
    // Time for the loop thread to run on past the completion, where it once read the freed session.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(laterCompleted);
  }
}
