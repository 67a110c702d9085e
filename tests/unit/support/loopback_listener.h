#pragma once
// A listening TCP socket on 127.0.0.1 with a port the system chose, for tests
// that play a server by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace test_support {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

inline LoopbackListener listenOnLoopback() {
  LoopbackListener listener;
  listener.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener.fd, 8);
  socklen_t length = sizeof address;
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

inline std::string loopbackURL(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace test_support
