// Kept-alive connections of the libcurl session: curl sends a request again by itself when a reused
// connection turns out dead before any reply byte came. The service may have acted on the first copy,
// so a POST (a new submission) must never be sent twice that way.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/url_session.h"
#include "unit/support/loopback_listener.h"

using namespace vouchctl::platform;
using namespace std::chrono_literals;

namespace {

// Keeps connections open and answers GETs on them; takes a POST in and closes the connection without
// a reply, as a server does that dies after acting on it.
class KeepAliveServer {
public:
  KeepAliveServer() {
    auto listener = test_support::listenOnLoopback();
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int connection : connections_)
        shutdown(connection, SHUT_RDWR);
    }
    for (auto& worker : workers_)
      worker.join();
    for (int connection : connections_)
      close(connection);
    close(listener_);
  }
  std::string url(const std::string& path) const { return test_support::loopbackURL(port_, path); }
  int posts() const { return posts_; }

private:
  void serve() {
    while (true) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0)
        return;
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      workers_.emplace_back([this, connection] { answer(connection); });
    }
  }

  void answer(int connection) {
    std::string pending;
    char buffer[4096];
    while (true) {
      auto headerEnd = pending.find("\r\n\r\n");
      if (headerEnd == std::string::npos) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
          break;
        pending.append(buffer, static_cast<size_t>(got));
        continue;
      }
      auto lengthAt = pending.find("Content-Length: ");
      size_t length =
          lengthAt == std::string::npos || lengthAt > headerEnd ? 0 : std::stoul(pending.substr(lengthAt + 16));
      while (pending.size() < headerEnd + 4 + length) {
        ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
          break;
        pending.append(buffer, static_cast<size_t>(got));
      }
      bool post = pending.rfind("POST ", 0) == 0;
      pending.erase(0, std::min(pending.size(), headerEnd + 4 + length));
      if (post) {
        ++posts_;
        break;
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    shutdown(connection, SHUT_RDWR);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> posts_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connections_;  // closed by the destructor, after every worker has ended
  std::vector<std::thread> workers_;
};

struct Outcome {
  std::optional<HTTPURLResponse> response;
  std::optional<URLError> error;
};

Outcome send(const URLRequest& request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  URLSession::shared()
      ->dataTask(request,
                 [promise](auto, auto response, auto error) {
                   promise->set_value({response, error});
                 })
      ->resume();
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

}  // namespace

TEST(URLSessionReuse, APostThatMeetsADyingConnectionIsSentOnce) {
  KeepAliveServer server;
  URLRequest get;
  get.url = server.url("/notary/v2/asp");
  Outcome first = send(get);
  ASSERT_FALSE(first.error) << first.error->what();
  ASSERT_TRUE(first.response);

  URLRequest post;
  post.method = "POST";
  post.url = server.url("/notary/v2/submissions");
  post.body = R"({"submissionName":"a.zip"})";
  Outcome created = send(post);
  ASSERT_TRUE(created.error) << "a POST without a reply is a transport failure";
  EXPECT_EQ(server.posts(), 1);

  // The session keeps working afterwards.
  Outcome again = send(get);
  EXPECT_FALSE(again.error);
}
