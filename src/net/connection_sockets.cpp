/*
 * Keeps the descriptors of the sockets libcurl opens for tracked handles, and tells which one
 * carries a given connection and how much its peer has acknowledged. libcurl reports each opening
 * and closing through two static callbacks, which get the registry as their context pointer. The
 * set has no lock, so callbacks and lookups must run on one thread.
 */
#include "net/connection_sockets.h"

#include <arpa/inet.h>
#include <linux/tcp.h>  // glibc's struct tcp_info lacks tcpi_bytes_acked
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace vouchctl::platform {
namespace {

// Compares parsed bytes, not text, so "::1" also matches "0:0:0:0:0:0:0:1"; text of the other
// address family fails to parse and does not match.
bool sameEndpoint(const sockaddr_storage& address, const char* ip, long port) {
  if (!ip)
    return false;
  if (address.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    in_addr parsed{};
    return ntohs(v4.sin_port) == port && inet_pton(AF_INET, ip, &parsed) == 1 && parsed.s_addr == v4.sin_addr.s_addr;
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    in6_addr parsed{};
    return ntohs(v6.sin6_port) == port && inet_pton(AF_INET6, ip, &parsed) == 1 &&
           std::memcmp(&parsed, &v6.sin6_addr, sizeof parsed) == 0;
  }
  return false;
}

}  // namespace

void ConnectionSockets::track(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &ConnectionSockets::opened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &ConnectionSockets::closed);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

int ConnectionSockets::opened(void* registry, curl_socket_t socket, curlsocktype) {
  try {
    static_cast<ConnectionSockets*>(registry)->sockets_.insert(socket);
  } catch (const std::bad_alloc&) {
    // The connection works without it; its transfers only lose the view of the peer's progress.
  }
  return CURL_SOCKOPT_OK;
}

int ConnectionSockets::closed(void* registry, curl_socket_t socket) {
  // Erased before the close, since the system may give the same number to a later socket.
  static_cast<ConnectionSockets*>(registry)->sockets_.erase(socket);
  return close(socket) == 0 ? 0 : 1;
}

curl_socket_t ConnectionSockets::find(const char* localIp, long localPort, const char* peerIp, long peerPort) const {
  // A socket that is not connected yet fails getpeername() and is passed over.
  for (curl_socket_t socket : sockets_) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        sameEndpoint(local, localIp, localPort) && sameEndpoint(peer, peerIp, peerPort))
      return socket;
  }
  return CURL_SOCKET_BAD;
}

std::optional<std::uint64_t> ConnectionSockets::acknowledgedBytes(curl_socket_t socket) const {
  if (socket == CURL_SOCKET_BAD || sockets_.count(socket) == 0)
    return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  // The kernel sets `length` to what it filled in; if that ends before this field, the zero from
  // above would pass for a count.
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace vouchctl::platform
